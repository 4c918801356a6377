// SPDX-License-Identifier: MIT
// The choice between reading a file and mapping it, driven by costs made up
// for the test: machines where mapping pays, where it never does, where it
// stops or starts paying half-way, noisy ones, and files too short to judge.
// Nothing here depends on the machine the test runs on.
#include "way_in_chooser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

constexpr std::uint64_t window = std::uint64_t{4} << 20;  // as the program maps

// A made-up machine: what a byte costs each way, in picoseconds, before and
// after `change_at` bytes, with some noise on each block, and on a busy
// machine bursts of three blocks that each take three times as long.
struct machine {
    const char* name;
    std::uint64_t file_mib;
    double read_ps, mapped_ps;              // per byte, at first
    double read_ps_later, mapped_ps_later;  // per byte, after change_at
    double change_at_share;                 // of the file; 1 for no change
    double noise;                           // each block's cost times 1 +- this, at random
    double most_over_best;                  // the run's cost over the best way's, at most
    const char* last_way;                   // the way settled on at the end: read, mapped or either
    double burst_share = 0;                 // of the blocks, those that begin a burst
};

struct run_result {
    double cost = 0;       // of the run, in picoseconds
    double best_cost = 0;  // of the better way for each byte, known in hindsight
    std::uint64_t switches = 0;
    way_in settled = way_in::read;  // at the end
};

run_result simulate(const machine& m, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(1 - m.noise, 1 + m.noise);
    std::bernoulli_distribution burst_begins(m.burst_share);
    int burst_left = 0;
    const std::uint64_t file = m.file_mib << 20;
    way_in_chooser chooser = start_choosing(file, window);
    run_result result;
    std::uint64_t want = 128 << 10;  // as the filter loop's reads grow
    way_in before = way_in::read;
    for (std::uint64_t done = 0; done < file;) {
        const way_in way = next_way(chooser);
        std::uint64_t bytes = next_block_bytes(chooser, want);
        bytes = bytes < file - done ? bytes : file - done;
        const bool later =
            static_cast<double>(done) >= m.change_at_share * static_cast<double>(file);
        const double read = later ? m.read_ps_later : m.read_ps;
        const double mapped = later ? m.mapped_ps_later : m.mapped_ps;
        burst_left = burst_left > 0 ? burst_left - 1 : (burst_begins(random) ? 3 : 0);
        const double slowed = burst_left > 0 ? 3 : 1;  // whichever way the block takes
        const double cost = static_cast<double>(bytes) * (way == way_in::read ? read : mapped) *
                            jitter(random) * slowed;
        count_block(chooser, way, {bytes, static_cast<std::uint64_t>(cost / 1000)});
        result.cost += cost;
        result.best_cost += static_cast<double>(bytes) * (read < mapped ? read : mapped) * slowed;
        result.switches += way != before ? 1 : 0;
        before = way;
        done += bytes;
        want = want < (1U << 20) ? 2 * want : want;
    }
    result.settled = chooser.settled;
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
                << "seed " << seed << ": ends settled on the other way";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    machines, chooser,
    testing::Values(
        // Mapping clearly cheaper, as for a file read back from disk on some CPUs.
        machine{"mapping_pays", 1024, 100, 70, 100, 70, 1, 0.05, 1.05, "mapped"},
        machine{"mapping_pays_at_256_mib", 256, 100, 70, 100, 70, 1, 0.05, 1.05, "mapped"},
        // Mapping never pays: the trials are all it costs, under 2 %.
        machine{"mapping_never_pays", 1024, 100, 160, 100, 160, 1, 0.05, 1.02, "read"},
        machine{"mapping_never_pays_at_256_mib", 256, 100, 160, 100, 160, 1, 0.05, 1.02, "read"},
        machine{"mapping_far_worse", 1024, 100, 215, 100, 215, 1, 0.05, 1.02, "read"},
        // The state changes half-way: the page cache dropped, or filled.
        machine{"mapping_stops_paying", 1024, 100, 70, 100, 200, 0.5, 0.05, 1.10, "read"},
        machine{"mapping_starts_paying", 1024, 100, 160, 100, 60, 0.5, 0.05, 1.10, "mapped"},
        // Ways alike but noisy, or one slightly better: reading stays, or
        // the cost stays close to the better one either way.
        machine{"alike_and_noisy", 1024, 100, 100, 100, 100, 1, 0.3, 1.05, "either"},
        machine{"mapping_slightly_worse_and_noisy", 1024, 100, 104, 100, 104, 1, 0.3, 1.05,
                "either"},
        // A busy machine: bursts of slow blocks, in whichever way is taken,
        // neither settle the way that costs more nor unsettle the one that
        // costs less.
        machine{"mapping_pays_on_a_busy_machine", 1024, 100, 70, 100, 70, 1, 0.05, 1.05, "mapped",
                0.01},
        machine{"mapping_pays_at_256_mib_on_a_busy_machine", 256, 100, 70, 100, 70, 1, 0.05, 1.05,
                "mapped", 0.01},
        machine{"mapping_pays_a_little_at_256_mib_on_a_busy_machine", 256, 100, 85, 100, 85, 1,
                0.05, 1.05, "mapped", 0.01},
        machine{"mapping_never_pays_on_a_busy_machine", 1024, 100, 130, 100, 130, 1, 0.05, 1.02,
                "read", 0.01},
        // Too short to judge: read, whatever mapping would have cost.
        machine{"too_short_to_judge", 64, 100, 50, 100, 50, 1, 0.05, 2.1, "read"},
        machine{"too_short_and_mapping_worse", 64, 100, 300, 100, 300, 1, 0.05, 1.06, "read"}),
    [](const testing::TestParamInfo<machine>& param_info) {
        return std::string(param_info.param.name);
    });

