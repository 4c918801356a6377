// SPDX-License-Identifier: MIT
#include "streams/way_in_chooser.hpp"

#include <algorithm>
#include <iterator>

namespace {

using namespace way_in_rules;

way_in other_than(way_in way) {
    return way == way_in::read ? way_in::mapped : way_in::read;
}

// A cost without bytes has a rate of 0, so `over` then counts its whole time as lost, and
// `schedule_after` takes a cheapest rate of 0 to mean none yet.
double per_byte(const way_in_cost& cost) {
    return cost.bytes == 0
               ? 0
               : static_cast<double>(cost.nanoseconds) / static_cast<double>(cost.bytes);
}

// Whether `one` costs more than `ratio` times what `other` costs per byte.
// In doubles: the products of bytes and nanoseconds outgrow 64 bits for a
// piece of a few GiB that took seconds.
bool costs_more_than(const way_in_cost& one, double ratio, const way_in_cost& other) {
    // Multiplying crosswise avoids a division by zero. A side without bytes makes this false, so
    // an empty sample never counts as the dearer or the cheaper one.
    return one.bytes != 0 && other.bytes != 0 &&
           static_cast<double>(one.nanoseconds) * static_cast<double>(other.bytes) >
               ratio * static_cast<double>(other.nanoseconds) * static_cast<double>(one.bytes);
}

way_in_cost sum(const way_in_cost& one, const way_in_cost& other) {
    return {one.bytes + other.bytes, one.nanoseconds + other.nanoseconds};
}

void add(way_in_blocks& blocks, const way_in_cost& block) {
    if (blocks.cost.bytes == 0 || costs_more_than(blocks.cheapest, 1, block)) {
        blocks.cheapest = block;
    }
    if (blocks.cost.bytes == 0 || costs_more_than(block, 1, blocks.dearest)) {
        blocks.dearest = block;
    }
    // This must come last, since the two tests above take a total of zero bytes to mean that no
    // block has been added yet.
    blocks.cost = sum(blocks.cost, block);
}

// A single block is both the cheapest and the dearest, so it is never disturbed. With blocks of
// equal size, 100 ns beside 280 ns is a stall, and beside 270 ns is not.
bool disturbed(const way_in_blocks& blocks) {
    return costs_more_than(blocks.dearest, disturbed_ratio, blocks.cheapest);
}

// What the blocks cost, less the dearest where a stall disturbed them: the
// delay would have fallen on whichever way was taken.
way_in_cost undisturbed(const way_in_blocks& blocks) {
    if (!disturbed(blocks)) {
        return blocks.cost;
    }
    // Disturbed blocks have a dearest block distinct from the cheapest, and both are in the total,
    // so bytes are left over and neither subtraction wraps.
    return {blocks.cost.bytes - blocks.dearest.bytes,
            blocks.cost.nanoseconds - blocks.dearest.nanoseconds};
}

// What `cost` took over what the same bytes took at `rate`'s; 0 where it
// took less.
double over(const way_in_cost& cost, const way_in_cost& rate) {
    const double more =
        static_cast<double>(cost.nanoseconds) - per_byte(rate) * static_cast<double>(cost.bytes);
    return more > 0 ? more : 0;
}

// Both sides need bytes, or the comparison's false for an empty side would read as a win. For
// equal bytes, 96 ns wins against 100 ns and 98 ns does not.
bool wins_against(const way_in_cost& trial, const way_in_cost& beside) {
    return beside.bytes != 0 && trial.bytes != 0 && !costs_more_than(trial, win_ratio, beside);
}

// --- the sampler

std::uint64_t at_most(std::uint64_t value, std::uint64_t most) {
    return value < most ? value : most;
}

// Clears the blocks of the piece before, so a caller that still needs them copies them first.
void begin_piece(way_in_chooser& chooser, way_in_piece piece, std::uint64_t piece_end) {
    chooser.sampler.piece = piece;
    chooser.sampler.piece_end = at_most(piece_end, chooser.end);
    chooser.sampler.blocks = {};
}

way_in piece_way(const way_in_chooser& chooser) {
    return chooser.sampler.piece == way_in_piece::trial ? other_than(chooser.settled)
                                                        : chooser.settled;
}

// --- the schedule

void keep_recent(way_in_schedule& schedule, const way_in_cost& sample) {
    schedule.recent[schedule.next_recent] = sample;
    schedule.next_recent = (schedule.next_recent + 1) % drift_samples;
}

// Slots not yet filled have no bytes and compare false, so no drift is seen until the ring is
// full. The same holds after a win, which starts with an empty ring.
bool drifted(const way_in_schedule& schedule) {
    return std::all_of(std::begin(schedule.recent), std::end(schedule.recent),
                       [&](const way_in_cost& sample) {
                           return costs_more_than(sample, drift_ratio, schedule.reference);
                       });
}

// Rule 9: the budget, at the cheapest rate compared.
bool trial_allowed(const way_in_chooser& chooser) {
    // Before the first comparison both the spent time and the cheapest rate are 0, and 0 <= 0 lets
    // the first trial start. Later, 1,000,000 bytes at 2 ns each allow 30,000 ns of losses.
    const way_in_schedule& schedule = chooser.schedule;
    return schedule.checking || schedule.unclear_in_a_row > 0 ||
           schedule.spent_nanoseconds <=
               budget_share * static_cast<double>(chooser.file_bytes) * schedule.cheapest_per_byte;
}

// What comes after a weighed trial.
void schedule_after(way_in_chooser& chooser, const trial_weighing& weighing, bool abandoned) {
    way_in_schedule& schedule = chooser.schedule;
    // While reading is settled, the trial just weighed was of mapping. This has to be noted before
    // a win changes `settled` below.
    schedule.mapped_before = schedule.mapped_before || chooser.settled == way_in::read;
    if (weighing.outcome == trial_outcome::won) {
        chooser.settled = other_than(chooser.settled);
        // The way left's samples are forgotten; what the trials cost is not.
        way_in_schedule fresh;
        fresh.samples_until_trial = samples_before_check;
        fresh.checking = true;
        fresh.mapped_before = schedule.mapped_before;
        fresh.spent_nanoseconds = schedule.spent_nanoseconds;
        fresh.cheapest_per_byte = schedule.cheapest_per_byte;
        // The trial is the one measurement so far of the way now settled, so drift is judged
        // against it until the next comparison.
        fresh.reference = chooser.sampler.trial.cost;
        schedule = fresh;
        return;
    }
    const double rate = per_byte(weighing.beside);
    schedule.cheapest_per_byte =
        schedule.cheapest_per_byte == 0 || rate < schedule.cheapest_per_byte
            ? rate
            : schedule.cheapest_per_byte;
    schedule.spent_nanoseconds += weighing.lost_nanoseconds;
    schedule.lost_since_won += weighing.lost_against_dearer;
    schedule.reference = weighing.beside;
    schedule.checking = false;
    // The count goes up to 3 and each time allows another run; a fourth unclear trial in a row
    // falls through and is treated as a loss.
    if (weighing.outcome == trial_outcome::unclear &&
        schedule.unclear_in_a_row < unclear_trials_in_a_row) {
        ++schedule.unclear_in_a_row;
        schedule.samples_until_trial = 0;
        return;
    }
    schedule.unclear_in_a_row = 0;
    const bool abandoned_again = abandoned && schedule.abandoned_before;
    schedule.abandoned_before = abandoned;
    if (abandoned && !abandoned_again) {
        // It may have met a stall it could not tell from the way's cost.
        schedule.lost_since_won = 0;
        schedule.samples_until_trial = samples_after_abandoned;
        return;
    }
    // If a sample costs 1,000,000 ns and the trials lost 50,000 ns, making that up at 1 % takes 5
    // samples. A loss of 1,000,000 ns would ask for 100, and is held to 32.
    const double sample_cost = rate * static_cast<double>(chooser.piece_bytes);
    const double to_make_up = schedule.lost_since_won / (pacing_share * sample_cost);
    const double wait = std::clamp(to_make_up, static_cast<double>(soonest_samples),
                                   static_cast<double>(longest_wait_samples));
    // The wait just set pays for these losses, so they are cleared lest the next wait count them
    // again.
    schedule.lost_since_won = 0;
    schedule.samples_until_trial = static_cast<std::uint64_t>(wait);
}

// A sample of the settled way closed: whether a trial comes next.
bool trial_due(way_in_chooser& chooser, const way_in_blocks& sample) {
    way_in_schedule& schedule = chooser.schedule;
    // A piece with no counted block, such as one that was all warm-up or uncached windows, neither
    // enters the ring nor shortens the wait.
    if (sample.cost.bytes == 0) {
        return false;
    }
    keep_recent(schedule, sample.cost);
    if (drifted(schedule) || schedule.samples_until_trial <= 1) {
        schedule.samples_until_trial = 0;
    } else {
        --schedule.samples_until_trial;
    }
    // Where the budget refuses the trial, the countdown stays at 0, so the question is put again
    // after each later sample.
    return schedule.samples_until_trial == 0 && trial_allowed(chooser);
}

// The piece under way has ended: what comes next.
void close_piece(way_in_chooser& chooser, bool stopped_short) {
    way_in_sampler& sampler = chooser.sampler;
    // A trial stopped short leaves the rest of its length to the sample
    // after it, which ends where it would have.
    const std::uint64_t next_end = sampler.piece_end + chooser.piece_bytes;
    // With pieces of 100 bytes, a trial of [100, 200) stopped at 140 is followed by a sample of
    // [140, 300), which keeps later pieces on window boundaries.
    if (sampler.piece == way_in_piece::trial) {
        sampler.trial = sampler.blocks;
        sampler.stopped_short = stopped_short;
        begin_piece(chooser, way_in_piece::after_trial, next_end);
        return;
    }
    const way_in_blocks sample = sampler.blocks;
    bool due = false;
    if (sampler.piece == way_in_piece::after_trial) {
        // Worked out before `schedule_after` runs, because that sets `mapped_before` and may
        // change `settled`.
        const bool first_of_mapping =
            chooser.settled == way_in::read && !chooser.schedule.mapped_before;
        const trial_weighing weighing =
            weigh_trial(sampler.before_trial, sampler.trial, sample, first_of_mapping);
        const bool won = weighing.outcome == trial_outcome::won;
        schedule_after(chooser, weighing, sampler.stopped_short);
        // After a win this sample belongs to the way just left, so it must not enter the new way's
        // ring or count towards its check. Otherwise it counts as the first sample of the wait
        // just set.
        due = !won && trial_due(chooser, sample);
    } else {
        due = trial_due(chooser, sample);
    }
    if (due) {
        // The same sample can close one trial and stand before the next, so trials run again
        // alternate with single samples.
        sampler.before_trial = sample;
        begin_piece(chooser, way_in_piece::trial, next_end);
    } else {
        begin_piece(chooser, way_in_piece::sample, next_end);
    }
}

}  // namespace

