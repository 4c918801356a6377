// SPDX-License-Identifier: MIT
// --guard's watch of a long regular file converted to standard output, on
// several threads once the verdict is settled: each thread reads a block,
// translates it by the counting kernel and tallies the parts of it that
// the watch tallies (other_letters.hpp); the main thread settles the watch
// over the blocks in order and writes them, and where the stream turns out
// mixed, writes the block converted up to that byte and ends the copy
// there, the input left at that byte for the rest to be copied as it is.
// The output, the line and the status are what one thread gives; the
// threads are taken as the plain filter takes them (thread_count.hpp), and
// a failure ends the copy as it ends the plain filter's (threaded_copy.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/filter_loop.hpp"

// What the watch looks for: a stream converted through `how`, by its
// counting kernel, judged to be in `source` (CP866 or KOI8-R).
// Standard output is `output_shared` where output_may_be_shared said so
// when the run began (thread_count.hpp).
struct threaded_watch {
    const translation& how;
    translate_count_kernel run_counting;
    code_page_verdict source;
    bool output_shared;
};

// Whether the threads were asked: not yet, where one thread's blocks have
// not grown to the threads' own; and what they did: what they took
// (nothing where the input takes one thread), and whether the stream turned
// mixed, `mixed_at` bytes from where they began, where the copy ended.
struct watched_on_threads {
    bool asked = false;
    taken_on_threads taken;
    bool mixed = false;
    std::uint64_t mixed_at = 0;
};

// Converts the first of `in`, a stream that --guard converts, from its
// offset to standard output on threads where they pay, watching it from
// `tally`, which stands where the offset is and is moved on over what is
// taken; only once `next_block`, the bytes one thread would take next
// (read_input.hpp), are as many as each thread takes, so that the threads
// take blocks where one thread would.
watched_on_threads watch_on_threads(const threaded_watch& watch, const stream_facts& in,
                                    code_page_tally& tally, std::size_t next_block);
