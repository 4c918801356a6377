// SPDX-License-Identifier: MIT
// Both filters as their users run them: separate processes on pipes, files,
// devices and a terminal. Every table of cases runs for both programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cp866_to_koi8r_table.hpp"
#include "filter_loop.hpp"
#include "run_program.hpp"

namespace {

using namespace std::string_literals;

struct program {
    const char* name;
    const char* path;
    std::uint8_t (*reference)(std::uint8_t);
};

const program programs[] = {
    {"cp866-to-koi8r", CP866_TO_KOI8R_PATH, translate_byte},
    {"koi8r-to-cp866", KOI8R_TO_CP866_PATH, translate_byte_back},
};

// Test listings show a case by its name and its program instead of bytes.
template <class named>
requires requires(const named& c) {
    c.name;
}
void PrintTo(const named& c, std::ostream* out) {
    *out << c.name;
}

template <class case_type>
std::string case_name(const testing::TestParamInfo<std::tuple<program, case_type>>& param_info) {
    std::string name =
        std::string(std::get<1>(param_info.param).name) + "_" + std::get<0>(param_info.param).name;
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

const program& forward = programs[0];
const program& back = programs[1];

std::string translated(const program& by, const std::string& in) {
    std::string out = in;
    for (char& c : out) {
        c = static_cast<char>(by.reference(static_cast<std::uint8_t>(c)));
    }
    return out;
}

std::string every_byte_value(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

std::string random_text(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

int open_or_fail(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
    }
    return fd;
}

// A file of the test's own, removed when the test ends.
struct scratch_file {
    std::string path;

    explicit scratch_file(const std::string& content) {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder != nullptr ? folder : "/tmp") + "/filter-test-XXXXXX";
        const int fd = mkstemp(name.data());
        path = name;
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    ~scratch_file() {
        unlink(path.c_str());
    }
    std::string content() const {
        std::string bytes;
        const int fd = open_or_fail(path.c_str(), O_RDONLY);
        char chunk[65536];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        close(fd);
        return bytes;
    }
};

run_outcome run_on(const program& by, const std::string& input) {
    run_setup setup;
    setup.program = by.path;
    setup.input = input;
    return run_filter(setup);
}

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
        testing::ValuesIn(programs),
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
                        conversion_case{"arguments_ignored",
                                        "\x80 \xb0\xff\n",
                                        {"--help", "-x", "/etc/passwd", "--version", ""}},
                        conversion_case{
                            "large_input", every_byte_value(3 * 1024 * 1024 + 11), {}})),
    case_name<conversion_case>);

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
            failure_case{"standard_output_closed_nothing_to_write", nullptr, nullptr, true, "",
                         false, nullptr, 0, ""},
            failure_case{"reader_gone_default_sigpipe", "/dev/zero", nullptr, false, "", false,
                         nullptr, -1, ""},
            failure_case{"reader_gone_sigpipe_ignored", "/dev/zero", nullptr, false, "", true,
                         nullptr, 1, "write error: Broken pipe"})),
    case_name<failure_case>);

// Standard input and standard output on one file. Output that would read
// itself back for ever is refused before anything is written; output that
// starts where the input starts, on its own offset, converts the file in
// place.
struct same_file_case {
    const char* name;
    int output_flags;     // the output's own open flags, or -1 to share the input's
    off_t output_offset;  // where the output starts; -1 for the end
    bool converts;        // else refused, the file untouched
};

class same_file : public testing::TestWithParam<std::tuple<program, same_file_case>> {};

TEST_P(same_file, is_refused_unless_output_trails_input) {
    const auto& [by, c] = GetParam();
    const std::string original = every_byte_value(300000);
    const scratch_file file(original);
    const int in_fd = open_or_fail(file.path.c_str(), c.output_flags < 0 ? O_RDWR : O_RDONLY);
    const int out_fd = c.output_flags < 0 ? in_fd : open_or_fail(file.path.c_str(), c.output_flags);
    lseek(out_fd, c.output_offset < 0 ? 0 : c.output_offset,
          c.output_offset < 0 ? SEEK_END : SEEK_SET);
    run_setup setup;
    setup.program = by.path;
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    setup.stdout_setup = {stream_setup::from_fd, out_fd};
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    if (out_fd != in_fd) {
        close(out_fd);
    }
    ASSERT_FALSE(outcome.timed_out) << "the filter did not stop";
    if (c.converts) {
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.errors, "");
        EXPECT_TRUE(file.content() == translated(by, original)) << "not converted in place";
    } else {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.errors, by.name + ": input file is output file\n"s);
        EXPECT_TRUE(file.content() == original) << "the file was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, same_file,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(same_file_case{"appended", O_WRONLY | O_APPEND, 0, false},
                                     same_file_case{"output_at_the_end", O_WRONLY, -1, false},
                                     same_file_case{"output_ahead", O_WRONLY, 10, false},
                                     same_file_case{"one_shared_offset", -1, 0, false},
                                     same_file_case{"in_place", O_RDWR, 0, true})),
    case_name<same_file_case>);

