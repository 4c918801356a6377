// SPDX-License-Identifier: MIT
// A long regular file taken on several threads: the output byte for byte
// what one thread gives, into every kind of output, at every length about
// the blocks, the ring and the length from which threads are taken; a
// failure, a cut and a signal met as one thread meets them; --detect's and
// --guard's verdicts as one thread's; and CP866_TO_KOI8R_THREADS obeyed.
// The programs tested are built with small blocks and a small threshold
// (tests/CMakeLists.txt), so that the files stay small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "detection/other_letters.hpp"
#include "in_place_helpers.hpp"
#include "program_cases.hpp"
#include "streams/read_input.hpp"
#include "text_fixtures.hpp"

using namespace text_fixtures;

namespace {

const program threaded_programs[] = {
    {"cp866-to-koi8r", "cp866_to_koi8r", CP866_TO_KOI8R_THREADS_PATH, translate_byte, false},
    {"koi8r-to-cp866", "koi8r_to_cp866", KOI8R_TO_CP866_THREADS_PATH, translate_byte_back, false},
};

constexpr std::size_t block = THREADED_BLOCK_BYTES;
constexpr std::size_t least = THREADED_LEAST_BYTES;
// The most threads, and so the ring's length in blocks.
constexpr std::size_t ring_blocks = 16;
// A new file is flushed early each 16 stretches of its write-back.
constexpr std::size_t flush_stretch = 16 * WRITEBACK_STRETCH_BYTES;

std::string threads_set(int count) {
    return "CP866_TO_KOI8R_THREADS=" + std::to_string(count);
}

// Where the output goes, and what it holds before.
enum class destination {
    in_place,        // -i: the replacement the program makes
    file_at_start,   // a file emptied for it
    over_a_file,     // a longer file, written over from its start
    file_at_offset,  // a file after what it holds, not appended to
    appended_file,   // O_APPEND
    pipe,
};

struct destination_case {
    const char* name;
    destination where;
};

const destination_case destinations[] = {
    {"in_place", destination::in_place},           {"file_at_start", destination::file_at_start},
    {"over_a_file", destination::over_a_file},     {"file_at_offset", destination::file_at_offset},
    {"appended_file", destination::appended_file}, {"pipe", destination::pipe},
};

const std::string held_before = "what the file held";

struct converted {
    run_outcome outcome;
    std::string result;  // what the output, or the file in place, holds after
};

// Runs `by` on `input` into `where` with `environment`.
converted convert_into(const program& by, destination where, const std::string& input,
                       std::vector<std::string> environment, const std::string& preload = "") {
    const scratch_directory folder;
    const std::string in_path = folder / "input";
    write_file(in_path, input);
    run_setup setup;
    setup.program = by.path;
    setup.options.environment = std::move(environment);
    setup.options.preload = preload;
    setup.timeout_seconds = 60;
    if (where == destination::in_place) {
        setup.options.arguments = {"-i", "input"};
        setup.options.working_directory = folder.path;
        converted run{run_filter(setup), ""};
        run.result = content_of(in_path);
        return run;
    }
    const std::string out_path = folder / "output";
    const bool longer = where == destination::over_a_file;
    write_file(out_path, longer ? std::string(input.size() + 100, 'x') : held_before);
    const int flags = where == destination::appended_file   ? O_WRONLY | O_APPEND
                      : where == destination::file_at_start ? O_WRONLY | O_TRUNC
                                                            : O_WRONLY;
    const int out_fd = open_or_fail(out_path.c_str(), flags);
    if (where == destination::file_at_offset) {
        lseek(out_fd, static_cast<off_t>(held_before.size()), SEEK_SET);
    }
    const int in_fd = open_or_fail(in_path.c_str(), O_RDONLY);
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    if (where != destination::pipe) {
        setup.stdout_setup = {stream_setup::from_fd, out_fd};
    }
    converted run{run_filter(setup), ""};
    close(in_fd);
    close(out_fd);
    run.result = where == destination::pipe ? run.outcome.output : content_of(out_path);
    return run;
}

// What `where` holds after a conversion of `input` that wrote `written` of
// it.
std::string expected_in(const program& by, destination where, const std::string& input,
                        std::size_t written) {
    const std::string out = translated(by, input.substr(0, written));
    switch (where) {
        case destination::in_place:
        case destination::file_at_start:
        case destination::pipe:
            return out;
        case destination::over_a_file:
            return out + std::string(input.size() + 100 - out.size(), 'x');
        case destination::file_at_offset:
        case destination::appended_file:
            break;
    }
    return held_before + out;
}

class threads : public testing::TestWithParam<std::tuple<program, destination_case>> {};

// Byte for byte what one thread writes: for lengths about the threshold,
// the blocks and the ring (where a block's slot is taken a second time), on
// threads that share the blocks out in every way.
TEST_P(threads, convert_every_length_as_one_thread_does) {
    const auto& [by, where] = GetParam();
    const std::size_t lengths[] = {least - 1,
                                   least,
                                   least + 1,
                                   least + block - 1,
                                   least + block,
                                   least + 7,
                                   ring_blocks * block - 1,
                                   ring_blocks * block,
                                   ring_blocks * block + 1,
                                   (ring_blocks + 3) * block + block / 2};
    for (const std::size_t length : lengths) {
        const std::string input = long_random_text(length);
        const std::string expected = expected_in(by, where.where, input, length);
        for (const int count : {1, 2, 3, 8}) {
            const converted run = convert_into(by, where.where, input, {threads_set(count)});
            EXPECT_EQ(run.outcome.exit_status, 0) << run.outcome.errors;
            EXPECT_EQ(run.outcome.errors, "");
            EXPECT_EQ(run.result.size(), expected.size()) << length << " bytes, " << count;
            EXPECT_TRUE(run.result == expected) << length << " bytes on " << count << " threads";
        }
    }
}

// A read that fails in a middle block ends the run as it ends one thread's:
// the same message and status, the blocks before it written, and nothing
// from it on.
TEST_P(threads, stop_at_a_failed_block_as_one_thread_does) {
    const program& by = std::get<0>(GetParam());
    const destination_case& where = std::get<1>(GetParam());
    SKIP_UNLESS_PRELOADABLE();
    const std::string input = long_random_text(least + 6 * block);
    const std::size_t bad = least + 2 * block + 100;
    const std::vector<std::string> fault = {"FAULT_INJECTION=read_fails_at",
                                            "FAULT_READ_FAIL_AT=" + std::to_string(bad)};
    auto with = [&](int count) {
        std::vector<std::string> environment = fault;
        environment.push_back(threads_set(count));
        return convert_into(by, where.where, input, environment, FAULT_INJECTION_PATH);
    };
    const converted one = with(1);
    ASSERT_NE(one.outcome.exit_status, 0) << "the fault was not met";
    for (const int count : {2, 3, 8}) {
        const converted run = with(count);
        EXPECT_EQ(run.outcome.exit_status, one.outcome.exit_status) << count;
        EXPECT_EQ(run.outcome.errors, one.outcome.errors) << count;
        const std::size_t written =
            where.where == destination::in_place ? input.size() : bad - bad % block;
        const std::string expected = where.where == destination::in_place
                                         ? input  // left as it was
                                         : expected_in(by, where.where, input, written);
        EXPECT_EQ(run.result.size(), expected.size()) << count;
        EXPECT_TRUE(run.result == expected) << count << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(both, threads,
                         testing::Combine(testing::ValuesIn(threaded_programs),
                                          testing::ValuesIn(destinations)),
                         case_name<destination_case>);

class threads_on : public testing::TestWithParam<program> {};

// A file cut while the threads read it ends where it was cut, as one
// thread's read sees it: its conversion up to there, status 0.
TEST_P(threads_on, end_a_file_cut_short_where_it_was_cut) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const std::string input = long_random_text(least + 6 * block);
    for (const std::size_t cut : {least + block, least + 2 * block + 7}) {
        for (const destination where : {destination::file_at_start, destination::pipe}) {
            for (const int count : {1, 3}) {
                const scratch_directory folder;
                const std::string in_path = folder / "input";
                write_file(in_path, input);
                // After the program's first look at its input.
                run_setup setup;
                setup.program = by.path;
                setup.options.preload = FAULT_INJECTION_PATH;
                setup.options.environment = {"FAULT_INJECTION=cut_after_fstat", "FAULT_CUT_AFTER=1",
                                             "FAULT_CUT_PATH=" + in_path,
                                             "FAULT_CUT_SIZE=" + std::to_string(cut),
                                             threads_set(count)};
                const std::string out_path = folder / "output";
                write_file(out_path, "");
                const int in_fd = open_or_fail(in_path.c_str(), O_RDONLY);
                const int out_fd = open_or_fail(out_path.c_str(), O_WRONLY);
                setup.stdin_setup = {stream_setup::from_fd, in_fd};
                if (where == destination::file_at_start) {
                    setup.stdout_setup = {stream_setup::from_fd, out_fd};
                }
                const run_outcome outcome = run_filter(setup);
                close(in_fd);
                close(out_fd);
                EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
                EXPECT_EQ(outcome.errors, "");
                const std::string result =
                    where == destination::pipe ? outcome.output : content_of(out_path);
                EXPECT_EQ(result.size(), cut) << count << " threads";
                EXPECT_TRUE(result == translated(by, input.substr(0, cut)))
                    << "cut at " << cut << ", " << count << " threads";
            }
        }
    }
}

// A write that fails ends the run with the message one thread gives.
TEST_P(threads_on, stop_at_a_failed_write_as_one_thread_does) {
    const program& by = GetParam();
    const scratch_directory folder;
    write_file(folder / "input", long_random_text(least + 3 * block));
    auto with = [&](int count) {
        run_setup setup;
        setup.program = by.path;
        setup.options.environment = {threads_set(count)};
        const int in_fd = open_or_fail((folder / "input").c_str(), O_RDONLY);
        const int out_fd = open_or_fail("/dev/full", O_WRONLY);
        setup.stdin_setup = {stream_setup::from_fd, in_fd};
        setup.stdout_setup = {stream_setup::from_fd, out_fd};
        run_outcome outcome = run_filter(setup);
        close(in_fd);
        close(out_fd);
        return outcome;
    };
    const run_outcome one = with(1);
    ASSERT_NE(one.exit_status, 0);
    for (const int count : {2, 8}) {
        const run_outcome run = with(count);
        EXPECT_EQ(run.exit_status, one.exit_status);
        EXPECT_EQ(run.errors, one.errors);
    }
}

// A text whose verdict turns on what lies across a block boundary, or on
// the whole file: a line of the other code page, a UTF-8 character cut by
// one, a zero byte in a block of its own, control bytes counted over all.
std::vector<std::pair<std::string, std::string>> judged_texts() {
    std::string cp866_text;
    while (cp866_text.size() < least + 5 * block) {
        cp866_text += cp866(prose + more_prose);
    }
    std::vector<std::pair<std::string, std::string>> texts = {{"cp866", cp866_text}};
    const std::string koi8r_line = koi8r_by_position(prose.substr(0, prose.find('\n') + 1));
    for (std::size_t at = block - koi8r_line.size() / 2; at < cp866_text.size(); at += 3 * block) {
        texts.push_back({"a_koi8r_line_across_byte_" + std::to_string(at),
                         cp866_text.substr(0, at) + koi8r_line + cp866_text.substr(at)});
    }
    std::string utf8 = prose;
    while (utf8.size() < least + 2 * block) {
        utf8 += prose;
    }
    // A two-byte character astride the first block boundary.
    const std::size_t lead = utf8.find_first_of("\xd0\xd1", block - 1);
    texts.push_back({"utf8_cut_by_a_block", std::string(block - 1 - lead % block, ' ') + utf8});
    for (const std::size_t zero : {std::size_t{5}, least + block + 9}) {
        std::string with_zero = cp866_text;
        with_zero[zero] = '\0';
        texts.push_back({"a_zero_byte_at_" + std::to_string(zero), with_zero});
    }
    // A DOS text with the odd BEL, which text may hold, one in each 1024
    // bytes begun of the whole file, not of a block.
    std::string with_bells = cp866_text;
    for (std::size_t at = 700; at < with_bells.size(); at += 1100) {
        with_bells[at] = '\a';
    }
    texts.push_back({"bells_now_and_then", with_bells});
    std::string long_koi8r;
    while (long_koi8r.size() < least + 3 * block) {
        long_koi8r += koi8r_by_position(prose + more_prose);
    }
    texts.push_back({"long_koi8r", long_koi8r});
    // Text told by the 64 KiB from its first byte past 0x7F on, the look,
    // which crosses many blocks: that byte in the first block, right
    // before a boundary, 10 bytes before one, and after ASCII longer than a
    // block; and CP866 text with a KOI8-R line, mixed, whose parts -v gives.
    std::string ascii;
    while (ascii.size() < 4 * block) {
        ascii += ascii_log_line;
    }
    for (const char* code_page : {"MACCYRILLIC", "ISO-8859-5", "CP855"}) {
        std::string other;
        while (other.size() < std::size_t{84} * 1024) {
            other += as_written_in(prose + more_prose, code_page);
        }
        for (const std::size_t before :
             {std::size_t{100}, 2 * block - 1, 2 * block - 10, 3 * block + 37}) {
            texts.push_back(
                {std::string(code_page) + "_after_" + std::to_string(before) + "_bytes_of_ascii",
                 ascii.substr(0, before) + other});
        }
    }
    texts.push_back({"a_koi8r_line_after_ascii", ascii.substr(0, 2 * block - 10) +
                                                     cp866_text.substr(0, 5 * block) + koi8r_line +
                                                     cp866_text.substr(5 * block)});
    return texts;
}

// --detect says of each file what one thread says, and with -v gives the
// parts of a mixed file as one thread gives them.
TEST_P(threads_on, detect_as_one_thread_does) {
    const program& by = GetParam();
    const scratch_directory folder;
    for (const auto& judged : judged_texts()) {
        const std::string& name = judged.first;
        const std::string& text = judged.second;
        write_file(folder / name, text);
        for (const bool verbose : {false, true}) {
            auto with = [&](int count) {
                child_options options;
                options.environment = {threads_set(count)};
                std::vector<std::string> arguments = {"--detect", name};
                if (verbose) {
                    arguments.insert(arguments.begin() + 1, "-v");
                }
                return run_in_folder(by, folder.path, arguments, options);
            };
            const run_outcome one = with(1);
            for (const int count : {2, 3, 8}) {
                const run_outcome run = with(count);
                EXPECT_EQ(run.output, one.output)
                    << name << ", " << count << " threads" << (verbose ? ", -v" : "");
                EXPECT_EQ(run.exit_status, one.exit_status) << name;
            }
        }
    }
}

// --guard converts in place what one thread converts, and leaves what it
// leaves, with its message.
TEST_P(threads_on, guard_in_place_as_one_thread_does) {
    const program& by = GetParam();
    for (const auto& judged : judged_texts()) {
        const std::string& name = judged.first;
        const std::string& text = judged.second;
        auto with = [&](int count) {
            const scratch_directory folder;
            write_file(folder / "file", text);
            child_options options;
            options.environment = {threads_set(count)};
            converted run{run_in_place(by, folder.path, {"--guard", "file"}, options), ""};
            run.result = content_of(folder / "file");
            return run;
        };
        const converted one = with(1);
        for (const int count : {2, 8}) {
            const converted run = with(count);
            EXPECT_EQ(run.outcome.errors, one.outcome.errors) << name << ", " << count;
            EXPECT_EQ(run.outcome.exit_status, one.outcome.exit_status) << name;
            EXPECT_TRUE(run.result == one.result) << name << ", " << count << " threads";
        }
    }
}

// Texts for --guard to standard output, in `by`'s source code page, each
// about a megabyte past what one thread's first read takes: prose, prose
// with box drawing all through it, and either with a line or a paragraph of
// the target code page at, just before, just after and across the
// boundaries of the blocks the threads take, where they begin, at the end
// of the part judged first, and in the input's last bytes; and ASCII before
// the target code page, which is left as it is. `mixed` where one thread
// finds the stream mixed past what it judged first.
struct guarded_text {
    std::string name;
    std::string text;
    bool mixed;
};

std::vector<guarded_text> guarded_texts(const program& by) {
    const bool forward = std::string(by.name) == "cp866-to-koi8r";
    const auto own = forward ? cp866 : koi8r_by_glyph;
    const auto other = forward ? koi8r_by_glyph : cp866;
    // One thread's first read; the threads take the blocks after it.
    const std::size_t first_read = filter_buffer_size;
    const std::size_t length = first_read + 8 * block;
    auto long_text = [&](const std::string& piece) {
        std::string text;
        while (text.size() < length) {
            text += own(piece);
        }
        return text.substr(0, length);
    };
    const std::string plain = long_text(prose + more_prose);
    const std::string boxed = long_text(box_table + prose + box_table + more_prose);
    const std::string line = other(prose.substr(0, prose.find('\n') + 1));
    const std::string paragraph = other(more_prose);
    auto with_at = [](const std::string& text, std::size_t at, const std::string& inserted) {
        return text.substr(0, at) + inserted + text.substr(at);
    };
    std::vector<guarded_text> texts = {{"prose", plain, false}, {"boxed", boxed, false}};
    const std::size_t boundary = first_read + 5 * block;
    for (const auto& [body_name, body] : {std::pair{"prose", plain}, std::pair{"boxed", boxed}}) {
        for (const auto& [what, inserted] :
             {std::pair{"line", line}, std::pair{"paragraph", paragraph}}) {
            const std::size_t n = inserted.size();
            const std::pair<const char*, std::size_t> places[] = {
                {"at_the_threads_start", first_read},
                {"at_a_boundary", boundary},
                {"ending_at_a_boundary", boundary - n},
                {"ending_a_byte_past_a_boundary", boundary - n + 1},
                {"ending_a_byte_before_a_boundary", boundary - n - 1},
                {"ending_a_stretch_past_a_boundary", boundary - n + 16},
                {"ending_two_stretches_past_a_boundary", boundary - n + 32},
                {"a_byte_past_a_boundary", boundary + 1},
                {"across_a_boundary", boundary - n / 2},
                {"across_a_window_of_the_next_block", boundary + letter_window_bytes - n / 2},
            };
            for (const auto& [where, at] : places) {
                texts.push_back({std::string(body_name) + "_" + what + "_" + where,
                                 with_at(body, at, inserted), true});
            }
            texts.push_back({std::string(body_name) + "_" + what + "_in_the_last_bytes",
                             body + inserted, true});
        }
    }
    // ASCII up to just before the end of the first read: the part judged
    // runs past it, and the threads begin where it ends.
    std::string ascii;
    while (ascii.size() < 2 * first_read) {
        ascii += ascii_log_line;
    }
    const std::size_t ascii_bytes = first_read - 100;
    const std::size_t judged_end = ascii_bytes + 64 * 1024;
    const std::string after_ascii = ascii.substr(0, ascii_bytes) + plain;
    texts.push_back({"after_ascii", after_ascii, false});
    for (const auto& [where, at] : {std::pair{"at_the_judged_end", judged_end},
                                    std::pair{"just_past_the_judged_end", judged_end + 1},
                                    std::pair{"a_block_past_the_judged_end", judged_end + block}}) {
        texts.push_back({std::string("after_ascii_a_paragraph_") + where,
                         with_at(after_ascii, at, paragraph), true});
    }
    // ASCII of a length that leaves a stretch under way at each block's
    // start, as the tally counts from the first byte past 0x7F.
    const std::string odd_ascii = ascii.substr(0, first_read + 7) + plain;
    texts.push_back({"after_odd_ascii", odd_ascii, false});
    texts.push_back({"after_odd_ascii_a_line_across_a_boundary",
                     with_at(odd_ascii, 2 * first_read + 5 * block - line.size() / 2, line), true});
    std::string target;
    while (target.size() < 100 * 1024) {
        target += other(prose + more_prose);
    }
    texts.push_back({"ascii_then_the_target_code_page",
                     ascii.substr(0, first_read + 5) + target + plain, false});
    return texts;
}

// --guard to standard output, on any number of threads, gives what one
// thread gives: the same output byte for byte, the same line (the byte
// from which a stream found mixed is copied as it is) and the same status,
// whether the output is a pipe or a file.
TEST_P(threads_on, guard_to_standard_output_as_one_thread_does) {
    const program& by = GetParam();
    const scratch_directory folder;
    const std::string out_path = folder / "output";
    auto with = [&](int count, bool to_a_file) {
        run_setup setup;
        setup.program = by.path;
        setup.options.arguments = {"--guard", "input"};
        setup.options.working_directory = folder.path;
        setup.options.environment = {threads_set(count)};
        write_file(out_path, "");
        const int out_fd = open_or_fail(out_path.c_str(), O_WRONLY);
        if (to_a_file) {
            setup.stdout_setup = {stream_setup::from_fd, out_fd};
        }
        run_outcome outcome = run_filter(setup);
        close(out_fd);
        if (to_a_file) {
            outcome.output = content_of(out_path);
        }
        return outcome;
    };
    for (const guarded_text& guarded : guarded_texts(by)) {
        write_file(folder / "input", guarded.text);
        const run_outcome one = with(1, false);
        EXPECT_EQ(one.errors.find("mixed from byte") != std::string::npos, guarded.mixed)
            << guarded.name << ": " << one.errors;
        EXPECT_EQ(one.output.size(), guarded.text.size()) << guarded.name;
        // Three threads wrap around their ring of six slots within the
        // file, and eight never do; a pipe and a file.
        const std::pair<int, bool> runs[] = {{3, false}, {8, true}};
        for (const auto& [count, to_a_file] : runs) {
            const run_outcome run = with(count, to_a_file);
            const std::string label = guarded.name + ", " + std::to_string(count) + " threads" +
                                      (to_a_file ? " to a file" : "");
            EXPECT_EQ(run.errors, one.errors) << label;
            EXPECT_EQ(run.exit_status, one.exit_status) << label;
            EXPECT_EQ(run.output.size(), one.output.size()) << label;
            EXPECT_TRUE(run.output == one.output) << label;
        }
    }
}

// --guard to standard output on threads fails as one thread fails: a read
// that fails in a block the threads take, with the same line, status and
// output up to that block; output that takes nothing; and a signal that
// comes while the threads read, which ends the run by that signal.
TEST_P(threads_on, guard_to_standard_output_fails_as_one_thread_does) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "input", guarded_texts(by).front().text);
    const std::string bad = std::to_string(filter_buffer_size + 3 * block + 100);
    struct failure_case {
        const char* name;
        std::vector<std::string> fault;
        bool to_full;
    };
    const failure_case cases[] = {
        {"a_read_fails", {"FAULT_INJECTION=read_fails_at", "FAULT_READ_FAIL_AT=" + bad}, false},
        {"output_is_full", {}, true},
    };
    for (const failure_case& c : cases) {
        auto with = [&](int count) {
            run_setup setup;
            setup.program = by.path;
            setup.options.arguments = {"--guard", "input"};
            setup.options.working_directory = folder.path;
            setup.options.preload = FAULT_INJECTION_PATH;
            setup.options.environment = c.fault;
            setup.options.environment.push_back(threads_set(count));
            const int full = open_or_fail("/dev/full", O_WRONLY);
            if (c.to_full) {
                setup.stdout_setup = {stream_setup::from_fd, full};
            }
            run_outcome outcome = run_filter(setup);
            close(full);
            return outcome;
        };
        const run_outcome one = with(1);
        ASSERT_NE(one.exit_status, 0) << c.name << ": the fault was not met";
        for (const int count : {2, 8}) {
            const run_outcome run = with(count);
            EXPECT_EQ(run.exit_status, one.exit_status) << c.name << ", " << count;
            EXPECT_EQ(run.errors, one.errors) << c.name << ", " << count;
            EXPECT_EQ(run.output.size(), one.output.size()) << c.name << ", " << count;
            EXPECT_TRUE(run.output == one.output) << c.name << ", " << count << " threads";
        }
    }
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {"--guard", "input"};
    setup.options.working_directory = folder.path;
    setup.options.preload = FAULT_INJECTION_PATH;
    setup.options.environment = {"FAULT_INJECTION=term_at_pread", "FAULT_TERM_AT_PREAD=3",
                                 threads_set(4)};
    EXPECT_EQ(run_filter(setup).signal, SIGTERM);
}

