// SPDX-License-Identifier: MIT
// A regular file as input: read from its offset, appended to or cut short
// while it is converted, taken in blocks that grow, and in memory that does
// not grow with its length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "program_cases.hpp"
#include "streams/filter_loop.hpp"

namespace {

// Case listings show each case by its name (see program_cases.hpp).
using ::PrintTo;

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
    testing::Combine(testing::ValuesIn(with_shipped),
                     testing::Values(file_input_case{"from_an_offset", 12345, file_change::none},
                                     file_input_case{"appended_while_read", 0, file_change::append},
                                     file_input_case{"truncated_while_read", 777,
                                                     file_change::truncate})),
    case_name<file_input_case>);

// SIGBUS sent by another process while a file is mapped is no fault of the
// file's: it ends the filter at once, as it would any program, or is ignored
// where the caller ignores it; then a file cut short afterwards still ends
// cleanly where it was cut. Read, the same holds.
struct bus_signal_case {
    const char* name;
    bool queued;   // sigqueue, else kill
    bool ignored;  // SIGBUS ignored by the caller
};

class bus_signal : public testing::TestWithParam<std::tuple<program, bus_signal_case>> {};

TEST_P(bus_signal, from_another_process_is_not_taken_for_a_cut) {
    const auto& [by, c] = GetParam();
    if (c.ignored && running_under_emulator()) {
        GTEST_SKIP() << "qemu-user handles SIGBUS itself to emulate faults, so a SIGBUS the "
                        "caller ignores is not ignored by the program it runs; native builds "
                        "run this";
    }
#if defined(__s390x__)
    if (by.maps_files && c.ignored && running_under_emulator()) {
        GTEST_SKIP() << "qemu-user for s390x ends the program on a fault in a mapped file "
                        "instead of calling its handler; native builds and the aarch64 "
                        "emulator run this";
    }
#endif
    const std::string original = random_text(8 * filter_buffer_size + 3, 37);
    // Mapped, blocks of 128, 256 and 512 KiB, then 1 MiB, end at each 4 MiB
    // window: the seventh is the last 128 KiB of the first window. The
    // filter looks at the size once at the start and before and after each
    // block, and the fault injector cuts the file inside the seventh block
    // just after the look before it, long after the signal was sent: the
    // translation then faults, which only the guard can end cleanly. Read,
    // the file is looked at once, and converted whole.
    const std::size_t cut = 7 * first_block_size + 3 * filter_buffer_size + 70000;
    const scratch_file file(original);
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    int output[2];
    make_pipe(output);
    child_options options;
    options.ignore_sigbus = c.ignored;
    if (c.ignored) {
        SKIP_UNLESS_PRELOADABLE();
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=cut_after_fstat", "FAULT_CUT_AFTER=14",
                               "FAULT_CUT_PATH=" + file.path,
                               "FAULT_CUT_SIZE=" + std::to_string(cut)};
    }
    const pid_t child = start_filter(by.path, in_fd, output[1], -1, options);
    close(output[1]);
    close(in_fd);
    wait_for_full_pipe(output[0]);
    if (c.queued) {
        EXPECT_EQ(sigqueue(child, SIGBUS, sigval{0}), 0);
    } else {
        EXPECT_EQ(kill(child, SIGBUS), 0);
    }
    if (!c.ignored) {
        const run_outcome outcome = wait_for(child, 20);
        close(output[0]);
        EXPECT_EQ(outcome.signal, SIGBUS) << "a SIGBUS from outside was swallowed";
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string shown = read_for_a_while(output[0], original.size() + 1, 60);
    close(output[0]);
    const run_outcome outcome = wait_for(child, 20);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0) << "killed by a signal";
    EXPECT_EQ(outcome.exit_status, 0);
    const std::string expected = by.maps_files ? original.substr(0, cut) : original;
    EXPECT_TRUE(shown == translated(by, expected))
        << shown.size() << " bytes, not the conversion up to the cut";
}

INSTANTIATE_TEST_SUITE_P(
    cases, bus_signal,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(bus_signal_case{"killed", false, false},
                                     bus_signal_case{"queued", true, false},
                                     bus_signal_case{"queued_while_ignored_then_cut", true, true},
                                     bus_signal_case{"killed_while_ignored_then_cut", false,
                                                     true})),
    case_name<bus_signal_case>);

// A fault the kernel raises outside the mapped window, while a window is
// mapped, is a real one: it ends the filter by SIGBUS, never taken for a
// file cut short.
class bus_fault : public testing::TestWithParam<program> {};

TEST_P(bus_fault, outside_the_window_ends_the_filter) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    if (running_under_emulator()) {
        GTEST_SKIP() << "qemu-user handles SIGBUS itself to emulate faults; native builds run this";
    }
    const scratch_file file(random_text(8 * filter_buffer_size, 39));
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    const int null = open_or_fail("/dev/null", O_WRONLY);
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=bus_outside_window"};
    const pid_t child = start_filter(by.path, in_fd, null, -1, options);
    close(in_fd);
    close(null);
    const run_outcome outcome = wait_for(child, 20);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, SIGBUS) << "a fault outside the window was swallowed";
}

INSTANTIATE_TEST_SUITE_P(both, bus_fault, testing::ValuesIn(programs), program_label);

