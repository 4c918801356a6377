// SPDX-License-Identifier: MIT
// Threads that work beside the main one on a long file, and nothing else:
// each runs `work` until it returns, with every signal blocked, so that a
// signal is taken by the main thread alone, where the programs catch what
// they catch (the in-place cleanup, a SIGBUS from a mapped window), and on
// a small stack of its own, since the work keeps its buffers elsewhere.
#pragma once

#include <pthread.h>

#include "streams/thread_count.hpp"

struct worker_threads {
    pthread_t ids[thread_rules::most_threads] = {};
    int count = 0;
};

// Starts up to `count` (at most most_threads) threads running `work` on
// `argument`: as many as the system lets start, perhaps none.
void start_workers(worker_threads& workers, int count, void* (*work)(void*), void* argument);

// Waits for every thread started to return.
void join_workers(worker_threads& workers);
