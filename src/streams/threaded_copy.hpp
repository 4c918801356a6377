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
// mapped, so no worker meets a SIGBUS. A copy may be watched (block_look):
// each block is then handed to the look on its thread in place of the
// translation, and again, in order, to the main thread, which writes what
// the look says and may end the copy inside it.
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
    bool stopped = false;                         // by the look, after `bytes`
};

// A block of a watched copy: its number from the copy's start, the slot of
// the ring it is in (from 0 to most_ring_slots), the thread that took it
// (from 0 to thread_rules::most_threads), and its bytes as they were read.
struct looked_block {
    std::uint64_t number = 0;
    int slot = 0;
    int worker = 0;
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
};

// What the main thread writes of a block: `length` bytes from `data`, and
// whether the copy ends after them.
struct block_to_write {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    bool last = false;
};

// The look at each block of a watched copy: `take` on the thread that read
// it, for each block read in full or to the file's end, in place of the
// translation, which it is to leave in the block's place; `write` on the
// main thread, for the blocks in order, before each is written. Each
// block's slot is its own from `take` until `write` has returned.
struct block_look {
    void (*take)(const looked_block& block, void* context);
    block_to_write (*write)(const looked_block& block, void* context);
    void* context;
};

// A copy: the next `length` bytes of the input to `out_fd` on `threads`
// threads, placed by offset only where `own_output` (a file the program
// made) or where the output is at offset 0; with the write-back of each
// stretch begun as it is written where `write_back` (early_writeback.hpp);
// each block handed to `look` where it is not null, the main thread then
// writing every block.
struct threaded_copy_plan {
    std::uint64_t length = 0;
    int out_fd = -1;
    bool own_output = false;
    bool write_back = false;
    int threads = 1;
    const block_look* look = nullptr;
};

// Copies from `in`, a regular file, from its offset, through `how` as
// `plan` says, tallying what it copies into `tally` where it is not null
// (which must stand where a stretch ends). Both offsets are left past what
// was copied.
threaded_copy_result copy_on_threads(const translation& how, const stream_facts& in,
                                     const threaded_copy_plan& plan, code_page_tally* tally);