// Reads from `fd` until `wanted` bytes have come or the time is up.
std::string read_for_a_while(int fd, std::size_t wanted, int seconds) {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (shown.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char chunk[256];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            shown.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return shown;
}

// Where the output goes, with the descriptor given to the filter and the one
// its output is read back from.
struct sink {
    int filter_end = -1;
    int reader_end = -1;
};

sink open_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const int terminal = open_or_fail(ptsname(master), O_RDWR | O_NOCTTY);
    termios mode = {};
    EXPECT_EQ(tcgetattr(terminal, &mode), 0);
    cfmakeraw(&mode);  // bytes as they are, no newline mapping
    EXPECT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    return {terminal, master};
}

sink open_pipe() {
    int ends[2];
    make_pipe(ends);
    return {ends[1], ends[0]};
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

struct block_case {
    const char* name;
    bool to_pipe;       // else to a file
    std::size_t block;  // the most the filter takes at a time there
};

class writes : public testing::TestWithParam<block_case> {};

// Each block read leaves in one write: from a file, whole blocks and then the
// rest, no more calls than reads.
TEST_P(writes, one_write_per_block_read) {
    const block_case& c = GetParam();
    const scratch_file input(every_byte_value(3 * c.block + 5));
    const scratch_file output("");
    const scratch_file log("");
    const int in_fd = open_or_fail(input.path.c_str(), O_RDONLY);
    const int out_fd = open_or_fail(output.path.c_str(), O_WRONLY | O_TRUNC);
    run_setup setup;
    setup.program = forward.path;
    setup.options.preload = FAULT_INJECTION_PATH;
    setup.options.environment = {"FAULT_INJECTION=log_writes", "FAULT_WRITE_LOG=" + log.path};
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    if (!c.to_pipe) {
        setup.stdout_setup = {stream_setup::from_fd, out_fd};
    }
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    close(out_fd);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    const std::string whole = std::to_string(c.block) + "\n";
    EXPECT_EQ(log.content(), whole + whole + whole + "5\n");
    const std::string written = c.to_pipe ? outcome.output : output.content();
    EXPECT_TRUE(written == translated(forward, input.content()));
}

INSTANTIATE_TEST_SUITE_P(cases, writes,
                         testing::Values(block_case{"to_a_file", false, filter_buffer_size},
                                         block_case{"to_a_pipe", true, pipe_block_size}),
                         [](const testing::TestParamInfo<block_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The high-water mark of a running process's resident memory, from its own
// address space only: the rusage figure would also count what the child of
// fork shared with the test process before exec.
long peak_rss_of(pid_t process) {
    const std::string path = "/proc/" + std::to_string(process) + "/status";
    FILE* status = std::fopen(path.c_str(), "r");
    long kib = -1;
    if (status != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
                break;
            }
        }
        std::fclose(status);
    }
    EXPECT_GT(kib, 0) << "no VmHWM in " << path;
    return kib;
}

// Peak resident memory of the filter after streaming `total` bytes through a
// pipe into /dev/null, read once it has taken in the last of them.
long peak_rss_for(std::size_t total) {
    const std::string pattern = every_byte_value(256 * 1024);
    int input[2];
    make_pipe(input);
    const int sink_fd = open_or_fail("/dev/null", O_WRONLY);
    child_options options;
    options.fixed_layout = true;
    const pid_t child = start_filter(forward.path, input[0], sink_fd, -1, options);
    close(input[0]);
    close(sink_fd);
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t piece = std::min(pattern.size(), total - sent);
        const ssize_t n = write(input[1], pattern.data(), piece);
        if (n <= 0) {
            ADD_FAILURE() << "the filter stopped reading after " << sent << " bytes";
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    int unread = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ioctl(input[1], FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long peak = peak_rss_of(child);
    close(input[1]);
    const run_outcome outcome = wait_for(child, 240);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
    return peak;
}

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

TEST(memory, stays_flat_however_long_the_input) {
#ifdef SANITIZED_BUILD
    GTEST_SKIP() << "under AddressSanitizer its own bookkeeping grows with the work done; "
                    "the filter's memory is measured in the plain build";
#endif
    if (running_under_emulator()) {
        GTEST_SKIP() << "under an emulator the peak memory is the emulator's, not the filter's; "
                        "the filter's memory is measured in a native build";
    }
    const long small = peak_rss_for(16UL << 20);
    const long large = peak_rss_for(2UL << 30);
    RecordProperty("peak_rss_kib_16_mib", std::to_string(small));
    RecordProperty("peak_rss_kib_2_gib", std::to_string(large));
    EXPECT_LE(large, small + 64) << "peak RSS " << small << " KiB for 16 MiB, " << large
                                 << " KiB for 2 GiB";
}

}  // namespace
