// SPDX-License-Identifier: MIT
#include "streams/threaded_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "streams/early_writeback.hpp"
#include "streams/look_past_block.hpp"
#include "streams/worker_threads.hpp"

namespace {

// Page-aligned, as the one-thread buffer is.
alignas(4096) std::uint8_t ring[most_ring_slots][threaded_block_size];

block_order order;

// The run under way, set before its threads start.
struct copy_job {
    translation how = {};
    int in_fd = -1;
    off_t in_start = 0;
    int out_fd = -1;
    off_t out_start = 0;
    bool positioned = false;  // each block written by pwrite at its offset
    bool write_back = false;  // begun as each block is written
    bool tallied = false;
    code_page_tally first_part;  // the tally of block 0, begun
    std::uint64_t tally_start = 0;
    const block_look* look = nullptr;
    std::uint64_t written = 0;  // by the main thread, in order
    bool stopped = false;       // by the look
};
copy_job job;

int slot_of(std::uint64_t block) {
    return static_cast<int>(block % static_cast<std::uint64_t>(order.slots));
}

std::uint8_t* buffer_of(std::uint64_t block) {
    return ring[slot_of(block)];
}

// Reads, tallies and translates `block`, on the thread numbered `worker`:
// its bytes, or -1 where it failed.
ssize_t take_block(std::uint64_t block, int worker) {
    std::uint8_t* buffer = buffer_of(block);
    const std::uint64_t offset = block * threaded_block_size;
    const auto at = static_cast<off_t>(static_cast<std::uint64_t>(job.in_start) + offset);
    const std::uint64_t left = order.length - offset;
    const std::size_t want =
        left < threaded_block_size ? static_cast<std::size_t>(left) : threaded_block_size;
    code_page_tally part = job.first_part;
    ssize_t got = 0;
    if (job.tallied && block > 0) {
        std::uint8_t prior[part_context_bytes];
        got = pread_up_to(job.in_fd, prior, sizeof prior, at - static_cast<off_t>(sizeof prior));
        part = start_part_tally(job.tally_start + offset, prior);
        if (look_begun_before(order, block)) {
            leave_look_to_parts_before(part);
        }
    }
    if (got >= 0) {
        // Where even the bytes before it are gone, the file was cut before
        // the block, which is then empty.
        got = !job.tallied || block == 0 || got == static_cast<ssize_t>(part_context_bytes)
                  ? pread_up_to(job.in_fd, buffer, want, at)
                  : 0;
    }
    const int reason = errno;
    if (got > 0) {
        if (job.tallied) {
            tally_bytes(part, buffer, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) == want) {
                end_look_past_block(job.in_fd, at + got,
                                    job.in_start + static_cast<off_t>(order.length), part);
            }
        }
        if (job.look != nullptr) {
            job.look->take({.number = block,
                            .slot = slot_of(block),
                            .worker = worker,
                            .data = buffer,
                            .length = static_cast<std::size_t>(got)},
                           job.look->context);
        } else {
            job.how.run(*job.how.table, buffer, buffer, static_cast<std::size_t>(got));
        }
    }
    block_read(order, block, {.got = got, .reason = reason, .wanted = want}, part);
    return got;
}

void* copy_blocks(void* /*unused*/) {
    const int worker = take_worker_number(order);
    std::uint64_t block = 0;
    while (claim_block(order, block)) {
        const ssize_t got = take_block(block, worker);
        if (got < 0 || !job.positioned) {
            continue;
        }
        // Nothing is written past a block that failed, or where the file
        // was cut.
        std::size_t through = 0;
        if (!wait_to_write(order, block, through)) {
            release_block(order, block);
            continue;
        }
        const off_t at = job.out_start + static_cast<off_t>(block * threaded_block_size);
        const auto length = static_cast<std::size_t>(got);
        const bool written =
            pwrite_all(job.out_fd, buffer_of(block), length, at) &&
            (!job.write_back || written_for_writeback({.at = at, .length = length}));
        block_written(order, block, written, errno);
    }
    return nullptr;
}

// Writes the blocks in order as they are read, until the run ends, or the
// look ends it, and reads a block itself wherever the next to write is not
// read yet and a slot is free: the one writer, so that the output sees its
// writes in order and from the thread that takes the signals, and no CPU is
// left to a thread that only waits.
void write_in_order() {
    const int worker = take_worker_number(order);
    std::uint64_t block = 0;
    for (;;) {
        const writer_next next = next_writer_step(order, block);
        if (next.step == writer_step::done) {
            return;
        }
        if (next.step == writer_step::read) {
            (void)take_block(next.taken, worker);
            continue;
        }
        block_to_write out = {.data = buffer_of(block), .length = next.got};
        if (job.look != nullptr) {
            out = job.look->write({.number = block,
                                   .slot = slot_of(block),
                                   .data = buffer_of(block),
                                   .length = next.got},
                                  job.look->context);
            if (out.last) {
                job.stopped = true;
                stop_after(order, block);
            }
        }
        const bool written = write_all(job.out_fd, out.data, out.length);
        job.written += written ? out.length : 0;
        block_written(order, block, written, errno);
        if (!written || job.stopped) {
            return;
        }
        ++block;
    }
}

// Whether `out_fd` takes each block at its own offset: a regular file, not
// appended to, and the program's own or at its start, where no other writer
// has put anything before the copy.
bool placed_by_offset(int out_fd, bool own_output, off_t& start) {
    struct stat status = {};
    if (fstat(out_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    start = write_offset_unless_appended(out_fd);
    return start >= 0 && (own_output || start == 0);
}

}  // namespace

threaded_copy_result copy_on_threads(const translation& how, const stream_facts& in,
                                     const threaded_copy_plan& plan, code_page_tally* tally) {
    const int out_fd = plan.out_fd;
    const int threads = plan.threads;
    job = copy_job{};
    job.how = how;
    job.in_fd = in.fd;
    job.in_start = lseek(in.fd, 0, SEEK_CUR);
    job.out_fd = out_fd;
    if (job.in_start < 0) {
        return {};
    }
    job.look = plan.look;
    job.positioned =
        plan.look == nullptr && placed_by_offset(out_fd, plan.own_output, job.out_start);
    job.write_back = job.positioned && plan.write_back;
    job.tallied = tally != nullptr;
    if (job.tallied) {
        job.first_part = start_part_tally(*tally);
        job.tally_start = tally->bytes;
    }
    start_order(order, {.length = plan.length,
                        .block_bytes = threaded_block_size,
                        .slots = 2 * threads,
                        .tally = tally,
                        .only_tallied = false});
    // The main thread reads blocks beside the others; placed by offset, it
    // writes its own as they do, and otherwise it is the one writer.
    worker_threads workers;
    start_workers(workers, threads - 1, copy_blocks, nullptr);
    if (job.positioned) {
        (void)copy_blocks(nullptr);
    } else {
        write_in_order();
    }
    join_workers(workers);
    // A watched copy counts what it wrote, which may end inside a block.
    threaded_copy_result result{.ran = true,
                                .failure = order.failure,
                                .bytes = job.look != nullptr ? job.written : order.bytes_through,
                                .stopped = job.stopped};
    (void)lseek(in.fd, job.in_start + static_cast<off_t>(result.bytes), SEEK_SET);
    if (job.positioned) {
        (void)lseek(out_fd, job.out_start + static_cast<off_t>(result.bytes), SEEK_SET);
    }
    errno = order.reason;
    return result;
}
