// SPDX-License-Identifier: MIT
// Both filters as their users run them: separate processes on pipes, files,
// devices and a terminal. Every table of cases runs for both programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Each program twice: as built, which maps a long regular file as its input,
// and built to read every input with read(2); every table of cases runs on
// all four.
struct program {
    const char* name;   // as the program calls itself
    const char* label;  // in test names
    const char* path;
    std::uint8_t (*reference)(std::uint8_t);
    bool maps_files;
};

const program programs[] = {
    {"cp866-to-koi8r", "cp866_to_koi8r", CP866_TO_KOI8R_PATH, translate_byte, true},
    {"koi8r-to-cp866", "koi8r_to_cp866", KOI8R_TO_CP866_PATH, translate_byte_back, true},
    {"cp866-to-koi8r", "cp866_to_koi8r_read", CP866_TO_KOI8R_READ_PATH, translate_byte, false},
    {"koi8r-to-cp866", "koi8r_to_cp866_read", KOI8R_TO_CP866_READ_PATH, translate_byte_back, false},
};

// One of each way in, for the tests of one program's input handling.
const program forward_paths[] = {programs[0], programs[2]};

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
    return std::string(std::get<1>(param_info.param).name) + "_" +
           std::get<0>(param_info.param).label;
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

// Everything a file or a device holds.
std::string content_of(const std::string& path) {
    std::string bytes;
    const int fd = open_or_fail(path.c_str(), O_RDONLY);
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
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
        return content_of(path);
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
                        // Only --help or --version alone is answered.
                        conversion_case{"help_and_more", "\x80\n", {"--help", "x"}},
                        conversion_case{"more_and_help", "\x80\n", {"x", "--help"}},
                        conversion_case{"short_help", "\x80\n", {"-h"}},
                        conversion_case{"abbreviated_version", "\x80\n", {"--versio"}},
                        conversion_case{"end_of_options", "\x80\n", {"--"}},
                        conversion_case{"file_name", "\x80\n", {"/etc/passwd"}},
                        conversion_case{
                            "large_input", every_byte_value(3 * 1024 * 1024 + 11), {}})),
    case_name<conversion_case>);

// --help and --version given alone answer at once, without reading input:
// standard input is a pipe that stays open and empty for the whole run.
run_outcome answer_of(const program& by, const char* argument) {
    int input[2];
    make_pipe(input);
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {argument};
    setup.stdin_setup = {stream_setup::from_fd, input[0]};
    setup.timeout_seconds = 20;
    run_outcome outcome = run_filter(setup);
    close(input[0]);
    close(input[1]);
    return outcome;
}

class answers : public testing::TestWithParam<program> {};

TEST_P(answers, help_says_what_the_program_does_and_where_to_read_more) {
    const program& by = GetParam();
    const program& twin = std::string(by.name) == forward.name ? back : forward;
    const run_outcome outcome = answer_of(by, "--help");
    ASSERT_FALSE(outcome.timed_out) << "--help waited for input";
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    for (const std::string& part :
         {"Usage: "s + by.name + " < INPUT > OUTPUT\n", "standard input"s, "standard output"s,
          by.name + " < report.txt > report.new"s, twin.name + " turns the output back"s,
          "man "s + by.name, "mapping.md"s, "--help or --version"s}) {
        EXPECT_NE(outcome.output.find(part), std::string::npos) << "no '" << part << "'";
    }
}

TEST_P(answers, version_gives_the_project_version_and_licence) {
    const program& by = GetParam();
    const run_outcome outcome = answer_of(by, "--version");
    ASSERT_FALSE(outcome.timed_out) << "--version waited for input";
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    const std::string first_line = outcome.output.substr(0, outcome.output.find('\n'));
    EXPECT_EQ(first_line, by.name + " "s + PROJECT_VERSION);
    EXPECT_NE(outcome.output.find("\nCopyright (c) "), std::string::npos);
    EXPECT_NE(outcome.output.find("\nLicense: MIT"), std::string::npos);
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
                         nullptr, 1, "write error: Broken pipe"},
            // Nothing can be said then about whether output would feed input.
            failure_case{"standard_input_cannot_be_examined", nullptr, "/dev/null", false, "abc",
                         false, "fstat_input_fails", 1,
                         "cannot examine standard input: Value too large for defined data type"})),
    case_name<failure_case>);

