// SPDX-License-Identifier: MIT
#include "way_in_chooser.hpp"

namespace {

// The other way wins only where it costs at least this much less per byte,
// in 1/1024ths, so that a gain too small to outweigh the cost of changing
// ways is let go. Noise is kept out by the samples and the trials, not by
// the margin: a wide one would leave the dearer way settled.
constexpr std::uint64_t margin_in_1024ths = 32;  // 3 %
// A trial that cost half as much again as the settled way lost by far, and
// the next trial waits four times as long instead of twice.
constexpr std::uint64_t far_worse_in_1024ths = 1536;
// The settled way, once its samples cost half as much again as when it won,
// has the other way tried at once: the state of the file has changed.
constexpr std::uint64_t drift_in_1024ths = 1536;

// A trial is a 256th of the file, and at least one whole window of the
// mapping, whose first block pays for setting it up; a file shorter than 32
// windows is read, since a trial that lost could cost it more than 2 %.
// Reading runs for 2 trials' worth before the first trial (and before a
// trial that a burst disturbed is run again, or one that won is checked),
// little enough that a file of 256 MiB, whose first trial comes after
// 8 MiB, loses under 2 % to it where mapping pays; after that the
// settled way runs for 32 trials' worth between trials, longer after each
// trial it wins, up to 128 trials' worth.
constexpr std::uint64_t trial_share = 256;
constexpr std::uint64_t windows_judged = 32;
constexpr std::uint64_t before_first_trial = 2;
constexpr std::uint64_t first_interval = 32;
constexpr std::uint64_t longest_interval = 128;

// The settled way has drifted once this many samples in a row cost clearly
// more than when it won: one burst of slow blocks spans two at most.
constexpr int drifted_samples = 3;
constexpr int most_disturbed_trials = 2;

way_in other_than(way_in way) {
    return way == way_in::read ? way_in::mapped : way_in::read;
}

void add(way_in_cost& cost, const way_in_cost& block) {
    cost.bytes += block.bytes;
    cost.nanoseconds += block.nanoseconds;
}

// Whether `one` costs more than `times`/1024 of what `other` costs per
// byte. In doubles: the products of bytes and nanoseconds outgrow 64 bits
// for a trial of a few GiB that took seconds.
bool costs_more_than(const way_in_cost& one, std::uint64_t times, const way_in_cost& other) {
    return one.bytes != 0 && other.bytes != 0 &&
           static_cast<double>(one.nanoseconds) * static_cast<double>(other.bytes) * 1024 >
               static_cast<double>(times) * static_cast<double>(other.nanoseconds) *
                   static_cast<double>(one.bytes);
}

// What the settled way costs now: the lower quartile of its samples held
// (the second cheapest of five, the cheapest of fewer), as the delays of a
// busy machine only ever add; the part of a sample taken so far where none
// is held yet.
way_in_cost settled_cost(const way_in_chooser& chooser) {
    if (chooser.samples_held == 0) {
        return chooser.sample;
    }
    way_in_cost sorted[way_in_samples_kept];
    for (int i = 0; i < chooser.samples_held; ++i) {
        int at = i;
        for (; at > 0 && costs_more_than(sorted[at - 1], 1024, chooser.samples[i]); --at) {
            sorted[at] = sorted[at - 1];
        }
        sorted[at] = chooser.samples[i];
    }
    return sorted[(chooser.samples_held - 1) / 4];
}

void forget_samples(way_in_chooser& chooser) {
    chooser.samples_held = 0;
    chooser.next_sample = 0;
    chooser.sample = {};
    chooser.drifted = 0;
}

void begin_interval(way_in_chooser& chooser) {
    chooser.trial_cost = {};
    chooser.disturbed_trials = 0;
    chooser.until_trial = chooser.interval * chooser.trial_bytes;
}

// The trial of the other way is over: the cheaper way is settled on. A
// trial that lost with one block costing over twice what another did per
// byte was disturbed: it decides nothing, and is run again soon, twice at
// most in a row.
void judge_trial(way_in_chooser& chooser) {
    const way_in_cost settled = settled_cost(chooser);
    const bool won = costs_more_than(settled, 1024, chooser.trial_cost) &&
                     !costs_more_than(chooser.trial_cost, 1024 - margin_in_1024ths, settled);
    const bool disturbed = costs_more_than(chooser.trial_dearest, 2048, chooser.trial_cheapest);
    if (!won && disturbed && chooser.disturbed_trials < most_disturbed_trials) {
        ++chooser.disturbed_trials;
        chooser.trial_cost = {};
        chooser.until_trial = before_first_trial * chooser.trial_bytes;
        return;
    }
    if (won) {
        chooser.settled = other_than(chooser.settled);
        chooser.interval = first_interval;
        chooser.reference_cost = chooser.trial_cost;
        forget_samples(chooser);
        begin_interval(chooser);
        // The way left is tried again soon: the samples it lost to may
        // have been swollen by a burst.
        chooser.until_trial = before_first_trial * chooser.trial_bytes;
        return;
    }
    const bool far_worse = costs_more_than(chooser.trial_cost, far_worse_in_1024ths, settled);
    const std::uint64_t longer = chooser.interval * (far_worse ? 4 : 2);
    chooser.interval = longer < longest_interval ? longer : longest_interval;
    chooser.reference_cost = settled;
    chooser.drifted = 0;
    begin_interval(chooser);
}

// Closes the sample under way: it joins the ones held, and counts towards a
// drift where it cost clearly more than the settled way did when it won.
void close_sample(way_in_chooser& chooser) {
    const bool dearer = costs_more_than(chooser.sample, drift_in_1024ths, chooser.reference_cost);
    chooser.drifted = dearer ? chooser.drifted + 1 : 0;
    chooser.samples[chooser.next_sample] = chooser.sample;
    chooser.next_sample = (chooser.next_sample + 1) % way_in_samples_kept;
    chooser.samples_held += chooser.samples_held < way_in_samples_kept ? 1 : 0;
    chooser.sample = {};
}

// Counts a block of the settled way, and starts a trial when one is due, or
// when the settled way has come to cost clearly more than when it won.
void count_settled(way_in_chooser& chooser, const way_in_cost& block) {
    add(chooser.sample, block);
    chooser.until_trial = block.bytes < chooser.until_trial ? chooser.until_trial - block.bytes : 0;
    if (chooser.sample.bytes >= chooser.trial_bytes) {
        close_sample(chooser);
        if (chooser.drifted >= drifted_samples && chooser.until_trial != UINT64_MAX) {
            chooser.until_trial = 0;
        }
    }
    if (chooser.until_trial == 0) {
        chooser.trial_left = chooser.trial_bytes;
    }
}

}  // namespace

