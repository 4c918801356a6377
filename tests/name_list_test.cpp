// SPDX-License-Identifier: MIT
// --files0-from=F: the FILEs, each ended by a NUL, read from F (`-` for
// standard input) in the order listed, a list of any length, in whatever
// pieces it comes; an empty name, a name longer than a path and a missing F
// each a line of their own. -z/--null: each line of -v and --detect ended
// by a NUL, its name as it is, for xargs -0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"
#include "text_fixtures.hpp"

namespace {

using namespace std::string_literals;
using ::PrintTo;

// The files every case has: `a` in ASCII, `b` in CP866, and a folder.
void make_files(const scratch_directory& folder) {
    write_file(folder / "a", "plain text\n");
    write_file(folder / "b", text_fixtures::cp866(text_fixtures::prose));
    ASSERT_EQ(mkdir((folder / "dir").c_str(), 0755), 0);
    write_file(folder / "dir/f", "plain text\n");
}

// Runs `by arguments...` in `folder` with `input` on standard input.
run_outcome run_with_input(const program& by, const scratch_directory& folder,
                           std::vector<std::string> arguments, const std::string& input) {
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = std::move(arguments);
    setup.options.working_directory = folder.path;
    setup.input = input;
    return run_filter(setup);
}

// Longer than a path, within one read of the list; and longer than one
// read, so that what follows its first read is still part of it.
const std::string too_long(PATH_MAX + 100, 'x');
const std::string longer_than_a_read(67'000, 'x');

struct list_case {
    const char* name;
    std::string list;               // on standard input, read as --files0-from=-
    std::vector<std::string> more;  // options besides --detect --files0-from=-
    std::string judged;             // standard output
    std::vector<std::string> messages;
    int status;
};

class listed_names : public testing::TestWithParam<std::tuple<program, list_case>> {};

// --detect takes the names listed in their order, each once; what is not a
// name, or names no file it can read, gets its line in its turn, and the
// rest are still judged.
TEST_P(listed_names, are_judged_in_order_with_a_line_for_each_fault) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    make_files(folder);
    std::vector<std::string> arguments = {"--detect", "--files0-from=-"};
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    const run_outcome outcome = run_with_input(by, folder, arguments, c.list);
    EXPECT_EQ(outcome.exit_status, c.status) << outcome.errors;
    EXPECT_EQ(outcome.output, c.judged);
    expect_messages(outcome, by, c.messages);
}

const std::string both_judged = "a: ASCII\nb: CP866\n";

INSTANTIATE_TEST_SUITE_P(
    cases, listed_names,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            list_case{"each_ended_by_a_nul", "a\0b\0"s, {}, both_judged, {}, 0},
            list_case{"last_one_unended", "a\0b"s, {}, both_judged, {}, 0},
            list_case{"no_name_at_all", "", {}, "", {}, 0},
            list_case{
                "empty_name_between", "a\0\0b\0"s, {}, both_judged, {"-:2: an empty name"}, 1},
            list_case{"empty_name_alone", "\0"s, {}, "", {"-:1: an empty name"}, 1},
            list_case{"name_longer_than_a_path",
                      "a\0"s + too_long + "\0b\0"s,
                      {},
                      both_judged,
                      {"-:2: a name longer than a path may be: File name too long"},
                      1},
            list_case{"name_longer_than_a_read",
                      "a\0"s + longer_than_a_read + "\0b\0"s,
                      {},
                      both_judged,
                      {"-:2: a name longer than a path may be: File name too long"},
                      1},
            list_case{"name_longer_than_a_path_unended",
                      "a\0"s + longer_than_a_read,
                      {},
                      "a: ASCII\n",
                      {"-:2: a name longer than a path may be: File name too long"},
                      1},
            list_case{"standard_input_listed",
                      "a\0-\0b\0"s,
                      {},
                      both_judged,
                      {"-:2: -, which in a list names no file, and cannot give standard input"},
                      1},
            list_case{"missing_file",
                      "gone\0a\0"s,
                      {},
                      "a: ASCII\n",
                      {"gone: No such file or directory"},
                      1},
            list_case{"folder_without_recursive",
                      "dir\0a\0"s,
                      {},
                      "a: ASCII\n",
                      {"dir: Is a directory"},
                      1},
            list_case{
                "folder_with_recursive", "dir\0a\0"s, {"-r"}, "dir/f: ASCII\na: ASCII\n", {}, 0})),
    case_name<list_case>);

class name_list : public testing::TestWithParam<program> {};

// A list longer than any one read, whose names end anywhere in the reads,
// is taken whole: each name once, in order.
TEST_P(name_list, longer_than_a_read_is_taken_whole_in_order) {
    const program& by = GetParam();
    const scratch_directory folder;
    make_files(folder);
    std::string list;
    std::string judged;
    for (int i = 0; list.size() < 300'000; ++i) {
        std::string name = "a";
        for (int dots = i % 97; dots > 0; --dots) {
            name.insert(0, "./");
        }
        list += name + '\0';
        judged += name + ": ASCII\n";
    }
    const run_outcome outcome = run_with_input(by, folder, {"--detect", "--files0-from=-"}, list);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_TRUE(outcome.output == judged) << "a name was lost, cut or repeated";
}