// Runs the filter with these as its standard input and output (possibly one
// descriptor), and closes them once it has ended.
run_outcome run_on_and_close(const program& by, int in_fd, int out_fd) {
    run_setup setup;
    setup.program = by.path;
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    setup.stdout_setup = {stream_setup::from_fd, out_fd};
    setup.timeout_seconds = 30;
    run_outcome outcome = run_filter(setup);
    close(in_fd);
    if (out_fd != in_fd) {
        close(out_fd);
    }
    return outcome;
}

// Standard input and standard output on one file. Output that would read
// itself back for ever is refused before anything is written; output that
// starts where the input starts, on its own offset, converts the file in
// place; input with nothing left to read leaves the file as it is. A hole in
// front of the data puts it past 4 GiB, where 32-bit offsets would fail.
enum class same_file_result { converted, untouched, refused };

struct same_file_case {
    const char* name;
    std::size_t length;   // bytes of data in the file, after the hole
    off_t hole;           // where the data and the input start
    bool input_at_end;    // the input starts after the data instead
    int output_flags;     // the output's own open flags, or -1 to share the input's
    off_t output_offset;  // where the output starts, after the hole; -1 for the end
    same_file_result result;
};

constexpr off_t past_4_gib = (off_t{1} << 32) + 12288;

// What the file holds from `from` on, and its whole size.
std::pair<std::string, off_t> tail_of(const std::string& path, off_t from) {
    const int fd = open_or_fail(path.c_str(), O_RDONLY);
    struct stat status = {};
    fstat(fd, &status);
    std::string bytes;
    char chunk[65536];
    for (ssize_t n;
         (n = pread(fd, chunk, sizeof chunk, from + static_cast<off_t>(bytes.size()))) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return {bytes, status.st_size};
}

class same_file : public testing::TestWithParam<std::tuple<program, same_file_case>> {};

TEST_P(same_file, is_refused_only_where_output_would_come_back) {
    const auto& [by, c] = GetParam();
    const std::string original = every_byte_value(c.length);
    const scratch_file file("");
    {
        const int fd = open_or_fail(file.path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, original.data(), original.size(), c.hole),
                  static_cast<ssize_t>(original.size()));
        ASSERT_EQ(ftruncate(fd, c.hole + static_cast<off_t>(c.length)), 0);
        close(fd);
    }
    const off_t in_start = c.hole + (c.input_at_end ? static_cast<off_t>(c.length) : 0);
    const int in_fd = open_or_fail(file.path.c_str(), c.output_flags < 0 ? O_RDWR : O_RDONLY);
    const int out_fd = c.output_flags < 0 ? in_fd : open_or_fail(file.path.c_str(), c.output_flags);
    lseek(in_fd, in_start, SEEK_SET);
    if (out_fd != in_fd) {
        lseek(out_fd, c.output_offset < 0 ? 0 : c.hole + c.output_offset,
              c.output_offset < 0 ? SEEK_END : SEEK_SET);
    }
    const run_outcome outcome = run_on_and_close(by, in_fd, out_fd);
    ASSERT_FALSE(outcome.timed_out) << "the filter did not stop";
    const auto [content, size] = tail_of(file.path, c.hole);
    EXPECT_EQ(size, c.hole + static_cast<off_t>(c.length)) << "the file changed its size";
    if (c.result == same_file_result::refused) {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.errors, by.name + ": input file is output file\n"s);
    } else {
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.errors, "");
    }
    if (c.result == same_file_result::converted) {
        EXPECT_TRUE(content == translated(by, original)) << "not converted in place";
    } else {
        EXPECT_TRUE(content == original) << "the file was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, same_file,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            same_file_case{"appended", 300000, 0, false, O_WRONLY | O_APPEND, 0,
                           same_file_result::refused},
            same_file_case{"output_at_the_end", 300000, 0, false, O_WRONLY, -1,
                           same_file_result::refused},
            same_file_case{"output_ahead", 300000, 0, false, O_WRONLY, 10,
                           same_file_result::refused},
            same_file_case{"one_shared_offset", 300000, 0, false, -1, 0, same_file_result::refused},
            same_file_case{"in_place", 300000, 0, false, O_RDWR, 0, same_file_result::converted},
            same_file_case{"input_at_its_end_appended", 300000, 0, true, O_WRONLY | O_APPEND, 0,
                           same_file_result::untouched},
            same_file_case{"empty_file_appended", 0, 0, false, O_WRONLY | O_APPEND, 0,
                           same_file_result::untouched},
            same_file_case{"appended_past_4_gib", 300000, past_4_gib, false, O_WRONLY | O_APPEND, 0,
                           same_file_result::refused},
            same_file_case{"output_ahead_past_4_gib", 300000, past_4_gib, false, O_WRONLY, 4096,
                           same_file_result::refused},
            same_file_case{"one_shared_offset_past_4_gib", 300000, past_4_gib, false, -1, 0,
                           same_file_result::refused},
            same_file_case{"in_place_past_4_gib", 300000, past_4_gib, false, O_RDWR, 0,
                           same_file_result::converted})),
    case_name<same_file_case>);

