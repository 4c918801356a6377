// SPDX-License-Identifier: MIT
#include "streams/filter_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "streams/descriptor_io.hpp"
#include "streams/early_writeback.hpp"
#include "streams/filter_input.hpp"
#include "streams/progress.hpp"
#include "streams/thread_count.hpp"
#include "streams/threaded_copy.hpp"

namespace {

// Page-aligned, and every block a multiple of 4096 bytes, so that an input
// or output opened with O_DIRECT (as databases and backup tools do) can be
// read and written straight from it.
alignas(4096) std::uint8_t buffer[filter_buffer_size];

// Grows a pipe to pipe_capacity_wanted where the system allows, and returns
// what it holds now, or 0 where that cannot be told. A pipe that cannot grow
// (a lower limit, or the user's pipe allowance spent) stays as it was.
std::size_t grow_pipe(int fd) {
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pipe_capacity_wanted));
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

// A larger pipe into the filter lets its writer run further ahead, and the
// filter take more at each read.
void grow_input_pipe(const stream_facts& in) {
    if (in.open && S_ISFIFO(in.status.st_mode)) {
        (void)grow_pipe(in.fd);
    }
}

}  // namespace

std::size_t block_size_for(const stream_facts& out) {
    if (out.open && S_ISSOCK(out.status.st_mode)) {
        return socket_block_size;
    }
    if (out.open && S_ISFIFO(out.status.st_mode)) {
        const std::size_t capacity = grow_pipe(out.fd);
        return capacity > 0 && capacity < filter_buffer_size ? capacity : filter_buffer_size;
    }
    return filter_buffer_size;
}

namespace {

// Where the output goes: `fd`, and whether it is a new file of the
// program's (own_output) whose write-back is begun as it is written
// (early_writeback.hpp).
struct copy_output {
    int fd = -1;
    bool own_output = false;
    bool write_back = false;
};

// Copies the first of `in`, up to `length` where `bounded`, on threads where
// they pay (thread_count.hpp), each block handed to `watched.look` where
// it is not null. A tally that parts may not follow (parts_may_follow) is left to one
// thread.
taken_on_threads copy_on_threads_where_they_pay(const translation& how, const stream_facts& in,
                                                const copy_output& output, bool bounded,
                                                std::uint64_t length, code_page_tally* tally,
                                                const watched_output& watched) {
    const int out_fd = output.fd;
    if (!in.open || !S_ISREG(in.status.st_mode) ||
        static_cast<std::uint64_t>(in.status.st_size) < thread_rules::threaded_least_bytes ||
        (tally != nullptr && !parts_may_follow(*tally))) {
        return {};
    }
    const off_t at = lseek(in.fd, 0, SEEK_CUR);
    if (at < 0 || at >= in.status.st_size) {
        return {};
    }
    std::uint64_t left = static_cast<std::uint64_t>(in.status.st_size - at);
    left = bounded && length < left ? length : left;
    stream_facts out;
    if (!examine_stream(out_fd, out)) {
        return {};
    }
    thread_facts facts = thread_facts_for(in, &out, left);
    facts.watched = watched.look != nullptr;
    facts.output_shared = watched.shared;
    const int threads = choose_threads(facts);
    if (threads <= 1) {
        return {};
    }
    const threaded_copy_result copied = copy_on_threads(how, in,
                                                        {.length = left,
                                                         .out_fd = out_fd,
                                                         .own_output = output.own_output,
                                                         .write_back = output.write_back,
                                                         .threads = threads,
                                                         .look = watched.look},
                                                        tally);
    switch (copied.failure) {
        case block_failure::none:
            return {.bytes = copied.bytes, .stopped = copied.stopped};
        case block_failure::read:
            return {.failed = true, .result = copy_result::read_failed};
        case block_failure::write:
            break;
    }
    return {.failed = true, .result = copy_result::write_failed};
}

// Copies through `how` until the input ends, something fails, or `length`
// bytes are copied, where `bounded`; tallies each block where `tally`.
copy_result copy(const translation& how, std::size_t most, const stream_facts& in, int out_fd,
                 bool bounded, std::uint64_t length, code_page_tally* tally, bool own_output) {
    grow_input_pipe(in);
    const copy_output output = {
        .fd = out_fd,
        .own_output = own_output,
        .write_back = own_output && bounded && begin_early_writeback(out_fd, length)};
    const taken_on_threads threaded =
        copy_on_threads_where_they_pay(how, in, output, bounded, length, tally, {});
    if (threaded.failed) {
        const int reason = errno;
        if (output.write_back) {
            (void)end_early_writeback();
        }
        errno = reason;
        return threaded.result;
    }
    length -= bounded ? threaded.bytes : 0;
    // Counted here, on the one thread that draws the progress line.
    note_bytes(threaded.bytes);
    filter_input input;
    start_input(input, in.fd, in.open ? &in.status : nullptr, most);
    copy_result result = copy_result::done;
    std::uint64_t left = length;
    off_t written_to = output.write_back ? lseek(out_fd, 0, SEEK_CUR) : -1;
    while (!bounded || left > 0) {
        const std::size_t limit = bounded && left < most ? static_cast<std::size_t>(left) : most;
        const ssize_t got = take_translated_input(input, how, buffer, limit, tally);
        if (got <= 0) {
            result = got == 0 ? copy_result::done : copy_result::read_failed;
            break;
        }
        const auto taken = static_cast<std::size_t>(got);
        left -= taken;
        if (!write_all(out_fd, buffer, taken) ||
            (written_to >= 0 && !written_for_writeback({.at = written_to, .length = taken}))) {
            result = copy_result::write_failed;
            break;
        }
        written_to += written_to >= 0 ? static_cast<off_t>(taken) : 0;
        note_bytes(taken);
    }
    int reason = errno;
    end_input(input);
    if (output.write_back && !end_early_writeback() && result == copy_result::done) {
        result = copy_result::write_failed;
        reason = errno;
    }
    errno = reason;
    return result;
}

}  // namespace

copy_result copy_translated(const translation& how, std::size_t most, const stream_facts& in,
                            int out_fd) {
    return copy(how, most, in, out_fd, false, 0, nullptr, false);
}

copy_result copy_translated_up_to(const translation& how, std::size_t most, const stream_facts& in,
                                  int out_fd, std::uint64_t length, code_page_tally* tally) {
    return copy(how, most, in, out_fd, true, length, tally, true);
}

taken_on_threads copy_watched_on_threads(const translation& how, const stream_facts& in, int out_fd,
                                         const watched_output& watched) {
    return copy_on_threads_where_they_pay(how, in, {.fd = out_fd}, false, 0, nullptr, watched);
}