trial_weighing weigh_trial(const way_in_blocks& before, const way_in_blocks& trial,
                           const way_in_blocks& after, bool first_of_mapping) {
    // A side is dropped only where it alone was disturbed. If both were, or neither, both count,
    // so at least one side is always kept.
    const bool before_counts = !disturbed(before) || disturbed(after);
    const bool after_counts = !disturbed(after) || disturbed(before);
    const way_in_cost none = {};
    const way_in_cost& from_before = before_counts ? before.cost : none;
    const way_in_cost& from_after = after_counts ? after.cost : none;
    trial_weighing weighing;
    weighing.beside = sum(from_before, from_after);
    // The trial's whole cost is used here, stall included, so a stall can hide a win but not make
    // one. A win returns with both losses at 0.
    if (wins_against(trial.cost, weighing.beside)) {
        weighing.outcome = trial_outcome::won;
        return weighing;
    }
    // The speed may have changed between the two sides: the wait for the
    // next trial goes by what it lost against the dearer one.
    const way_in_cost& dearer =
        !after_counts || (before_counts && costs_more_than(from_before, 1, from_after))
            ? from_before
            : from_after;
    weighing.lost_nanoseconds = over(undisturbed(trial), weighing.beside);
    weighing.lost_against_dearer = over(undisturbed(trial), dearer);
    // For equal bytes, a trial of 95 ns between samples of 90 and 100 ns misses the win against
    // their mean of 95, yet wins against the later one alone: the speed was changing, so the trial
    // is unclear.
    const bool straddled =
        before_counts && after_counts &&
        wins_against(trial.cost, before.cost) != wins_against(trial.cost, after.cost);
    // Against 100 ns for the same bytes, a first mapping of 130 ns is unclear and runs again,
    // while one of 140 ns is not excused.
    const bool starting =
        first_of_mapping && !costs_more_than(trial.cost, first_mapping_ratio, weighing.beside);
    weighing.outcome =
        straddled || disturbed(trial) || starting ? trial_outcome::unclear : trial_outcome::lost;
    return weighing;
}