// A loop device over a scratch file, for the length of a test; `path` is
// empty, and `why_not` says why, where none can be had (not root, no loop
// driver, or an emulator that cannot pass the requests on).
struct loop_device {
    scratch_file backing;
    std::string path;
    std::string why_not;
    int fd = -1;

    explicit loop_device(const std::string& content) : backing(content) {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_not = "no /dev/loop-control: "s + std::strerror(errno);
            return;
        }
        const int file = open_or_fail(backing.path.c_str(), O_RDWR);
        for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
            const int number = ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                why_not = "no free loop device: "s + std::strerror(errno);
                break;
            }
            const std::string candidate = "/dev/loop" + std::to_string(number);
            // Without a device manager the node may not exist yet.
            mknod(candidate.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number)));
            const int device = open(candidate.c_str(), O_RDWR | O_CLOEXEC);
            if (device >= 0 && ioctl(device, LOOP_SET_FD, file) == 0) {
                fd = device;
                path = candidate;
            } else {
                why_not = "cannot attach " + candidate + ": " + std::strerror(errno);
                if (device >= 0) {
                    close(device);
                }
            }
        }
        close(file);
        close(control);
    }
    ~loop_device() {
        if (fd >= 0) {
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    std::string content() const {
        return content_of(path);
    }
};

// Standard input and standard output on one block device. A device ignores
// O_APPEND, so the offsets alone decide, as for a file.
struct same_device_case {
    const char* name;
    int output_flags;     // the output's own open flags, or -1 to share the input's
    off_t output_offset;  // where the output starts
    bool converts;        // else refused, the device untouched
};

class same_device : public testing::TestWithParam<std::tuple<program, same_device_case>> {};

TEST_P(same_device, is_refused_unless_output_trails_input) {
    const auto& [by, c] = GetParam();
    // Several blocks' worth, so that output overtaking input shows.
    const std::string original = random_text(4 * filter_buffer_size, 17);
    const loop_device device(original);
    if (device.path.empty()) {
        GTEST_SKIP() << "needs a loop device, as root: " << device.why_not;
    }
    const int in_fd = open_or_fail(device.path.c_str(), c.output_flags < 0 ? O_RDWR : O_RDONLY);
    const int out_fd =
        c.output_flags < 0 ? in_fd : open_or_fail(device.path.c_str(), c.output_flags);
    if (out_fd != in_fd) {
        lseek(out_fd, c.output_offset, SEEK_SET);
    }
    const run_outcome outcome = run_on_and_close(by, in_fd, out_fd);
    ASSERT_FALSE(outcome.timed_out) << "the filter did not stop";
    if (c.converts) {
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.errors, "");
        EXPECT_TRUE(device.content() == translated(by, original)) << "not converted in place";
    } else {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.errors, by.name + ": input file is output file\n"s);
        EXPECT_TRUE(device.content() == original) << "the device was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, same_device,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(same_device_case{"one_shared_offset", -1, 0, false},
                                     same_device_case{"output_ahead", O_WRONLY, 1024 * 1024, false},
                                     same_device_case{"in_place", O_WRONLY, 0, true},
                                     same_device_case{"in_place_appended", O_WRONLY | O_APPEND, 0,
                                                      true})),
    case_name<same_device_case>);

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

