// SPDX-License-Identifier: MIT
// Both programs as their users run them: bytes in and out, the command line,
// and when the output shows. Every table runs for both programs on both ways
// in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "locales.hpp"
#include "program_cases.hpp"
#include "streams/filter_loop.hpp"

namespace {

// Case listings show each case by its name (see program_cases.hpp).
using ::PrintTo;

struct conversion_case {
    const char* name;
    std::string input;
    std::vector<std::string> arguments;
};

class conversion : public testing::TestWithParam<std::tuple<program, conversion_case>> {};

TEST_P(conversion, gives_the_translated_bytes_and_succeeds) {
    const auto& [by, c] = GetParam();
    run_setup setup;
    setup.program = by.path;
    setup.input = c.input;
    setup.options.arguments = c.arguments;
    const run_outcome outcome = run_filter(setup);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.output.size(), c.input.size());
    EXPECT_TRUE(outcome.output == translated(by, c.input)) << "output differs";
}

const std::string lower_half = [] {
    std::string bytes;
    for (int i = 0; i < 0x80; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes + "\r\n\0\x7f\r\n"s;
}();

// What each case is for; the expected output is each program's own reference
// translation, and the table tests pin those to known bytes.
INSTANTIATE_TEST_SUITE_P(
    cases, conversion,
    testing::Combine(
        testing::ValuesIn(with_shipped),
        testing::Values(conversion_case{"empty_input", "", {}},
                        conversion_case{"lower_half_unchanged", lower_half, {}},
                        conversion_case{"russian_word", "\x8f\xe0\xa8\xa2\xa5\xe2\n", {}},
                        conversion_case{"byte_ff_does_not_end_input",
                                        "\xff"
                                        "abc\xff\xff"
                                        "d",
                                        {}},
                        conversion_case{"no_newline_added", "\xa0\xa1", {}},
                        conversion_case{"upper_half_in_order", every_byte_value(256), {}},
                        conversion_case{"end_of_options", "\x80\n", {"--"}},
                        conversion_case{"standard_input_named", "\x80\n", {"-"}},
                        conversion_case{
                            "large_input", every_byte_value(3 * 1024 * 1024 + 11), {}})),
    case_name<conversion_case>);

// Files named on the command line, converted to standard output in the
// order given, `-` being standard input. The files live in a folder of the
// test's own, where the filter runs, so that they are named as users name
// them: "a", "-x", "dir".
struct operands_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> converted;  // whose conversions make the output, in order
    int status;
    std::vector<std::string> messages;  // each after "program: "
};

class operands : public testing::TestWithParam<std::tuple<program, operands_case>> {};

TEST_P(operands, are_converted_in_order_and_each_failure_named) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a", "\x8f\xe0\xa8\xa2\xa5\xe2\n"},
        {"b", every_byte_value(256)},
        {"-x", "\xb0\xba\xff"},
        // Long enough to be mapped, as standard input would be.
        {"long", random_text(3 * filter_buffer_size + 11, 7)},
    };
    for (const auto& [name, content] : files) {
        write_file(folder / name, content);
    }
    ASSERT_EQ(mkdir((folder / "dir").c_str(), 0755), 0);
    const std::string standard_input = "\xf0\xf1 from standard input\n";
    std::string expected;
    for (const std::string& piece : c.converted) {
        for (const auto& [name, content] : files) {
            expected += name == piece ? translated(by, content) : "";
        }
        expected += piece == "-" ? translated(by, standard_input) : "";
    }
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = c.arguments;
    setup.options.working_directory = folder.path;
    setup.input = standard_input;
    const run_outcome outcome = run_filter(setup);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, c.status);
    std::string messages;
    for (const std::string& message : c.messages) {
        messages += by.name + ": "s + message + "\n";
    }
    EXPECT_EQ(outcome.errors, messages);
    EXPECT_EQ(outcome.output.size(), expected.size());
    EXPECT_TRUE(outcome.output == expected) << "not the conversions in order";
}

