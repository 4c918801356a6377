// SPDX-License-Identifier: MIT
// Tallying a long regular file for --detect on several threads, with the
// verdict one thread reaches: each thread takes the next block (of
// threaded_block_size), reads it with pread into a buffer of its own, a
// piece at a time, into a tally of its own begun from the bytes before the
// block, and the blocks' tallies are merged in order (block_order.hpp). A
// block that fails ends the run there, one that comes back short or settles
// the verdict (a zero byte) after it, as each would end one thread's read.
#pragma once

#include <cstdint>

#include "detection/code_page_tally.hpp"

// A tally: the next `length` bytes of `fd`, a regular file, from its
// offset, on `threads` threads.
struct threaded_tally_plan {
    int fd = -1;
    std::uint64_t length = 0;
    int threads = 1;
};

// Tallies as `plan` says into `tally` (which must stand where a stretch
// ends), and leaves the offset past what was read: true, or false with
// errno set where a read failed. Fewer bytes are read than asked where the
// file was cut or the verdict settled.
bool tally_on_threads(const threaded_tally_plan& plan, code_page_tally& tally);