// One stream that is both standard input and standard output: a FIFO or a
// pipe would hand the filter its own output back for ever and is refused
// before anything is read; a socket carries each direction apart, and a
// terminal's output never becomes its input, so both are converted.
struct shared_stream {
    int filter_in = -1;   // the filter's standard input
    int filter_out = -1;  // the filter's standard output
    int writer = -1;      // where the test writes the input
    int reader = -1;      // where the test reads the output, or what is left of the input
    std::string path;     // a name to remove afterwards
};

shared_stream open_fifo() {
    const char* folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder != nullptr ? folder : "/tmp") +
                             "/filter-test-fifo-" + std::to_string(getpid());
    unlink(path.c_str());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opened for reading and writing, a FIFO needs no other end to open.
    const int fd = open_or_fail(path.c_str(), O_RDWR);
    return {fd, fd, fd, fd, path};
}

shared_stream open_one_pipe() {
    int ends[2];
    make_pipe(ends);
    return {ends[0], ends[1], ends[1], ends[0], ""};
}

shared_stream open_socket() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {ends[1], ends[1], ends[0], ends[0], ""};
}

shared_stream open_line_terminal() {
    const sink terminal = open_terminal();
    termios mode = {};
    EXPECT_EQ(tcgetattr(terminal.filter_end, &mode), 0);
    // Lines as typed, ended by the end-of-file character; no echo and no
    // output processing, so the output comes back as written.
    mode.c_lflag |= ICANON;
    mode.c_cc[VEOF] = 4;
    EXPECT_EQ(tcsetattr(terminal.filter_end, TCSANOW, &mode), 0);
    return {terminal.filter_end, terminal.filter_end, terminal.reader_end, terminal.reader_end, ""};
}

struct shared_stream_case {
    const char* name;
    shared_stream (*open_stream)();
    bool converts;             // else refused, and the waiting input left unread
    const char* end_of_input;  // typed after the input; nullptr shuts the writing side
};

class one_stream_both_ways
    : public testing::TestWithParam<std::tuple<program, shared_stream_case>> {};

