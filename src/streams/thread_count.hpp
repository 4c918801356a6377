// SPDX-License-Identifier: MIT
// How many threads read, translate (or tally) and write a long regular file:
// the one place where that is decided. The facts come from the system once
// for each input (thread_facts_for); the rules below turn them into a count,
// with no system call, 1 being the one-thread way of every other input.
//
// The rules, each with the constant it uses (below the list):
//  1. An input that is not a regular file, or is opened with O_DIRECT, or has
//     fewer than `threaded_least_bytes` left, and an output opened with
//     O_DIRECT, take one thread.
//  2. CP866_TO_KOI8R_THREADS=N in the environment, N from 1 to
//     `most_threads`, gives every other input N threads, whatever the output
//     and the CPUs; any other value is not looked at.
//  3. Where the process may run on one CPU only (sched_getaffinity), one.
//  4. Output into a pipe, a socket or a terminal takes one: the other end,
//     not the filter, sets the pace. So does --guard's watched copy to
//     standard output into a regular file appended to, or written from past
//     its start, which another writer may share: it is written as one
//     thread writes it.
//  5. Otherwise as many as the CPUs the process may run on, and at most
//     `threads_to_a_file` into a regular file, `threads_to_a_device`
//     into any other output (/dev/null), and `threads_to_tally` for
//     --detect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streams/descriptor_io.hpp"

namespace thread_rules {

// Rule 1: below this a file takes a fraction of a second whichever way, and
// starting threads costs more than they save; a test build makes it smaller,
// as it makes the blocks (threaded_block_size), so that tests stay small.
#ifdef CP866_TO_KOI8R_THREADED_LEAST_KIB
inline constexpr std::uint64_t threaded_least_bytes =
    std::uint64_t{CP866_TO_KOI8R_THREADED_LEAST_KIB} * 1024;
#else
inline constexpr std::uint64_t threaded_least_bytes = std::uint64_t{64} << 20;
#endif
// Rule 2: the ring of blocks has room for twice this many (threaded_copy.hpp).
inline constexpr int most_threads = 8;
// Rule 5: writes into one file system contend in the kernel; past two
// threads each more costs time (docs/performance.md). Reading alone, as to
// /dev/null and for --detect, scales on.
inline constexpr int threads_to_a_file = 2;
inline constexpr int threads_to_a_device = 8;
inline constexpr int threads_to_tally = 8;

}  // namespace thread_rules

// What the output of a threaded run is.
enum class threaded_output { none, regular_file, stream, device };

// What the rules look at.
struct thread_facts {
    bool input_may_be_threaded = false;  // rule 1, the input's and the output's side
    std::uint64_t bytes_left = 0;
    int asked = 0;  // CP866_TO_KOI8R_THREADS, 0 where it is not set or not valid
    int cpus = 1;   // that the process may run on
    threaded_output output = threaded_output::none;
    // Rule 4, for --guard's watched copy, set by its caller.
    bool watched = false;
    bool output_shared = false;  // as output_may_be_shared said when the run began
};

// The count, at least 1, by the rules above.
int choose_threads(const thread_facts& facts);

// The facts for the next `bytes_left` bytes of `in`, to be written to
// `out`, or only tallied where `out` is null.
thread_facts thread_facts_for(const stream_facts& in, const stream_facts* out,
                              std::uint64_t bytes_left);

// Whether `out` is a regular file appended to, or at an offset past its
// start, which another writer may share (rule 4). Ask before anything is
// written to it.
bool output_may_be_shared(const stream_facts& out);
