// SPDX-License-Identifier: MIT
// Input and output that could feed each other: one file, one block device,
// one stream both ways. Refused only where the output would come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include "program_cases.hpp"
#include "streams/filter_loop.hpp"

namespace {

// Case listings show each case by its name (see program_cases.hpp).
using ::PrintTo;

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

// A file named on the command line and also standard output, appended to:
// refused by name, the file left as it was, the others converted.
class operand_is_output : public testing::TestWithParam<program> {};

TEST_P(operand_is_output, is_refused_by_name_and_the_rest_converted) {
    const program& by = GetParam();
    const scratch_directory folder;
    const std::string original = every_byte_value(5000);
    write_file(folder / "f", original);
    write_file(folder / "other", "\x8f\xe0\xa8\xa2\xa5\xe2\n");
    const int out_fd = open_or_fail((folder / "f").c_str(), O_WRONLY | O_APPEND);
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = {"f", "other", "f"};
    setup.options.working_directory = folder.path;
    setup.stdout_setup = {stream_setup::from_fd, out_fd};
    const run_outcome outcome = run_filter(setup);
    close(out_fd);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name + ": f: input file is output file\n"s + by.name +
                                  ": f: input file is output file\n");
    EXPECT_TRUE(content_of(folder / "f") ==
                original + translated(by, "\x8f\xe0\xa8\xa2\xa5\xe2\n"));
}

INSTANTIATE_TEST_SUITE_P(both, operand_is_output, testing::ValuesIn(programs), program_label);

// Standard input at the end of a file that standard output appends to, and
// another process appending to it before the filter's first read (a daemon
// writing its log): whatever reading found there would be converted and
// appended, read back and appended again, for ever. The filter ends without
// reading, and the file keeps the length it had.
class third_writer : public testing::TestWithParam<program> {};

TEST_P(third_writer, finds_nothing_to_read_and_ends) {
    const program& by = GetParam();
    const std::string original = every_byte_value(5000);
    const scratch_file file(original);
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    lseek(in_fd, 0, SEEK_END);
    const int out_fd = open_or_fail(file.path.c_str(), O_WRONLY | O_APPEND);
    run_setup setup;
    setup.program = by.path;
    SKIP_UNLESS_PRELOADABLE();
    setup.options.preload = FAULT_INJECTION_PATH;
    setup.options.environment = {"FAULT_INJECTION=append_before_read",
                                 "FAULT_APPEND_PATH=" + file.path};
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    setup.stdout_setup = {stream_setup::from_fd, out_fd};
    setup.timeout_seconds = 10;
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    close(out_fd);
    ASSERT_FALSE(outcome.timed_out) << "the filter read its own output";
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_TRUE(file.content() == original) << file.content().size() << " bytes now";
}

INSTANTIATE_TEST_SUITE_P(both, third_writer, testing::ValuesIn(programs), program_label);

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

}  // namespace