TEST_P(one_stream_both_ways, converts_unless_output_comes_back) {
    const auto& [by, c] = GetParam();
    const shared_stream stream = c.open_stream();
    ASSERT_GE(stream.filter_in, 0);
    // No special character of a terminal's line editing among these.
    const std::string input = "\x8f\xe0\xa8\xa2\xa5\xe2, \xff\xb0\xf0\xba\x80\n\xa0\xaf\xe0\xef\n";
    ASSERT_EQ(write(stream.writer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    int errors[2];
    make_pipe(errors);
    const pid_t child = start_filter(by.path, stream.filter_in, stream.filter_out, errors[1]);
    close(errors[1]);
    std::string shown;
    if (c.converts) {
        if (c.end_of_input != nullptr) {
            EXPECT_GT(write(stream.writer, c.end_of_input, std::strlen(c.end_of_input)), 0);
        } else {
            shutdown(stream.writer, SHUT_WR);
        }
        if (stream.filter_in != stream.reader) {
            close(stream.filter_in);
        }
        shown = read_for_a_while(stream.reader, input.size(), 20);
    }
    const run_outcome outcome = wait_for(child, 20);
    const std::string message = read_for_a_while(errors[0], 1000, 1);
    close(errors[0]);
    if (!c.converts) {
        fcntl(stream.reader, F_SETFL, fcntl(stream.reader, F_GETFL) | O_NONBLOCK);
        shown = read_for_a_while(stream.reader, input.size() + 1, 1);
        close(stream.filter_in);
        if (stream.filter_out != stream.filter_in) {
            close(stream.filter_out);
        }
    } else {
        close(stream.reader);
    }
    if (!stream.path.empty()) {
        unlink(stream.path.c_str());
    }
    ASSERT_FALSE(outcome.timed_out) << "the filter did not stop";
    if (c.converts) {
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(message, "");
        EXPECT_TRUE(shown == translated(by, input)) << "not converted exactly";
    } else {
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(message, by.name + ": input file is output file\n"s);
        EXPECT_TRUE(shown == input) << "the waiting input was read or added to";
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, one_stream_both_ways,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(shared_stream_case{"fifo", open_fifo, false, nullptr},
                                     shared_stream_case{"pipe", open_one_pipe, false, nullptr},
                                     shared_stream_case{"socket", open_socket, true, nullptr},
                                     shared_stream_case{"terminal", open_line_terminal, true,
                                                        "\x04"})),
    case_name<shared_stream_case>);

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

// A regular file as standard input keeps the meaning of reading it: the
// filter starts at the input's offset and leaves it at the end, converts
// what is appended while it runs, and takes a file cut short while it runs
// as ending there. The output is a pipe the test leaves full until the
// change is made, so that the filter is still in the middle of the file.
enum class file_change { none, append, truncate };

struct file_input_case {
    const char* name;
    off_t start;  // the input's offset when the filter starts
    file_change change;
};

class file_input : public testing::TestWithParam<std::tuple<program, file_input_case>> {};

// Waits until the filter has filled the output pipe and stopped in a write.
void wait_for_full_pipe(int reader) {
    int waiting = 0;
    int before = -1;
    for (int tries = 0; tries < 400; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ioctl(reader, FIONREAD, &waiting);
        if (waiting > 0 && waiting == before) {
            return;
        }
        before = waiting;
    }
    ADD_FAILURE() << "the output pipe did not fill";
}

TEST_P(file_input, keeps_the_meaning_of_reading_it) {
    const auto& [by, c] = GetParam();
    const std::string original = random_text(8 * filter_buffer_size + 3, 29);
    const std::string appended = every_byte_value(1000);
    const std::size_t cut = 4 * filter_buffer_size + 1;
    const scratch_file file(original);
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    lseek(in_fd, c.start, SEEK_SET);
    int output[2];
    make_pipe(output);
    int errors[2];
    make_pipe(errors);
    const pid_t child = start_filter(by.path, in_fd, output[1], errors[1]);
    close(output[1]);
    close(errors[1]);
    std::string expected = original.substr(static_cast<std::size_t>(c.start));
    if (c.change != file_change::none) {
        wait_for_full_pipe(output[0]);
    }
    if (c.change == file_change::append) {
        const int appender = open_or_fail(file.path.c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(write(appender, appended.data(), appended.size()),
                  static_cast<ssize_t>(appended.size()));
        close(appender);
        expected += appended;
    } else if (c.change == file_change::truncate) {
        EXPECT_EQ(truncate(file.path.c_str(), static_cast<off_t>(cut)), 0);
        expected = original.substr(static_cast<std::size_t>(c.start),
                                   cut - static_cast<std::size_t>(c.start));
    }
    const std::string shown = read_for_a_while(output[0], expected.size() + 1, 60);
    close(output[0]);
    const run_outcome outcome = wait_for(child, 20);
    const std::string message = read_for_a_while(errors[0], 1000, 1);
    close(errors[0]);
    const off_t offset_after = lseek(in_fd, 0, SEEK_CUR);
    close(in_fd);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0) << "killed by a signal";
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(shown.size(), expected.size());
    EXPECT_TRUE(shown == translated(by, expected)) << "not the conversion of what was there";
    EXPECT_EQ(offset_after, static_cast<off_t>(c.start + static_cast<off_t>(expected.size())))
        << "the input was not left at its end";
}

INSTANTIATE_TEST_SUITE_P(
    cases, file_input,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(file_input_case{"from_an_offset", 12345, file_change::none},
                                     file_input_case{"appended_while_read", 0, file_change::append},
                                     file_input_case{"truncated_while_read", 777,
                                                     file_change::truncate})),
    case_name<file_input_case>);

// A file cut short between the filter's last look at its size and its
// translation of the next mapped block: the access faults, and the filter
// must neither die of it nor write the block, but go on by reading, which
// finds the file's new end. Read, the file is looked at once, and converted
// whole.
class cut_under_the_translation : public testing::TestWithParam<program> {};

TEST_P(cut_under_the_translation, ends_the_input_where_it_was_cut) {
    const program& by = GetParam();
#if defined(__s390x__)
    if (by.maps_files && running_under_emulator()) {
        GTEST_SKIP() << "qemu-user for s390x ends the program on a fault in a mapped file "
                        "instead of calling its handler; native builds and the aarch64 "
                        "emulator run this";
    }
#endif
    const std::string original = random_text(8 * filter_buffer_size, 31);
    // The first block is the first 128 KiB; the cut falls inside the second.
    const std::size_t cut = first_block_size + 70000;
    const scratch_file file(original);
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    run_setup setup;
    setup.program = by.path;
    setup.options.preload = FAULT_INJECTION_PATH;
    // Its first look at standard input, then one before and one after the
    // first block, then the one before the second.
    setup.options.environment = {"FAULT_INJECTION=cut_after_fstat", "FAULT_CUT_AFTER=4",
                                 "FAULT_CUT_PATH=" + file.path,
                                 "FAULT_CUT_SIZE=" + std::to_string(cut)};
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0) << "killed by a signal";
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    const std::string expected = by.maps_files ? original.substr(0, cut) : original;
    EXPECT_EQ(outcome.output.size(), expected.size());
    EXPECT_TRUE(outcome.output == translated(by, expected)) << "not an exact conversion";
}