// The window size must not be zero, as it divides below. An end at or before the start gives a
// length of 0.
way_in_chooser start_choosing(const way_in_file& file) {
    way_in_chooser chooser;
    const std::uint64_t window = file.window_bytes;
    chooser.file_bytes = file.end > file.start ? file.end - file.start : 0;
    chooser.end = file.end;
    chooser.weighs_ways = chooser.file_bytes >= shortest_weighed_windows * window;
    const auto share =
        static_cast<std::uint64_t>(static_cast<double>(chooser.file_bytes) * trial_share_of_file);
    // Rounded up to at least one window: 600 MiB in windows of 1 MiB gives a share of about 2.3
    // MiB, so pieces of 3 MiB.
    const std::uint64_t windows = (share + window - 1) / window;
    chooser.piece_bytes = (windows > 0 ? windows : 1) * window;
    chooser.window_bytes = window;
    chooser.sampler.position = file.start;
    chooser.sampler.counted_from = file.start + file.warm_up_bytes;
    // The first sample ends at the first window boundary past the warm-up.
    const std::uint64_t first_end = (chooser.sampler.counted_from + window - 1) / window * window;
    begin_piece(chooser, way_in_piece::sample, first_end);
    // A countdown of 1 makes the first sample that has counted blocks bring on the first trial.
    chooser.schedule.samples_until_trial = 1;
    return chooser;
}

