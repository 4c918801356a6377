// SPDX-License-Identifier: MIT
#include "streams/early_writeback.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "streams/worker_threads.hpp"

namespace {

using namespace writeback_rules;

// The file under way, and its flushing thread's errand.
struct writeback_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int fd = -1;
    bool flusher_started = false;
    // Under the lock.
    bool flush_asked = false;
    bool flushing = false;
    bool ending = false;
    int failure = 0;  // the first errno reported, 0 where none
};
writeback_state state;
worker_threads flusher;

// Rule 2: the file systems that keep their files in memory alone.
bool held_in_memory(int fd) {
    struct statfs system = {};
    if (fstatfs(fd, &system) != 0) {
        return false;  // nothing known: as a disk would be
    }
    const auto type = static_cast<unsigned long>(system.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// Whether a failure to begin write-back says only that it cannot be begun
// here (an old kernel, an emulator, a descriptor it does not apply to),
// rather than that writing failed.
bool cannot_begin(int reason) {
    return reason == ENOSYS || reason == EINVAL || reason == ESPIPE || reason == EOPNOTSUPP;
}

void note_failure(int reason) {
    (void)pthread_mutex_lock(&state.lock);
    if (state.failure == 0) {
        state.failure = reason;
    }
    (void)pthread_mutex_unlock(&state.lock);
}

// False, with errno set, where a failure was noted.
bool no_failure() {
    (void)pthread_mutex_lock(&state.lock);
    const int failure = state.failure;
    (void)pthread_mutex_unlock(&state.lock);
    errno = failure;
    return failure == 0;
}

// Rule 4: flushes the file each time it is asked to, until the end; a flush
// asked for before the end is made all the same, and the caller's last
// finds it done.
void* flush_when_asked(void* /*unused*/) {
    (void)pthread_mutex_lock(&state.lock);
    for (;;) {
        while (!state.flush_asked && !state.ending) {
            (void)pthread_cond_wait(&state.changed, &state.lock);
        }
        if (!state.flush_asked) {
            break;
        }
        state.flush_asked = false;
        state.flushing = true;
        (void)pthread_mutex_unlock(&state.lock);
        const bool flushed = fdatasync(state.fd) == 0 || cannot_begin(errno);
        const int reason = errno;
        (void)pthread_mutex_lock(&state.lock);
        state.flushing = false;
        if (!flushed && state.failure == 0) {
            state.failure = reason;
        }
    }
    (void)pthread_mutex_unlock(&state.lock);
    return nullptr;
}

void ask_for_flush() {
    (void)pthread_mutex_lock(&state.lock);
    if (!state.flushing) {
        state.flush_asked = true;
        (void)pthread_cond_signal(&state.changed);
    }
    (void)pthread_mutex_unlock(&state.lock);
}

}  // namespace

bool begin_early_writeback(int fd, std::uint64_t length) {
    state.fd = -1;
    state.flush_asked = false;
    state.flushing = false;
    state.ending = false;
    state.failure = 0;
    if (length < flush_stretch_bytes || held_in_memory(fd)) {
        return false;
    }
    state.fd = fd;
    start_workers(flusher, 1, flush_when_asked, nullptr);
    state.flusher_started = flusher.count > 0;
    return true;
}

bool written_for_writeback(const written_part& part) {
    const auto begin = static_cast<std::uint64_t>(part.at);
    const std::uint64_t end = begin + part.length;
    for (std::uint64_t through = (begin / writeback_stretch_bytes + 1) * writeback_stretch_bytes;
         through <= end; through += writeback_stretch_bytes) {
        if (sync_file_range(state.fd, static_cast<off_t>(through - writeback_stretch_bytes),
                            static_cast<off_t>(writeback_stretch_bytes),
                            SYNC_FILE_RANGE_WRITE) != 0 &&
            !cannot_begin(errno)) {
            note_failure(errno);
        }
        if (state.flusher_started && through % flush_stretch_bytes == 0) {
            ask_for_flush();
        }
    }
    return no_failure();
}

bool end_early_writeback() {
    if (state.flusher_started) {
        (void)pthread_mutex_lock(&state.lock);
        state.ending = true;
        (void)pthread_cond_signal(&state.changed);
        (void)pthread_mutex_unlock(&state.lock);
        join_workers(flusher);
        state.flusher_started = false;
    }
    state.fd = -1;
    return no_failure();
}
