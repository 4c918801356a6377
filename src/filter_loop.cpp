// SPDX-License-Identifier: MIT
// Input is taken with read(2), which hands back whatever is already waiting
// instead of holding out for a full buffer (or from a long regular file's
// pages, see filter_input.hpp), and each block is written with write(2) in
// full before the next is taken. So everything read so far is already
// written whenever the filter waits for input: a burst reaches a pipe, a file
// or a terminal at once, and nothing is ever pending when the filter stops.
// stdio is used only for the one line on standard error.
#include "filter_loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter_input.hpp"

namespace {

// Page-aligned, and every block a multiple of 4096 bytes, so that a standard
// input or output opened with O_DIRECT (as databases and backup tools do)
// can be read and written straight from it.
alignas(4096) std::uint8_t buffer[filter_buffer_size];

// Writes buffer[0, length) to standard output, however many calls it takes.
// A write that takes nothing and reports no error would be retried for ever;
// it is taken for a full device instead, as other tools take it.
bool write_all(std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t put = write(STDOUT_FILENO, buffer + done, length - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put == 0) {
            errno = ENOSPC;
            return false;
        } else if (errno != EINTR && !(errno == EINVAL && stop_direct_io(STDOUT_FILENO))) {
            return false;
        }
    }
    return true;
}

// What a standard stream is, read once at start-up.
struct stream_facts {
    bool open = false;
    struct stat status = {};
};

// Fills `facts` for `fd`. A stream that is not open is a fact like any other;
// false, with errno set, when it is open but cannot be examined, since then
// nothing can be said about whether output would feed input.
bool examine_stream(int fd, stream_facts& facts) {
    facts.open = fstat(fd, &facts.status) == 0;
    return facts.open || errno == EBADF;
}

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
        (void)grow_pipe(STDIN_FILENO);
    }
}

// The most to take at a time for where standard output goes, growing its
// pipe on the way.
std::size_t block_size_for(const stream_facts& out) {
    if (out.open && S_ISSOCK(out.status.st_mode)) {
        return socket_block_size;
    }
    if (out.open && S_ISFIFO(out.status.st_mode)) {
        const std::size_t capacity = grow_pipe(STDOUT_FILENO);
        return capacity > 0 && capacity < filter_buffer_size ? capacity : filter_buffer_size;
    }
    return filter_buffer_size;
}

// How much the loop asks for: `next` this time, never more than `most`.
struct block_sizes {
    std::size_t next;
    std::size_t most;
};

// A file or a device fills every read to the size asked, so reads from one
// start small and grow (see first_block_size); a pipe, a socket or a
// terminal hands over only what it has, touching no more of the buffer, so
// they are asked for the whole block at once.
block_sizes first_block_sizes(const stream_facts& in, std::size_t most) {
    const bool fills_reads = in.open && (S_ISREG(in.status.st_mode) || S_ISBLK(in.status.st_mode));
    return {fills_reads && first_block_size < most ? first_block_size : most, most};
}

// A block that came back full asks for twice as much next time.
void grow_after(block_sizes& sizes, std::size_t got) {
    if (got == sizes.next) {
        sizes.next = 2 * sizes.next < sizes.most ? 2 * sizes.next : sizes.most;
    }
}

// Whether output written to standard output can come back as input.
enum class feedback { none, loops, unknown };