way_in_chooser start_choosing(std::uint64_t file_bytes, std::uint64_t window_bytes) {
    way_in_chooser chooser;
    const std::uint64_t share = file_bytes / trial_share;
    // Whole windows, so that each trial pays for setting its windows up.
    const std::uint64_t windows = (share + window_bytes - 1) / window_bytes;
    chooser.trial_bytes = (windows > 0 ? windows : 1) * window_bytes;
    // Reading runs first, to have a cost to compare with.
    chooser.interval = before_first_trial;
    begin_interval(chooser);
    chooser.interval = first_interval;
    if (file_bytes < windows_judged * window_bytes) {
        chooser.until_trial = UINT64_MAX;  // too short: read
    }
    return chooser;
}

way_in next_way(const way_in_chooser& chooser) {
    return chooser.trial_left > 0 ? other_than(chooser.settled) : chooser.settled;
}

std::uint64_t next_block_bytes(const way_in_chooser& chooser, std::uint64_t want) {
    return chooser.trial_left > 0 && chooser.trial_left < want ? chooser.trial_left : want;
}

void count_block(way_in_chooser& chooser, way_in taken, const way_in_cost& block) {
    if (!chooser.warmed_up) {
        chooser.warmed_up = true;  // its cost is the start's, not the way's
        return;
    }
    if (chooser.trial_left > 0 && taken != chooser.settled) {
        if (chooser.trial_cost.bytes == 0) {
            chooser.trial_cheapest = block;
            chooser.trial_dearest = block;
        } else if (costs_more_than(chooser.trial_cheapest, 1024, block)) {
            chooser.trial_cheapest = block;
        } else if (costs_more_than(block, 1024, chooser.trial_dearest)) {
            chooser.trial_dearest = block;
        }
        add(chooser.trial_cost, block);
        chooser.trial_left =
            block.bytes < chooser.trial_left ? chooser.trial_left - block.bytes : 0;
        if (chooser.trial_left == 0) {
            judge_trial(chooser);
        }
    } else if (taken == chooser.settled && chooser.trial_left == 0) {
        count_settled(chooser, block);
    }
}

void pages_not_cached(way_in_chooser& chooser) {
    if (chooser.settled == way_in::mapped) {
        chooser.settled = way_in::read;
        forget_samples(chooser);
    }
    chooser.trial_left = 0;
    begin_interval(chooser);
}