INSTANTIATE_TEST_SUITE_P(
    cases, operands,
    testing::Combine(
        testing::ValuesIn(with_shipped),
        testing::Values(
            operands_case{"in_order", {"b", "a", "b"}, {"b", "a", "b"}, 0, {}},
            operands_case{"standard_input_in_the_middle", {"a", "-", "b"}, {"a", "-", "b"}, 0, {}},
            operands_case{"long_file", {"long", "a"}, {"long", "a"}, 0, {}},
            operands_case{"missing_file",
                          {"a", "missing", "b"},
                          {"a", "b"},
                          1,
                          {"missing: No such file or directory"}},
            operands_case{"directory", {"a", "dir", "b"}, {"a", "b"}, 1, {"dir: Is a directory"}},
            operands_case{"every_failure_reported",
                          {"dir", "missing", "a"},
                          {"a"},
                          1,
                          {"dir: Is a directory", "missing: No such file or directory"}},
            operands_case{"end_of_options", {"--", "-x"}, {"-x"}, 0, {}},
            operands_case{
                "options_after_operands", {"a", "--", "-x", "-"}, {"a", "-x", "-"}, 0, {}},
            operands_case{"help_after_end_of_options",
                          {"--", "--help"},
                          {},
                          1,
                          {"--help: No such file or directory"}},
            // Names in messages as the shell takes them back, each message
            // one line.
            operands_case{
                "names_quoted",
                {"new\nline", "", "it's", "a b", "a", "tab\there's"},
                {"a"},
                1,
                {"'new'$'\\n''line': No such file or directory", "'': No such file or directory",
                 "\"it's\": No such file or directory", "'a b': No such file or directory",
                 "'tab'$'\\t''here'\\''s': No such file or directory"}})),
    case_name<operands_case>);

// A name in a message never misleads a terminal, in any locale: controls,
// the UTF-8 forms of C1 controls, and, in a UTF-8 locale, bytes that are not
// UTF-8 are escaped; what the locale prints stays as it is, so that a
// Cyrillic name reads as Cyrillic. Names of any length are whole. The
// locale is the one the C library loads, not a name's spelling: one that is
// not installed is the C locale.
struct shown_name_case {
    const char* name;
    const char* locale;  // LANG, with LC_ALL and LC_CTYPE unset
    std::string file;
    std::string shown;
};

class shown_name : public testing::TestWithParam<std::tuple<program, shown_name_case>> {};

// A locale of one byte a character that is not UTF-8, as users of KOI8-R
// run in, which few machines have installed.
constexpr const char* koi8r_locale = "ru_RU.KOI8-R";

// The folder of a koi8r_locale of the test's own, made once with localedef
// from the C library's locale sources; empty where it cannot be made, or
// cannot be loaded here (as under an emulator of the other byte order).
const std::string& koi8r_locale_folder() {
    static const scratch_directory folder;
    static const std::string made = [] {
        const std::string command = "localedef -i ru_RU -f KOI8-R '" + folder.path + "/" +
                                    koi8r_locale + "' >/dev/null 2>&1";
        // localedef may warn, with a status of its own, and still make it:
        // whether it serves is what counts.
        if (std::system(command.c_str()) == -1) {
            return std::string();
        }
        // Loaded in a child of its own: the C library keeps what it makes of
        // LOCPATH for as long as the process lives, and no other test's
        // program is to look for locales there.
        const pid_t child = fork();
        if (child == 0) {
            setenv("LOCPATH", folder.path.c_str(), 1);
            locale_t loaded = newlocale(LC_ALL_MASK, koi8r_locale, static_cast<locale_t>(nullptr));
            _exit(loaded != static_cast<locale_t>(nullptr) &&
                          std::strcmp(nl_langinfo_l(CODESET, loaded), "KOI8-R") == 0
                      ? 0
                      : 1);
        }
        int status = 0;
        const bool serves = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                            WEXITSTATUS(status) == 0;
        return serves ? folder.path : std::string();
    }();
    return made;
}

TEST_P(shown_name, is_escaped_where_a_terminal_could_take_it_for_a_control) {
    const auto& [by, c] = GetParam();
    if (std::strcmp(c.locale, utf8_locale) == 0 && !utf8_locale_loads()) {
        GTEST_SKIP() << utf8_locale << " cannot be loaded here";
    }
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {c.file};
    setup.options.environment = {"LC_ALL=", "LC_CTYPE=", "LANG="s + c.locale};
    if (std::strcmp(c.locale, koi8r_locale) == 0) {
        if (koi8r_locale_folder().empty()) {
            GTEST_SKIP() << koi8r_locale << " cannot be made with localedef here";
        }
        // The system's reason in the C locale's words, whatever the C
        // library has translated.
        setup.options.environment.push_back("LOCPATH=" + koi8r_locale_folder());
        setup.options.environment.emplace_back("LC_MESSAGES=C");
    }
    const run_outcome outcome = run_filter(setup);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name + ": "s + c.shown + ": No such file or directory\n");
}

