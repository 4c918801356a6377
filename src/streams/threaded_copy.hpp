// SPDX-License-Identifier: MIT
// Copying a long regular file through a translation on several threads,
// with the output byte for byte what one thread writes. Each thread takes
// the next block, reads it with pread into its slot of a fixed ring,
// translates it there (tallying it first where asked) and, where the output
// is a regular file whose bytes the program may place (one it opened itself,
// or a standard output opened for writing at offset 0 without O_APPEND),
// writes it with pwrite at its own offset once every block before it is read
// in full; into any other output the main thread, reading blocks beside
// the others, writes them in order.
// A block that fails, or comes back short because the file was cut, ends
// the run there as it would end one thread's: nothing after it is written.
// The main thread alone takes signals (worker_threads.hpp); nothing is
// mapped, so no worker meets a SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"
#include "streams/block_order.hpp"
#include "streams/descriptor_io.hpp"

// The blocks: 1 MiB, as the one-thread way's largest; a multiple of the
// tally's stretch (code_page_tally.hpp), so that each block's tally merges.
// A test build makes them smaller, as it makes the files that take threads
// (thread_count.hpp).
#ifdef CP866_TO_KOI8R_THREADED_BLOCK_KIB
inline constexpr std::size_t threaded_block_size =
    std::size_t{CP866_TO_KOI8R_THREADED_BLOCK_KIB} * 1024;
#else
inline constexpr std::size_t threaded_block_size = std::size_t{1024} * 1024;
#endif
static_assert(threaded_block_size % detection_rules::stretch_bytes == 0);
// The ring: most_ring_slots blocks (16 MiB), of which a run touches two for
// each thread.
inline constexpr std::size_t threaded_ring_bytes = most_ring_slots * threaded_block_size;

struct threaded_copy_result {
    bool ran = false;  // false where the input's offset could not be told: nothing done
    block_failure failure = block_failure::none;  // errno says why
    std::uint64_t bytes = 0;                      // copied, fewer than asked where the file was cut
};

// A copy: the next `length` bytes of the input to `out_fd` on `threads`
// threads, placed by offset only where `own_output` (a file the program
// made) or where the output is at offset 0; with the write-back of each
// stretch begun as it is written where `write_back` (early_writeback.hpp).
struct threaded_copy_plan {
    std::uint64_t length = 0;
    int out_fd = -1;
    bool own_output = false;
    bool write_back = false;
    int threads = 1;
};

// Copies from `in`, a regular file, from its offset, through `how` as
// `plan` says, tallying what it copies into `tally` where it is not null
// (which must stand where a stretch ends). Both offsets are left past what
// was copied.
threaded_copy_result copy_on_threads(const translation& how, const stream_facts& in,
                                     const threaded_copy_plan& plan, code_page_tally* tally);
