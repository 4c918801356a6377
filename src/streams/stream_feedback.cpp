// SPDX-License-Identifier: MIT
#include "streams/stream_feedback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The offset of a descriptor, or -1 where it has none.
off_t offset_of(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}

// For input and output on one file or device, each with an offset: output
// ahead of the input would read itself back, and so would output sharing one
// offset with the input, since each write lands on what is still to be read.
// Output at or behind the input on its own offset (the in-place form
// `< f 1<> f`) never overtakes it.
feedback compare_offsets(int in_fd, int out_fd) {
    const off_t in_offset = offset_of(in_fd);
    const off_t out_offset = offset_of(out_fd);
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
    if (lseek(in_fd, probe, SEEK_SET) != probe) {
        return feedback::unknown;
    }
    const bool shared = offset_of(out_fd) == probe;
    if (lseek(in_fd, in_offset, SEEK_SET) != in_offset) {
        return feedback::unknown;
    }
    return shared ? feedback::loops : feedback::none;
}

}  // namespace

// Every pair where output can feed input: one regular file with input left to
// read (appended to, or by the offsets above); one block device, whose
// offsets decide alone since a device ignores O_APPEND; one FIFO or pipe,
// where every byte written comes back as input. A socket carries each
// direction on its own, and a terminal's output never becomes its input, so
// both are fine on both sides.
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
        return in_status.st_rdev == out_status.st_rdev ? compare_offsets(in.fd, out.fd)
                                                       : feedback::none;
    }
    if (!S_ISREG(in_status.st_mode) || !one_node) {
        return feedback::none;
    }
    // An empty file or a log opened for appending, with the input at its
    // end, is fine as long as nothing is read.
    const off_t in_offset = offset_of(in.fd);
    if (in_offset < 0) {
        return feedback::unknown;
    }
    if (in_offset >= in_status.st_size) {
        return feedback::input_at_end;
    }
    const int out_flags = fcntl(out.fd, F_GETFL);
    if (out_flags == -1) {
        return feedback::unknown;
    }
    return (out_flags & O_APPEND) != 0 ? feedback::loops : compare_offsets(in.fd, out.fd);
}
