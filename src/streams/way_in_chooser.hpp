// SPDX-License-Identifier: MIT
// Which way each block of a long regular file comes in, read(2) or mapped,
// decided by what each way costs on this file, on this machine, now. Plain
// numbers in (each block's way, bytes and nanoseconds), a plan out, and no
// system call inside: the filter asks `plan_block` once before each block
// and tells `count_block` what the block cost.
//
// The rules, each with the constant it uses (below the list):
//  1. Reading comes first, and a file shorter than `shortest_weighed_windows`
//     windows is only read.
//  2. The file is cut into pieces that end on window boundaries: samples of
//     the settled way and trials of the other, each `trial_share_of_file` of
//     the file in whole windows, so that every trial maps whole windows.
//  3. The run's first blocks, as many bytes as the buffer holds (they pay
//     for its first faults), and the first block read after a mapped one
//     (it pays for the change of way) count for neither way.
//  4. The first trial comes right after the first sample.
//  5. A trial is weighed against the settled way's samples just before and
//     just after it, taken together; a side whose dearest block costs
//     `disturbed_ratio` times its cheapest per byte met a stall, and is left
//     out where the other side is not.
//  6. A trial wins where it costs at most `win_ratio` of them per byte: its
//     way is settled, and checked by a trial of the way left
//     `samples_before_check` samples later.
//  7. A trial that lost decides nothing, and runs again at once, at most
//     `unclear_trials_in_a_row` times in a row, where it won against one side
//     alone, where a stall disturbed it, or where it was the run's first of
//     mapping and cost less than `first_mapping_ratio` times them.
//  8. A trial whose blocks so far cost `abandon_ratio` times the sample
//     before it per byte stops there, and the next comes
//     `samples_after_abandoned` samples later; after a second in a row, as
//     after a plain loss.
//  9. After a trial that lost plainly, the next waits until the run has made
//     up for what the trials lost at `pacing_share` of its cost, at least
//     `soonest_samples` and at most `longest_wait_samples`; once the trials that lost have cost
//     `budget_share` of the whole file's cost at the cheapest rate compared,
//     only the check of one that won, or one run again, starts.
// 10. Where the settled way's last `drift_samples` samples each cost
//     `drift_ratio` times what it cost at the last comparison, the file's
//     state has changed, and the other way is tried at once, within rule 9's
//     budget.
// 11. Where a window to be mapped has pages that are not in the page cache,
//     the rest of the window is read, counting for neither way: a trial is
//     called off and tried again `samples_after_not_cached` samples later;
//     settled mapping stays, and the next window is asked of again.
#pragma once

#include <cstdint>

// The constants of the rules above. tests/way_in_chooser_test.cpp holds
// them to requirements on made-up machines, and fails where any of them is
// undone; docs/performance.md has what the real machines measured.
namespace way_in_rules {

// Rule 10: how many of the settled way's samples are kept to see it drift.
inline constexpr int drift_samples = 3;
// Rule 1: a file of fewer windows has one trial at most, which where mapping
// costs a third more would cost it over 2 %.
inline constexpr std::uint64_t shortest_weighed_windows = 16;
// Rule 2: a trial's length, and a sample's, before it is rounded up to whole
// windows.
inline constexpr double trial_share_of_file = 1.0 / 256;
// Rule 5: a mapped window's own blocks differ by up to 2.5 times (its first
// pays for the faults, its last for unmapping it), so a stall is more.
inline constexpr double disturbed_ratio = 2.75;
// Rule 6: changing ways costs something of its own, so a smaller gain is let
// go; noise is kept out by the samples beside each trial, not by the margin.
inline constexpr double win_ratio = 0.97;
inline constexpr std::uint64_t samples_before_check = 4;
// Rule 7: the first trial of mapping pays for the process's first faults in
// its mappings.
inline constexpr int unclear_trials_in_a_row = 3;
inline constexpr double first_mapping_ratio = 4.0 / 3;
// Rule 8: where the other way costs several times as much, as mapping a
// file just written can, a trial costs a short file little.
inline constexpr double abandon_ratio = 2;
inline constexpr std::uint64_t samples_after_abandoned = 2;
// Rule 9: where one way always wins, the trials cost about 1 % of the run.
inline constexpr double pacing_share = 0.01;
// An eighth of a file of 1 GiB or more, so that mapping that starts to pay
// half-way is found soon enough.
inline constexpr std::uint64_t longest_wait_samples = 32;
inline constexpr double budget_share = 0.015;
inline constexpr std::uint64_t soonest_samples = 2;
// Rule 10: a page cache that fills, or is dropped, during a long file.
inline constexpr double drift_ratio = 1.5;
// Rule 11: asking whether a window's pages are cached costs some
// microseconds.
inline constexpr std::uint64_t samples_after_not_cached = 4;

}  // namespace way_in_rules

