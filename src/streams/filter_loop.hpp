// SPDX-License-Identifier: MIT
// The read-translate-write loop that both programs run, each with its own
// table, between whatever descriptors they are handed: standard input, a
// file named on the command line, or a file and its replacement.
//
// Each block is written in full before the next is taken, and input is
// taken as it comes (read(2) hands back whatever is waiting), so everything
// read so far is already written whenever the filter waits: a burst reaches
// a pipe, a file or a terminal at once, and nothing is pending when the
// filter stops. Each block written is noted for the progress line
// (progress.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"
#include "streams/read_input.hpp"
#include "streams/stream_feedback.hpp"
#include "streams/threaded_copy.hpp"

// The most to take at a time for where the output goes, growing its pipe on
// the way. Ask once for each output.
std::size_t block_size_for(const stream_facts& out);

// How a copy ended; after a failure errno says why.
enum class copy_result { done, read_failed, write_failed };

// Copies everything left in `in` to `out_fd` through `how`, taking at most
// `most` bytes at a time, until the input ends or something fails. Every
// block is written in full before the next is taken.
copy_result copy_translated(const translation& how, std::size_t most, const stream_facts& in,
                            int out_fd);

// The same for the next `length` bytes of `in` at most: nothing past them
// is read, whatever another process appends meanwhile. Where `tally` is not
// null, every block is tallied too, as it was before its translation, so
// that a file is judged as it is converted. `out_fd` is a file the program
// made, which nothing else writes to.
copy_result copy_translated_up_to(const translation& how, std::size_t most, const stream_facts& in,
                                  int out_fd, std::uint64_t length, code_page_tally* tally);

// Either copy takes a long regular file on several threads where
// thread_count.hpp says so (threaded_copy.hpp), and the rest, what is
// appended meanwhile, as any input.

// What the threads took of the input: `bytes`, or nothing where one thread
// is to take it all; `failed` where they met a failure, which ends the
// copy; `stopped` where the look ended it after `bytes`.
struct taken_on_threads {
    std::uint64_t bytes = 0;
    bool failed = false;
    copy_result result = copy_result::done;
    bool stopped = false;
};

// A copy that --guard watches (threaded_copy.hpp), into an output that
// output_may_be_shared said was `shared` when the run began.
struct watched_output {
    const block_look* look = nullptr;
    bool shared = false;
};

// The threaded part of copy_translated for the first of `in`, where it
// takes threads, with each block handed to `watched.look`, as --guard
// watches a copy to standard output; nothing where the input takes one
// thread. The offsets are left past what was copied; the bytes are not yet
// noted for the progress line.
taken_on_threads copy_watched_on_threads(const translation& how, const stream_facts& in, int out_fd,
                                         const watched_output& watched);