// How many threads a run started, as the log of pthread_create that the
// fault library keeps tells: a line a thread.
int threads_started(const std::string& logged) {
    int started = 0;
    for (std::size_t at = 0; (at = logged.find("thread", at)) != std::string::npos; ++at) {
        ++started;
    }
    return started;
}

// --guard to standard output takes threads as the plain filter takes them,
// but for a file that another writer may share: the number asked for,
// into a pipe too; without asking, two into a file written from its start,
// and none into a file appended to or written from past its start, as the
// log of pthread_create tells, the main thread among them, as it reads
// blocks too.
TEST_P(threads_on, guard_to_standard_output_starts_threads_but_into_a_shared_file) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "one CPU: every output takes one thread";
    }
    const scratch_directory folder;
    write_file(folder / "input", guarded_texts(by).front().text);
    struct start_case {
        const char* name;
        destination where;
        const char* asked;
        int started;
    };
    const start_case cases[] = {
        {"three_asked_to_a_pipe", destination::pipe, "3", 2},
        {"a_file_from_its_start", destination::file_at_start, "", 1},
        {"an_appended_file", destination::appended_file, "", 0},
        {"a_file_past_its_start", destination::file_at_offset, "", 0},
    };
    for (const start_case& c : cases) {
        const scratch_file log("");
        const std::string out_path = folder / "output";
        write_file(out_path, held_before);
        const int out_fd = open_or_fail(out_path.c_str(),
                                        c.where == destination::appended_file ? O_WRONLY | O_APPEND
                                        : c.where == destination::file_at_start ? O_WRONLY | O_TRUNC
                                                                                : O_WRONLY);
        if (c.where == destination::file_at_offset) {
            lseek(out_fd, static_cast<off_t>(held_before.size()), SEEK_SET);
        }
        run_setup setup;
        setup.program = by.path;
        setup.options.arguments = {"--guard", "input"};
        setup.options.working_directory = folder.path;
        setup.options.preload = FAULT_INJECTION_PATH;
        setup.options.environment = {"FAULT_INJECTION=log_threads", "FAULT_IO_LOG=" + log.path,
                                     "CP866_TO_KOI8R_THREADS="s + c.asked};
        if (c.where != destination::pipe) {
            setup.stdout_setup = {stream_setup::from_fd, out_fd};
        }
        const run_outcome outcome = run_filter(setup);
        close(out_fd);
        EXPECT_EQ(outcome.exit_status, 0) << c.name << ": " << outcome.errors;
        EXPECT_EQ(threads_started(log.content()), c.started) << c.name;
    }
}

