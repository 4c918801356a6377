// SPDX-License-Identifier: MIT
// The choice between reading a file and mapping it, driven by costs made up
// for the test: machines where mapping pays, where it never does, where it
// stops or starts paying half-way, noisy ones, and files too short to judge.
// Nothing here depends on the machine the test runs on.
#include "streams/way_in_chooser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

constexpr std::uint64_t window = std::uint64_t{4} << 20;  // as the program maps
// The buffer the blocks are taken into, whose first touch costs a fault a
// page: the run's first MiB costs four times as much, whichever way.
constexpr std::uint64_t buffer_bytes = std::uint64_t{1} << 20;

// A made-up machine: what a byte costs each way, in picoseconds, before and
// after `change_at` bytes, with some noise on each block; on a busy machine
// bursts of three blocks that each take three times as long, and phases,
// each of some tens of blocks, in which both ways cost up to half as much
// again or a third less. Mapping's first window costs a third more, as it
// pays for starting to map, and the run's first MiB four times as much.
struct machine {
    const char* name;
    std::uint64_t file_mib;
    double read_ps, mapped_ps;              // per byte, at first
    double read_ps_later, mapped_ps_later;  // per byte, after change_at
    double change_at_share;                 // of the file; 1 for no change
    double noise;                           // each block's cost times 1 +- this, at random
    double most_over_best;                  // the run's cost over the best way's, at most
    const char* last_way;                   // the way of the last quarter: read, mapped or either
    double burst_share = 0;                 // of the blocks, those that begin a burst
    double phase_share = 0;                 // of the blocks, those that begin a phase
};

