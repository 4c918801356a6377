// The filter as its users run it: a separate process on pipes, files,
// devices and a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cp866_to_koi8r_table.hpp"
#include "run_program.hpp"

namespace {

using namespace std::string_literals;

std::string translated(const std::string& in) {
    std::string out = in;
    for (char& c : out) {
        c = static_cast<char>(translate_byte(static_cast<std::uint8_t>(c)));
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

int open_or_fail(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
    }
    return fd;
}

struct conversion_case {
    const char* name;
    std::string input;
    std::string expected;
    std::vector<std::string> arguments;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const conversion_case& c, std::ostream* out) {
    *out << c.name;
}

class conversion : public testing::TestWithParam<conversion_case> {};

TEST_P(conversion, gives_the_translated_bytes_and_succeeds) {
    run_setup setup;
    setup.input = GetParam().input;
    setup.arguments = GetParam().arguments;
    const run_outcome outcome = run_filter(setup);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.output.size(), GetParam().input.size());
    EXPECT_TRUE(outcome.output == GetParam().expected) << "output differs";
}

const std::string lower_half = [] {
    std::string bytes;
    for (int i = 0; i < 0x80; ++i) {
        bytes += static_cast<char>(i);
    }
    return bytes + "\r\n\0\x7f\r\n"s;
}();
const std::string large_input = every_byte_value(3 * 1024 * 1024 + 11);

INSTANTIATE_TEST_SUITE_P(
    cases, conversion,
    testing::Values(
        conversion_case{"empty_input", "", "", {}},
        conversion_case{"lower_half_unchanged", lower_half, lower_half, {}},
        conversion_case{
            "russian_word", "\x8f\xe0\xa8\xa2\xa5\xe2\n", "\xf0\xd2\xc9\xd7\xc5\xd4\n", {}},
        conversion_case{"byte_ff_does_not_end_input",
                        "\xff"
                        "abc\xff\xff"
                        "d",
                        "\x9b"
                        "abc\x9b\x9b"
                        "d",
                        {}},
        conversion_case{"no_newline_added", "\xa0\xa1", "\xc1\xc2", {}},
        conversion_case{
            "upper_half_in_order", every_byte_value(256), translated(every_byte_value(256)), {}},
        conversion_case{"arguments_ignored",
                        "\x80 \xb0\xff\n",
                        "\xe1 \x80\x9b\n",
                        {"--help", "-x", "/etc/passwd", "--version", ""}},
        conversion_case{"large_input", large_input, translated(large_input), {}}),
    [](const testing::TestParamInfo<conversion_case>& param_info) {
        return param_info.param.name;
    });

struct failure_case {
    const char* name;
    const char* stdin_path;   // nullptr: a pipe with `input`
    const char* stdout_path;  // nullptr: a pipe whose reader is already gone
    bool close_stdout;
    std::string input;
    bool ignore_sigpipe;
    int expected_status;  // -1: killed by SIGPIPE
    const char* expected_errors;
};

void PrintTo(const failure_case& c, std::ostream* out) {
    *out << c.name;
}

class failure : public testing::TestWithParam<failure_case> {};

TEST_P(failure, is_reported_and_ends_the_filter) {
    const failure_case& c = GetParam();
    run_setup setup;
    setup.input = c.input;
    setup.ignore_sigpipe = c.ignore_sigpipe;
    setup.timeout_seconds = 30;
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
    EXPECT_EQ(outcome.errors, c.expected_errors);
}

const char* const full_disk = "cp866-to-koi8r: write error: No space left on device\n";

INSTANTIATE_TEST_SUITE_P(
    cases, failure,
    testing::Values(
        failure_case{"endless_input_to_full_disk", "/dev/zero", "/dev/full", false, "", false, 1,
                     full_disk},
        failure_case{"short_input_to_full_disk", nullptr, "/dev/full", false, "\x8f\xe0\n", false,
                     1, full_disk},
        failure_case{"empty_input_to_full_disk", nullptr, "/dev/full", false, "", false, 0, ""},
        failure_case{"directory_as_input", ".", "/dev/null", false, "", false, 1,
                     "cp866-to-koi8r: read error: Is a directory\n"},
        failure_case{"standard_output_closed", nullptr, nullptr, true, "abc", false, 1,
                     "cp866-to-koi8r: write error: Bad file descriptor\n"},
        failure_case{"standard_output_closed_nothing_to_write", nullptr, nullptr, true, "", false,
                     0, ""},
        failure_case{"reader_gone_default_sigpipe", "/dev/zero", nullptr, false, "", false, -1, ""},
        failure_case{"reader_gone_sigpipe_ignored", "/dev/zero", nullptr, false, "", true, 1,
                     "cp866-to-koi8r: write error: Broken pipe\n"}),
    [](const testing::TestParamInfo<failure_case>& param_info) { return param_info.param.name; });

// A line written into the input pipe must reach a terminal on standard
// output while the input is still open.
TEST(terminal, a_line_shows_before_the_input_ends) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open_or_fail(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios mode = {};
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    cfmakeraw(&mode);  // bytes as they are, no newline mapping
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);

    int input[2];
    make_pipe(input);
    const pid_t child = start_filter(input[0], terminal, -1);
    close(input[0]);
    close(terminal);

    const std::string line = "\x8f\xe0\xa8\xa2\xa5\xe2, tty\n";
    ASSERT_EQ(write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shown.size() < line.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {master, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char chunk[256];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            shown.append(chunk, static_cast<std::size_t>(n));
        }
    }
    EXPECT_TRUE(shown == translated(line)) << "the line did not reach the terminal in time";

    close(input[1]);
    const run_outcome outcome = wait_for(child, 20);
    close(master);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
}

// Peak resident memory of the filter after streaming `total` bytes through a
// pipe into /dev/null.
long peak_rss_for(std::size_t total) {
    const std::string pattern = every_byte_value(256 * 1024);
    int input[2];
    make_pipe(input);
    const int sink = open_or_fail("/dev/null", O_WRONLY);
    const pid_t child = start_filter(input[0], sink, -1, true);
    close(input[0]);
    close(sink);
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
    close(input[1]);
    const run_outcome outcome = wait_for(child, 240);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0);
    return outcome.peak_rss_kib;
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
    const long small = peak_rss_for(16UL << 20);
    const long large = peak_rss_for(2UL << 30);
    RecordProperty("peak_rss_kib_16_mib", std::to_string(small));
    RecordProperty("peak_rss_kib_2_gib", std::to_string(large));
    EXPECT_LE(large, small + 64) << "peak RSS " << small << " KiB for 16 MiB, " << large
                                 << " KiB for 2 GiB";
}

}  // namespace
