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
#include "diagnostics.hpp"
#include "filter_loop.hpp"
#include "keep_metadata.hpp"
#include "owned_descriptor.hpp"
#include "replacement_file.hpp"

namespace {

// Writes the conversion of `original` into the new file, makes it the
// original's in everything but content, and puts it in the original's
// place.
step_result convert_into(const translation& how, const char* base, const stream_facts& original,
                         replacement_file& created, converted_files& done) {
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
    if (!put_in_place(created, base)) {
        return failed_because("cannot replace it");
    }
    // Converted now, whatever the directory's flush says: it must not be
    // converted again under another name.
    remember_converted(done, replacement);
    if (fsync(created.directory) != 0) {
        return failed_because("replaced, but its directory cannot be flushed to disk");
    }
    return {};
}

// The directory part and the last part of an absolute path, in place.
const char* split_path(char* path, const char*& directory) {
    char* slash = std::strrchr(path, '/');
    if (slash == path) {
        directory = "/";
        return path + 1;
    }
    *slash = '\0';
    directory = path;
    return slash + 1;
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

// Converts `base`, the regular file of `status` in `directory`, in place.
step_result convert_file_in(const translation& how, int directory, const char* base,
                            const struct stat& status, converted_files& done) {
    stream_facts original;
    const owned_descriptor opened(
        openat(directory, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.fd < 0 || !examine_stream(opened.fd, original)) {
        return failed_because(nullptr);
    }
    if (original.status.st_dev != status.st_dev || original.status.st_ino != status.st_ino) {
        return {false, "changed while it was opened", EAGAIN};
    }
    replacement_file created;
    if (!create_replacement(directory, created)) {
        return failed_because("cannot create its replacement beside it");
    }
    const step_result result = convert_into(how, base, original, created, done);
    discard_replacement(created);
    return result;
}

// Converts the file `name` names (through any symbolic links, which stay),
// unless it is converted already. Why not where it could not be.
step_result convert_file(const translation& how, const char* name, converted_files& done) {
    char resolved[PATH_MAX];
    if (realpath(name, resolved) == nullptr) {
        return failed_because(nullptr);
    }
    const char* directory_path = nullptr;
    const char* base = split_path(resolved, directory_path);
    const owned_descriptor directory(open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) {
        return failed_because("cannot open its directory");
    }
    struct stat status = {};
    if (fstatat(directory.fd, base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed_because(nullptr);
    }
    if (already_converted(done, status)) {
        return {};
    }
    const step_result replaceable = can_be_replaced(status);
    if (!replaceable.done) {
        return replaceable;
    }
    return convert_file_in(how, directory.fd, base, status, done);
}

}  // namespace

int convert_in_place(const translation& how, const char* const* names, int count) {
    guard_replacements_against_signals();
    // A file that outgrows the caller's size limit fails alone, as a full
    // disk does, instead of ending the run.
    (void)signal(SIGXFSZ, SIG_IGN);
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
