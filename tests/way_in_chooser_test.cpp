// SPDX-License-Identifier: MIT
// The choice between reading a file and mapping it, driven by costs made up
// for the test: machines where mapping pays, where it never does, where it
// stops or starts paying half-way, noisy and busy ones, and files too short
// to weigh. Nothing here depends on the machine the test runs on. The
// requirements are the same for every machine; the figures each reaches are
// printed as a report, not fitted.
#include "streams/way_in_chooser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t window = std::uint64_t{4} << 20;  // as the program maps
// The buffer the blocks are taken into, whose first touch costs a fault a
// page: the run's first MiB costs four times as much, whichever way.
constexpr std::uint64_t buffer_bytes = std::uint64_t{1} << 20;
constexpr std::uint32_t seeds = 100;

// A made-up machine: what a byte costs each way, in picoseconds, before and
// after a share of the file, with some noise on each block; on a busy machine
// bursts of three blocks that each take three times as long, and phases,
// each of some tens of blocks, in which both ways cost up to half as much
// again or a third less. Mapping's first window costs a third more, as it
// pays for starting to map, and the run's first MiB four times as much.
struct machine {
    const char* name;
    std::uint64_t file_mib;
    double read_ps, mapped_ps;              // per byte, at first
    double read_ps_later, mapped_ps_later;  // per byte, after change_at_share
    double change_at_share;                 // of the file; 1 for no change
    double noise;                           // each block's cost times 1 +- this, at random
    double burst_share = 0;                 // of the blocks, those that begin a burst
    double phase_share = 0;                 // of the blocks, those that begin a phase

    // Steady: little noise, no bursts or phases, and no change of state.
    bool quiet() const {
        return noise <= 0.05 && burst_share == 0 && phase_share == 0 && !changes();
    }
    bool short_of_weighing() const {
        return file_mib < 64;
    }
    bool changes() const {
        return change_at_share < 1;
    }
    // Whether one way costs at least 10 % less than the other in the last
    // quarter of the file, and which.
    bool last_quarter_differs() const {
        const double read = change_at_share < 0.75 ? read_ps_later : read_ps;
        const double mapped = change_at_share < 0.75 ? mapped_ps_later : mapped_ps;
        return std::max(read, mapped) >= 1.1 * std::min(read, mapped);
    }
    way_in last_quarter_better() const {
        const double read = change_at_share < 0.75 ? read_ps_later : read_ps;
        const double mapped = change_at_share < 0.75 ? mapped_ps_later : mapped_ps;
        return mapped < read ? way_in::mapped : way_in::read;
    }
};

struct run_result {
    double cost = 0;                // of the run, in picoseconds
    double best_cost = 0;           // of the better way for each byte, known in hindsight
    way_in settled = way_in::read;  // that most of the last quarter of the file took
    std::uint64_t mapped_bytes = 0;
    double trials_over_best = 0;  // what the trials' blocks cost over the better way's
};

// How much slower the machine runs each block, whichever way it takes: its
// bursts and its phases.
struct machine_speed {
    std::bernoulli_distribution burst_begins;
    std::bernoulli_distribution phase_begins;
    std::uniform_real_distribution<double> phase_speed{0.67, 1.5};
    int burst_left = 0;
    double phase = 1;

    explicit machine_speed(const machine& m)
        : burst_begins(m.burst_share), phase_begins(m.phase_share) {}

    double next_block(std::mt19937& random) {
        burst_left = burst_left > 0 ? burst_left - 1 : (burst_begins(random) ? 3 : 0);
        phase = phase_begins(random) ? phase_speed(random) : phase;
        return (burst_left > 0 ? 3 : 1) * phase;
    }
};

// A block as the chooser had it taken: its way, where in the file it
// began, and its length.
struct taken_block {
    way_in way;
    std::uint64_t at;
    std::uint64_t bytes;
};

// Takes a file of `file` bytes through `chooser` a block at a time, as the
// program would: each block as long as the plan lets it be, from
// `first_want` doubling up to 1 MiB as the reads grow, a mapped one no
// further than its window, and none past the file's end. `cost_of(block)`
// gives what a block cost, in nanoseconds, and may note what it was.
template <typename block_cost>
void take_file(way_in_chooser& chooser, std::uint64_t file, std::uint64_t first_want,
               block_cost cost_of) {
    std::uint64_t want = first_want;
    for (std::uint64_t done = 0; done < file;) {
        const way_in_plan plan = plan_block(chooser, want);
        std::uint64_t bytes = std::min(plan.bytes, file - done);
        if (plan.way == way_in::mapped) {
            bytes = std::min(bytes, window - done % window);
        }
        const std::uint64_t nanoseconds = cost_of(taken_block{plan.way, done, bytes});
        count_block(chooser, {plan.way, bytes, nanoseconds, false});
        done += bytes;
        want = want < (1U << 20) ? 2 * want : want;
    }
}

