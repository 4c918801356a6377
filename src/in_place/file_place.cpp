// SPDX-License-Identifier: MIT
#include "in_place/file_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "streams/descriptor_io.hpp"

namespace {

// How many symbolic links a walk follows before it fails with ELOOP: as many
// as the kernel's own lookup follows (its MAXSYMLINKS), so that the walk
// reaches every file that lookup reaches.
constexpr int most_links_followed = 40;

// A folder opened for working in, and whether it could be opened for reading.
struct opened_folder {
    int fd;
    bool readable;
};

// Opens the folder `path` names, from `at`, for working in.
opened_folder open_folder(int at, const char* path) {
    const int fd = off_standard_streams(openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0 && errno == EACCES) {
        return {off_standard_streams(openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC)), false};
    }
    return {fd, fd >= 0};
}

}  // namespace

bool enter_place(file_place& place, int at, const char* path) {
    const std::size_t length = std::strlen(path);
    const char* slash = std::strrchr(path, '/');
    const char* base = slash == nullptr ? path : slash + 1;
    const std::size_t base_length = std::strlen(base);
    if (base_length >= sizeof place.base || length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    char folder[PATH_MAX] = ".";
    if (slash != nullptr) {
        // The folder part, up to the last slash; "/" stays "/".
        const std::size_t folder_length =
            slash == path ? 1 : static_cast<std::size_t>(slash - path);
        std::memcpy(folder, path, folder_length);
        folder[folder_length] = '\0';
    }
    const opened_folder opened = open_folder(at, folder);
    const int directory = opened.fd;
    struct stat status = {};
    if (directory < 0 || fstat(directory, &status) != 0) {
        const int reason = errno;
        if (directory >= 0) {
            (void)close(directory);
        }
        errno = reason;
        return false;
    }
    if (place.directory >= 0) {
        (void)close(place.directory);
    }
    place.directory = directory;
    place.directory_readable = opened.readable;
    place.directory_device = status.st_dev;
    place.directory_inode = status.st_ino;
    std::memcpy(place.base, base, base_length + 1);
    return true;
}

bool locate_file(file_place& place, const char* name, struct stat& status) {
    if (!enter_place(place, AT_FDCWD, name)) {
        return false;
    }
    for (int links = 0; links < most_links_followed; ++links) {
        if (fstatat(place.directory, place.base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (!S_ISLNK(status.st_mode)) {
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(place.directory, place.base, target, sizeof target);
        if (length < 0 && errno == EINVAL) {
            continue;  // a link no longer: another process changed the name; look again
        }
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
            errno = length < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        target[length] = '\0';
        place.through_links = true;
        if (!enter_place(place, place.directory, target)) {
            return false;
        }
    }
    errno = ELOOP;
    return false;
}

bool same_folder(const file_place& one, const file_place& other) {
    return one.directory_device == other.directory_device &&
           one.directory_inode == other.directory_inode;
}
