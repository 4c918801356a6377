// SPDX-License-Identifier: MIT
#include "in_place/copy_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Where the next run of data at or after `at` begins, and where it ends, in
// a file of `length` bytes; begins at `length` where only a hole is left.
struct data_run {
    off_t begin;
    off_t end;
};

data_run next_data(int fd, off_t at, off_t length) {
    off_t begin = lseek(fd, at, SEEK_DATA);
    if (begin < 0) {
        // ENXIO: nothing but a hole up to the end. Anything else: this file
        // system cannot tell, and the rest is data.
        begin = errno == ENXIO ? length : at;
    }
    if (begin >= length) {
        return {length, length};
    }
    off_t end = lseek(fd, begin, SEEK_HOLE);
    if (end < 0 || end > length) {
        end = length;
    }
    return {begin, end};
}

}  // namespace

copy_result copy_data(const translation& how, const stream_facts& original, int copy,
                      code_page_tally* tally) {
    const off_t size = original.status.st_size;
    // A file with as many blocks as bytes has no hole: one run from its
    // start, where both files stand, with nothing to look up.
    if (original.status.st_blocks * 512 >= size) {
        return copy_translated_up_to(how, filter_buffer_size, original, copy,
                                     static_cast<std::uint64_t>(size), tally);
    }
    for (off_t at = 0; at < size;) {
        const data_run run = next_data(original.fd, at, size);
        if (tally != nullptr) {
            tally_zero_bytes(*tally, static_cast<std::uint64_t>(run.begin - at));
        }
        if (run.begin == size) {
            break;
        }
        if (lseek(original.fd, run.begin, SEEK_SET) != run.begin) {
            return copy_result::read_failed;
        }
        if (lseek(copy, run.begin, SEEK_SET) != run.begin) {
            return copy_result::write_failed;
        }
        const copy_result result =
            copy_translated_up_to(how, filter_buffer_size, original, copy,
                                  static_cast<std::uint64_t>(run.end - run.begin), tally);
        if (result != copy_result::done) {
            return result;
        }
        at = run.end;
    }
    // A hole at the end is the file's length alone.
    return ftruncate(copy, size) == 0 ? copy_result::done : copy_result::write_failed;
}