// Of folders that do not exist, as long as a path may be.
std::string long_name() {
    std::string name;
    for (int i = 0; i < 19; ++i) {
        name += std::string(200, 'x') + "/";
    }
    return name + " y";
}

INSTANTIATE_TEST_SUITE_P(
    cases, shown_name,
    testing::Combine(
        testing::ValuesIn(forward_paths),
        testing::Values(
            shown_name_case{"cp866_in_c", "C", "\x8f\xe0.txt", "\x8f\xe0.txt"},
            shown_name_case{"cp866_in_koi8r", koi8r_locale, "\x8f\xe0.txt", "\x8f\xe0.txt"},
            shown_name_case{"c1_in_koi8r", koi8r_locale,
                            "\xc2\x9b"
                            "2J",
                            "$'\\302\\233''2J'"},
            shown_name_case{"cp866_in_utf8", "C.UTF-8", "\x8f\xe0.txt", "$'\\217\\340''.txt'"},
            shown_name_case{"cyrillic_in_utf8", "C.UTF-8", "\xd1\x84.txt", "\xd1\x84.txt"},
            shown_name_case{"cp866_in_a_utf8_locale_not_installed", "xx_XX.UTF-8", "\x8f\xe0.txt",
                            "\x8f\xe0.txt"},
            shown_name_case{"c1_in_c", "C",
                            "\xc2\x9b"
                            "2J",
                            "$'\\302\\233''2J'"},
            shown_name_case{"c1_in_utf8", "C.UTF-8",
                            "\xc2\x9b"
                            "2J",
                            "$'\\302\\233''2J'"},
            shown_name_case{"escape_in_c", "C", "\x1b]0;x\x07", "$'\\033'']0;x'$'\\a'"},
            shown_name_case{"long", "C", long_name(), "'" + long_name() + "'"})),
    case_name<shown_name_case>);

class answers : public testing::TestWithParam<program> {};

// With POSIXLY_CORRECT set, getopt_long stops at the first operand, as the
// standard asks: an option after a FILE is a FILE.
TEST_P(answers, posixly_correct_takes_an_option_after_a_file_for_a_file) {
    const program& by = GetParam();
    const scratch_directory folder;
    write_file(folder / "p1.txt", "\x8f\xe0\n");
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {"p1.txt", "-i"};
    setup.options.environment = {"POSIXLY_CORRECT=1"};
    setup.options.working_directory = folder.path;
    const run_outcome outcome = run_filter(setup);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.output, translated(by, "\x8f\xe0\n"));
    EXPECT_EQ(outcome.errors, by.name + ": -i: No such file or directory\n"s);
    EXPECT_EQ(content_of(folder / "p1.txt"), "\x8f\xe0\n") << "converted in place";
    setup.options.environment = {};
    const run_outcome without = run_filter(setup);
    EXPECT_EQ(without.exit_status, 0) << without.errors;
    EXPECT_EQ(without.output, "");
    EXPECT_EQ(content_of(folder / "p1.txt"), translated(by, "\x8f\xe0\n"));
}

// Given a file, the filter never reads standard input: in a
// `while read f` loop, standard input is the rest of the list of files.
TEST_P(answers, leave_standard_input_alone_given_a_file) {
    const program& by = GetParam();
    const scratch_directory folder;
    write_file(folder / "a.txt", "\x80\x81\n");
    int list[2];
    make_pipe(list);
    const std::string rest_of_list = "./b.txt\n./c.txt\n";
    ASSERT_EQ(write(list[1], rest_of_list.data(), rest_of_list.size()),
              static_cast<ssize_t>(rest_of_list.size()));
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {folder / "a.txt"};
    setup.stdin_setup = {stream_setup::from_fd, list[0]};
    const run_outcome outcome = run_filter(setup);
    close(list[1]);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.output == translated(by, "\x80\x81\n"));
    EXPECT_EQ(read_for_a_while(list[0], rest_of_list.size(), 5), rest_of_list)
        << "the list of files was read";
    close(list[0]);
}