enum class way_in { read, mapped };

// What one way cost over some blocks.
struct way_in_cost {
    std::uint64_t bytes = 0;
    std::uint64_t nanoseconds = 0;
};

// Some blocks of one way: what they cost, and the blocks that cost least and
// most per byte, which tell a stall among them.
struct way_in_blocks {
    way_in_cost cost;
    way_in_cost cheapest;
    way_in_cost dearest;
};

// The weighing: what a trial shows against the settled way's samples beside it
// (rules 5-7).
enum class trial_outcome { won, lost, unclear };

struct trial_weighing {
    trial_outcome outcome = trial_outcome::lost;
    way_in_cost beside;              // the samples the trial was weighed against
    double lost_nanoseconds = 0;     // over `beside`'s rate, a stall left out
    double lost_against_dearer = 0;  // over the dearer side's rate
};

trial_weighing weigh_trial(const way_in_blocks& before, const way_in_blocks& trial,
                           const way_in_blocks& after, bool first_of_mapping);

// The sampler: the piece of the file under way, and what its blocks cost
// (rules 2, 3, 8).
enum class way_in_piece { sample, trial, after_trial };

struct way_in_sampler {
    way_in_piece piece = way_in_piece::sample;
    std::uint64_t position = 0;      // the file offset of the next byte
    std::uint64_t piece_end = 0;     // the file offset where the piece ends
    std::uint64_t counted_from = 0;  // blocks that begin before this offset are not counted
    std::uint64_t read_until = 0;    // the end of a window whose pages were not cached
    way_in_blocks blocks;            // of the piece under way
    way_in_blocks before_trial;      // the sample before the trial under way
    way_in_blocks trial;             // the trial that the sample under way closes
    bool stopped_short = false;      // that trial, having plainly lost
    bool changing_back = false;      // the last block was mapped
};

// The schedule: when the next trial comes (rules 4, 6, 7, 8, 9, 10, 11).
struct way_in_schedule {
    std::uint64_t samples_until_trial = 0;
    int unclear_in_a_row = 0;
    bool checking = false;          // the next trial checks one that won
    bool mapped_before = false;     // a trial of mapping has been weighed
    bool abandoned_before = false;  // the last trial weighed stopped short
    double spent_nanoseconds = 0;   // what the trials that lost cost over the settled way
    double lost_since_won = 0;      // what they lost since the last one that won
    double cheapest_per_byte = 0;   // of the settled way at any comparison
    way_in_cost reference;          // of the settled way at the last comparison
    way_in_cost recent[way_in_rules::drift_samples];  // the settled way's last samples, in a ring
    int next_recent = 0;
};

struct way_in_chooser {
    bool weighs_ways = false;  // long enough to try the other way on
    way_in settled = way_in::read;
    std::uint64_t file_bytes = 0;
    std::uint64_t end = 0;          // the file offset where choosing stops
    std::uint64_t piece_bytes = 0;  // a trial's length, and a sample's
    std::uint64_t window_bytes = 0;
    way_in_sampler sampler;
    way_in_schedule schedule;
};

// The bytes [start, end) of a file mapped in windows of `window_bytes` that
// begin at its multiples; the first `warm_up_bytes` count for neither way.
struct way_in_file {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t window_bytes = 0;
    std::uint64_t warm_up_bytes = 0;
};
way_in_chooser start_choosing(const way_in_file& file);

// The next block: the way it is to take, and at most how many bytes, given
// that the filter would take `want`.
struct way_in_plan {
    way_in way;
    std::uint64_t bytes;
};
way_in_plan plan_block(const way_in_chooser& chooser, std::uint64_t want);

// What a block took: the way it took in the end, which is reading where its
// window's pages were not in the page cache.
struct way_in_block {
    way_in way = way_in::read;
    std::uint64_t bytes = 0;
    std::uint64_t nanoseconds = 0;
    bool pages_not_cached = false;
};
void count_block(way_in_chooser& chooser, const way_in_block& block);
