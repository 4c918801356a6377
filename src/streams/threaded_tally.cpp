// SPDX-License-Identifier: MIT
#include "streams/threaded_tally.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "streams/block_order.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/look_past_block.hpp"
#include "streams/threaded_copy.hpp"
#include "streams/worker_threads.hpp"

namespace {

// What each thread reads at a time: as one thread does (tally_input.cpp),
// small enough to stay in the cache between the read and the tally.
constexpr std::size_t piece_bytes =
    threaded_block_size < std::size_t{128} * 1024 ? threaded_block_size : std::size_t{128} * 1024;
// A full block is thus a whole number of pieces: 8 of 128 KiB in a 1 MiB block, or a single one
// where a test build's blocks are smaller than that.
static_assert(threaded_block_size % piece_bytes == 0);

// One buffer for each worker number, the main thread's included, so no two threads read into the
// same bytes.
alignas(4096) std::uint8_t pieces[thread_rules::most_threads][piece_bytes];

block_order order;

// Filled in by tally_on_threads before the workers start and only read by them after that, so it
// needs no lock. Being one object for the whole file, like the order, it serves one run at a time.
struct tally_job {
    int fd = -1;
    off_t start = 0;
    code_page_tally first_part;
    std::uint64_t tally_start = 0;
};
tally_job job;

// Tallies `block` through `buffer`: its bytes, or -1 where a read failed.
ssize_t tally_block(std::uint64_t block, std::uint8_t* buffer, code_page_tally& part) {
    const std::uint64_t offset = block * threaded_block_size;
    const auto at = static_cast<off_t>(static_cast<std::uint64_t>(job.start) + offset);
    const std::uint64_t left = order.length - offset;
    // The last block may be short: of 2.5 MiB in 1 MiB blocks, block 2 has half a MiB left and
    // wants just that.
    const std::size_t want =
        left < threaded_block_size ? static_cast<std::size_t>(left) : threaded_block_size;
    // Block 0 carries on from the caller's tally. A later block cannot wait for the one before it,
    // so it starts a part of its own from its position and the few bytes just ahead of it, read
    // again from the file.
    part = job.first_part;
    if (block > 0) {
        std::uint8_t prior[part_context_bytes];
        const ssize_t got =
            pread_up_to(job.fd, prior, sizeof prior, at - static_cast<off_t>(sizeof prior));
        if (got < 0) {
            return -1;
        }
        if (got < static_cast<ssize_t>(sizeof prior)) {
            return 0;  // the file was cut before the block
        }
        part = start_part_tally(job.tally_start + offset, prior);
        if (look_begun_before(order, block)) {
            leave_look_to_parts_before(part);
        }
    }
    std::size_t have = 0;
    // Stops early once the part is settled, so the count returned can be below `want` without the
    // file having been cut.
    while (have < want && !tally_settled(part)) {
        const std::size_t asked = want - have < piece_bytes ? want - have : piece_bytes;
        const ssize_t got = pread_up_to(job.fd, buffer, asked, at + static_cast<off_t>(have));
        if (got < 0) {
            return -1;
        }
        tally_bytes(part, buffer, static_cast<std::size_t>(got));
        have += static_cast<std::size_t>(got);
        // Fewer bytes than asked for are taken as the end of the file.
        if (static_cast<std::size_t>(got) < asked) {
            break;
        }
    }
    // Only a block read in full and still unsettled looks at the bytes after it, and no further
    // than the end of the run, which is the start offset plus the length.
    if (have == want && !tally_settled(part)) {
        end_look_past_block(job.fd, at + static_cast<off_t>(have),
                            job.start + static_cast<off_t>(order.length), part);
    }
    return static_cast<ssize_t>(have);
}

void* tally_blocks(void* /*unused*/) {
    std::uint8_t* buffer = pieces[take_worker_number(order)];
    std::uint64_t block = 0;
    while (claim_block(order, block)) {
        code_page_tally part;
        const ssize_t got = tally_block(block, buffer, part);
        // Saved at once, before a later call can change errno; it matters only where `got` is -1.
        const int reason = errno;
        const std::uint64_t left = order.length - block * threaded_block_size;
        const std::size_t wanted =
            left < threaded_block_size ? static_cast<std::size_t>(left) : threaded_block_size;
        block_read(order, block, {.got = got, .reason = reason, .wanted = wanted}, part);
    }
    return nullptr;
}

}  // namespace

// Splits the run into blocks that the workers and this thread claim in turn, each tallied as a
// part and handed to block_read. The input's offset then moves past the bytes counted, where the
// caller measures its progress and reads on with one thread if the verdict is still open.
bool tally_on_threads(const threaded_tally_plan& plan, code_page_tally& tally) {
    const int fd = plan.fd;
    job = tally_job{};
    job.fd = fd;
    job.start = lseek(fd, 0, SEEK_CUR);
    if (job.start < 0) {
        return true;  // nothing read: one thread reads it all
    }
    // Both are taken from the tally as it stands before the run, since each block's part is placed
    // relative to that point.
    job.first_part = start_part_tally(tally);
    job.tally_start = tally.bytes;
    start_order(order, {.length = plan.length,
                        .block_bytes = threaded_block_size,
                        .slots = 2 * plan.threads,
                        .tally = &tally,
                        .only_tallied = true});
    // The main thread tallies beside the others.
    worker_threads workers;
    // One fewer than planned, because this thread runs tally_blocks as well.
    start_workers(workers, plan.threads - 1, tally_blocks, nullptr);
    (void)tally_blocks(nullptr);
    join_workers(workers);
    // Read only after the join, when no worker can still change the order.
    const std::uint64_t read = order.bytes_through;
    (void)lseek(fd, job.start + static_cast<off_t>(read), SEEK_SET);
    if (order.failure != block_failure::none) {
        // Set after the lseek above, which could otherwise overwrite the reason the caller is to
        // see.
        errno = order.reason;
        return false;
    }
    return true;
}
