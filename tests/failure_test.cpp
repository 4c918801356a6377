// SPDX-License-Identifier: MIT
// Failures of reading and writing, each reported in one line with a status
// of 1, or the end by SIGPIPE that callers expect; and inputs or outputs
// opened with O_DIRECT, which must not fail at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "program_cases.hpp"
#include "streams/filter_loop.hpp"

namespace {

// Case listings show each case by its name (see program_cases.hpp).
using ::PrintTo;

struct failure_case {
    const char* name;
    const char* stdin_path;   // nullptr: a pipe with `input`
    const char* stdout_path;  // nullptr: a pipe whose reader is already gone
    bool close_stdout;
    std::string input;
    bool ignore_sigpipe;
    const char* fault;             // for the preloaded fault injection, or nullptr
    int expected_status;           // -1: killed by SIGPIPE
    const char* expected_message;  // after "program: ", or "" for no message at all
};

class failure : public testing::TestWithParam<std::tuple<program, failure_case>> {};

TEST_P(failure, is_reported_and_ends_the_filter) {
    const auto& [by, c] = GetParam();
    run_setup setup;
    setup.program = by.path;
    setup.input = c.input;
    setup.options.ignore_sigpipe = c.ignore_sigpipe;
    setup.timeout_seconds = 30;
    if (c.fault != nullptr) {
        SKIP_UNLESS_PRELOADABLE();
        setup.options.preload = FAULT_INJECTION_PATH;
        setup.options.environment = {"FAULT_INJECTION="s + c.fault};
    }
    int in_fd = -1;
    int out_fd = -1;
    int gone_reader[2] = {-1, -1};
    if (c.stdin_path != nullptr) {
        in_fd = open_or_fail(c.stdin_path, O_RDONLY);
        setup.stdin_setup = {stream_setup::from_fd, in_fd};
    }
    if (c.close_stdout) {
        setup.stdout_setup = {stream_setup::closed, -1};
    } else if (c.stdout_path != nullptr) {
        out_fd = open_or_fail(c.stdout_path, O_WRONLY);
        setup.stdout_setup = {stream_setup::from_fd, out_fd};
    } else {
        make_pipe(gone_reader);
        close(gone_reader[0]);
        setup.stdout_setup = {stream_setup::from_fd, gone_reader[1]};
    }
    const run_outcome outcome = run_filter(setup);
    for (int fd : {in_fd, out_fd, gone_reader[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    ASSERT_FALSE(outcome.timed_out) << "the filter did not stop";
    if (c.expected_status < 0) {
        EXPECT_EQ(outcome.signal, SIGPIPE);
    } else {
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.exit_status, c.expected_status);
    }
    const std::string expected_errors =
        *c.expected_message == '\0' ? "" : by.name + ": "s + c.expected_message + "\n";
    EXPECT_EQ(outcome.errors, expected_errors);
}

const char* const full_disk = "write error: No space left on device";

INSTANTIATE_TEST_SUITE_P(
    cases, failure,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            failure_case{"endless_input_to_full_disk", "/dev/zero", "/dev/full", false, "", false,
                         nullptr, 1, full_disk},
            failure_case{"short_input_to_full_disk", nullptr, "/dev/full", false, "\x8f\xe0\n",
                         false, nullptr, 1, full_disk},
            failure_case{"empty_input_to_full_disk", nullptr, "/dev/full", false, "", false,
                         nullptr, 0, ""},
            failure_case{"write_that_takes_nothing", "/dev/zero", "/dev/null", false, "", false,
                         "write_returns_zero", 1, full_disk},
            failure_case{"directory_as_input", ".", "/dev/null", false, "", false, nullptr, 1,
                         "read error: Is a directory"},
            failure_case{"read_error_after_some_input", nullptr, "/dev/null", false, "abc", false,
                         "read_fails_after_first", 1, "read error: Input/output error"},
            // The first block is written before the failed read, so the
            // reader's going away is met first, and alone decides the end.
            failure_case{"read_error_after_reader_gone", nullptr, nullptr, false, "abc", false,
                         "read_fails_after_first", -1, ""},
            failure_case{"read_error_after_reader_gone_sigpipe_ignored", nullptr, nullptr, false,
                         "abc", true, "read_fails_after_first", 1, "write error: Broken pipe"},
            failure_case{"standard_output_closed", nullptr, nullptr, true, "abc", false, nullptr, 1,
                         "write error: Bad file descriptor"},
            // Some file systems report a full disk or a failed write-back only
            // when the file is closed.
            failure_case{"close_of_the_output_fails", nullptr, "/dev/null", false, "abc", false,
                         "close_output_fails", 1, "write error: Input/output error"},
            failure_case{"standard_output_closed_nothing_to_write", nullptr, nullptr, true, "",
                         false, nullptr, 0, ""},
            failure_case{"reader_gone_default_sigpipe", "/dev/zero", nullptr, false, "", false,
                         nullptr, -1, ""},
            failure_case{"reader_gone_sigpipe_ignored", "/dev/zero", nullptr, false, "", true,
                         nullptr, 1, "write error: Broken pipe"},
            // Nothing can be said then about whether output would feed input.
            failure_case{"standard_input_cannot_be_examined", nullptr, "/dev/null", false, "abc",
                         false, "fstat_input_fails", 1,
                         "cannot examine standard input: Value too large for defined data type"})),
    case_name<failure_case>);

// Every way of writing to standard output ends by one rule, whatever the
// mode: a write that fails, or a close that fails (as a network file system
// may report a full disk only then), is one line, `write error: REASON`,
// and the status 1, said once even where both fail; a standard output that
// was never open is no error where nothing is written to it.
struct output_end_case {
    const char* name;
    std::vector<std::string> arguments;  // a.txt, in CP866, is in the working folder
    const char* stdout_path;             // nullptr: closed
    const char* fault;                   // for the preloaded fault injection, or nullptr
    int expected_status;
    const char* expected_message;  // after "program: ", or "" for no message at all
};

class output_end : public testing::TestWithParam<output_end_case> {};

TEST_P(output_end, is_one_rule_for_every_mode) {
    const output_end_case& c = GetParam();
    scratch_directory folder;
    write_file(folder / "a.txt", "\x8f\xe0\n");
    run_setup setup;
    setup.program = forward.path;
    setup.options.arguments = c.arguments;
    setup.options.working_directory = folder.path;
    if (c.fault != nullptr) {
        SKIP_UNLESS_PRELOADABLE();
        setup.options.preload = FAULT_INJECTION_PATH;
        setup.options.environment = {"FAULT_INJECTION="s + c.fault};
    }
    int out_fd = -1;
    if (c.stdout_path == nullptr) {
        setup.stdout_setup = {stream_setup::closed, -1};
    } else {
        out_fd = open_or_fail(c.stdout_path, O_WRONLY);
        setup.stdout_setup = {stream_setup::from_fd, out_fd};
    }
    const run_outcome outcome = run_filter(setup);
    if (out_fd >= 0) {
        close(out_fd);
    }
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, c.expected_status);
    const std::string expected_errors =
        *c.expected_message == '\0' ? "" : forward.name + ": "s + c.expected_message + "\n";
    EXPECT_EQ(outcome.errors, expected_errors);
}