// How many threads start, as the log of pthread_create tells: none where
// one thread is asked for, where the file is short, or into a pipe unless
// asked for; the count asked for otherwise, the main thread among them, as
// it reads blocks too into every output.
TEST_P(threads_on, start_as_many_as_asked_and_none_where_one_is) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    struct count_case {
        const char* name;
        std::size_t length;
        std::vector<std::string> arguments;  // the file named last, else to a pipe
        const char* asked;
        int started;
    };
    // Long enough to take threads, and too short for the flush of a new
    // file, which starts a thread of its own.
    const std::size_t taken = least + 4096;
    static_assert(least + 4096 < flush_stretch);
    const count_case cases[] = {
        {"one_asked", least + block, {}, "1", 0},
        {"three_to_a_pipe", least + block, {}, "3", 2},
        {"none_asked_to_a_pipe", least + block, {}, "", 0},
        {"too_many_asked_to_a_pipe", least + block, {}, "9", 0},
        {"not_a_number", least + block, {}, "2x", 0},
        {"a_short_file", least - 1, {}, "8", 0},
        {"three_to_a_file", taken, {"-i"}, "3", 2},
        {"three_to_detect", least + block, {"--detect"}, "3", 2},
        {"a_short_file_to_detect", least - 1, {"--detect"}, "8", 0},
    };
    for (const count_case& c : cases) {
        const scratch_directory folder;
        write_file(folder / "file", long_random_text(c.length));
        const scratch_file log("");
        child_options options;
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=log_threads", "FAULT_IO_LOG=" + log.path,
                               "CP866_TO_KOI8R_THREADS="s + c.asked};
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("file");
        const run_outcome outcome = run_in_folder(by, folder.path, arguments, options);
        EXPECT_EQ(outcome.exit_status, 0) << c.name << ": " << outcome.errors;
        EXPECT_EQ(threads_started(log.content()), c.started) << c.name;
    }
}

