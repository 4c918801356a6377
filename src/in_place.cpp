// SPDX-License-Identifier: MIT
// Each file in turn: its conversion goes into a new file beside it
// (replacement_file.hpp), which is given everything of the original's but
// content and times (keep_metadata.hpp), flushed to disk and renamed over
// the original; then the directory is flushed.
#include "in_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "converted_files.hpp"
#include "descriptor_io.hpp"
#include "diagnostics.hpp"
#include "filter_loop.hpp"
#include "keep_metadata.hpp"
#include "owned_descriptor.hpp"
#include "replacement_file.hpp"

namespace {

// Where a file is: the folder it is in, and its name there.
struct file_place {
    int directory = -1;
    // Opened for reading, so that it can be flushed; else opened only to
    // work in (a folder that may be written and searched but not read).
    bool directory_readable = false;
    char base[NAME_MAX + 1] = {};
};

// Opens the folder `path` names for working in, relative to `at`.
int open_directory(int at, const char* path, bool& readable) {
    int fd = off_standard_streams(openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES) {
        fd = off_standard_streams(openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return fd;
}

// Makes `place` the folder and name of `path`, relative to the folder `at`:
// the folder part is opened, the last part kept. False with errno set.
bool enter(file_place& place, int at, const char* path) {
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
    bool readable = false;
    const int directory = open_directory(at, folder, readable);
    if (directory < 0) {
        return false;
    }
    if (place.directory >= 0) {
        (void)close(place.directory);
    }
    place.directory = directory;
    place.directory_readable = readable;
    std::memcpy(place.base, base, base_length + 1);
    return true;
}

// Finds the file that `name` names, following symbolic links one at a time
// from the folder each is in, as the kernel does, so that no path is ever
// longer than the links themselves. The last part is no link then. False
// with errno set; the caller closes place.directory either way.
bool locate(file_place& place, const char* name) {
    if (!enter(place, AT_FDCWD, name)) {
        return false;
    }
    for (int links = 0; links < 40; ++links) {  // as many as the kernel follows
        struct stat status = {};
        if (fstatat(place.directory, place.base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (!S_ISLNK(status.st_mode)) {
            return true;
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(place.directory, place.base, target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
            errno = length < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        target[length] = '\0';
        if (!enter(place, place.directory, target)) {
            return false;
        }
    }
    errno = ELOOP;
    return false;
}

// Flushes the folder's new entry to disk: through the folder where it could
// be opened for reading, else by flushing the new file's whole file system.
bool flush_directory(const file_place& place, int new_file) {
    return place.directory_readable ? fsync(place.directory) == 0 : syncfs(new_file) == 0;
}

// Whether the original is as it was when it was opened: the same size,
// modification time and change time.
bool unchanged_since(int fd, const struct stat& before) {
    struct stat now = {};
    return fstat(fd, &now) == 0 && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Writes the conversion of `original` into the new file, makes it the
// original's in everything but content, and puts it in the original's
// place.
step_result convert_into(const translation& how, const file_place& place,
                         const stream_facts& original, replacement_file& created,
                         converted_files& done) {
    const step_result flags_kept = keep_inode_flags(original.fd, created.fd);
    if (!flags_kept.done) {
        return flags_kept;
    }
    switch (copy_translated(how, filter_buffer_size, original, created.fd)) {
        case copy_result::done:
            break;
        case copy_result::read_failed:
            return failed_because("read error");
        case copy_result::write_failed:
            return failed_because("write error");
    }
    const step_result kept = keep_metadata(original.fd, original.status, created.fd);
    if (!kept.done) {
        return kept;
    }
    if (fsync(created.fd) != 0) {
        return failed_because("cannot flush its replacement to disk");
    }
    struct stat replacement = {};
    if (fstat(created.fd, &replacement) != 0) {
        return failed_because("cannot examine its replacement");
    }
    // Another process may have written to the original meanwhile, through a
    // descriptor of its own; what it wrote would be lost.
    if (!unchanged_since(original.fd, original.status)) {
        return {false, "changed while it was converted; left as it was"};
    }
    if (!put_in_place(created, place.base)) {
        return failed_because("cannot replace it");
    }
    // Converted now, whatever the directory's flush says: it must not be
    // converted again under another name.
    remember_converted(done, replacement);
    if (!flush_directory(place, created.fd)) {
        return failed_because("replaced, but its directory cannot be flushed to disk");
    }
    return {};
}

// Whether a file of this status can be replaced at all; why not where it
// cannot. Nothing is opened to tell: a FIFO would wait for a writer, and a
// device may act on being opened.
step_result can_be_replaced(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return {false, "not a regular file"};
    }
    if (status.st_nlink > 1) {
        static char why[256];
        (void)std::snprintf(why, sizeof why,
                            "has %lu hard links, which replacing it would part; "
                            "convert it with '%s < FILE 1<> FILE' instead",
                            static_cast<unsigned long>(status.st_nlink), program_name());
        return {false, why};
    }
    return {};
}

// Converts the regular file of `status` at `place` in place.
step_result convert_file_at(const translation& how, const file_place& place,
                            const struct stat& status, converted_files& done) {
    stream_facts original;
    const owned_descriptor opened(off_standard_streams(openat(
        place.directory, place.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    if (opened.fd < 0 || !examine_stream(opened.fd, original)) {
        return failed_because(nullptr);
    }
    if (original.status.st_dev != status.st_dev || original.status.st_ino != status.st_ino) {
        return {false, "changed while it was opened", EAGAIN};
    }
    replacement_file created;
    if (!create_replacement(place.directory, created)) {
        return failed_because("cannot create its replacement beside it");
    }
    const step_result result = convert_into(how, place, original, created, done);
    discard_replacement(created);
    return result;
}

// Converts the file `name` names (through any symbolic links, which stay),
// unless it is converted already. Why not where it could not be.
step_result convert_file(const translation& how, const char* name, converted_files& done) {
    struct stat status = {};
    if (stat(name, &status) != 0) {
        return failed_because(nullptr);
    }
    if (!S_ISREG(status.st_mode)) {  // a directory, `/` among them, has no place to take
        return {false, "not a regular file"};
    }
    file_place place;
    const bool found = locate(place, name);
    const owned_descriptor directory(place.directory);
    if (!found) {
        return failed_because(nullptr);
    }
    if (fstatat(place.directory, place.base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed_because(nullptr);
    }
    if (already_converted(done, status)) {
        return {};
    }
    const step_result replaceable = can_be_replaced(status);
    if (!replaceable.done) {
        return replaceable;
    }
    return convert_file_at(how, place, status, done);
}

}  // namespace

int convert_in_place(const translation& how, const char* const* names, int count) {
    // A file that outgrows the caller's size limit fails alone, as a full
    // disk does, instead of ending the run.
    (void)signal(SIGXFSZ, SIG_IGN);
    guard_replacements_against_signals();
    converted_files done;
    if (!make_room(done, count)) {
        report(nullptr, "cannot keep count of the files converted", errno);
        return EXIT_FAILURE;
    }
    bool all_converted = true;
    for (int i = 0; i < count; ++i) {
        const step_result result = convert_file(how, names[i], done);
        if (!result.done) {
            report(names[i], result.what, result.reason);
            all_converted = false;
        }
    }
    return all_converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