const char* const failed_close = "write error: Input/output error";
const char* const closed_output = "write error: Bad file descriptor";

INSTANTIATE_TEST_SUITE_P(
    cases, output_end,
    testing::Values(
        output_end_case{"verbose_in_place_to_full_disk",
                        {"-i", "-v", "a.txt"},
                        "/dev/full",
                        nullptr,
                        1,
                        full_disk},
        output_end_case{"verbose_in_place_close_fails",
                        {"-i", "-v", "a.txt"},
                        "/dev/null",
                        "close_output_fails",
                        1,
                        failed_close},
        output_end_case{"verbose_in_place_to_closed_output",
                        {"-i", "-v", "a.txt"},
                        nullptr,
                        nullptr,
                        1,
                        closed_output},
        output_end_case{"in_place_with_output_closed", {"-i", "a.txt"}, nullptr, nullptr, 0, ""},
        output_end_case{
            "detect_to_full_disk", {"--detect", "a.txt"}, "/dev/full", nullptr, 1, full_disk},
        output_end_case{"detect_close_fails",
                        {"--detect", "a.txt"},
                        "/dev/null",
                        "close_output_fails",
                        1,
                        failed_close},
        output_end_case{"help_to_full_disk", {"--help"}, "/dev/full", nullptr, 1, full_disk},
        output_end_case{
            "help_close_fails", {"--help"}, "/dev/null", "close_output_fails", 1, failed_close},
        output_end_case{
            "version_to_closed_output", {"--version"}, nullptr, nullptr, 1, closed_output},
        output_end_case{
            "filter_close_fails", {"a.txt"}, "/dev/null", "close_output_fails", 1, failed_close}),
    [](const testing::TestParamInfo<output_end_case>& param_info) {
        return std::string(param_info.param.name);
    });

// Standard input or standard output opened with O_DIRECT, as databases and
// backup tools open them: the length is no multiple of any block, so the last
// write goes through the page cache, and so does an input read from an odd
// offset.
struct direct_io_case {
    const char* name;
    bool direct_input;
    bool direct_output;
    off_t input_offset;  // where the input starts; the output is the rest converted
};

class direct_io : public testing::TestWithParam<std::tuple<program, direct_io_case>> {};

TEST_P(direct_io, converts_exactly) {
    const auto& [by, c] = GetParam();
    const std::string original = random_text((10 << 20) + 5, 23);
    const scratch_file input(original);
    const scratch_file output("");
    const int in_fd =
        open(input.path.c_str(), O_RDONLY | O_CLOEXEC | (c.direct_input ? O_DIRECT : 0));
    const int out_fd = open(output.path.c_str(),
                            O_WRONLY | O_TRUNC | O_CLOEXEC | (c.direct_output ? O_DIRECT : 0));
    if (in_fd < 0 || out_fd < 0) {
        const int reason = errno;
        for (int fd : {in_fd, out_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        GTEST_SKIP() << "the file system of TMPDIR refuses O_DIRECT: " << std::strerror(reason);
    }
    lseek(in_fd, c.input_offset, SEEK_SET);
    run_setup setup;
    setup.program = by.path;
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    setup.stdout_setup = {stream_setup::from_fd, out_fd};
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    close(out_fd);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(output.content() ==
                translated(by, original.substr(static_cast<std::size_t>(c.input_offset))))
        << "not converted exactly";
}

INSTANTIATE_TEST_SUITE_P(cases, direct_io,
                         testing::Combine(testing::ValuesIn(programs),
                                          testing::Values(direct_io_case{"input", true, false, 0},
                                                          direct_io_case{"output", false, true, 0},
                                                          direct_io_case{"both", true, true, 0},
                                                          direct_io_case{"input_from_an_odd_offset",
                                                                         true, false, 3})),
                         case_name<direct_io_case>);

}  // namespace