// A signal that ends the run while the threads read ends it as it ends one
// thread's: by that signal, the file as it was and no new file left beside
// it.
TEST_P(threads_on, end_on_a_signal_with_nothing_left_behind) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    const std::string input = long_random_text(least + 8 * block);
    write_file(folder / "file", input);
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=term_at_pread", "FAULT_TERM_AT_PREAD=3",
                           threads_set(4)};
    const run_outcome outcome = run_in_place(by, folder.path, {"file"}, options);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(everything_under(folder.path), std::vector<std::string>{"file"});
    EXPECT_TRUE(content_of(folder / "file") == input);
}

// A failure the system reports to the write-back or the flush begun while
// a long new file is still written is a write error of that file, as a
// failed write is: its line and status, the original left as it was and
// nothing left beside it, on one thread and on several. Only a folder on a
// disk has its new files written back early.
TEST_P(threads_on, report_a_failed_early_writeback_as_a_write_error) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder(".");
    struct statfs system = {};
    ASSERT_EQ(statfs(folder.path.c_str(), &system), 0);
    // The type's own width and sign differ between architectures.
    const auto type = static_cast<unsigned long>(system.f_type);
    if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
        GTEST_SKIP() << "the build folder is held in memory, where nothing is written back early";
    }
    const std::string input = long_random_text(flush_stretch + least + 3 * block + 10);
    write_file(folder / "file", input);
    for (const char* fault : {"writeback_start_fails", "early_flush_fails"}) {
        for (const int count : {1, 3}) {
            child_options options;
            options.preload = FAULT_INJECTION_PATH;
            options.environment = {"FAULT_INJECTION="s + fault, threads_set(count)};
            const run_outcome outcome = run_in_place(by, folder.path, {"file"}, options);
            EXPECT_EQ(outcome.exit_status, 1) << fault << ", " << count << " threads";
            EXPECT_EQ(outcome.errors, by.name + ": file: write error: Input/output error\n"s)
                << fault << ", " << count << " threads";
            EXPECT_EQ(everything_under(folder.path), std::vector<std::string>{"file"});
            EXPECT_TRUE(content_of(folder / "file") == input) << fault << ", " << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(both, threads_on, testing::ValuesIn(threaded_programs), program_label);

}  // namespace
