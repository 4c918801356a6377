// SPDX-License-Identifier: MIT
// Input is taken with read(2), which hands back whatever is already waiting
// instead of holding out for a full buffer, and each block is written with
// write(2) in full before the next read. So everything read so far is already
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

namespace {

alignas(64) std::uint8_t buffer[filter_buffer_size];

// One line on standard error, naming what failed and why.
void report_failure(const char* program_name, const char* what, int reason) {
    (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, what, std::strerror(reason));
}

// How much to take at a time for where standard output goes; `out_stat` is
// null where standard output is not open.
std::size_t block_size_for_output(const struct stat* out_stat) {
    const bool pipe_like =
        out_stat != nullptr && (S_ISFIFO(out_stat->st_mode) || S_ISSOCK(out_stat->st_mode));
    return pipe_like ? pipe_block_size : filter_buffer_size;
}

// Fills up to `block` bytes of the buffer with what standard input has ready:
// the byte count, 0 at the end of input, or -1 with errno set.
ssize_t read_available(std::size_t block) {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, block);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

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
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The offset of a descriptor, or -1 where it has none.
off_t offset_of(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

// True when standard input and standard output are one regular file and the
// output would keep reading itself back: appended to, ahead of the input, or
// sharing one offset with it so that each write lands on what is still to be
// read. Output that starts at or behind the input on its own offset (the
// in-place form `< f 1<> f`) never overtakes it and is allowed. `out_stat` is
// null where standard output is not open.
bool output_feeds_input(const struct stat* out_stat) {
    struct stat in_stat = {};
    if (out_stat == nullptr || fstat(STDIN_FILENO, &in_stat) != 0 || !S_ISREG(in_stat.st_mode) ||
        !S_ISREG(out_stat->st_mode) || in_stat.st_dev != out_stat->st_dev ||
        in_stat.st_ino != out_stat->st_ino) {
        return false;
    }
    const int out_flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (out_flags != -1 && (out_flags & O_APPEND) != 0) {
        return true;
    }
    const off_t in_offset = offset_of(STDIN_FILENO);
    const off_t out_offset = offset_of(STDOUT_FILENO);
    if (in_offset < 0 || out_offset < 0 || out_offset != in_offset) {
        return out_offset > in_offset;
    }
    // Same offset: one shared offset moves with a seek on the input, two
    // separate ones do not. The input's offset is put back either way.
    if (lseek(STDIN_FILENO, in_offset + 1, SEEK_SET) < 0) {
        return false;
    }
    const bool shared = offset_of(STDOUT_FILENO) == in_offset + 1;
    lseek(STDIN_FILENO, in_offset, SEEK_SET);
    return shared;
}

// Closes standard output and checks it: some file systems report a full disk
// or a quota only here. A standard output that was never open is only a
// failure if something had to go there.
bool close_output(bool wrote_any) {
    return close(STDOUT_FILENO) == 0 || (errno == EBADF && !wrote_any);
}

}  // namespace

int run_filter(const char* program_name, const prepared_table& table) {
    const translate_run_kernel translate_run = choose_translate_run_kernel();
    struct stat out_stat = {};
    const struct stat* out = fstat(STDOUT_FILENO, &out_stat) == 0 ? &out_stat : nullptr;
    if (output_feeds_input(out)) {
        (void)std::fprintf(stderr, "%s: input file is output file\n", program_name);
        return EXIT_FAILURE;
    }
    const std::size_t block = block_size_for_output(out);
    bool wrote_any = false;
    for (;;) {
        const ssize_t got = read_available(block);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            report_failure(program_name, "read error", errno);
            return EXIT_FAILURE;
        }
        const auto length = static_cast<std::size_t>(got);
        translate_run(table, buffer, buffer, length);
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
