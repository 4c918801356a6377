// SPDX-License-Identifier: MIT
// --detect and --guard as users see them, for both programs on both ways
// in: the lines printed, the files left as they were, and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "program_cases.hpp"
#include "streams/read_input.hpp"
#include "text_fixtures.hpp"

using namespace text_fixtures;

namespace {

// A program's source and target code pages, as its files are written in.
struct code_pages {
    const char* source_name;
    const char* target_name;
    std::string source;  // prose in the code page it converts from
    std::string target;  // the same, in the code page it writes
};

code_pages pages_of(const program& by) {
    const bool forward = std::string(by.name) == "cp866-to-koi8r";
    const std::string cp866_text = cp866(prose + more_prose);
    const std::string koi8r_text = koi8r_by_position(prose + more_prose);
    return forward ? code_pages{"CP866", "KOI8-R", cp866_text, koi8r_text}
                   : code_pages{"KOI8-R", "CP866", koi8r_text, cp866_text};
}

run_outcome run_in(const program& by, const scratch_directory& folder,
                   const std::vector<std::string>& arguments, const std::string& input = "") {
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = arguments;
    setup.options.working_directory = folder.path;
    setup.input = input;
    return run_filter(setup);
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A folder holding the program's prose in its source code page, as
// source.txt, and in its target code page, as target.txt.
void write_both(const scratch_directory& folder, const code_pages& pages) {
    write_file(folder / "source.txt", pages.source);
    write_file(folder / "target.txt", pages.target);
}

// The line --guard gives a file it leaves as it is.
std::string left_line(const program& by, const std::string& name, const std::string& why) {
    std::string line = by.name;
    line += ": ";
    line += name;
    line += ": ";
    line += why;
    line += "; left as it is\n";
    return line;
}

// Each case's program, its code pages, and a folder of its own.
class guarded : public testing::TestWithParam<program> {
protected:
    const program& by = GetParam();
    const code_pages pages = pages_of(by);
    scratch_directory folder;
};

TEST_P(guarded, detect_names_each_input_and_converts_nothing) {
    write_both(folder, pages);
    write_file(folder / "plain.txt", "ASCII alone\n");
    write_file(folder / "a name.txt", in_code_page(prose + more_prose, "CP1251"));
    const run_outcome outcome =
        run_in(by, folder,
               {"--detect", "source.txt", "target.txt", "plain.txt", "a name.txt", "missing", "-"},
               pages.target);
    EXPECT_EQ(outcome.output,
              "source.txt: "s + pages.source_name + "\ntarget.txt: " + pages.target_name +
                  "\nplain.txt: ASCII\n'a name.txt': other WINDOWS-1251\n-: " + pages.target_name +
                  "\n");
    EXPECT_EQ(outcome.errors, by.name + ": missing: No such file or directory\n"s);
    EXPECT_EQ(outcome.exit_status, 1);  // one input could not be read
    EXPECT_EQ(content_of(folder / "source.txt"), pages.source);
    // Standard input alone, by no name, is shown as `-`; every input read
    // makes the status 0.
    const run_outcome alone = run_in(by, folder, {"--detect"}, pages.source);
    EXPECT_EQ(alone.output, "-: "s + pages.source_name + "\n");
    EXPECT_EQ(alone.exit_status, 0);
}

// A line of a DOS text or log may hold a BEL and is still text; two control
// bytes in its 76 bytes are more than the one in each 1024 bytes begun that
// the manual page allows a text, and make it other.
TEST_P(guarded, detect_takes_a_line_with_one_control_byte_for_text) {
    const std::string line = pages.source.substr(0, pages.source.find('\n'));
    write_file(folder / "bell.txt", line + "\a\n");
    write_file(folder / "two.txt", "\b" + line + "\a");
    const run_outcome outcome = run_in(by, folder, {"--detect", "bell.txt", "two.txt"});
    EXPECT_EQ(outcome.output, "bell.txt: "s + pages.source_name + "\ntwo.txt: other\n");
    EXPECT_EQ(outcome.exit_status, 0);
}

// A zero byte makes an input other whatever follows it, so --detect stops
// reading there: an endless stream of them ends with its verdict (a run
// that reads on never ends, and fails here by the time limit), a hole in a
// sparse file is not read at all, and a zero byte after more than a block
// of text still makes it other.
TEST_P(guarded, detect_stops_where_a_zero_byte_settles_it) {
    run_setup endless;
    endless.program = by.path;
    endless.options.arguments = {"--detect", "/dev/zero"};
    endless.timeout_seconds = 30;
    const run_outcome zeros = run_filter(endless);
    ASSERT_FALSE(zeros.timed_out) << "--detect read /dev/zero on for ever";
    EXPECT_EQ(zeros.output, "/dev/zero: other\n");
    EXPECT_EQ(zeros.exit_status, 0);

    const std::string late = repeated(pages.source, 500) + '\0' + pages.source;
    ASSERT_GT(late.size(), 256U * 1024);
    write_file(folder / "late.txt", late);
    const run_outcome one_late = run_in(by, folder, {"--detect", "late.txt"});
    EXPECT_EQ(one_late.output, "late.txt: other\n");
}

// A sparse file is settled at its first hole, which is not read: 20 GB of
// it, which would take minutes to read, give their verdict at once.
TEST_P(guarded, detect_skips_the_holes_of_a_sparse_file) {
    constexpr off_t sparse_bytes = off_t{20} << 30;
    const std::string path = folder / "sparse";
    write_file(path, pages.source);
    if (truncate(path.c_str(), sparse_bytes) != 0) {
        GTEST_SKIP() << "this file system cannot make a file of 20 GB";
    }
    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    if (status.st_blocks * 512 >= sparse_bytes) {
        GTEST_SKIP() << "this file system does not make sparse files";
    }
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {"--detect", "sparse"};
    setup.options.working_directory = folder.path;
    setup.timeout_seconds = 60;
    const run_outcome outcome = run_filter(setup);
    ASSERT_FALSE(outcome.timed_out) << "--detect read the holes";
    EXPECT_EQ(outcome.output, "sparse: other\n");
    EXPECT_EQ(outcome.exit_status, 0);
}

TEST_P(guarded, to_standard_output_copies_what_it_leaves_unchanged) {
    write_both(folder, pages);
    std::string binary =
        "\x7f"
        "ELF\x02\x01\x01";
    binary.append(9, '\0');
    binary += pages.source;
    write_file(folder / "binary", binary);
    const run_outcome both = run_in(by, folder, {"--guard", "source.txt", "target.txt"});
    EXPECT_EQ(both.output, translated(by, pages.source) + pages.target);
    EXPECT_EQ(both.errors, left_line(by, "target.txt", pages.target_name + " already"s));
    EXPECT_EQ(both.exit_status, 0);  // converted already is no failure
    const run_outcome other = run_in(by, folder, {"--guard", "binary"});
    EXPECT_EQ(other.output, binary);
    EXPECT_EQ(other.errors, left_line(by, "binary", "not CP866 or KOI8-R text"));
    EXPECT_EQ(other.exit_status, 1);  // a person should look at it
    const run_outcome piped = run_in(by, folder, {"--guard"}, pages.target);
    EXPECT_EQ(piped.output, pages.target);
    EXPECT_EQ(piped.errors, left_line(by, "-", pages.target_name + " already"s));
}

// A file in any other Cyrillic code page, or in Latin-1 or CP850, is
// named by --detect as iconv takes it, and --guard leaves it as it is, in
// place and to standard output, with its line and status 1.
TEST_P(guarded, leaves_every_other_code_page_and_detect_names_it) {
    struct other_case {
        const char* code_page;
        std::string text;
    };
    const other_case cases[] = {
        {"ISO-8859-5", prose + more_prose},
        {"MACCYRILLIC", prose + more_prose},
        {"CP855", prose + more_prose},
        {"KOI8-U", ukrainian_with_i},
        {"CP1125", ukrainian_with_i},
        {"ISO-8859-1", latin1_text},
        {"CP850", latin1_text},
    };
    for (const other_case& c : cases) {
        const std::string text = as_written_in(c.text, c.code_page);
        ASSERT_FALSE(text.empty()) << c.code_page;
        write_file(folder / "file.txt", text);
        const run_outcome detected = run_in(by, folder, {"--detect", "file.txt"});
        EXPECT_EQ(detected.output, "file.txt: other "s + c.code_page + "\n");
        const run_outcome piped = run_in(by, folder, {"--guard"}, text);
        EXPECT_EQ(piped.output, text) << c.code_page;
        EXPECT_EQ(piped.errors, left_line(by, "-", "not CP866 or KOI8-R text")) << c.code_page;
        EXPECT_EQ(piped.exit_status, 1) << c.code_page;
        const run_outcome in_place = run_in(by, folder, {"-i", "--guard", "file.txt"});
        EXPECT_EQ(content_of(folder / "file.txt"), text) << c.code_page;
        EXPECT_EQ(in_place.errors, left_line(by, "file.txt", "not CP866 or KOI8-R text"))
            << c.code_page;
        EXPECT_EQ(in_place.exit_status, 1) << c.code_page;
    }
}

// With -v, a mixed file's line gives each part's code page and its first
// and last byte, the ranges one after another from 0 to the file's last
// byte, each beginning within a stretch of 16 bytes of where the code page
// changes; any other file's line is its verdict alone.
TEST_P(guarded, detect_with_v_gives_the_ranges_of_a_mixed_files_parts) {
    const std::string host = repeated(pages.source, 4);
    const std::string block = pages.target;
    const std::size_t line = host.rfind('\n', host.size() / 2) + 1;
    const std::string mixed = host.substr(0, line) + block + host.substr(line);
    write_file(folder / "mixed.txt", mixed);
    write_both(folder, pages);
    const run_outcome outcome =
        run_in(by, folder, {"--detect", "-v", "mixed.txt", "source.txt", "target.txt"});
    const std::string first = "mixed.txt: mixed "s + pages.source_name + " 0-";
    ASSERT_EQ(outcome.output.compare(0, first.size(), first), 0) << outcome.output;
    std::uint64_t ends[3] = {};
    std::uint64_t starts[3] = {};
    char names[3][8] = {};
    ASSERT_EQ(std::sscanf(outcome.output.c_str() + std::string("mixed.txt: mixed").size(),
                          " %7s %" SCNu64 "-%" SCNu64 " %7s %" SCNu64 "-%" SCNu64 " %7s %" SCNu64
                          "-%" SCNu64,
                          names[0], &starts[0], &ends[0], names[1], &starts[1], &ends[1], names[2],
                          &starts[2], &ends[2]),
              9)
        << outcome.output;
    EXPECT_EQ(names[1], std::string(pages.target_name));
    EXPECT_EQ(names[2], std::string(pages.source_name));
    EXPECT_EQ(starts[0], 0U);
    EXPECT_EQ(starts[1], ends[0] + 1);
    EXPECT_EQ(starts[2], ends[1] + 1);
    EXPECT_EQ(ends[2], mixed.size() - 1);
    const auto near = [](std::uint64_t found, std::uint64_t expected) {
        return (found > expected ? found - expected : expected - found) < 16;
    };
    EXPECT_TRUE(near(starts[1], line)) << starts[1] << " against " << line;
    EXPECT_TRUE(near(starts[2], line + block.size())) << starts[2];
    const std::string rest = outcome.output.substr(outcome.output.find('\n') + 1);
    EXPECT_EQ(rest,
              "source.txt: "s + pages.source_name + "\ntarget.txt: " + pages.target_name + "\n");
    EXPECT_EQ(outcome.exit_status, 0);
}

// The byte the line of a stream found mixed late says the rest was copied
// from, or npos where the line is not that line.
std::size_t mixed_from(const program& by, const std::string& errors) {
    const std::string before = by.name + ": -: CP866 and KOI8-R mixed from byte "s;
    const std::string after = " on; the rest copied as it is\n";
    if (errors.compare(0, before.size(), before) != 0 ||
        errors.size() <= before.size() + after.size() ||
        errors.compare(errors.size() - after.size(), after.size(), after) != 0) {
        return std::string::npos;
    }
    return std::stoul(errors.substr(before.size(), errors.size() - before.size() - after.size()));
}

// To standard output, a paragraph of the target code page past the judged
// start is found as the rest streams past: what was written converted
// stays so, and the rest, from the byte the line names on, which is within
// that paragraph, is copied as it is, byte for byte; the status is 1.
TEST_P(guarded, to_standard_output_stops_converting_where_it_finds_it_mixed) {
    const std::string start = repeated(pages.source, 140);  // about 77 KB
    ASSERT_GT(start.size(), 64U * 1024);
    const std::string late = repeated(pages.target, 40);  // what --detect calls mixed
    const std::string input = start + late + start;
    write_file(folder / "late.txt", input);
    const run_outcome outcome = run_in(by, folder, {"--guard", "-"}, input);
    const std::size_t from = mixed_from(by, outcome.errors);
    ASSERT_NE(from, std::string::npos) << outcome.errors;
    EXPECT_GE(from, start.size());
    EXPECT_LT(from, start.size() + late.size());
    ASSERT_EQ(outcome.output.size(), input.size());
    EXPECT_TRUE(outcome.output.substr(0, from) == translated(by, input.substr(0, from)))
        << "the start was not converted";
    EXPECT_TRUE(outcome.output.substr(from) == input.substr(from))
        << "the rest was not left as it is";
    EXPECT_EQ(outcome.exit_status, 1);
    // The same by name, and a stream that is the source code page all
    // through is converted whole, with nothing said.
    const run_outcome named = run_in(by, folder, {"--guard", "late.txt"});
    EXPECT_EQ(named.errors, by.name + ": late.txt: CP866 and KOI8-R mixed from byte "s +
                                std::to_string(from) + " on; the rest copied as it is\n");
    const run_outcome pure = run_in(by, folder, {"--guard"}, start + start);
    EXPECT_TRUE(pure.output == translated(by, start + start));
    EXPECT_EQ(pure.errors, "");
    EXPECT_EQ(pure.exit_status, 0);
}

// However the input ends, inside a stretch or at its end, a stream that
// --detect calls mixed is not converted whole with nothing said: the end
// that makes it mixed is copied as it is, and the status says so.
TEST_P(guarded, to_standard_output_finds_it_mixed_wherever_the_input_ends) {
    const std::string start = repeated(pages.source, 140) + "x";  // past the judged start
    for (std::size_t tail = 1; tail <= 3 * 16 + 1 && tail <= pages.target.size(); ++tail) {
        const std::string input = start + pages.target.substr(0, tail);
        const run_outcome detected = run_in(by, folder, {"--detect"}, input);
        if (detected.output != "-: mixed\n") {
            continue;
        }
        const run_outcome outcome = run_in(by, folder, {"--guard"}, input);
        const std::size_t from = mixed_from(by, outcome.errors);
        ASSERT_NE(from, std::string::npos) << "with " << tail << " bytes of the other code page";
        EXPECT_EQ(outcome.exit_status, 1);
        ASSERT_EQ(outcome.output.size(), input.size());
        EXPECT_TRUE(outcome.output.substr(from) == input.substr(from)) << tail;
        EXPECT_TRUE(outcome.output.substr(0, from) == translated(by, input.substr(0, from)))
            << tail;
    }
}

// --guard run on the file `name`, which holds `input`, finds it mixed from
// a byte in [least, end), converts it up to that byte and copies the rest
// as it is; the other way in names the same byte.
void expect_mixed_within(const program& by, const scratch_directory& folder, const char* name,
                         const std::string& input, std::size_t least, std::size_t end) {
    const run_outcome outcome = run_in(by, folder, {"--guard", name});
    const std::string before = by.name + ": "s + name + ": CP866 and KOI8-R mixed from byte ";
    ASSERT_EQ(outcome.errors.compare(0, before.size(), before), 0) << outcome.errors;
    const std::size_t from = std::stoul(outcome.errors.substr(before.size()));
    EXPECT_GE(from, least);
    EXPECT_LT(from, end);
    EXPECT_EQ(outcome.exit_status, 1);
    ASSERT_EQ(outcome.output.size(), input.size());
    EXPECT_TRUE(outcome.output.substr(0, from) == translated(by, input.substr(0, from)))
        << "the start was not converted";
    EXPECT_TRUE(outcome.output.substr(from) == input.substr(from))
        << "the rest was not left as it is";
    for (const program& other_way : programs) {
        if (std::string(other_way.name) == by.name && other_way.maps_files != by.maps_files) {
            EXPECT_EQ(run_in(other_way, folder, {"--guard", name}).errors, outcome.errors)
                << "the other way in tells another byte";
        }
    }
}

// A long file, which one way in maps and the other reads, with a paragraph
// of the target code page far into it, past the first mapped window: the
// line names the same byte both ways, within that paragraph, and the output
// is the conversion up to that byte and the file as it is from it on.
TEST_P(guarded, to_standard_output_finds_a_long_file_mixed_far_into_it) {
    const std::string start = repeated(pages.source, 9000);  // about 5 MB
    const std::string late = repeated(pages.target, 40);
    const std::string input = start + late + repeated(pages.source, 2000);
    ASSERT_GT(start.size(), std::size_t{4} << 20);
    write_file(folder / "long.txt", input);
    expect_mixed_within(by, folder, "long.txt", input, start.size(), start.size() + late.size());
}

// A long file with box drawing all through it, tables between paragraphs
// as DOS reports have them, is converted whole with nothing said, however
// many of its blocks the frames fill; with a paragraph of the target code
// page in the rows of one of its tables far into it, it is found mixed
// within that paragraph, and the line names the same byte both ways in.
TEST_P(guarded, to_standard_output_finds_a_paragraph_in_a_table_of_a_boxed_file) {
    const bool forward = std::string(by.name) == "cp866-to-koi8r";
    const auto own = forward ? cp866 : koi8r_by_glyph;
    const auto other = forward ? koi8r_by_glyph : cp866;
    const std::string boxed = own(repeated(box_table + prose + box_table + more_prose, 2500));
    ASSERT_GT(boxed.size(), std::size_t{2} << 20);
    std::string table = own("╔════════════════════════════════════════════════════════════════╗\n");
    for (std::size_t at = 0; at < more_prose.size();) {
        const std::size_t end = more_prose.find('\n', at);
        table += own("║ ") + other(more_prose.substr(at, end - at)) + own(" ║\n");
        at = end + 1;
    }
    table += own("╚════════════════════════════════════════════════════════════════╝\n");
    const std::string input = boxed + table + boxed;
    write_file(folder / "boxed.txt", boxed + boxed);
    const run_outcome pure = run_in(by, folder, {"--guard", "boxed.txt"});
    EXPECT_TRUE(pure.output == translated(by, boxed + boxed));
    EXPECT_EQ(pure.errors, "");
    EXPECT_EQ(pure.exit_status, 0);
    write_file(folder / "report.txt", input);
    expect_mixed_within(by, folder, "report.txt", input, boxed.size(), boxed.size() + table.size());
}

// A long file cut short while --guard converts it, between the filter's
// last look at its size and its translation of the next mapped block: the
// access faults, and the filter must neither die of it nor write the block,
// but go on by reading, which finds the file's new end, and end as the
// plain filter does, with nothing said. Read, the file is looked at once,
// and converted whole.
TEST_P(guarded, to_standard_output_ends_a_file_cut_short_where_it_was_cut) {
#if defined(__s390x__)
    if (by.maps_files && running_under_emulator()) {
        GTEST_SKIP() << "qemu-user for s390x ends the program on a fault in a mapped file "
                        "instead of calling its handler; native builds and the aarch64 "
                        "emulator run this";
    }
#endif
    const std::string original = repeated(pages.source, 15000);  // about 8 MB
    // The first read takes a whole buffer, the judged part among it; the
    // first block past it is the first 128 KiB, and the cut falls inside the
    // second.
    const std::size_t cut = filter_buffer_size + first_block_size + 70000;
    ASSERT_GT(original.size(), 4 * cut);
    write_file(folder / "cut.txt", original);
    expect_converted_as_cut(by, folder / "cut.txt", original, cut, {"--guard"});
}

// ASCII passes through a conversion as it is, so the judged start begins at
// the first byte past 0x7F: text of the target code page after more than
// 64 KiB of ASCII is left as it is, and text of the source code page there
// is converted.
TEST_P(guarded, to_standard_output_judges_from_the_first_byte_past_ascii) {
    const std::string ascii = repeated("a line of a log, in ASCII alone\n", 2500);  // 80 KB
    ASSERT_GT(ascii.size(), 64U * 1024);
    const run_outcome target = run_in(by, folder, {"--guard"}, ascii + pages.target);
    EXPECT_TRUE(target.output == ascii + pages.target) << "the input was not left as it is";
    EXPECT_EQ(target.errors, left_line(by, "-", pages.target_name + " already"s));
    EXPECT_EQ(target.exit_status, 0);
    const run_outcome source = run_in(by, folder, {"--guard"}, ascii + pages.source);
    EXPECT_TRUE(source.output == ascii + translated(by, pages.source));
    EXPECT_EQ(source.errors, "");
    EXPECT_EQ(source.exit_status, 0);
}

// ASCII is written as it comes, as the filter without --guard writes it: a
// line through a pipe that stays open, as from `tail -f`, is shown before
// the next one comes.
TEST_P(guarded, to_standard_output_shows_ascii_lines_at_once) {
    int input[2];
    make_pipe(input);
    int output[2];
    make_pipe(output);
    child_options options;
    options.arguments = {"--guard"};
    const pid_t child = start_filter(by.path, input[0], output[1], STDERR_FILENO, options);
    close(input[0]);
    close(output[1]);
    const std::string lines[] = {"first line of the log\n", "second line of the log\n"};
    for (const std::string& line : lines) {
        ASSERT_EQ(write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(read_for_a_while(output[0], line.size(), 20), line);
    }
    close(input[1]);
    close(output[0]);
    const run_outcome outcome = wait_for(child, 30);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
}

// Starts `by --guard` reading a pipe, writing to `output` and `errors`;
// input[1] is then the pipe's end to write the input into and close.
pid_t start_guard_on_a_pipe(const program& by, const scratch_file& output,
                            const scratch_file& errors, int (&input)[2]) {
    const int out_fd = open_or_fail(output.path.c_str(), O_WRONLY | O_TRUNC);
    const int err_fd = open_or_fail(errors.path.c_str(), O_WRONLY | O_TRUNC);
    make_pipe(input);
    child_options options;
    options.arguments = {"--guard"};
    const pid_t child = start_filter(by.path, input[0], out_fd, err_fd, options);
    close(input[0]);
    close(out_fd);
    close(err_fd);
    return child;
}

// To standard output, the whole start is judged however the input
// arrives: through a pipe that brings a line of ASCII alone first, and the
// text of the target code page only a moment later, the input is judged on
// all of it (all of it is within the first 64 KiB, and most of it is past
// its first byte past 0x7F), and so left as it is.
TEST_P(guarded, to_standard_output_judges_a_start_that_arrives_in_pieces) {
    const std::string pieces[] = {"Subject: notes\n\n", repeated(pages.target, 4),
                                  repeated(pages.target, 4)};
    std::string whole;
    for (const std::string& piece : pieces) {
        whole += piece;
    }
    ASSERT_LT(whole.size(), 64U * 1024);
    const scratch_file output("");
    const scratch_file errors("");
    int input[2];
    const pid_t child = start_guard_on_a_pipe(by, output, errors, input);
    for (const std::string& piece : pieces) {
        ASSERT_EQ(write(input[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // each read takes one piece
    }
    close(input[1]);
    const run_outcome outcome = wait_for(child, 30);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(output.content() == whole) << "the input was not left as it is";
    EXPECT_EQ(errors.content(), left_line(by, "-", pages.target_name + " already"s));
}

// A stream that comes a few bytes at a time, as from `tail -f`, is watched
// as closely as one that comes in large blocks: text of the other code page
// that arrives in pieces too short to hold any telling number of letters
// alone still makes it mixed.
TEST_P(guarded, to_standard_output_finds_it_mixed_in_a_stream_of_small_pieces) {
    const std::string start = repeated(pages.source, 140);  // past the judged start
    const std::string late = pages.target.substr(0, 160);
    const scratch_file output("");
    const scratch_file errors("");
    int input[2];
    const pid_t child = start_guard_on_a_pipe(by, output, errors, input);
    ASSERT_EQ(write(input[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    constexpr std::size_t piece = 4;  // fewer letters than any block is looked at for
    for (std::size_t at = 0; at < late.size(); at += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string part = late.substr(at, piece);
        ASSERT_EQ(write(input[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    close(input[1]);
    const run_outcome outcome = wait_for(child, 30);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_NE(mixed_from(by, errors.content()), std::string::npos) << errors.content();
}

TEST_P(guarded, in_place_leaves_a_file_of_the_target_code_page_untouched) {
    write_both(folder, pages);
    write_file(folder / "unsure.txt", "Да\n");
    struct stat before = {};
    ASSERT_EQ(stat((folder / "target.txt").c_str(), &before), 0);
    const run_outcome outcome =
        run_in(by, folder, {"-i", "--guard", "-v", "source.txt", "target.txt", "unsure.txt"});
    EXPECT_EQ(content_of(folder / "source.txt"), translated(by, pages.source));
    EXPECT_EQ(content_of(folder / "target.txt"), pages.target);
    EXPECT_EQ(content_of(folder / "unsure.txt"), "Да\n");
    struct stat after = {};
    ASSERT_EQ(stat((folder / "target.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced, not even by itself
    EXPECT_EQ(outcome.output, "converted source.txt\n");
    EXPECT_EQ(outcome.errors,
              left_line(by, "target.txt", pages.target_name + " already"s) +
                  left_line(by, "unsure.txt", "too little text to tell its code page"));
    EXPECT_EQ(outcome.exit_status, 1);  // the unsure one
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"source.txt", "target.txt", "unsure.txt"}));
}

// In place, the whole file is judged: a paragraph of the target code page
// at the very end of a long file still leaves it as it is.
TEST_P(guarded, in_place_judges_the_whole_file) {
    const std::string mixed = repeated(pages.source, 2000) + repeated(pages.target, 200);
    write_file(folder / "mixed.txt", mixed);
    const run_outcome outcome = run_in(by, folder, {"-i", "--guard", "mixed.txt"});
    EXPECT_EQ(content_of(folder / "mixed.txt"), mixed);
    EXPECT_EQ(outcome.errors, left_line(by, "mixed.txt", "CP866 and KOI8-R mixed"));
    EXPECT_EQ(outcome.exit_status, 1);
    // Without --guard, the filter stays the filter of the table.
    const run_outcome plain = run_in(by, folder, {"-i", "mixed.txt"});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(content_of(folder / "mixed.txt"), translated(by, mixed));
}

// A single line of the target code page among fifty copies of a text in
// the source one, or a line of each alone, makes a file mixed, and in place
// the guard leaves it as it is, however small a share of it the line is.
TEST_P(guarded, in_place_leaves_a_file_with_one_line_of_the_other_code_page) {
    const std::string one_line = pages.target.substr(0, pages.target.find('\n') + 1);
    const std::string cases[] = {
        repeated(pages.source, 50) + one_line,
        one_line + pages.source.substr(0, pages.source.find('\n') + 1),
    };
    for (const std::string& mixed : cases) {
        write_file(folder / "mixed.txt", mixed);
        const run_outcome outcome = run_in(by, folder, {"-i", "--guard", "mixed.txt"});
        EXPECT_EQ(content_of(folder / "mixed.txt"), mixed);
        EXPECT_EQ(outcome.errors, left_line(by, "mixed.txt", "CP866 and KOI8-R mixed"));
        EXPECT_EQ(outcome.exit_status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(both, guarded, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<program>& param_info) {
                             return std::string(param_info.param.label);
                         });

TEST(detect, takes_no_option_that_converts) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--detect", "-i", "x"},
          {"--detect", "--guard"},
          {"--detect", "-v", "--guard"}}) {
        scratch_directory folder;
        const run_outcome outcome = run_in(forward, folder, arguments);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(outcome.errors,
                  "cp866-to-koi8r: --detect converts nothing, so it takes no -i or --guard\n"
                  "Try 'cp866-to-koi8r --help' for more information.\n");
    }
}

}  // namespace