// What is answered, or refused as a usage error, before anything is read
// or written: standard input is a pipe that stays open and empty for the
// whole run, so a filter that read it would wait until the time is up.
run_outcome answer_of(const program& by, const std::vector<std::string>& arguments) {
    int input[2];
    make_pipe(input);
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = arguments;
    setup.stdin_setup = {stream_setup::from_fd, input[0]};
    setup.timeout_seconds = 20;
    run_outcome outcome = run_filter(setup);
    close(input[0]);
    close(input[1]);
    return outcome;
}

struct usage_error_case {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;  // after "program: "
};

class usage_error : public testing::TestWithParam<std::tuple<program, usage_error_case>> {};

TEST_P(usage_error, is_two_lines_and_status_1_with_nothing_read) {
    const auto& [by, c] = GetParam();
    const run_outcome outcome = answer_of(by, c.arguments);
    ASSERT_FALSE(outcome.timed_out) << "waited for input";
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors, by.name + ": "s + c.message + "\nTry '" + by.name +
                                  " --help' for more information.\n");
}

INSTANTIATE_TEST_SUITE_P(
    cases, usage_error,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            usage_error_case{"unknown_long_option", {"--bogus"}, "unrecognized option '--bogus'"},
            usage_error_case{"unknown_short_option", {"-Q"}, "invalid option -- 'Q'"},
            usage_error_case{"unknown_option_after_a_file",
                             {"/etc/hostname", "--bogus"},
                             "unrecognized option '--bogus'"},
            usage_error_case{
                "argument_to_help", {"--help=full"}, "option '--help' doesn't allow an argument"},
            usage_error_case{
                "in_place_without_a_file", {"-i"}, "--in-place needs a FILE to convert"},
            usage_error_case{"in_place_long_without_a_file",
                             {"--in-place", "--"},
                             "--in-place needs a FILE to convert"},
            usage_error_case{"in_place_on_standard_input",
                             {"-i", "a", "-"},
                             "standard input cannot be converted in place"},
            usage_error_case{"verbose_without_in_place",
                             {"-v", "a"},
                             "--verbose names the files converted in place, so it needs -i"},
            usage_error_case{"backup_suffix_without_a_file",
                             {"--in-place=.bak"},
                             "--in-place needs a FILE to convert"},
            usage_error_case{
                "recursive_to_standard_output",
                {"-r", "a"},
                "--recursive walks folders for -i or --detect, so it needs one of them"},
            usage_error_case{
                "one_file_system_without_recursive",
                {"--detect", "-x", "a"},
                "--one-file-system keeps a walk on one file system, so it needs --recursive"},
            usage_error_case{"null_to_standard_output",
                             {"-z", "a"},
                             "--null ends the lines of -v and --detect, so it needs one of them"},
            usage_error_case{"null_in_place_without_verbose",
                             {"-i", "--null", "a"},
                             "--null ends the lines of -v and --detect, so it needs one of them"},
            usage_error_case{
                "list_and_operands",
                {"--detect", "--files0-from=list", "a"},
                "--files0-from reads the FILEs from a list, so it takes no FILE operand"},
            usage_error_case{"list_without_its_name",
                             {"--detect", "--files0-from"},
                             "option '--files0-from' requires an argument"},
            usage_error_case{"keep_date_short_without_in_place",
                             {"-k"},
                             "--keep-date keeps the times of files converted in place, so it "
                             "needs -i"},
            usage_error_case{"keep_date_long_without_in_place",
                             {"--keep-date", "-"},
                             "--keep-date keeps the times of files converted in place, so it "
                             "needs -i"},
            usage_error_case{"keep_date_guarded_without_in_place",
                             {"--guard", "-k"},
                             "--keep-date keeps the times of files converted in place, so it "
                             "needs -i"},
            usage_error_case{"dry_run_short_without_in_place",
                             {"-n"},
                             "--dry-run tells what -i would do to each file, so it needs -i"},
            usage_error_case{"dry_run_long_without_in_place",
                             {"--dry-run", "-"},
                             "--dry-run tells what -i would do to each file, so it needs -i"},
            usage_error_case{"dry_run_with_detect",
                             {"--detect", "-n"},
                             "--dry-run tells what -i would do to each file, so it needs -i"})),
    case_name<usage_error_case>);