// A filter ended half-way through a file it shares with its caller (by
// SIGPIPE, when the reader of its output goes) leaves the offset where it
// stopped taking input, within the block it was writing, as a read loop
// does; a script then reads on from there, not from the start again.
class shared_offset : public testing::TestWithParam<program> {};

TEST_P(shared_offset, follows_what_was_taken_when_the_filter_is_stopped) {
    const program& by = GetParam();
    const scratch_file file(random_text(16 * filter_buffer_size, 39));
    const int in_fd = open_or_fail(file.path.c_str(), O_RDONLY);
    const off_t start = 12345;
    lseek(in_fd, start, SEEK_SET);
    int output[2];
    make_pipe(output);
    const pid_t child = start_filter(by.path, in_fd, output[1], -1);
    close(output[1]);
    wait_for_full_pipe(output[0]);
    int written = 0;
    ioctl(output[0], FIONREAD, &written);
    close(output[0]);
    const run_outcome outcome = wait_for(child, 20);
    const off_t offset = lseek(in_fd, 0, SEEK_CUR);
    close(in_fd);
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_GE(offset, start + written) << "the offset lags behind what was written";
    EXPECT_LE(offset, start + written + static_cast<off_t>(filter_buffer_size))
        << "the offset is more than a block past what was written";
}

INSTANTIATE_TEST_SUITE_P(both, shared_offset, testing::ValuesIn(with_shipped), program_label);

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
    expect_converted_as_cut(by, file.path, original, cut, {});
}

INSTANTIATE_TEST_SUITE_P(cases, cut_under_the_translation, testing::ValuesIn(forward_paths),
                         program_label);

struct block_case {
    const char* name;
    bool to_pipe;     // else to a file
    bool as_operand;  // named on the command line, else standard input
    bool long_file;   // long enough that its blocks grow at once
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
// taken, and blocks start small, stay so for the first part of a file not
// known to be long, then double up to the whole buffer (into a pipe, one
// the filter could grow to hold it). Read, each block is one read of the
// same length; mapped, there is no read but the last, which finds nothing
// more, and a block may end early at the end of a mapped window. (Taken on
// threads, a long file is read and written by offset: tests/threaded_test.cpp.)
TEST_P(writes, one_write_per_block_taken) {
    const auto& [by, c] = GetParam();
    const long total = static_cast<long>((c.long_file ? long_input_bytes : grow_after_bytes) +
                                         3 * filter_buffer_size + 5);
    const scratch_file input(every_byte_value(static_cast<std::size_t>(total)));
    const scratch_file output("");
    const scratch_file log("");
    const int in_fd = open_or_fail(input.path.c_str(), O_RDONLY);
    const int out_fd = open_or_fail(output.path.c_str(), O_WRONLY | O_TRUNC);
    run_setup setup;
    setup.program = by.path;
    SKIP_UNLESS_PRELOADABLE();
    setup.options.preload = FAULT_INJECTION_PATH;
    // The one-thread way, which a long file to a file would not take.
    setup.options.environment = {"FAULT_INJECTION=log_io", "FAULT_IO_LOG=" + log.path,
                                 "CP866_TO_KOI8R_THREADS=1"};
    if (c.as_operand) {
        setup.options.arguments = {input.path};
    } else {
        setup.stdin_setup = {stream_setup::from_fd, in_fd};
    }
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
    // What the blocks took before they may grow.
    long taken = c.long_file ? static_cast<long>(grow_after_bytes) : 0;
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
        if (taken < static_cast<long>(grow_after_bytes)) {
            taken += length;
        } else if (length == asked) {
            asked = std::min(2 * asked, static_cast<long>(filter_buffer_size));
        }
        left -= length;
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(asked, static_cast<long>(filter_buffer_size)) << "the blocks never grew";
    const std::string written = c.to_pipe ? outcome.output : output.content();
    EXPECT_TRUE(written == translated(by, input.content()));
}

INSTANTIATE_TEST_SUITE_P(
    cases, writes,
    testing::Combine(testing::ValuesIn(forward_paths),
                     testing::Values(block_case{"to_a_file", false, false, false},
                                     block_case{"to_a_pipe", true, false, false},
                                     block_case{"named_to_a_pipe", true, true, false},
                                     block_case{"long_file_to_a_file", false, false, true})),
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
        // Memory that grows with the length grows on every attempt; a machine
        // busy with a dozen other heavy tests now and then gave a mapped
        // 1 GiB file up to 92 KiB more, never when measured anew. So up to
        // three pairs are measured, until one is within the bound.
        // The short file is long enough for its blocks to grow to the
        // whole buffer.
        const std::size_t short_length = 2 * grow_after_bytes;
        long small_file = 0;
        long large_file = 0;
        for (int attempt = 0; attempt < 3 && (attempt == 0 || large_file > small_file + 64);
             ++attempt) {
            small_file = peak_rss_reading_file(by, short_length);
            large_file = peak_rss_reading_file(by, 1UL << 30);
        }
        RecordProperty("peak_rss_kib_short_file_"s + by.label, std::to_string(small_file));
        RecordProperty("peak_rss_kib_1_gib_file_"s + by.label, std::to_string(large_file));
        EXPECT_LE(large_file, small_file + 64)
            << by.label << " from a file: peak RSS " << small_file << " KiB for "
            << (short_length >> 20) << " MiB, " << large_file << " KiB for 1 GiB";
    }
}

}  // namespace
