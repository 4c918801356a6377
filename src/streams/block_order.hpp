// SPDX-License-Identifier: MIT
// The order that several threads keep while each takes blocks of one file:
// which block each takes next, which slot of the ring it fills, how far the
// file has been read in full, block after block (the tally of each block
// merged into the file's in that order), and where the run ends: at the
// first block that failed, after the first that came back short (the file
// was cut) or that settled the tally, as one thread would have ended there
// too. Every call takes the lock itself; a thread waits in them, never
// spinning.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "streams/thread_count.hpp"

// Two slots for each thread: one block being read while the one before it
// waits to be written.
inline constexpr int most_ring_slots = 2 * thread_rules::most_threads;

struct block_slot {
    std::uint64_t turn = 0;  // the block to take it next, once it is let go
    bool held = false;       // by `block`, until it is written, or merged where nothing is
    std::uint64_t block = 0;
    bool read = false;  // in full, or to where the run ends
    std::size_t got = 0;
    code_page_tally part;
};

enum class block_failure { none, read, write };

struct block_order {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    // Set before the threads start.
    std::uint64_t length = 0;
    std::uint64_t block_bytes = 0;
    int slots = 0;
    code_page_tally* tally = nullptr;
    bool only_tallied = false;  // nothing is written
    // Under the lock.
    std::uint64_t next_block = 0;
    std::uint64_t read_through = 0;   // blocks [0, read_through) read and merged
    std::uint64_t bytes_through = 0;  // what they hold
    std::uint64_t end_block = 0;      // no block from here on is taken or written
    block_failure failure = block_failure::none;
    int reason = 0;  // the failure's errno
    int next_worker = 0;
    std::uint64_t look_block = 0;  // the first block read so far whose tally holds a look
    block_slot slot[most_ring_slots];
};

// A run: `length` bytes in blocks of `block_bytes` through a ring of
// `slots` slots; each block's tally merged into `tally` where it is not
// null. Where the blocks are `only_tallied`, their slots are let go as they
// are merged, and a block whose tally is settled ends the run after it;
// otherwise each slot is let go once its block is written.
struct order_plan {
    std::uint64_t length = 0;
    std::uint64_t block_bytes = 0;
    int slots = 0;
    code_page_tally* tally = nullptr;
    bool only_tallied = false;
};

// Readies `order` for the run `plan`.
void start_order(block_order& order, const order_plan& plan);

// A number for the calling thread, from 0, for a buffer of its own.
int take_worker_number(block_order& order);

// Takes the next block and its slot (block % slots), waiting until the
// block before it in that slot has let it go: false where the run has no
// block left to take.
bool claim_block(block_order& order, std::uint64_t& block);

// What reading a block took: `got` bytes (-1 where the read failed, with
// `reason`) of the `wanted`.
struct block_taken {
    ssize_t got = 0;
    int reason = 0;
    std::size_t wanted = 0;
};

// `block` is read, as `taken` says; `part` is its tally. A block that came
// back short ends the run after it.
void block_read(block_order& order, std::uint64_t block, const block_taken& taken,
                const code_page_tally& part);

// Whether a block before `block` has been read whose tally holds the look,
// so that the look of `block`'s would be left out at the merge.
bool look_begun_before(block_order& order, std::uint64_t block);

// Waits until every block up to `block` is read: true, with `got` its
// bytes, or false where the run ends before `block` and it is not to be
// written.
bool wait_to_write(block_order& order, std::uint64_t block, std::size_t& got);

// What the one writer of an output written in order does next, where it
// reads blocks too.
enum class writer_step { write, read, done };

struct writer_next {
    writer_step step = writer_step::done;
    std::size_t got = 0;      // write: the bytes of the block to write
    std::uint64_t taken = 0;  // read: the block taken
};

// For that writer, whose next block to write is `block`: waits until
// `block` is read (write), or else until the next block to take has its
// slot free, which it then takes as claim_block does (read), or until the
// run ends before `block` (done). It never waits for a slot, which only its
// own writes let go.
writer_next next_writer_step(block_order& order, std::uint64_t block);

// `block` is written (`written`, or failed with `reason`), and its slot let
// go.
void block_written(block_order& order, std::uint64_t block, bool written, int reason);

// Lets go of `block`'s slot, which is not to be written.
void release_block(block_order& order, std::uint64_t block);

// The run ends after `block`, as a block that came back short ends it:
// nothing after it is taken or written.
void stop_after(block_order& order, std::uint64_t block);