// --help and --version are answered wherever they stand before `--`, and
// nothing is converted.
TEST_P(answers, help_says_what_the_program_does_and_where_to_read_more) {
    const program& by = GetParam();
    const program& twin = std::string(by.name) == forward.name ? back : forward;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                      {"/etc/hostname", "--help"},
                                                      {"-i", "--help", "x"},
                                                      {"--he"}}) {
        const run_outcome outcome = answer_of(by, arguments);
        ASSERT_FALSE(outcome.timed_out) << "--help waited for input";
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.errors, "");
        for (const std::string& part :
             {"Usage: "s + by.name + " [--guard] [FILE]...\n",
              "  or:  "s + by.name + " -i[SUFFIX] [-v] [--guard] FILE...\n",
              "  or:  "s + by.name + " --detect [-v] [FILE]...\n", "--guard"s, "--detect"s,
              "standard input"s, "standard output"s, "-i[SUFFIX], --in-place[=SUFFIX]"s,
              "-v, --verbose"s, "--help"s, "--version"s, by.name + " < report.txt > report.new"s,
              twin.name + " turns the output back"s, "twice spoils it"s, "Exit status"s,
              "man "s + by.name, "mapping.md"s}) {
            EXPECT_NE(outcome.output.find(part), std::string::npos)
                << "no '" << part << "' in --help among " << arguments.size() << " arguments";
        }
    }
}

TEST_P(answers, version_gives_the_project_version_and_licence) {
    const program& by = GetParam();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"x", "--version"}, {"--vers"}}) {
        const run_outcome outcome = answer_of(by, arguments);
        ASSERT_FALSE(outcome.timed_out) << "--version waited for input";
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.errors, "");
        const std::string first_line = outcome.output.substr(0, outcome.output.find('\n'));
        EXPECT_EQ(first_line, by.name + " (cp866-to-koi8r) "s + PROJECT_VERSION);
        EXPECT_NE(outcome.output.find("\nCopyright (c) "), std::string::npos);
        EXPECT_NE(outcome.output.find("\nLicense: MIT"), std::string::npos);
    }
}

TEST_P(answers, that_cannot_be_written_fail) {
    const program& by = GetParam();
    for (const char* argument : {"--help", "--version"}) {
        run_setup setup;
        setup.program = by.path;
        setup.options.arguments = {argument};
        const int full = open_or_fail("/dev/full", O_WRONLY);
        setup.stdout_setup = {stream_setup::from_fd, full};
        const run_outcome outcome = run_filter(setup);
        close(full);
        EXPECT_EQ(outcome.exit_status, 1) << argument;
        EXPECT_EQ(outcome.errors, by.name + ": write error: No space left on device\n"s)
            << argument;
    }
}

std::string program_label(const testing::TestParamInfo<program>& param_info) {
    return param_info.param.label;
}

INSTANTIATE_TEST_SUITE_P(both, answers, testing::ValuesIn(programs), program_label);

TEST(known_bytes, reach_the_output_of_each_program) {
    const run_outcome there = run_on(forward, "\x8f\xe0\xa8\xa2\xa5\xe2 \xff\xba\xb0\n");
    EXPECT_EQ(there.output, "\xf0\xd2\xc9\xd7\xc5\xd4 \x9b\xba\x80\n");
    const run_outcome back_again = run_on(back, "\xf0\xd2\xc9\xd7\xc5\xd4 \x9b\xba\x80\n");
    EXPECT_EQ(back_again.output, "\x8f\xe0\xa8\xa2\xa5\xe2 \xff\xba\xb0\n");
}

// Through one program and then the other gives back the input exactly, in
// both orders.
TEST(round_trip, gives_back_the_input_exactly) {
    const std::string russian =
        "\x8f\xe0\xa8\xa2\xa5\xe2, \xac\xa8\xe0! \xf0\xf1 \xb0\xb1\xb2\xdb\xfc\xfd\xff\r\n";
    std::string text;
    while (text.size() < 300000) {
        text += russian;
    }
    for (const std::string& input : {random_text(1000003, 5), text, every_byte_value(256)}) {
        for (const auto& [first, second] : {std::pair{forward, back}, std::pair{back, forward}}) {
            const run_outcome there = run_on(first, input);
            ASSERT_EQ(there.exit_status, 0) << there.errors;
            const run_outcome home = run_on(second, there.output);
            ASSERT_EQ(home.exit_status, 0) << home.errors;
            EXPECT_TRUE(home.output == input) << first.name << " then " << second.name;
        }
    }
}