// One block that took far too long, or far too little, does not flip the
// choice on its own.
TEST(chooser_noise, one_wild_block_does_not_flip_the_choice) {
    const std::uint64_t file = std::uint64_t{1} << 30;
    for (const double wild : {0.01, 100.0}) {
        way_in_chooser chooser = start_choosing(file, window);
        std::uint64_t switches = 0;
        way_in before = way_in::read;
        std::uint64_t block = 0;
        for (std::uint64_t done = 0; done < file; ++block) {
            const way_in way = next_way(chooser);
            const std::uint64_t bytes = next_block_bytes(chooser, 1 << 20);
            // Mapping costs 1.5x reading; block 40, read, is wild.
            const double per_byte = way == way_in::read ? 100 : 150;
            const double factor = block == 40 && way == way_in::read ? wild : 1;
            count_block(chooser, way,
                        {bytes, static_cast<std::uint64_t>(static_cast<double>(bytes) * per_byte *
                                                           factor)});
            switches += way != before && way == way_in::mapped ? 1 : 0;
            before = way;
            done += bytes;
        }
        EXPECT_LE(switches, 4U) << "a wild block of " << wild << "x made mapping settle";
        EXPECT_EQ(next_way(chooser), way_in::read);
    }
}

// Pages not in the page cache mean reading, at once: a trial that finds
// them so is called off, and mapping is never settled on.
TEST(chooser_hints, pages_not_cached_settle_reading) {
    way_in_chooser chooser = start_choosing(std::uint64_t{1} << 30, window);
    std::uint64_t trials = 0;
    for (int block = 0; block < 1024; ++block) {
        const std::uint64_t bytes = next_block_bytes(chooser, 1 << 20);
        if (next_way(chooser) == way_in::mapped) {
            ++trials;
            pages_not_cached(chooser);  // each window comes from disk
            EXPECT_EQ(next_way(chooser), way_in::read);
        }
        count_block(chooser, way_in::read, {bytes, bytes * 100});
    }
    EXPECT_LE(trials, 8U) << "mapping was tried too often for pages not cached";
}

}  // namespace