way_in_chooser choose_for(std::uint64_t file) {
    return start_choosing({.end = file, .window_bytes = window, .warm_up_bytes = buffer_bytes});
}

run_result simulate(const machine& m, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(1 - m.noise, 1 + m.noise);
    machine_speed speed(m);
    std::uint64_t last_quarter_mapped = 0;
    const std::uint64_t file = m.file_mib << 20;
    way_in_chooser chooser = choose_for(file);
    run_result result;
    take_file(chooser, file, 128 << 10, [&](const taken_block& taken) {
        const auto [way, done, bytes] = taken;
        const bool later =
            static_cast<double>(done) >= m.change_at_share * static_cast<double>(file);
        const double read = later ? m.read_ps_later : m.read_ps;
        const double mapped = later ? m.mapped_ps_later : m.mapped_ps;
        const double slowed = speed.next_block(random);
        const double first_touch = done < buffer_bytes ? 4 : 1;  // whichever way
        const double starting = way == way_in::mapped && result.mapped_bytes < window ? 1.3 : 1;
        result.mapped_bytes += way == way_in::mapped ? bytes : 0;
        last_quarter_mapped += way == way_in::mapped && done >= file / 4 * 3 ? bytes : 0;
        const double cost = static_cast<double>(bytes) * (way == way_in::read ? read : mapped) *
                            jitter(random) * slowed * starting * first_touch;
        const double best =
            static_cast<double>(bytes) * std::min(read, mapped) * slowed * first_touch;
        result.cost += cost;
        result.best_cost += best;
        result.trials_over_best += chooser.sampler.piece == way_in_piece::trial ? cost - best : 0;
        return static_cast<std::uint64_t>(cost / 1000);
    });
    result.settled = last_quarter_mapped > file / 8 ? way_in::mapped : way_in::read;
    return result;
}

const machine machines[] = {
    // Mapping clearly cheaper, as for a file read back from disk on some CPUs.
    {"mapping_pays", 1024, 100, 70, 100, 70, 1, 0.05},
    {"mapping_pays_at_256_mib", 256, 100, 70, 100, 70, 1, 0.05},
    // Mapping never pays.
    {"mapping_never_pays", 1024, 100, 160, 100, 160, 1, 0.05},
    {"mapping_never_pays_at_256_mib", 256, 100, 160, 100, 160, 1, 0.05},
    {"mapping_far_worse", 1024, 100, 215, 100, 215, 1, 0.05},
    // The state changes half-way: the page cache dropped, or filled.
    {"mapping_stops_paying", 1024, 100, 70, 100, 200, 0.5, 0.05},
    {"mapping_starts_paying", 1024, 100, 160, 100, 60, 0.5, 0.05},
    // Ways alike but noisy, or one slightly better.
    {"alike_and_noisy", 1024, 100, 100, 100, 100, 1, 0.3},
    {"mapping_slightly_worse_and_noisy", 1024, 100, 104, 100, 104, 1, 0.3},
    {"mapping_a_little_worse", 1024, 100, 102, 100, 102, 1, 0.02},
    {"mapping_cheaper_by_too_little", 1024, 100, 99, 100, 99, 1, 0.02},
    // Blocks that each cost up to 40 % more or less, as a shared machine's
    // do from one millisecond to the next.
    {"mapping_pays_on_a_very_noisy_machine", 1024, 100, 75, 100, 75, 1, 0.4},
    {"mapping_never_pays_on_a_very_noisy_machine", 1024, 100, 140, 100, 140, 1, 0.4},
    // A busy machine: bursts of slow blocks, in whichever way is taken.
    {"mapping_pays_on_a_busy_machine", 1024, 100, 70, 100, 70, 1, 0.05, 0.01},
    {"mapping_pays_at_256_mib_on_a_busy_machine", 256, 100, 70, 100, 70, 1, 0.05, 0.01},
    {"mapping_pays_a_little_at_256_mib_on_a_busy_machine", 256, 100, 85, 100, 85, 1, 0.05, 0.01},
    {"mapping_never_pays_on_a_busy_machine", 1024, 100, 130, 100, 130, 1, 0.05, 0.01},
    // A machine whose speed moves in phases, both ways at once, as a shared
    // one's does.
    {"mapping_pays_on_a_machine_of_phases", 1024, 100, 85, 100, 85, 1, 0.05, 0.005, 0.03},
    {"mapping_never_pays_on_a_machine_of_phases", 1024, 100, 120, 100, 120, 1, 0.05, 0.005, 0.03},
    {"mapping_pays_at_256_mib_on_a_machine_of_phases", 256, 100, 80, 100, 80, 1, 0.05, 0.005, 0.03},
    // Short files weighed.
    {"mapping_pays_at_128_mib", 128, 100, 70, 100, 70, 1, 0.05},
    {"mapping_never_pays_at_128_mib", 128, 100, 135, 100, 135, 1, 0.05},
    {"mapping_pays_at_64_mib", 64, 100, 85, 100, 85, 1, 0.05},
    {"mapping_never_pays_at_64_mib", 64, 100, 135, 100, 135, 1, 0.05},
    {"mapping_a_fifth_dearer_at_64_mib", 64, 100, 120, 100, 120, 1, 0.05},
    // Mapping several times dearer, as a just-written file's can be.
    {"mapping_several_times_dearer", 1024, 100, 450, 100, 450, 1, 0.05},
    {"mapping_several_times_dearer_at_64_mib", 64, 100, 450, 100, 450, 1, 0.05},
    // Too short to weigh.
    {"too_short_to_weigh", 32, 100, 50, 100, 50, 1, 0.05},
    {"too_short_and_mapping_worse", 32, 100, 300, 100, 300, 1, 0.05},
};