struct visibility_case {
    const char* name;
    sink (*open_sink)();
};

class visibility : public testing::TestWithParam<std::tuple<program, visibility_case>> {};

// A short burst written into the input pipe must reach the output while the
// input is still open, as it would through cat.
TEST_P(visibility, a_burst_shows_before_the_input_ends) {
    const auto& [by, c] = GetParam();
    const sink output = c.open_sink();
    ASSERT_GE(output.filter_end, 0);
    int input[2];
    make_pipe(input);
    const pid_t child = start_filter(by.path, input[0], output.filter_end, -1);
    close(input[0]);
    close(output.filter_end);

    const std::string burst = "\x8f\xe0\xa8\xa2\xa5\xe2, no newline yet";
    ASSERT_EQ(write(input[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    const std::string shown = read_for_a_while(output.reader_end, burst.size(), 20);
    EXPECT_TRUE(shown == translated(by, burst)) << "the burst did not come through in time";

    close(input[1]);
    const run_outcome outcome = wait_for(child, 20);
    close(output.reader_end);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(cases, visibility,
                         testing::Combine(testing::ValuesIn(programs),
                                          testing::Values(visibility_case{"terminal",
                                                                          open_terminal},
                                                          visibility_case{"pipe", open_pipe})),
                         case_name<visibility_case>);

}  // namespace

namespace {

// Standard input or output left non-blocking by another program (on a shared
// pipe or terminal) answers "try again" whenever the other side is slower;
// the filter waits for it and goes on, and the conversion comes out whole.
struct nonblocking_case {
    const char* name;
    bool input;   // standard input non-blocking, written slowly
    bool output;  // standard output non-blocking, read slowly
};

class nonblocking : public testing::TestWithParam<std::tuple<program, nonblocking_case>> {};

TEST_P(nonblocking, streams_are_waited_for_and_converted_exactly) {
    const auto& [by, c] = GetParam();
    const std::string input = random_text(3 * 1024 * 1024 + 7, 47);
    int in_pipe[2];
    int out_pipe[2];
    make_pipe(in_pipe);
    make_pipe(out_pipe);
    if (c.input) {
        fcntl(in_pipe[0], F_SETFL, fcntl(in_pipe[0], F_GETFL) | O_NONBLOCK);
    }
    if (c.output) {
        fcntl(out_pipe[1], F_SETFL, fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    int errors[2];
    make_pipe(errors);
    const pid_t child = start_filter(by.path, in_pipe[0], out_pipe[1], errors[1]);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(errors[1]);
    std::thread writer([&, &chosen = c] {
        const std::size_t piece = chosen.input ? 4096 : input.size();
        for (std::size_t sent = 0; sent < input.size();) {
            const ssize_t n =
                write(in_pipe[1], input.data() + sent, std::min(piece, input.size() - sent));
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
            if (chosen.input && sent % (64 * 1024) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        close(in_pipe[1]);
    });
    std::string shown;
    char chunk[16384];
    for (ssize_t n; (n = read(out_pipe[0], chunk, sizeof chunk)) > 0;) {
        shown.append(chunk, static_cast<std::size_t>(n));
        if (c.output && shown.size() % (256 * 1024) < sizeof chunk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    writer.join();
    close(out_pipe[0]);
    const run_outcome outcome = wait_for(child, 60);
    const std::string message = read_for_a_while(errors[0], 1000, 1);
    close(errors[0]);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(shown.size(), input.size());
    EXPECT_TRUE(shown == translated(by, input)) << "not converted exactly";
}

INSTANTIATE_TEST_SUITE_P(cases, nonblocking,
                         testing::Combine(testing::ValuesIn(programs),
                                          testing::Values(nonblocking_case{"input", true, false},
                                                          nonblocking_case{"output", false, true},
                                                          nonblocking_case{"both", true, true})),
                         case_name<nonblocking_case>);

}  // namespace