INSTANTIATE_TEST_SUITE_P(cases, cut_under_the_translation, testing::ValuesIn(forward_paths),
                         program_label);

struct block_case {
    const char* name;
    bool to_pipe;  // else to a file
};

class writes : public testing::TestWithParam<std::tuple<program, block_case>> {};

// The reads and writes a filter made, from the preloaded log.
std::vector<std::pair<std::string, long>> io_log(const std::string& text) {
    std::vector<std::pair<std::string, long>> calls;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const std::size_t space = line.find(' ');
        calls.emplace_back(line.substr(0, space), std::stol(line.substr(space + 1)));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return calls;
}

// Each block taken leaves in one write of its own length before the next is
// taken, and blocks start small and double up to the whole buffer (into a
// pipe, one the filter could grow to hold it). Read, each block is one read
// of the same length; mapped, there is no read but the last, which finds
// nothing more, and a block may end early at the end of a mapped window.
TEST_P(writes, one_write_per_block_taken) {
    const auto& [by, c] = GetParam();
    const long total = static_cast<long>(3 * filter_buffer_size + 5);
    const scratch_file input(every_byte_value(static_cast<std::size_t>(total)));
    const scratch_file output("");
    const scratch_file log("");
    const int in_fd = open_or_fail(input.path.c_str(), O_RDONLY);
    const int out_fd = open_or_fail(output.path.c_str(), O_WRONLY | O_TRUNC);
    run_setup setup;
    setup.program = by.path;
    setup.options.preload = FAULT_INJECTION_PATH;
    setup.options.environment = {"FAULT_INJECTION=log_io", "FAULT_IO_LOG=" + log.path};
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    if (!c.to_pipe) {
        setup.stdout_setup = {stream_setup::from_fd, out_fd};
    }
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    close(out_fd);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    auto calls = io_log(log.content());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::pair("read"s, 0L));
    calls.pop_back();
    const std::size_t step = by.maps_files ? 1 : 2;
    ASSERT_EQ(calls.size() % step, 0U) << log.content();
    long asked = static_cast<long>(first_block_size);
    long left = total;
    for (std::size_t i = 0; i < calls.size(); i += step) {
        const auto& [kind, length] = calls[i + step - 1];
        EXPECT_EQ(kind, "write") << "call " << i;
        if (by.maps_files) {
            EXPECT_GT(length, 0) << "call " << i;
            EXPECT_LE(length, std::min(asked, left)) << "call " << i;
        } else {
            EXPECT_EQ(calls[i], std::pair("read"s, std::min(asked, left))) << "call " << i;
            EXPECT_EQ(length, calls[i].second) << "call " << i;
        }
        if (i == 0) {
            EXPECT_EQ(length, static_cast<long>(first_block_size));
        }
        if (length == asked) {
            asked = std::min(2 * asked, static_cast<long>(filter_buffer_size));
        }
        left -= length;
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(asked, static_cast<long>(filter_buffer_size)) << "the blocks never grew";
    const std::string written = c.to_pipe ? outcome.output : output.content();
    EXPECT_TRUE(written == translated(by, input.content()));
}