// -i takes the names from a list in a file, and converts each; a list that
// cannot be opened is said in one line before anything is done, and a
// terminal is not read for a list a person would have to type NULs into.
TEST_P(name_list, from_a_file_and_where_there_is_none) {
    const program& by = GetParam();
    const scratch_directory folder;
    make_files(folder);
    write_file(folder / "list", "a\0b\0"s);
    const std::string b = content_of(folder / "b");
    const run_outcome missing = run_in_place(by, folder.path, {"-v", "--files0-from=gone"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.output, "");
    expect_messages(missing, by, {"gone: cannot read the names in it: No such file or directory"});

    const sink terminal = open_terminal();
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {"-i", "--files0-from=-"};
    setup.options.working_directory = folder.path;
    setup.stdin_setup = {stream_setup::from_fd, terminal.filter_end};
    setup.timeout_seconds = 10;
    const run_outcome typed = run_filter(setup);
    close(terminal.filter_end);
    close(terminal.reader_end);
    EXPECT_FALSE(typed.timed_out) << "the terminal was read for names";
    EXPECT_EQ(typed.exit_status, 1);
    expect_messages(typed, by,
                    {"--files0-from=- reads names from standard input, which is a terminal"});
    EXPECT_EQ(content_of(folder / "b"), b) << "converted without a list";

    const run_outcome listed = run_in_place(by, folder.path, {"-v", "--files0-from=list"});
    EXPECT_EQ(listed.exit_status, 0) << listed.errors;
    EXPECT_EQ(listed.output, "converted a\nconverted b\n");
    EXPECT_EQ(content_of(folder / "b"), translated(by, b));
}

// -i says each fault of the list in its turn, after a file before it that
// failed, among the files it converts, and converts the rest.
TEST_P(name_list, in_place_says_the_lists_faults) {
    const program& by = GetParam();
    const scratch_directory folder;
    make_files(folder);
    const std::string b = content_of(folder / "b");
    const run_outcome outcome = run_with_input(by, folder, {"-i", "-v", "--files0-from=-"},
                                               "gone\0a\0\0-\0b\0"s + too_long + "\0dir\0"s);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.output, "converted a\nconverted b\n");
    expect_messages(
        outcome, by,
        {"gone: No such file or directory", "-:3: an empty name",
         "-:4: -, which in a list names no file, and cannot give standard input",
         "-:6: a name longer than a path may be: File name too long", "dir: not a regular file"});
    EXPECT_EQ(content_of(folder / "b"), translated(by, b));
}

// To standard output, the files listed are converted one after another, as
// the same names given as operands are.
TEST_P(name_list, to_standard_output_as_operands) {
    const program& by = GetParam();
    const scratch_directory folder;
    make_files(folder);
    const run_outcome outcome = run_with_input(by, folder, {"--files0-from=-"}, "b\0gone\0a"s);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.output, translated(by, content_of(folder / "b") + content_of(folder / "a")));
    expect_messages(outcome, by, {"gone: No such file or directory"});
}

INSTANTIATE_TEST_SUITE_P(both, name_list, testing::ValuesIn(programs), program_label);

// --- lines ended by a NUL

struct null_case {
    const char* name;
    std::vector<std::string> arguments;  // run on the file `odd` names
    std::string output;                  // with NAME for the name as it is
};

class null_lines : public testing::TestWithParam<std::tuple<program, null_case>> {};

// With -z, a line of -v or --detect names the file as it is, newline and
// bytes that are no UTF-8 included, and ends in a NUL; without it, the
// name is quoted as the shell needs it and the line ends in a newline.
// Messages on standard error stay quoted lines either way.
TEST_P(null_lines, end_each_line_in_a_nul_with_the_name_as_it_is) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    const std::string odd = "new\nline \xff.txt";
    write_file(folder / odd, "plain text\n");
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(odd);
    arguments.emplace_back("gone\n");
    child_options options;
    options.environment = {"LC_ALL=C"};
    const run_outcome outcome = run_in_folder(by, folder.path, arguments, options);
    EXPECT_EQ(outcome.exit_status, 1);
    std::string expected = c.output;
    if (const std::size_t at = expected.find("NAME"); at != std::string::npos) {
        expected.replace(at, 4, odd);
    }
    EXPECT_EQ(outcome.output, expected);
    expect_messages(outcome, by, {"'gone'$'\\n': No such file or directory"});
}

INSTANTIATE_TEST_SUITE_P(
    cases, null_lines,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            null_case{"detect", {"--detect", "-z"}, "NAME: ASCII\0"s},
            null_case{"detect_long", {"--detect", "--null"}, "NAME: ASCII\0"s},
            null_case{"verbose", {"-i", "-v", "-z"}, "converted NAME\0"s},
            null_case{"detect_newline", {"--detect"}, "'new'$'\\n''line \xff.txt': ASCII\n"},
            null_case{"verbose_newline", {"-i", "-v"}, "converted 'new'$'\\n''line \xff.txt'\n"})),
    case_name<null_case>);

}  // namespace
