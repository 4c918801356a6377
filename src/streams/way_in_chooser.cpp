// SPDX-License-Identifier: MIT
#include "streams/way_in_chooser.hpp"

#include <algorithm>
#include <iterator>

namespace {

// The other way wins only where it costs at least this much less per byte,
// in 1/1024ths, so that a gain too small to outweigh the cost of changing
// ways is let go. Noise is kept out by judging each trial against the
// samples beside it, not by the margin: a wide one would leave the dearer
// way settled.
constexpr std::uint64_t margin_in_1024ths = 32;  // 3 %
// The settled way, once all its samples held cost half as much again as at
// the last comparison, has the other way tried at once: the state of the
// file has changed.
constexpr std::uint64_t drift_in_1024ths = 1536;
// A trial or a sample with one block that cost this much more per byte than
// another was disturbed, by a stall or a burst of slow blocks: a mapped
// window's own blocks differ by up to 2.5 times, as its first pays for the
// faults and its last for unmapping it.
constexpr std::uint64_t disturbed_in_1024ths = 2816;  // 2.75 times
// The first trial of mapping pays for the process's first faults in its
// mappings too: one that lost by less than a third decided nothing.
constexpr std::uint64_t starting_in_1024ths = 1365;
// Trials that decided nothing are run again at once, this many in a row at
// most.
constexpr int most_unclear_trials = 3;
// A trial whose blocks so far cost twice what the sample before it did per
// byte has lost, and ends there: where the other way costs several times as
// much, as mapping a just-written file can, a trial costs a short file
// little.
constexpr std::uint64_t abandoned_in_1024ths = 2048;

// A trial is a 256th of the file, and at least one whole window of the
// mapping, whose first block pays for setting it up; a file shorter than 16
// windows is read, since its one trial, where mapping costs a third more,
// would cost it more than 2 %. Reading runs for one sample before the first
// trial, after the one that pays for starting; after a trial that won, the
// way left is checked 4 samples later; the settled way runs 2 samples at
// least between trials, and after one that lost by far, as long as it takes
// to make up for it, past the file's end.
constexpr std::uint64_t trial_share = 256;
constexpr std::uint64_t windows_judged = 16;
constexpr std::uint64_t first_trial = 1;
constexpr std::uint64_t soonest_trial = 2;
constexpr std::uint64_t check_after_win = 4;
constexpr std::uint64_t never = UINT64_MAX;
// A trial of mapping that found its pages not in the page cache is tried
// again this many samples later: asking costs some microseconds a window.
constexpr std::uint64_t after_not_cached = 4;

// What the trials that lose may cost: they are spread so that the run makes
// up for each at this share of its cost, and no trial starts once they have
// cost the larger share of the whole file's, at the cheapest rate compared.
constexpr double paced_share = 0.01;
constexpr double budget_share = 0.015;

way_in other_than(way_in way) {
    return way == way_in::read ? way_in::mapped : way_in::read;
}

double per_byte(const way_in_cost& cost) {
    return cost.bytes == 0
               ? 0
               : static_cast<double>(cost.nanoseconds) / static_cast<double>(cost.bytes);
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

void add(way_in_blocks& blocks, const way_in_cost& block) {
    if (blocks.cost.bytes == 0 || costs_more_than(blocks.cheapest, 1024, block)) {
        blocks.cheapest = block;
    }
    if (blocks.cost.bytes == 0 || costs_more_than(block, 1024, blocks.dearest)) {
        blocks.dearest = block;
    }
    blocks.cost.bytes += block.bytes;
    blocks.cost.nanoseconds += block.nanoseconds;
}

bool disturbed(const way_in_blocks& blocks) {
    return costs_more_than(blocks.dearest, disturbed_in_1024ths, blocks.cheapest);
}

// What the blocks cost, less the dearest where a stall or a burst disturbed
// them: the delay would have fallen on whichever way was taken.
way_in_cost undisturbed(const way_in_blocks& blocks) {
    if (!disturbed(blocks)) {
        return blocks.cost;
    }
    return {blocks.cost.bytes - blocks.dearest.bytes,
            blocks.cost.nanoseconds - blocks.dearest.nanoseconds};
}

// What `cost` took over what the same bytes took at `settled`'s rate; 0
// where it took less.
double over(const way_in_cost& cost, const way_in_cost& settled) {
    const double more =
        static_cast<double>(cost.nanoseconds) - per_byte(settled) * static_cast<double>(cost.bytes);
    return more > 0 ? more : 0;
}

// The settled way's next sample begins, to take `length` bytes.
void begin_sample(way_in_chooser& chooser, std::uint64_t length) {
    chooser.sample = {};
    chooser.sample_uncounted = 0;
    chooser.sample_length = length;
}

// What the sample under way has taken, counted or not.
std::uint64_t sampled_bytes(const way_in_chooser& chooser) {
    return chooser.sample.cost.bytes + chooser.sample_uncounted;
}

void keep_sample(way_in_chooser& chooser) {
    chooser.samples[chooser.next_sample] = chooser.sample.cost;
    chooser.next_sample = (chooser.next_sample + 1) % way_in_samples_kept;
}

void forget_samples(way_in_chooser& chooser) {
    std::fill(std::begin(chooser.samples), std::end(chooser.samples), way_in_cost{});
    chooser.next_sample = 0;
    begin_sample(chooser, chooser.trial_bytes);
}

// Whether the trial won against the settled way's sample `beside` it: it
// cost at least the margin less per byte.
bool won_against(const way_in_chooser& chooser, const way_in_cost& beside) {
    return beside.bytes != 0 && chooser.trial.cost.bytes != 0 &&
           !costs_more_than(chooser.trial.cost, 1024 - margin_in_1024ths, beside);
}

// The other way won: it is settled on, and checked by a trial of the way
// left soon after, whatever the trials have cost.
void settle_other_way(way_in_chooser& chooser) {
    chooser.settled = other_than(chooser.settled);
    chooser.reference_cost = chooser.trial.cost;
    forget_samples(chooser);
    chooser.until_trial = check_after_win;
    chooser.lost_since_won = 0;
    chooser.unclear_trials = 0;
    chooser.checking = true;
}

// The trial is over, and the settled way has run its sample after it: the
// trial is judged against the samples on either side taken together, less
// one that a stall or a burst of slow blocks disturbed, where the other was
// not; on a busy machine one sample alone can be twice its neighbour. A
// trial that wins is settled on. A trial that lost decides nothing where it
// won against one side alone (the machine's speed changed during it), where
// a burst disturbed it, or where it was the first of mapping and lost by
// little: it is run again at once, whatever the trials have cost, three
// times at most in a row. After one that stopped short, the next comes
// soon; after one that lost plainly, the next waits until the run has made
// up for what the trials lost, at paced_share.
void judge_trial(way_in_chooser& chooser) {
    const way_in_blocks& after = chooser.sample;
    const bool before_disturbed = disturbed(chooser.before_trial);
    const bool after_disturbed = disturbed(after);
    const bool before_counts = !before_disturbed || after_disturbed;
    const bool after_counts = !after_disturbed || before_disturbed;
    const bool won_before = won_against(chooser, chooser.before_trial.cost);
    const bool won_after = won_against(chooser, after.cost);
    const bool abandoned = chooser.abandoned;
    chooser.abandoned = false;
    chooser.step = way_in_step::settled;
    const way_in_cost none = {};
    const way_in_cost& from_before = before_counts ? chooser.before_trial.cost : none;
    const way_in_cost& from_after = after_counts ? after.cost : none;
    const way_in_cost beside = {from_before.bytes + from_after.bytes,
                                from_before.nanoseconds + from_after.nanoseconds};
    if (won_against(chooser, beside)) {
        settle_other_way(chooser);
        return;
    }
    // What the trial lost, against the two sides together, is what it cost,
    // less a stall among its blocks; the wait for the next trial goes by what
    // it lost against the dearer side, since the speed may have changed
    // between them.
    const way_in_cost& dearer =
        !after_counts || (before_counts && costs_more_than(from_before, 1024, from_after))
            ? from_before
            : from_after;
    const way_in_cost trial = undisturbed(chooser.trial);
    const double lost = over(trial, beside);
    const double allowed =
        budget_share * static_cast<double>(chooser.file_bytes) * per_byte(beside);
    chooser.allowed_nanoseconds =
        chooser.allowed_nanoseconds < 0 || allowed < chooser.allowed_nanoseconds
            ? allowed
            : chooser.allowed_nanoseconds;
    chooser.spent_nanoseconds += lost;
    chooser.lost_since_won += over(trial, dearer);
    chooser.reference_cost = beside;
    chooser.checking = false;
    const bool straddled = before_counts && after_counts && won_before != won_after;
    const bool starting = chooser.settled == way_in::read && !chooser.mapped_before &&
                          !costs_more_than(chooser.trial.cost, starting_in_1024ths, beside);
    chooser.mapped_before = chooser.mapped_before || chooser.settled == way_in::read;
    if ((straddled || disturbed(chooser.trial) || starting) &&
        chooser.unclear_trials < most_unclear_trials) {
        ++chooser.unclear_trials;
        chooser.until_trial = 0;
        return;
    }
    chooser.unclear_trials = 0;
    if (abandoned) {
        // It may have met a stall it could not tell from the way's cost:
        // the next comes soon, while the trials have cost less than they
        // may.
        chooser.lost_since_won = 0;
        chooser.until_trial = soonest_trial;
        return;
    }
    const double sample_cost = per_byte(beside) * static_cast<double>(chooser.trial_bytes);
    const double to_make_up = chooser.lost_since_won / (paced_share * sample_cost);
    chooser.lost_since_won = 0;
    chooser.until_trial = to_make_up < soonest_trial     ? soonest_trial
                          : to_make_up > trial_share * 2 ? trial_share * 2
                                                         : static_cast<std::uint64_t>(to_make_up);
}

// Whether another trial may start: the check of one that won, and one run
// again, always; any other while the trials have cost less than they may.
bool trial_allowed(const way_in_chooser& chooser) {
    return chooser.checking || chooser.unclear_trials > 0 || chooser.allowed_nanoseconds < 0 ||
           chooser.spent_nanoseconds < chooser.allowed_nanoseconds;
}

void start_trial(way_in_chooser& chooser) {
    chooser.step = way_in_step::trial;
    chooser.before_trial = chooser.sample;
    chooser.trial = {};
    chooser.trial_left = chooser.trial_bytes;
}

// Closes the settled way's sample under way. It closes a trial, or counts
// towards the next; and a trial starts where one is due (at once, after one
// that decided nothing, with this sample as the one before it), or where all
// the samples held cost half as much again as at the last comparison, and
// where trial_allowed says so.
void close_sample(way_in_chooser& chooser) {
    const bool closes_trial = chooser.step == way_in_step::after_trial;
    if (closes_trial) {
        judge_trial(chooser);  // and forgets the samples of a way left
    }
    if (chooser.sample.cost.bytes != 0) {
        keep_sample(chooser);
    }
    if (!closes_trial && chooser.until_trial != never) {
        bool drifted = true;
        for (const way_in_cost& sample : chooser.samples) {
            drifted = drifted && costs_more_than(sample, drift_in_1024ths, chooser.reference_cost);
        }
        chooser.until_trial = drifted || chooser.until_trial <= 1 ? 0 : chooser.until_trial - 1;
    }
    if (chooser.until_trial == 0 && chooser.sample.cost.bytes != 0 && trial_allowed(chooser)) {
        start_trial(chooser);
    }
    begin_sample(chooser, chooser.trial_bytes);
}

// Counts a block of the trial, which ends at its planned length, or sooner
// where it has plainly lost.
void count_trial(way_in_chooser& chooser, const way_in_cost& block) {
    add(chooser.trial, block);
    chooser.trial_left -= block.bytes < chooser.trial_left ? block.bytes : chooser.trial_left;
    // A trial stopped short leaves the rest of its planned length to the
    // sample after it, which then ends where it would have.
    std::uint64_t left_to_sample = 0;
    if (chooser.trial_left != 0 &&
        costs_more_than(chooser.trial.cost, abandoned_in_1024ths, chooser.before_trial.cost)) {
        left_to_sample = chooser.trial_left;
        chooser.trial_left = 0;
        chooser.abandoned = true;
    }
    if (chooser.trial_left == 0) {
        chooser.step = way_in_step::after_trial;
        begin_sample(chooser, chooser.trial_bytes + left_to_sample);
        // The first block read after mapping pays for the change; a mapped
        // one pays for its window's faults, which belong to mapping, and
        // keeps the samples in step with the windows.
        chooser.changing_back = chooser.settled == way_in::read;
    }
}

}  // namespace

way_in_chooser start_choosing(std::uint64_t file_bytes, std::uint64_t window_bytes) {
    way_in_chooser chooser;
    chooser.file_bytes = file_bytes;
    const std::uint64_t share = file_bytes / trial_share;
    // Whole windows, so that each trial pays for setting its windows up.
    const std::uint64_t windows = (share + window_bytes - 1) / window_bytes;
    chooser.trial_bytes = (windows > 0 ? windows : 1) * window_bytes;
    begin_sample(chooser, chooser.trial_bytes);
    // Reading runs first, to have a cost to compare with.
    chooser.until_trial = file_bytes < windows_judged * window_bytes ? never : first_trial;
    return chooser;
}

way_in next_way(const way_in_chooser& chooser) {
    return chooser.step == way_in_step::trial ? other_than(chooser.settled) : chooser.settled;
}

std::uint64_t next_block_bytes(const way_in_chooser& chooser, std::uint64_t want) {
    const std::uint64_t sampled = sampled_bytes(chooser);
    const std::uint64_t left = chooser.step == way_in_step::trial ? chooser.trial_left
                               : sampled < chooser.sample_length  ? chooser.sample_length - sampled
                                                                  : 0;
    return left != 0 && left < want ? left : want;
}

void count_block(way_in_chooser& chooser, way_in taken, const way_in_cost& block) {
    if (chooser.step == way_in_step::trial) {
        if (taken != chooser.settled) {
            count_trial(chooser, block);
        }
        return;  // a block the trial's way could not take counts for neither
    }
    if (taken != chooser.settled) {
        return;
    }
    // The first sample pays for starting (the first faults on the buffer
    // it is read into, up to several times a block's cost); the first block
    // after a trial, for the change of way.
    if (!chooser.warmed_up || chooser.changing_back) {
        chooser.changing_back = false;
        chooser.sample_uncounted += block.bytes;
    } else {
        add(chooser.sample, block);
    }
    if (sampled_bytes(chooser) >= chooser.sample_length) {
        chooser.warmed_up = true;
        close_sample(chooser);
    }
}

void pages_not_cached(way_in_chooser& chooser) {
    if (chooser.step == way_in_step::trial) {
        chooser.step = way_in_step::settled;
        begin_sample(chooser, chooser.trial_bytes);
        chooser.until_trial = after_not_cached;
    }
}
