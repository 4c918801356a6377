// SPDX-License-Identifier: MIT
#include "streams/watched_copy.hpp"

#include <unistd.h>

#include <cstddef>

#include "detection/other_letters.hpp"
#include "streams/thread_count.hpp"
#include "streams/threaded_copy.hpp"

namespace {

// Each block is translated where it was read, and is written from there;
// its bytes as they came, where the watch needs them, are given back by the
// inverse translation (either program's table is a permutation of the
// upper half, kernels/cp866_to_koi8r_table.hpp) into a buffer of the
// thread's own, or, for a block to be watched again, of the main thread.
alignas(4096) std::uint8_t as_read[thread_rules::most_threads + 1][threaded_block_size];
constexpr int main_thread = thread_rules::most_threads;

// What the watch keeps beside each slot of the ring, from a block's take to
// its write: the letters the counting kernel counted, the parts tallied,
// and a count for each window.
struct slot_watch {
    std::size_t counted = 0;
    watched_parts parts;
    std::uint8_t window_counts[threaded_block_size / letter_window_bytes + 1];
};
slot_watch slot_watches[most_ring_slots];

// The copy under way, set before its threads start.
struct watch_job {
    prepared_table inverse = {};
    translate_count_kernel run_counting = nullptr;
    const prepared_byte_class* counted = nullptr;
    code_page_tally* tally = nullptr;
    std::uint64_t mixed_at = 0;
    translation how = {};
    code_page_verdict source = code_page_verdict::cp866;
    std::uint32_t stretch_under_way = 0;  // of the tally at each block's start
    bool mixed = false;
};
watch_job job;

block_watch_room room_of(const looked_block& block) {
    return {.source = job.source, .window_counts = slot_watches[block.slot].window_counts};
}

// Gives back data[from, to) as it was read into as_read[buffer].
void restore(const looked_block& block, int buffer, std::size_t from, std::size_t to) {
    job.how.run(job.inverse, block.data + from, as_read[buffer] + from, to - from);
}

// Where a block's windows are not looked at, the stretch its end cuts short
// and the byte before it are tallied: within its last two stretches.
constexpr std::size_t end_bytes_watched =
    2 * static_cast<std::size_t>(detection_rules::stretch_bytes);

// The block as it was read, in as_read[buffer]: all of it where the watch
// may look at any of it (a short block, or one with enough of the other
// code page's letters), else only the stretches at its ends that it tallies
// whatever they hold, and the byte before the last.
counted_block as_it_came(const looked_block& block, int buffer) {
    using detection_rules::stretch_bytes;
    const std::size_t counted = slot_watches[block.slot].counted;
    if (block.length < looked_at_least_bytes || counted >= other_letters_worth_reading) {
        restore(block, buffer, 0, block.length);
    } else {
        const std::size_t end_from = block.length - end_bytes_watched;
        restore(block, buffer, 0, stretch_bytes);
        restore(block, buffer, end_from, block.length);
    }
    return {.original = as_read[buffer],
            .translated = block.data,
            .length = block.length,
            .counted = counted};
}

void take_watched(const looked_block& block, void* /*unused*/) {
    slot_watch& slot = slot_watches[block.slot];
    slot.counted =
        job.run_counting(*job.how.table, *job.counted, block.data, block.data, block.length);
    tally_watched_parts(slot.parts, room_of(block), as_it_came(block, block.worker),
                        job.stretch_under_way);
}

block_to_write write_watched(const looked_block& block, void* /*unused*/) {
    const slot_watch& slot = slot_watches[block.slot];
    if (settle_watched_parts(*job.tally, slot.parts)) {
        return {.data = block.data, .length = block.length, .last = false};
    }
    restore(block, main_thread, 0, block.length);
    const mixed_in_block mixed = watch_block(*job.tally, room_of(block),
                                             {.original = as_read[main_thread],
                                              .translated = block.data,
                                              .length = block.length,
                                              .counted = slot.counted});
    if (mixed.found) {
        job.mixed = true;
        job.mixed_at = block.number * threaded_block_size + mixed.end;
        return {.data = block.data, .length = mixed.end, .last = true};
    }
    return {.data = block.data, .length = block.length, .last = false};
}

// The inverse of either program's table.
const prepared_table& inverse_of(const prepared_table* table) {
    return table == &cp866_to_koi8r_prepared ? koi8r_to_cp866_prepared : cp866_to_koi8r_prepared;
}

}  // namespace

watched_on_threads watch_on_threads(const threaded_watch& watch, const stream_facts& in,
                                    code_page_tally& tally, std::size_t next_block) {
    if (next_block < threaded_block_size) {
        return {};
    }
    job = watch_job{.inverse = inverse_of(watch.how.table),
                    .run_counting = watch.run_counting,
                    .counted = &other_letters_in(watch.source),
                    .tally = &tally,
                    .how = watch.how,
                    .source = watch.source,
                    .stretch_under_way = tally.stretch_bytes};
    const block_look look = {.take = take_watched, .write = write_watched, .context = nullptr};
    watched_on_threads watched;
    watched.asked = true;
    watched.taken = copy_watched_on_threads(watch.how, in, STDOUT_FILENO,
                                            {.look = &look, .shared = watch.output_shared});
    watched.mixed = job.mixed;
    watched.mixed_at = job.mixed_at;
    return watched;
}
