// SPDX-License-Identifier: MIT
#include "streams/tally_input.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "streams/descriptor_io.hpp"
#include "streams/progress.hpp"
#include "streams/thread_count.hpp"
#include "streams/threaded_tally.hpp"

namespace {

// Page-aligned, and a multiple of 4096 bytes, for O_DIRECT; small enough
// to stay in the cache between the read and the tally.
alignas(4096) std::uint8_t buffer[128 * 1024];

// Where `in` is a regular file at `at` with a hole between there and its
// end, tallies the hole's zero bytes, without reading them, and says so. A
// file system that cannot tell holes from data says there are none.
bool tally_first_hole(const stream_facts& in, off_t at, code_page_tally& tally) {
    if (!in.open || !S_ISREG(in.status.st_mode) || at < 0 || at >= in.status.st_size) {
        return false;  // (a file at its end has no hole before it)
    }
    const off_t hole = lseek(in.fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= in.status.st_size) {
        (void)lseek(in.fd, at, SEEK_SET);
        return false;
    }
    off_t data = lseek(in.fd, hole, SEEK_DATA);
    if (data < 0 || data > in.status.st_size) {
        data = in.status.st_size;  // ENXIO: a hole up to the end
    }
    tally_zero_bytes(tally, static_cast<std::uint64_t>(data - hole));
    return true;
}

// Tallies the first of a long regular file on threads where they pay
// (thread_count.hpp): true, or false with errno set where a read failed. A
// tally that parts may not follow (parts_may_follow), as one tracking a
// mixed file's parts, is left to one thread.
bool tally_on_threads_where_they_pay(const stream_facts& in, code_page_tally& tally) {
    if (!parts_may_follow(tally) || !in.open || !S_ISREG(in.status.st_mode) ||
        static_cast<std::uint64_t>(in.status.st_size) < thread_rules::threaded_least_bytes) {
        return true;
    }
    const off_t at = lseek(in.fd, 0, SEEK_CUR);
    if (at < 0 || at >= in.status.st_size) {
        return true;
    }
    const auto left = static_cast<std::uint64_t>(in.status.st_size - at);
    const int threads = choose_threads(thread_facts_for(in, nullptr, left));
    if (threads <= 1) {
        return true;
    }
    const bool read = tally_on_threads({.fd = in.fd, .length = left, .threads = threads}, tally);
    // Counted here, on the one thread that draws the progress line.
    const off_t through = lseek(in.fd, 0, SEEK_CUR);
    note_bytes(through > at ? static_cast<std::uint64_t>(through - at) : 0);
    return read;
}

// Tallies what is left of `in`, at `at` (-1 where it cannot be told), as
// tally_input says.
bool tally_from(const stream_facts& in, off_t at, code_page_tally& tally) {
    if (tally_first_hole(in, at, tally) && tally_settled(tally)) {
        return true;
    }
    if (!tally_on_threads_where_they_pay(in, tally)) {
        return false;
    }
    while (!tally_settled(tally)) {
        const ssize_t got = read_available(in.fd, buffer, sizeof buffer);
        if (got <= 0) {
            return got == 0;
        }
        tally_bytes(tally, buffer, static_cast<std::size_t>(got));
        note_bytes(static_cast<std::uint64_t>(got));
    }
    return true;
}

}  // namespace

bool tally_input(int fd, code_page_tally& tally) {
    stream_facts in;
    const bool regular = examine_stream(fd, in) && in.open && S_ISREG(in.status.st_mode);
    return tally_from(in, regular ? lseek(fd, 0, SEEK_CUR) : -1, tally);
}

bool tally_opened_file(int fd, const struct stat& status, code_page_tally& tally) {
    return tally_from({.fd = fd, .open = true, .status = status}, 0, tally);
}
