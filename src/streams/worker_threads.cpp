// SPDX-License-Identifier: MIT
#include "streams/worker_threads.hpp"

#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace {

// A worker's calls go a few frames deep, with a tally (some 200 bytes) at
// most among their locals; the sanitizers' frames are several times larger.
constexpr std::size_t worker_stack_bytes = std::size_t{128} * 1024;

}  // namespace

void start_workers(worker_threads& workers, int count, void* (*work)(void*), void* argument) {
    workers.count = 0;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    const std::size_t stack = least > 0 && static_cast<std::size_t>(least) > worker_stack_bytes
                                  ? static_cast<std::size_t>(least)
                                  : worker_stack_bytes;
    (void)pthread_attr_setstacksize(&attributes, stack);
    // A thread starts with the mask of the one that starts it.
    sigset_t all;
    sigset_t before;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &before);
    const int most = count < thread_rules::most_threads ? count : thread_rules::most_threads;
    for (int i = 0; i < most; ++i) {
        if (pthread_create(&workers.ids[workers.count], &attributes, work, argument) != 0) {
            break;
        }
        ++workers.count;
    }
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    (void)pthread_attr_destroy(&attributes);
}

void join_workers(worker_threads& workers) {
    for (int i = 0; i < workers.count; ++i) {
        (void)pthread_join(workers.ids[i], nullptr);
    }
    workers.count = 0;
}
