// SPDX-License-Identifier: MIT
#include "in_place/batch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "in_place/converted_files.hpp"

namespace {

// The descriptors a file of a batch holds at most: the folder, the original,
// the new file and the backup's folder, and one to spare, which the kernel's
// lookup of the file being added holds for a moment.
constexpr rlim_t descriptors_per_file = 5;

// The margin of descriptors kept free for everything a run holds besides
// its batch's files (a folder the walk to a file opens before it closes the
// last, the C library's own), with room to spare.
constexpr rlim_t descriptors_kept_free = 32;

// The limit assumed where the system will not tell it: a small one, so that
// a batch never counts on descriptors it may not have.
constexpr rlim_t assumed_descriptor_limit = 64;

// How many descriptors the process has open, as /proc tells; 0 where it
// cannot tell (no /proc, as in a bare chroot).
std::size_t open_descriptors() {
    const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return 0;
    }
    std::size_t entries = 0;
    alignas(8) char buffer[4096];
    for (ssize_t length; (length = getdents64(folder, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            dirent64 entry = {};
            std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
            if (buffer[at + static_cast<ssize_t>(offsetof(dirent64, d_name))] != '.') {
                ++entries;
            }
            at += entry.d_reclen;
        }
    }
    (void)close(folder);
    return entries > 0 ? entries - 1 : 0;  // less the folder's own descriptor
}

std::int64_t nanoseconds_since(const timespec& start) {
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec - start.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(now.tv_nsec - start.tv_nsec);
}

}  // namespace

std::size_t batch_capacity() {
    rlimit limit = {};
    const rlim_t descriptors =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : assumed_descriptor_limit;
    const rlim_t in_use = open_descriptors();
    const rlim_t free = descriptors > in_use ? descriptors - in_use : 0;
    // A batch of one, whatever is free: each file is still tried alone.
    const rlim_t usable = free > descriptors_kept_free + descriptors_per_file
                              ? (free - descriptors_kept_free) / descriptors_per_file
                              : 1;
    return usable < most_named_replacements ? static_cast<std::size_t>(usable)
                                            : most_named_replacements;
}

bool batch_is_full(const batch& pending) {
    return pending.taken >= pending.capacity || pending.bytes >= batch_bytes ||
           (pending.taken > 0 && nanoseconds_since(pending.started) >= batch_nanoseconds);
}

std::size_t place_in_batch(const batch& pending, const struct stat& status) {
    std::size_t i = 0;
    while (i < pending.count &&
           (pending.files[i].failed || !same_file(pending.files[i].original.status, status))) {
        ++i;
    }
    return i;
}

bool backup_planned_in_batch(const batch& pending, const backup_plan& plan) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        const file_place& other = pending.files[i].backup.backup;
        if (other.directory >= 0 && same_folder(other, plan.backup) &&
            std::strcmp(other.base, plan.backup.base) == 0) {
            return true;
        }
    }
    return false;
}

bool batch_makes_backups(const batch& pending) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        if (pending.files[i].backup.backup.directory >= 0) {
            return true;
        }
    }
    return false;
}

void keep_failure(batch& pending, const step_result& why) {
    pending_file& file = pending.files[pending.count++];
    file.failed = true;
    file.why = why;
}

void release(pending_file& file) {
    discard_replacement(file.created);
    if (file.place_held) {
        file.place.directory = -1;
        file.place_held = false;
    }
    for (int* fd : {&file.looked_up, &file.original.fd, &file.place.directory,
                    &file.backup.backup.directory}) {
        if (*fd >= 0) {
            (void)close(*fd);
            *fd = -1;
        }
    }
}

void empty_batch(batch& pending) {
    pending.count = 0;
    pending.taken = 0;
    pending.bytes = 0;
}
