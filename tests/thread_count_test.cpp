// SPDX-License-Identifier: MIT
// How many threads a long file takes, by the rules of thread_count.hpp.
#include "streams/thread_count.hpp"

#include <gtest/gtest.h>

namespace {

using namespace thread_rules;

struct count_case {
    const char* name;
    thread_facts facts;
    int threads;
};

// One thread wherever threads cannot pay or are not allowed; the count
// asked for wherever they may be; otherwise the CPUs allowed, no more than
// what pays for the output.
TEST(thread_count, follows_its_rules) {
    constexpr std::uint64_t enough = threaded_least_bytes;
    const auto facts = [](bool may, std::uint64_t left, int asked, int cpus, threaded_output out) {
        return thread_facts{may, left, asked, cpus, out};
    };
    using out = threaded_output;
    const count_case cases[] = {
        {"not_a_file_that_may_be", facts(false, enough, 4, 8, out::device), 1},
        {"short", facts(true, enough - 1, 4, 8, out::device), 1},
        {"asked", facts(true, enough, 3, 1, out::stream), 3},
        {"one_cpu", facts(true, enough, 0, 1, out::device), 1},
        {"to_a_pipe", facts(true, enough, 0, 16, out::stream), 1},
        {"to_a_file", facts(true, enough, 0, 16, out::regular_file), threads_to_a_file},
        {"to_a_device", facts(true, enough, 0, 16, out::device), threads_to_a_device},
        {"tallied", facts(true, enough, 0, 16, out::none), threads_to_tally},
        {"fewer_cpus", facts(true, enough, 0, 3, out::device), 3},
        {"two_cpus_to_a_file", facts(true, enough, 0, 2, out::regular_file), 2},
    };
    for (const count_case& c : cases) {
        EXPECT_EQ(choose_threads(c.facts), c.threads) << c.name;
    }
    // --guard's watched copy takes one thread into a file another writer
    // may share, and otherwise as many as the plain filter.
    const auto watched = [&](int asked, threaded_output output, bool shared) {
        thread_facts made = facts(true, enough, asked, 16, output);
        made.watched = true;
        made.output_shared = shared;
        return made;
    };
    thread_facts shared_plain = facts(true, enough, 0, 16, out::regular_file);
    shared_plain.output_shared = true;
    const count_case guarded[] = {
        {"watched_into_a_shared_file", watched(0, out::regular_file, true), 1},
        {"watched_into_a_file_of_its_own", watched(0, out::regular_file, false), threads_to_a_file},
        {"watched_to_a_device", watched(0, out::device, false), threads_to_a_device},
        {"watched_and_asked", watched(3, out::regular_file, true), 3},
        {"plain_into_a_shared_file", shared_plain, threads_to_a_file},
    };
    for (const count_case& c : guarded) {
        EXPECT_EQ(choose_threads(c.facts), c.threads) << c.name;
    }
    // Rule 5's caps pay, and fit the ring.
    EXPECT_GE(threads_to_a_file, 2);
    EXPECT_LE(threads_to_a_device, most_threads);
    EXPECT_LE(threads_to_tally, most_threads);
}

}  // namespace