// The offset of a descriptor, or -1 where it has none.
off_t offset_of(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

// For standard input and output on one file or device, each with an offset:
// output ahead of the input would read itself back, and so would output
// sharing one offset with the input, since each write lands on what is still
// to be read. Output at or behind the input on its own offset (the in-place
// form `< f 1<> f`) never overtakes it.
feedback compare_offsets() {
    const off_t in_offset = offset_of(STDIN_FILENO);
    const off_t out_offset = offset_of(STDOUT_FILENO);
    if (in_offset < 0 || out_offset < 0) {
        return feedback::unknown;
    }
    if (out_offset != in_offset) {
        return out_offset > in_offset ? feedback::loops : feedback::none;
    }
    // Same offset: one shared offset moves with a seek on the input, two
    // separate ones do not. The probe stays inside the data (a device refuses
    // a seek past its end), and the input's offset is put back either way.
    const off_t probe = in_offset > 0 ? in_offset - 1 : in_offset + 1;
    if (lseek(STDIN_FILENO, probe, SEEK_SET) != probe) {
        return feedback::unknown;
    }
    const bool shared = offset_of(STDOUT_FILENO) == probe;
    if (lseek(STDIN_FILENO, in_offset, SEEK_SET) != in_offset) {
        return feedback::unknown;
    }
    return shared ? feedback::loops : feedback::none;
}

// Whether standard output can feed standard input, for every pair where it
// can: one regular file with input left to read (appended to, or by the
// offsets above); one block device, whose offsets decide alone since a device
// ignores O_APPEND; one FIFO or pipe, where every byte written comes back as
// input. A socket carries each direction on its own, and a terminal's output
// never becomes its input, so both are fine on both sides.
feedback output_feeds_input(const stream_facts& in, const stream_facts& out) {
    if (!in.open || !out.open) {
        return feedback::none;
    }
    const struct stat& in_status = in.status;
    const struct stat& out_status = out.status;
    const mode_t type = in_status.st_mode & S_IFMT;
    if (type != (out_status.st_mode & S_IFMT)) {
        return feedback::none;
    }
    const bool one_node =
        in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino;
    if (S_ISFIFO(in_status.st_mode)) {
        return one_node ? feedback::loops : feedback::none;
    }
    if (S_ISBLK(in_status.st_mode)) {
        return in_status.st_rdev == out_status.st_rdev ? compare_offsets() : feedback::none;
    }
    if (!S_ISREG(in_status.st_mode) || !one_node) {
        return feedback::none;
    }
    // Input at its end reads nothing, so nothing can come back; an empty file
    // or a terminal log opened for appending is fine.
    const off_t in_offset = offset_of(STDIN_FILENO);
    if (in_offset < 0) {
        return feedback::unknown;
    }
    if (in_offset >= in_status.st_size) {
        return feedback::none;
    }
    const int out_flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (out_flags == -1) {
        return feedback::unknown;
    }
    return (out_flags & O_APPEND) != 0 ? feedback::loops : compare_offsets();
}

// Closes standard output and checks it: some file systems report a full disk
// or a quota only here. A standard output that was never open is only a
// failure if something had to go there.
bool close_output(bool wrote_any) {
    return close(STDOUT_FILENO) == 0 || (errno == EBADF && !wrote_any);
}

// Looks at both streams before anything is read or written; false after the
// one line that says why the filter must not start.
bool streams_are_safe(const char* program_name, stream_facts& in, stream_facts& out) {
    if (!examine_stream(STDIN_FILENO, in)) {
        report_failure(program_name, "cannot examine standard input", errno);
        return false;
    }
    if (!examine_stream(STDOUT_FILENO, out)) {
        report_failure(program_name, "cannot examine standard output", errno);
        return false;
    }
    switch (output_feeds_input(in, out)) {
        case feedback::none:
            return true;
        case feedback::loops:
            (void)std::fprintf(stderr, "%s: input file is output file\n", program_name);
            return false;
        case feedback::unknown:
            report_failure(program_name, "cannot compare standard input and output", errno);
            return false;
    }
    return false;
}

}  // namespace

void report_failure(const char* program_name, const char* what, int reason) {
    (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, what, std::strerror(reason));
}

int run_filter(const char* program_name, const prepared_table& table) {
    const translate_run_kernel translate_run = choose_translate_run_kernel();
    stream_facts in;
    stream_facts out;
    if (!streams_are_safe(program_name, in, out)) {
        return EXIT_FAILURE;
    }
    grow_input_pipe(in);
    block_sizes sizes = first_block_sizes(in, block_size_for(out));
    filter_input input;
    start_input(input, in.open ? &in.status : nullptr);
    bool wrote_any = false;
    for (;;) {
        const ssize_t got = take_translated_input(input, table, translate_run, buffer, sizes.next);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            report_failure(program_name, "read error", errno);
            return EXIT_FAILURE;
        }
        const auto length = static_cast<std::size_t>(got);
        grow_after(sizes, length);
        if (!write_all(length)) {
            report_failure(program_name, "write error", errno);
            return EXIT_FAILURE;
        }
        wrote_any = true;
    }
    if (!close_output(wrote_any)) {
        report_failure(program_name, "write error", errno);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