way_in_plan plan_block(const way_in_chooser& chooser, std::uint64_t want) {
    const way_in_sampler& sampler = chooser.sampler;
    if (!chooser.weighs_ways || sampler.position >= chooser.end) {
        return {way_in::read, want};
    }
    const bool reading_on = sampler.position < sampler.read_until;
    // The block is cut at the piece's end, or sooner at the end of an uncached window, so that its
    // cost falls to one piece and one way.
    const std::uint64_t left =
        (reading_on ? std::min(sampler.read_until, sampler.piece_end) : sampler.piece_end) -
        sampler.position;
    return {reading_on ? way_in::read : piece_way(chooser), left != 0 && left < want ? left : want};
}

void count_block(way_in_chooser& chooser, const way_in_block& block) {
    way_in_sampler& sampler = chooser.sampler;
    if (!chooser.weighs_ways || sampler.position >= chooser.end) {
        return;
    }
    const std::uint64_t began = sampler.position;
    // The position moves on for uncounted blocks too, so each block must be reported once and in
    // order for the next plan to match the file's offset.
    sampler.position += block.bytes;
    // Reads the flag the previous block left, so it has to come before the line that sets it for
    // this one.
    const bool changing_back = sampler.changing_back && block.way == way_in::read;
    sampler.changing_back = block.way == way_in::mapped;
    bool abandoned = false;
    if (block.pages_not_cached || began < sampler.read_until) {
        if (block.pages_not_cached) {
            // The end of the window the block began in: with windows of 1000 bytes, a block begun
            // at 2300 sets 3000.
            sampler.read_until = (began / chooser.window_bytes + 1) * chooser.window_bytes;
        }
        // The trial becomes a plain sample with the same end, and is never weighed. `checking` and
        // `unclear_in_a_row` stay as they were, so a trial exempt from the budget is still exempt
        // when it comes.
        if (block.pages_not_cached && sampler.piece == way_in_piece::trial) {
            sampler.piece = way_in_piece::sample;
            sampler.blocks = {};
            chooser.schedule.samples_until_trial = samples_after_not_cached;
        }
    } else if (block.way == piece_way(chooser) && began >= sampler.counted_from && !changing_back) {
        add(sampler.blocks, {block.bytes, block.nanoseconds});
        // A trial that has reached its end is closed as a full one however dear it was; only one
        // with bytes still to go can be stopped short.
        abandoned = sampler.piece == way_in_piece::trial && sampler.position < sampler.piece_end &&
                    costs_more_than(sampler.blocks.cost, abandon_ratio, sampler.before_trial.cost);
    }
    if (abandoned || sampler.position >= sampler.piece_end) {
        close_piece(chooser, abandoned);
    }
}
