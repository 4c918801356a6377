// SPDX-License-Identifier: MIT
#include "way_in_chooser.hpp"

namespace {

// The other way wins only where it costs at least this much less per byte,
// in 1/1024ths, so that noise in a few blocks does not flip the choice, and
// a gain too small to outweigh the cost of changing ways is let go.
constexpr std::uint64_t margin_in_1024ths = 128;  // 12.5 %
// A trial that cost half as much again as the settled way lost by far, and
// the next trial waits four times as long instead of twice.
constexpr std::uint64_t far_worse_in_1024ths = 1536;
// The settled way, once it costs half as much again as when it won, has the
// other way tried at once: the state of the file has changed.
constexpr std::uint64_t drift_in_1024ths = 1536;

// A trial is a 256th of the file, and at least one whole window of the
// mapping, whose first block pays for setting it up; a file shorter than 32
// windows is read, since a trial that lost could cost it more than 2 %.
// Reading runs for 4 trials' worth before the first trial; after that the
// settled way runs for 32 trials' worth between trials, longer after each
// trial it wins, up to 128 trials' worth.
constexpr std::uint64_t trial_share = 256;
constexpr std::uint64_t windows_judged = 32;
constexpr std::uint64_t before_first_trial = 4;
constexpr std::uint64_t first_interval = 32;
constexpr std::uint64_t longest_interval = 128;

way_in other_than(way_in way) {
    return way == way_in::read ? way_in::mapped : way_in::read;
}

// A block counts for at most this many times what its way cost per byte so
// far: one block held up (the process preempted, say) is not the way's cost.
constexpr std::uint64_t most_times_the_average = 4;

void add(way_in_cost& cost, const way_in_cost& block) {
    std::uint64_t nanoseconds = block.nanoseconds;
    if (cost.bytes >= block.bytes && cost.bytes > 0) {
        // A block is at most a few MiB and the costs a few seconds: the
        // product stays far inside 64 bits.
        const std::uint64_t most =
            most_times_the_average * (cost.nanoseconds * block.bytes / cost.bytes) + 1;
        nanoseconds = nanoseconds < most ? nanoseconds : most;
    }
    cost.bytes += block.bytes;
    cost.nanoseconds += nanoseconds;
}

// Whether `one` costs more than `times`/1024 of what `other` costs per
// byte. The products are of a few GiB and a few seconds at most, far inside
// 64 bits.
bool costs_more_than(const way_in_cost& one, std::uint64_t times, const way_in_cost& other) {
    return one.bytes != 0 && other.bytes != 0 &&
           one.nanoseconds * other.bytes * 1024 > times * other.nanoseconds * one.bytes;
}

void begin_interval(way_in_chooser& chooser) {
    chooser.settled_cost = {};
    chooser.recent_cost = {};
    chooser.trial_cost = {};
    chooser.until_trial = chooser.interval * chooser.trial_bytes;
}

// The trial of the other way is over: the cheaper way is settled on.
void judge_trial(way_in_chooser& chooser) {
    if (costs_more_than(chooser.settled_cost, 1024, chooser.trial_cost) &&
        !costs_more_than(chooser.trial_cost, 1024 - margin_in_1024ths, chooser.settled_cost)) {
        chooser.settled = other_than(chooser.settled);
        chooser.interval = first_interval;
        chooser.reference_cost = chooser.trial_cost;
    } else {
        const bool far_worse =
            costs_more_than(chooser.trial_cost, far_worse_in_1024ths, chooser.settled_cost);
        const std::uint64_t longer = chooser.interval * (far_worse ? 4 : 2);
        chooser.interval = longer < longest_interval ? longer : longest_interval;
        chooser.reference_cost = chooser.settled_cost;
    }
    begin_interval(chooser);
}

// Counts a block of the settled way, and starts a trial when one is due, or
// when the settled way has come to cost clearly more than when it won.
void count_settled(way_in_chooser& chooser, const way_in_cost& block) {
    add(chooser.settled_cost, block);
    add(chooser.recent_cost, block);
    chooser.until_trial = block.bytes < chooser.until_trial ? chooser.until_trial - block.bytes : 0;
    if (chooser.recent_cost.bytes >= chooser.trial_bytes) {
        if (costs_more_than(chooser.recent_cost, drift_in_1024ths, chooser.reference_cost) &&
            chooser.until_trial != UINT64_MAX) {
            chooser.until_trial = 0;
        }
        chooser.recent_cost = {};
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
    if (chooser.settled == way_in::mapped || chooser.trial_left > 0) {
        chooser.settled = way_in::read;
        chooser.trial_left = 0;
        begin_interval(chooser);
    }
}