struct run_result {
    double cost = 0;                // of the run, in picoseconds
    double best_cost = 0;           // of the better way for each byte, known in hindsight
    way_in settled = way_in::read;  // that most of the last quarter of the file took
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

// Takes the chooser's file through it a block at a time, as the program
// would: each block as long as the chooser lets it be, from `first_want`
// doubling up to 1 MiB as the filter loop's reads grow, and no further than
// the file's end. `cost_of(block)` gives what a block cost, in nanoseconds,
// and may note what it was.
template <typename block_cost>
void take_file(way_in_chooser& chooser, std::uint64_t first_want, block_cost cost_of) {
    const std::uint64_t file = chooser.file_bytes;
    std::uint64_t want = first_want;
    for (std::uint64_t done = 0; done < file;) {
        const way_in way = next_way(chooser);
        std::uint64_t bytes = next_block_bytes(chooser, want);
        bytes = bytes < file - done ? bytes : file - done;
        count_block(chooser, way, {bytes, cost_of(taken_block{way, done, bytes})});
        done += bytes;
        want = want < (1U << 20) ? 2 * want : want;
    }
}

run_result simulate(const machine& m, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(1 - m.noise, 1 + m.noise);
    machine_speed speed(m);
    std::uint64_t mapped_bytes = 0;
    std::uint64_t last_quarter_mapped = 0;
    const std::uint64_t file = m.file_mib << 20;
    way_in_chooser chooser = start_choosing(file, window);
    run_result result;
    take_file(chooser, 128 << 10, [&](const taken_block& taken) {
        const auto [way, done, bytes] = taken;
        const bool later =
            static_cast<double>(done) >= m.change_at_share * static_cast<double>(file);
        const double read = later ? m.read_ps_later : m.read_ps;
        const double mapped = later ? m.mapped_ps_later : m.mapped_ps;
        const double slowed = speed.next_block(random);
        const double first_touch = done < buffer_bytes ? 4 : 1;  // whichever way
        const double starting = way == way_in::mapped && mapped_bytes < window ? 1.3 : 1;
        mapped_bytes += way == way_in::mapped ? bytes : 0;
        last_quarter_mapped += way == way_in::mapped && done >= file / 4 * 3 ? bytes : 0;
        const double cost = static_cast<double>(bytes) * (way == way_in::read ? read : mapped) *
                            jitter(random) * slowed * starting * first_touch;
        result.cost += cost;
        result.best_cost +=
            static_cast<double>(bytes) * (read < mapped ? read : mapped) * slowed * first_touch;
        return static_cast<std::uint64_t>(cost / 1000);
    });
    result.settled = last_quarter_mapped > file / 8 ? way_in::mapped : way_in::read;
    return result;
}

class chooser : public testing::TestWithParam<machine> {};

TEST_P(chooser, costs_little_more_than_the_better_way_known_in_hindsight) {
    const machine& m = GetParam();
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        const run_result result = simulate(m, seed);
        EXPECT_LE(result.cost, m.most_over_best * result.best_cost)
            << "seed " << seed << ": " << result.cost / result.best_cost << "x the better way";
        if (std::string(m.last_way) != "either") {
            EXPECT_EQ(result.settled == way_in::read ? "read" : "mapped", std::string(m.last_way))
                << "seed " << seed << ": the last quarter took the other way";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    machines, chooser,
    testing::Values(
        // Mapping clearly cheaper, as for a file read back from disk on some CPUs.
        machine{"mapping_pays", 1024, 100, 70, 100, 70, 1, 0.05, 1.05, "mapped"},
        machine{"mapping_pays_at_256_mib", 256, 100, 70, 100, 70, 1, 0.05, 1.055, "mapped"},
        // Mapping never pays: the trials are all it costs, under 2 %.
        machine{"mapping_never_pays", 1024, 100, 160, 100, 160, 1, 0.05, 1.02, "read"},
        machine{"mapping_never_pays_at_256_mib", 256, 100, 160, 100, 160, 1, 0.05, 1.03, "read"},
        machine{"mapping_far_worse", 1024, 100, 215, 100, 215, 1, 0.05, 1.02, "read"},
        // The state changes half-way: the page cache dropped, or filled.
        machine{"mapping_stops_paying", 1024, 100, 70, 100, 200, 0.5, 0.05, 1.10, "read"},
        machine{"mapping_starts_paying", 1024, 100, 160, 100, 60, 0.5, 0.05, 1.16, "mapped"},
        // Ways alike but noisy, or one slightly better: reading stays, or
        // the cost stays close to the better one either way.
        machine{"alike_and_noisy", 1024, 100, 100, 100, 100, 1, 0.3, 1.05, "either"},
        machine{"mapping_slightly_worse_and_noisy", 1024, 100, 104, 100, 104, 1, 0.3, 1.05,
                "either"},
        // A way a little dearer is not taken, nor costs more than its trials;
        // one cheaper by less than the margin may be taken, or not.
        machine{"mapping_a_little_worse", 1024, 100, 102, 100, 102, 1, 0.02, 1.015, "read"},
        machine{"mapping_cheaper_by_too_little", 1024, 100, 99, 100, 99, 1, 0.02, 1.015, "either"},
        // Blocks that each cost up to 40 % more or less, as a shared
        // machine's do from one millisecond to the next: that noise alone
        // moves a run's cost by up to 2 % either way.
        machine{"mapping_pays_on_a_very_noisy_machine", 1024, 100, 75, 100, 75, 1, 0.4, 1.06,
                "mapped"},
        machine{"mapping_never_pays_on_a_very_noisy_machine", 1024, 100, 140, 100, 140, 1, 0.4,
                1.05, "read"},
        // A busy machine: bursts of slow blocks, in whichever way is taken,
        // neither settle the way that costs more nor unsettle the one that
        // costs less.
        machine{"mapping_pays_on_a_busy_machine", 1024, 100, 70, 100, 70, 1, 0.05, 1.05, "mapped",
                0.01},
        machine{"mapping_pays_at_256_mib_on_a_busy_machine", 256, 100, 70, 100, 70, 1, 0.05, 1.085,
                "mapped", 0.01},
        machine{"mapping_pays_a_little_at_256_mib_on_a_busy_machine", 256, 100, 85, 100, 85, 1,
                0.05, 1.06, "mapped", 0.01},
        machine{"mapping_never_pays_on_a_busy_machine", 1024, 100, 130, 100, 130, 1, 0.05, 1.03,
                "read", 0.01},
        // A machine whose speed moves in phases, both ways at once, as a
        // shared one's does: a trial is judged against what the settled way
        // cost beside it, not in another phase.
        machine{"mapping_pays_on_a_machine_of_phases", 1024, 100, 85, 100, 85, 1, 0.05, 1.05,
                "mapped", 0.005, 0.03},
        machine{"mapping_never_pays_on_a_machine_of_phases", 1024, 100, 120, 100, 120, 1, 0.05,
                1.025, "read", 0.005, 0.03},
        machine{"mapping_pays_at_256_mib_on_a_machine_of_phases", 256, 100, 80, 100, 80, 1, 0.05,
                1.075, "mapped", 0.005, 0.03},
        // Short files judged: one trial, which pays where mapping does, and
        // costs little where it does not.
        machine{"mapping_pays_at_128_mib", 128, 100, 70, 100, 70, 1, 0.05, 1.09, "mapped"},
        machine{"mapping_never_pays_at_128_mib", 128, 100, 135, 100, 135, 1, 0.05, 1.035, "read"},
        machine{"mapping_pays_at_64_mib", 64, 100, 85, 100, 85, 1, 0.05, 1.095, "mapped"},
        machine{"mapping_never_pays_at_64_mib", 64, 100, 135, 100, 135, 1, 0.05, 1.06, "read"},
        machine{"mapping_a_fifth_dearer_at_64_mib", 64, 100, 120, 100, 120, 1, 0.05, 1.05, "read"},
        // Mapping several times dearer, as a just-written file's can be: a
        // trial stops once it has plainly lost.
        machine{"mapping_several_times_dearer", 1024, 100, 450, 100, 450, 1, 0.05, 1.025, "read"},
        machine{"mapping_several_times_dearer_at_64_mib", 64, 100, 450, 100, 450, 1, 0.05, 1.095,
                "read"},
        // Too short to judge: read, whatever mapping would have cost.
        machine{"too_short_to_judge", 32, 100, 50, 100, 50, 1, 0.05, 2.1, "read"},
        machine{"too_short_and_mapping_worse", 32, 100, 300, 100, 300, 1, 0.05, 1.02, "read"}),
    [](const testing::TestParamInfo<machine>& param_info) {
        return std::string(param_info.param.name);
    });

// A GiB where mapping costs 1.5x reading and block 40, read, costs `wild`
// times what it should: whether mapping was ever settled on, and how much
// was mapped.
struct wild_run {
    bool settled_on_mapping = false;
    std::uint64_t mapped = 0;
};

constexpr std::uint64_t wild_file = std::uint64_t{1} << 30;

wild_run run_with_a_wild_block(double wild) {
    way_in_chooser chooser = start_choosing(wild_file, window);
    wild_run run;
    std::uint64_t block = 0;
    take_file(chooser, 1 << 20, [&](const taken_block& taken) {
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
        EXPECT_LE(run.mapped, wild_file / 25)
            << "a wild block of " << wild << "x: more than trials mapped";
    }
}

// A trial that has plainly lost stops there: where mapping costs five times
// what reading does, each trial maps one block, not its whole window.
TEST(chooser_trials, a_plainly_lost_trial_stops_at_its_first_block) {
    const std::uint64_t file = std::uint64_t{1} << 30;
    way_in_chooser chooser = start_choosing(file, window);
    std::uint64_t trial_blocks = 0;
    std::uint64_t longest_trial = 0;
    take_file(chooser, 1 << 20, [&](const taken_block& taken) {
        trial_blocks = taken.way == way_in::mapped ? trial_blocks + 1 : 0;
        longest_trial = trial_blocks > longest_trial ? trial_blocks : longest_trial;
        return taken.bytes * (taken.way == way_in::read ? 100 : 500);
    });
    EXPECT_EQ(longest_trial, 1U) << "a trial went on after it had plainly lost";
    EXPECT_EQ(chooser.settled, way_in::read);
}

// Mapping begins at a window's start, and the program reads up to one
// before it maps: each change to mapping, from the first trial on, falls on
// a window's start, however the blocks grow, whatever blocks count for
// neither way, and after trials that stopped short.
TEST(chooser_trials, each_change_to_mapping_falls_on_a_window_start) {
    const std::uint64_t file = std::uint64_t{1} << 30;
    way_in_chooser chooser = start_choosing(file, window);
    way_in last = way_in::read;
    int changes = 0;
    take_file(chooser, 128 << 10, [&](const taken_block& taken) {
        const auto [way, done, bytes] = taken;
        if (way != last && way == way_in::mapped) {
            EXPECT_EQ(done % window, 0U) << "mapping began inside a window, at byte " << done;
            ++changes;
        }
        last = way;
        // Mapping costs a little less, with some windows far dearer, so that
        // trials win, lose and stop short.
        const std::uint64_t per_byte = way == way_in::read        ? 100
                                       : (done / window) % 7 == 3 ? 400
                                                                  : 90;
        return bytes * per_byte;
    });
    EXPECT_GE(changes, 4) << "too few changes to mapping to tell";
}

// Pages not in the page cache mean reading, at once: a trial that finds
// them so is called off, mapping is never settled on, and asking again,
// which costs some microseconds, comes a few samples later.
TEST(chooser_hints, pages_not_cached_are_read) {
    way_in_chooser chooser = start_choosing(std::uint64_t{1} << 30, window);
    std::uint64_t asked = 0;
    for (int block = 0; block < 1024; ++block) {
        const std::uint64_t bytes = next_block_bytes(chooser, 1 << 20);
        if (next_way(chooser) == way_in::mapped) {
            ++asked;
            pages_not_cached(chooser);  // each window comes from disk
            EXPECT_EQ(next_way(chooser), way_in::read);
        }
        count_block(chooser, way_in::read, {bytes, bytes * 100});
    }
    EXPECT_LE(asked, 64U) << "mapping was asked of too often for pages not cached";
    EXPECT_EQ(chooser.settled, way_in::read);
}

// Takes a block where mapping costs 70 ps a byte and reading 100, or 1,000
// where the pages come from disk, as the program would: a window whose pages
// are not cached is read.
void take_block(way_in_chooser& chooser, bool cached) {
    way_in way = next_way(chooser);
    const std::uint64_t bytes = next_block_bytes(chooser, 1 << 20);
    if (way == way_in::mapped && !cached) {
        pages_not_cached(chooser);
        way = way_in::read;
    }
    const std::uint64_t per_byte = way == way_in::read ? (cached ? 100 : 1000) : 70;
    count_block(chooser, way, {bytes, bytes * per_byte});
}

// Where mapping pays and is settled, a stretch of the file that is not in
// the page cache is read, and mapping goes on after it without a trial.
TEST(chooser_hints, pages_not_cached_leave_mapping_settled) {
    way_in_chooser chooser = start_choosing(std::uint64_t{1} << 30, window);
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
        mapped += next_way(chooser) == way_in::mapped ? 1 : 0;
        take_block(chooser, true);
    }
    EXPECT_GE(mapped, 56) << "mapping did not go on after the stretch read from disk";
}

}  // namespace