class chooser : public testing::TestWithParam<machine> {};

// The requirements, the same on every machine weighed: the run costs at most
// 1.10x the better way known in hindsight, and 1.05x on a quiet machine from
// 256 MiB up; where the ways differ by 10 % or more, the last quarter takes
// the better (95 times in 100 on a machine of phases); and where that one way wins all through, the
// trials cost at most 2 % of the run from 1 GiB up (3 % on a very noisy machine, and at 256 MiB,
// where the shortest trial, one window, is a 64th of the file). A file too short to weigh is only
// read.
TEST_P(chooser, meets_the_requirements_on_every_seed) {
    const machine& m = GetParam();
    const double most_over_best = m.quiet() && m.file_mib >= 256 ? 1.05 : 1.10;
    const double most_for_trials = m.file_mib >= 1024 && m.noise <= 0.05 ? 0.02 : 0.03;
    std::vector<double> ratios;
    double worst_trials_share = 0;
    int right_way = 0;
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        const run_result result = simulate(m, seed);
        const double ratio = result.cost / result.best_cost;
        ratios.push_back(ratio);
        worst_trials_share = std::max(worst_trials_share, result.trials_over_best / result.cost);
        right_way += result.settled == m.last_quarter_better() ? 1 : 0;
        if (m.short_of_weighing()) {
            EXPECT_EQ(result.mapped_bytes, 0U) << "seed " << seed << ": a short file was mapped";
            continue;
        }
        EXPECT_LE(ratio, most_over_best) << "seed " << seed << ": " << ratio << "x the better way";
        if (m.last_quarter_differs()) {
            if (m.phase_share == 0) {
                EXPECT_EQ(result.settled, m.last_quarter_better())
                    << "seed " << seed << ": the last quarter took the dearer way";
            }
            if (!m.changes() && m.file_mib >= 256) {
                EXPECT_LE(result.trials_over_best, most_for_trials * result.cost)
                    << "seed " << seed << ": the trials cost "
                    << 100 * result.trials_over_best / result.cost << " % of the run";
            }
        }
    }
    // Phases, in which the speed moves by up to 2.2 times from one to the
    // next, can make a difference of a fifth look the other way round for a
    // whole sample: there the better way is settled on in 95 runs of 100.
    if (!m.short_of_weighing() && m.last_quarter_differs() && m.phase_share != 0) {
        EXPECT_GE(right_way, 95) << "the last quarter took the dearer way too often";
    }
    std::sort(ratios.begin(), ratios.end());
    double mean = 0;
    for (const double ratio : ratios) {
        mean += ratio / static_cast<double>(ratios.size());
    }
    std::printf(
        "report: %-50s %s mean %.3fx median %.3fx worst %.3fx, trials at most %.1f %%, "
        "last quarter right %d %%\n",
        m.name, m.quiet() ? "quiet" : "noisy", mean, ratios[ratios.size() / 2], ratios.back(),
        100 * worst_trials_share, right_way * 100 / static_cast<int>(seeds));
}

