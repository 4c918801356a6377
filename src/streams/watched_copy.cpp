// SPDX-License-Identifier: MIT
#include "streams/watched_copy.hpp"

#include <unistd.h>

#include <cstddef>

#include "detection/other_letters.hpp"
#include "streams/threaded_copy.hpp"

namespace {

// What the watch keeps beside each slot of the ring, from a block's take to
// its write: the block's translation, which the block itself is kept
// from, as it came, for the watch to tally; the letters the counting
// kernel counted; the parts tallied; and a count for each window.
alignas(4096) std::uint8_t translated_ring[most_ring_slots][threaded_block_size];

struct slot_watch {
    std::size_t counted = 0;
    watched_parts parts;
    std::uint8_t window_counts[threaded_block_size / letter_window_bytes + 1];
};
slot_watch slot_watches[most_ring_slots];

// The copy under way, set before its threads start.
struct watch_job {
    const prepared_table* table = nullptr;
    translate_count_kernel run_counting = nullptr;
    const prepared_byte_class* counted = nullptr;
    code_page_verdict source = code_page_verdict::cp866;
    std::uint32_t stretch_under_way = 0;  // of the tally at each block's start
    code_page_tally* tally = nullptr;
    bool mixed = false;
    std::uint64_t mixed_at = 0;
};
watch_job job;

counted_block counted_of(const looked_block& block) {
    return {.original = block.data,
            .translated = translated_ring[block.slot],
            .length = block.length,
            .counted = slot_watches[block.slot].counted};
}

block_watch_room room_of(const looked_block& block) {
    return {.source = job.source, .window_counts = slot_watches[block.slot].window_counts};
}

void take_watched(const looked_block& block, void* /*unused*/) {
    slot_watch& slot = slot_watches[block.slot];
    slot.counted = job.run_counting(*job.table, *job.counted, block.data,
                                    translated_ring[block.slot], block.length);
    tally_watched_parts(slot.parts, room_of(block), counted_of(block), job.stretch_under_way);
}

block_to_write write_watched(const looked_block& block, void* /*unused*/) {
    const mixed_in_block mixed = settle_watched_parts(*job.tally, room_of(block), counted_of(block),
                                                      slot_watches[block.slot].parts);
    if (mixed.found) {
        job.mixed = true;
        job.mixed_at = block.number * threaded_block_size + mixed.end;
        return {.data = translated_ring[block.slot], .length = mixed.end, .last = true};
    }
    return {.data = translated_ring[block.slot], .length = block.length, .last = false};
}

}  // namespace

watched_on_threads watch_on_threads(const threaded_watch& watch, const stream_facts& in,
                                    code_page_tally& tally, std::size_t next_block) {
    if (next_block < threaded_block_size) {
        return {};
    }
    job = watch_job{.table = watch.how.table,
                    .run_counting = watch.run_counting,
                    .counted = &other_letters_in(watch.source),
                    .source = watch.source,
                    .stretch_under_way = tally.stretch_bytes,
                    .tally = &tally};
    const block_look look = {.take = take_watched, .write = write_watched, .context = nullptr};
    watched_on_threads watched;
    watched.asked = true;
    watched.taken = copy_watched_on_threads(watch.how, in, STDOUT_FILENO,
                                            {.look = &look, .shared = watch.output_shared});
    watched.mixed = job.mixed;
    watched.mixed_at = job.mixed_at;
    return watched;
}
