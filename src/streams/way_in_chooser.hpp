// SPDX-License-Identifier: MIT
// Which way a long regular file comes in, read(2) or mapped, decided by
// what each way costs on this file, on this machine, now: plain numbers in
// (the bytes and nanoseconds of each block, the way it took, whether the
// pages were in the page cache), a way out, and no system call inside.
//
// Reading is the way to begin with and to fall back on: it is never far
// from the best. The other way is tried on a small part of the file, a
// trial, and judged against the settled way's samples just before and just
// after it, together: a busy machine's speed moves, by half and more, over
// tens of blocks, and its stalls only ever add, so a trial is weighed
// against what the settled way cost on both sides of it. A trial that wins
// is settled on, and checked by another soon after. One that a change of
// speed, a stall or the first faults of mapping may have made lose is run
// again at once; one that loses plainly is tried again once the run has
// made up for what it lost, so that where the other way never pays the
// trials cost about 1 % of the run, and no trial starts once they have cost
// 1.5 % of the whole file's. A trial that costs twice what the sample
// before it did stops there, and the next comes soon, within that budget:
// it may have met a stall. Where the settled way grows half as dear again,
// the state of the file has changed (the page cache filled, or was
// dropped), and the other way is tried at once.
#pragma once

#include <cstdint>

enum class way_in { read, mapped };

// What one way cost over some blocks.
struct way_in_cost {
    std::uint64_t bytes = 0;
    std::uint64_t nanoseconds = 0;
};

// Some blocks of one way: what they cost, and the blocks that cost least and
// most per byte, which tell a stall or a burst of slow blocks among them.
struct way_in_blocks {
    way_in_cost cost;
    way_in_cost cheapest;
    way_in_cost dearest;
};

// The settled way's samples, kept to see it drift: each of one trial's
// length.
inline constexpr int way_in_samples_kept = 3;

enum class way_in_step {
    settled,      // the settled way runs
    trial,        // the other way is tried
    after_trial,  // the settled way runs its sample that closes the trial
};

struct way_in_chooser {
    way_in settled = way_in::read;  // the way that won the last comparison
    way_in_step step = way_in_step::settled;
    way_in_cost samples[way_in_samples_kept];  // of the settled way, the last ones, in a ring
    int next_sample = 0;                       // where the ring takes the next one
    way_in_blocks sample;                      // of the settled way, since its last sample closed
    std::uint64_t sample_uncounted = 0;  // of its bytes, those whose cost counts for neither way
    std::uint64_t sample_length =
        0;  // what it is to take: a trial's length, or more after one stopped short
    way_in_blocks before_trial;  // the settled way's sample before the trial
    way_in_blocks trial;         // of the other way, in the trial under way
    way_in_cost reference_cost;  // of the settled way, at the last comparison
    std::uint64_t file_bytes = 0;
    std::uint64_t trial_bytes = 0;    // how much a trial, and a sample, takes
    std::uint64_t trial_left = 0;     // of the trial under way
    std::uint64_t until_trial = 0;    // samples of the settled way before the next trial
    double allowed_nanoseconds = -1;  // what the trials may cost; -1 until a trial lost
    double spent_nanoseconds = 0;     // what the trials that lost cost over the settled way
    double lost_since_won = 0;        // what the trials lost since the last one that won
    int unclear_trials = 0;           // the last trials, in a row, that lost but decided nothing
    bool checking = false;            // the next trial checks one that won
    bool abandoned = false;           // the trial under way stopped short, having plainly lost
    bool mapped_before = false;       // a trial of mapping has been judged
    bool changing_back = false;       // the next block is the settled way's first after a trial
    bool warmed_up = false;           // the first sample, which pays for starting, is behind
};

// A chooser for a file of `file_bytes` that may be mapped `window_bytes` at
// a time: its first trial of mapping comes once reading has a cost of its
// own to compare with.
way_in_chooser start_choosing(std::uint64_t file_bytes, std::uint64_t window_bytes);

// The way the next block is to take.
way_in next_way(const way_in_chooser& chooser);

// How many bytes the next block may take at most, given that it may take
// `want`: a trial, and a sample, ends at its planned length, so that where
// the file is taken from a window's start, each begins at one.
std::uint64_t next_block_bytes(const way_in_chooser& chooser, std::uint64_t want);

// Counts a block that took `taken` and cost `block`, and makes the decision
// that it completes.
void count_block(way_in_chooser& chooser, way_in taken, const way_in_cost& block);

// The pages to be mapped next are not all in the page cache: they come from
// disk, where mapping only adds faults to the wait, and are read, counting
// for neither way. A trial of mapping under way is called off, and tried
// again a few samples later; where mapping is settled, it stays so, and the
// next window is asked of again.
void pages_not_cached(way_in_chooser& chooser);
