// SPDX-License-Identifier: MIT
// Which way a long regular file comes in, read(2) or mapped, decided by
// what each way costs on this file, on this machine, now: plain numbers in
// (the bytes and nanoseconds of each block, the way it took, whether the
// pages were in the page cache), a way out, and no system call inside.
//
// Reading is the way to begin with and to fall back on: it is never far
// from the best. Mapping is tried on a small part of the file, and taken
// for as long as it costs less per byte than reading did; the way
// not taken is tried again at intervals that double while it keeps losing,
// so that a change of state (the page cache filling, or dropped) is seen,
// both ways, and at once where the settled way itself grows dearer. A trial
// is a 256th of the file in whole windows, so that on a machine where
// mapping never pays the trials cost well under 2 % of the run; a file too
// short for a trial to pay is read. The delays a busy machine adds come in
// bursts and only ever add: the settled way is judged by the cheaper of its
// last few samples, has drifted only where several in a row cost clearly
// more, a trial that a burst disturbed is run again, and one that won is
// checked by another soon after.
#pragma once

#include <cstdint>

enum class way_in { read, mapped };

// What one way cost over some blocks.
struct way_in_cost {
    std::uint64_t bytes = 0;
    std::uint64_t nanoseconds = 0;
};

// The settled way's cost is judged by samples, each of one trial's length:
// the lower quartile of the last few, so that a burst of slow blocks (the
// process preempted for a while, say) is not taken for the way's cost.
inline constexpr int way_in_samples_kept = 5;

struct way_in_chooser {
    way_in settled = way_in::read;             // the way that won the last comparison
    way_in_cost samples[way_in_samples_kept];  // of the settled way, the last ones, in a ring
    int samples_held = 0;                      // of those, how many are filled
    int next_sample = 0;                       // where the ring takes the next one
    way_in_cost sample;                        // of the settled way, since its last sample closed
    int drifted = 0;                // samples in a row that cost clearly more than the reference
    way_in_cost reference_cost;     // of the settled way, when it won
    way_in_cost trial_cost;         // of the other way, in the trial under way
    way_in_cost trial_cheapest;     // of the trial's blocks, the one that cost least per byte
    way_in_cost trial_dearest;      // and the one that cost most
    int disturbed_trials = 0;       // the last trials that lost, but were disturbed
    std::uint64_t trial_bytes = 0;  // how much a trial, and a sample, takes
    std::uint64_t trial_left = 0;   // of the trial under way; 0 for none
    std::uint64_t until_trial = 0;  // bytes of the settled way before the next trial
    std::uint64_t interval = 0;     // the settled way's bytes between trials, now
    bool warmed_up = false;         // the first block, which pays for starting, is behind
};

// A chooser for a file of `file_bytes` that may be mapped `window_bytes` at
// a time: its first trial of mapping comes once reading has a cost of its
// own to compare with.
way_in_chooser start_choosing(std::uint64_t file_bytes, std::uint64_t window_bytes);

// The way the next block is to take.
way_in next_way(const way_in_chooser& chooser);

// How many bytes the next block may take at most, given that it may take
// `want`: a trial ends at its planned length.
std::uint64_t next_block_bytes(const way_in_chooser& chooser, std::uint64_t want);

// Counts a block that took `taken` and cost `block`, and makes the decision
// that it completes.
void count_block(way_in_chooser& chooser, way_in taken, const way_in_cost& block);

// The pages to be mapped next are not all in the page cache: they come from
// disk, where mapping only adds faults to the wait. Reading is settled, and
// a trial under way is called off.
void pages_not_cached(way_in_chooser& chooser);