INSTANTIATE_TEST_SUITE_P(machines, chooser, testing::ValuesIn(machines),
                         [](const testing::TestParamInfo<machine>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Some blocks of one way, each of a MiB at `ps_per_byte` picoseconds,
// one of them `stall` times as dear.
way_in_blocks blocks_of(double ps_per_byte, int count = 4, double stall = 1) {
    way_in_blocks blocks;
    for (int block = 0; block < count; ++block) {
        const double factor = block == 1 ? stall : 1;
        const way_in_cost cost = {1 << 20,
                                  static_cast<std::uint64_t>(ps_per_byte * factor * 1048.576)};
        if (block == 0 || cost.nanoseconds < blocks.cheapest.nanoseconds) {
            blocks.cheapest = cost;
        }
        if (block == 0 || cost.nanoseconds > blocks.dearest.nanoseconds) {
            blocks.dearest = cost;
        }
        blocks.cost.bytes += cost.bytes;
        blocks.cost.nanoseconds += cost.nanoseconds;
    }
    return blocks;
}

struct weighing_case {
    const char* name;
    way_in_blocks before, trial, after;
    bool first_of_mapping;
    trial_outcome outcome;
};

class weighing : public testing::TestWithParam<weighing_case> {};

// What a trial shows against the samples beside it: a gain of 2 % is let go
// (changing ways costs more than it saves), one of 4 % wins; a speed that
// moved during the trial, or a stall in it, decides nothing; a stall beside
// it is left out; the run's first trial of mapping, which pays for its first
// faults, decides nothing where it lost by a fifth, and loses by a half.
TEST_P(weighing, gives_the_outcome) {
    const weighing_case& c = GetParam();
    EXPECT_EQ(weigh_trial(c.before, c.trial, c.after, c.first_of_mapping).outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    trials, weighing,
    testing::Values(weighing_case{"gain_of_2_percent_is_let_go", blocks_of(100), blocks_of(98),
                                  blocks_of(100), false, trial_outcome::lost},
                    weighing_case{"gain_of_4_percent_wins", blocks_of(100), blocks_of(96),
                                  blocks_of(100), false, trial_outcome::won},
                    weighing_case{"plain_loss", blocks_of(100), blocks_of(130), blocks_of(100),
                                  false, trial_outcome::lost},
                    weighing_case{"speed_moved_during_it", blocks_of(80), blocks_of(100),
                                  blocks_of(110), false, trial_outcome::unclear},
                    weighing_case{"stall_in_the_trial", blocks_of(100), blocks_of(100, 4, 4),
                                  blocks_of(100), false, trial_outcome::unclear},
                    weighing_case{"stall_beside_it_left_out", blocks_of(100, 4, 12), blocks_of(99),
                                  blocks_of(100), false, trial_outcome::lost},
                    weighing_case{"first_mapping_lost_by_a_fifth", blocks_of(100), blocks_of(120),
                                  blocks_of(100), true, trial_outcome::unclear},
                    weighing_case{"first_mapping_lost_by_a_half", blocks_of(100), blocks_of(150),
                                  blocks_of(100), true, trial_outcome::lost}),
    [](const testing::TestParamInfo<weighing_case>& param_info) {
        return std::string(param_info.param.name);
    });

// A GiB where mapping costs 1.5x reading and block 40, read, costs `wild`
// times what it should: whether mapping was ever settled on, and how much
// was mapped.
struct wild_run {
    bool settled_on_mapping = false;
    std::uint64_t mapped = 0;
};

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

wild_run run_with_a_wild_block(double wild) {
    way_in_chooser chooser = choose_for(gib);
    wild_run run;
    std::uint64_t block = 0;
    take_file(chooser, gib, 1 << 20, [&](const taken_block& taken) {
        // As the block before left the chooser.
        run.settled_on_mapping = run.settled_on_mapping || chooser.settled == way_in::mapped;
        run.mapped += taken.way == way_in::mapped ? taken.bytes : 0;
        const double per_byte = taken.way == way_in::read ? 100 : 150;
        const double factor = block++ == 40 && taken.way == way_in::read ? wild : 1;
        return static_cast<std::uint64_t>(static_cast<double>(taken.bytes) * per_byte * factor);
    });
    run.settled_on_mapping = run.settled_on_mapping || chooser.settled == way_in::mapped;
    return run;
}

// One block that took far too long, or far too little, does not flip the
// choice: mapping is never settled on, and only tried.
TEST(chooser_noise, one_wild_block_does_not_flip_the_choice) {
    for (const double wild : {0.01, 100.0}) {
        const wild_run run = run_with_a_wild_block(wild);
        EXPECT_FALSE(run.settled_on_mapping)
            << "a wild block of " << wild << "x made mapping settle";
        EXPECT_LE(run.mapped, gib / 25)
            << "a wild block of " << wild << "x: more than trials mapped";
    }
}

// A trial that has plainly lost stops there: where mapping costs two and a
// half times what reading does, as a file just written can, each trial maps
// one block, not its whole window.
TEST(chooser_trials, a_plainly_lost_trial_stops_at_its_first_block) {
    way_in_chooser chooser = choose_for(gib);
    std::uint64_t trial_blocks = 0;
    std::uint64_t longest_trial = 0;
    take_file(chooser, gib, 1 << 20, [&](const taken_block& taken) {
        trial_blocks = taken.way == way_in::mapped ? trial_blocks + 1 : 0;
        longest_trial = std::max(trial_blocks, longest_trial);
        return taken.bytes * (taken.way == way_in::read ? 100 : 250) / 1000;
    });
    EXPECT_EQ(longest_trial, 1U) << "a trial went on after it had plainly lost";
    EXPECT_EQ(chooser.settled, way_in::read);
}

// Mapping begins at a window's start: each change to mapping, from the
// first trial on, falls on one, whatever offset the input starts at, however
// the blocks grow, whatever blocks count for neither way, and after trials
// that stopped short.
TEST(chooser_trials, each_change_to_mapping_falls_on_a_window_start) {
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{5'000'000}}) {
        way_in_chooser chooser = start_choosing({.start = start,
                                                 .end = start + gib,
                                                 .window_bytes = window,
                                                 .warm_up_bytes = buffer_bytes});
        way_in last = way_in::read;
        int changes = 0;
        std::uint64_t want = 128 << 10;
        for (std::uint64_t at = start; at < start + gib;) {
            const way_in_plan plan = plan_block(chooser, want);
            std::uint64_t bytes = std::min(plan.bytes, start + gib - at);
            if (plan.way == way_in::mapped) {
                bytes = std::min(bytes, window - at % window);
                if (last != way_in::mapped) {
                    EXPECT_EQ(at % window, 0U) << "mapping began inside a window, at byte " << at;
                    ++changes;
                }
            }
            last = plan.way;
            // Mapping costs a little less, with some windows far dearer, so
            // that trials win, lose and stop short.
            const std::uint64_t per_byte = plan.way == way_in::read ? 100
                                           : (at / window) % 7 == 3 ? 400
                                                                    : 90;
            count_block(chooser, {plan.way, bytes, bytes * per_byte / 1000, false});
            at += bytes;
            want = std::min(2 * want, std::uint64_t{1} << 20);
        }
        EXPECT_GE(changes, 4) << "too few changes to mapping to tell";
    }
}

// Takes a block where mapping costs 70 ps a byte and reading 100, or 1,000
// where the pages come from disk, as the program would: a window whose pages
// are not cached is read. Whether the plan was to map.
bool take_block(way_in_chooser& chooser, bool cached) {
    const way_in_plan plan = plan_block(chooser, 1 << 20);
    const bool not_cached = plan.way == way_in::mapped && !cached;
    const way_in way = not_cached ? way_in::read : plan.way;
    const std::uint64_t per_byte = way == way_in::read ? (cached ? 100 : 1000) : 70;
    count_block(chooser, {way, plan.bytes, plan.bytes * per_byte / 1000, not_cached});
    return plan.way == way_in::mapped;
}

// Pages not in the page cache mean reading, at once: a trial that finds
// them so is called off, mapping is never settled on, and asking again,
// which costs some microseconds, comes a few samples later.
TEST(chooser_hints, pages_not_cached_are_read) {
    way_in_chooser chooser = choose_for(gib);
    int asked = 0;
    for (int block = 0; block < 1024; ++block) {
        asked += take_block(chooser, false) ? 1 : 0;
    }
    EXPECT_GE(asked, 1) << "mapping was never asked of";
    EXPECT_LE(asked, 64) << "mapping was asked of too often for pages not cached";
    EXPECT_EQ(chooser.settled, way_in::read);
}

// Where mapping pays and is settled, a stretch of the file that is not in
// the page cache is read, and mapping goes on after it without a trial.
TEST(chooser_hints, pages_not_cached_leave_mapping_settled) {
    way_in_chooser chooser = choose_for(gib);
    for (int block = 0; block < 256; ++block) {
        take_block(chooser, true);
    }
    ASSERT_EQ(chooser.settled, way_in::mapped);
    for (int block = 0; block < 64; ++block) {
        take_block(chooser, false);  // 64 MiB read from disk
        EXPECT_EQ(chooser.settled, way_in::mapped);
    }
    int mapped = 0;
    for (int block = 0; block < 64; ++block) {
        mapped += take_block(chooser, true) ? 1 : 0;
    }
    EXPECT_GE(mapped, 56) << "mapping did not go on after the stretch read from disk";
}

}  // namespace