INSTANTIATE_TEST_SUITE_P(cases, writes,
                         testing::Combine(testing::ValuesIn(forward_paths),
                                          testing::Values(block_case{"to_a_file", false},
                                                          block_case{"to_a_pipe", true})),
                         case_name<block_case>);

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
    // The pipe starts full, whatever the length, so that the filter's first
    // read fills its whole buffer however fast the rest comes.
    fcntl(input[1], F_SETPIPE_SZ, static_cast<int>(filter_buffer_size));
    const std::size_t capacity = static_cast<std::size_t>(fcntl(input[1], F_GETPIPE_SZ));
    std::size_t sent = 0;
    while (sent < std::min(capacity, filter_buffer_size) && sent < total) {
        const ssize_t n = write(input[1], pattern.data(), std::min(pattern.size(), total - sent));
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    const pid_t child = start_filter(forward.path, input[0], sink_fd, -1, options);
    close(input[0]);
    close(sink_fd);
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

// Peak resident memory of the filter converting a file of `total` bytes (a
// sparse one, all zeros, which costs no disk) into a pipe, read once all but
// the last few MiB have come out.
long peak_rss_reading_file(const program& by, std::size_t total) {
    const scratch_file file("");
    EXPECT_EQ(truncate(file.path.c_str(), static_cast<off_t>(total)), 0);
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    int output[2];
    make_pipe(output);
    child_options options;
    options.fixed_layout = true;
    const pid_t child = start_filter(by.path, in_fd, output[1], -1, options);
    close(in_fd);
    close(output[1]);
    std::vector<char> chunk(1 << 20);
    std::size_t drained = 0;
    long peak = 0;
    for (ssize_t n; (n = read(output[0], chunk.data(), chunk.size())) > 0;) {
        drained += static_cast<std::size_t>(n);
        if (peak == 0 && drained + (4 << 20) >= total) {
            peak = peak_rss_of(child);
        }
    }
    close(output[0]);
    EXPECT_EQ(drained, total);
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
    EXPECT_LE(large, small + 64) << "from a pipe: peak RSS " << small << " KiB for 16 MiB, "
                                 << large << " KiB for 2 GiB";
    for (const program& by : forward_paths) {
        const long small_file = peak_rss_reading_file(by, 16UL << 20);
        const long large_file = peak_rss_reading_file(by, 1UL << 30);
        RecordProperty("peak_rss_kib_16_mib_file_"s + by.label, std::to_string(small_file));
        RecordProperty("peak_rss_kib_1_gib_file_"s + by.label, std::to_string(large_file));
        EXPECT_LE(large_file, small_file + 64)
            << by.label << " from a file: peak RSS " << small_file << " KiB for 16 MiB, "
            << large_file << " KiB for 1 GiB";
    }
}

}  // namespace
