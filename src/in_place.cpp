// SPDX-License-Identifier: MIT
// The conversion goes into a new file beside the original, which is given
// everything of the original's that a reader or a backup can see (permission
// bits, owner and group, extended attributes, ACLs and security labels among
// them), flushed to disk, and renamed over the original; then the directory
// is flushed. The modification time is the new one, since the content has
// changed: tools that go by size and time, rsync among them, would otherwise
// skip a converted file.
//
// The new file is unnamed (O_TMPFILE) while it is written, so that a run
// killed by any signal leaves nothing behind; it is named only for the
// moment between linking it into the directory and renaming it. Where the
// file system has no unnamed files it gets a hidden name from the start.
// While a named new file exists, SIGINT, SIGTERM and SIGHUP remove it before
// the process ends by them.
#include "in_place.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// --- the files converted so far, by what the rename made of them

struct file_id {
    dev_t device;
    ino_t inode;
};

// Open addressing over twice as many slots as there can be files, so that a
// lookup stays short however many files are named. Inode 0 is no file's.
// The slots are one anonymous mapping sized by the command line, taken
// straight from the kernel: no heap, and no C++ runtime to load at start-up
// (a container from the standard library brought three more libraries into
// every run, and made start-up a third slower).
struct converted_files {
    file_id* slots = nullptr;
    std::size_t size = 0;  // a power of two
};

// False, with errno set, where the memory cannot be had.
bool make_room(converted_files& files, int count) {
    std::size_t size = 2;
    while (size < 2 * static_cast<std::size_t>(count)) {
        size *= 2;
    }
    void* memory = mmap(nullptr, size * sizeof(file_id), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    files.slots = static_cast<file_id*>(memory);  // zero-filled: every slot empty
    files.size = size;
    return true;
}

std::size_t first_slot(const converted_files& files, const file_id& id) {
    const auto mixed = static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                       static_cast<std::uint64_t>(id.device);
    return static_cast<std::size_t>(mixed >> 17) & (files.size - 1);
}

// The slot that holds `id`, or the empty one where it would go.
file_id& slot_for(converted_files& files, const file_id& id) {
    for (std::size_t i = first_slot(files, id);; i = (i + 1) & (files.size - 1)) {
        file_id& slot = files.slots[i];
        if (slot.inode == 0 || (slot.inode == id.inode && slot.device == id.device)) {
            return slot;
        }
    }
}

bool already_converted(converted_files& files, const struct stat& status) {
    return slot_for(files, {status.st_dev, status.st_ino}).inode != 0;
}

void remember_converted(converted_files& files, const struct stat& status) {
    slot_for(files, {status.st_dev, status.st_ino}) = {status.st_dev, status.st_ino};
}

// --- the named new file, and the signals that must not leave it behind

// What the handler removes. Changed only while the signals are blocked.
char pending_name[NAME_MAX + 1];
int pending_directory = -1;
volatile std::sig_atomic_t name_pending = 0;

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_cleanup_signal(int signal_number) {
    if (name_pending != 0) {
        (void)unlinkat(pending_directory, pending_name, 0);
    }
    // The handler was reset on entry: the signal now ends the process as it
    // would have without one.
    (void)raise(signal_number);
}

// A signal the caller ignores (nohup's SIGHUP) stays ignored.
void catch_cleanup_signals() {
    for (const int signal_number : cleanup_signals) {
        struct sigaction old_action = {};
        if (sigaction(signal_number, nullptr, &old_action) == 0 &&
            old_action.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = on_cleanup_signal;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        (void)sigemptyset(&action.sa_mask);
        (void)sigaction(signal_number, &action, nullptr);
    }
}

// Holds the cleanup signals back, so that a name and the file it stands for
// appear and go away together; returns the mask to put back.
sigset_t hold_cleanup_signals() {
    sigset_t set;
    sigset_t previous;
    (void)sigemptyset(&set);
    for (const int signal_number : cleanup_signals) {
        (void)sigaddset(&set, signal_number);
    }
    (void)sigprocmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void release_cleanup_signals(const sigset_t& previous) {
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// A hidden name in the directory for the new file, free at the time it is
// made: `.PROGRAM.` and twelve random letters. Call with the signals held.
void choose_pending_name(const char* program_name) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t noise[12] = {};
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        // O_EXCL and link(2) refuse a name that is taken, so names made of
        // the process and a count serve too; random ones are only harder
        // for others to take first.
        static std::uint64_t count = 0;
        std::uint64_t value = static_cast<std::uint64_t>(getpid()) << 24 | count++;
        for (std::uint8_t& byte : noise) {
            byte = static_cast<std::uint8_t>(value % 62);
            value /= 62;
        }
    }
    char suffix[sizeof noise + 1] = {};
    for (std::size_t i = 0; i < sizeof noise; ++i) {
        suffix[i] = letters[noise[i] % (sizeof letters - 1)];
    }
    (void)std::snprintf(pending_name, sizeof pending_name, ".%s.%s", program_name, suffix);
}

// Gives the new file, unnamed or not, a hidden name in `directory` by
// `make_name` (which creates the name or fails with errno), and registers it
// for the handler. Call with the signals held.
template <class maker>
bool name_new_file(const char* program_name, int directory, maker make_name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        choose_pending_name(program_name);
        if (make_name(pending_name)) {
            pending_directory = directory;
            name_pending = 1;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void forget_pending_name() {
    name_pending = 0;
    pending_directory = -1;
}

// --- one file

// How one file's conversion went; after a failure, what failed and why.
struct file_result {
    bool converted = false;
    const char* what = nullptr;  // null for a refusal reported already
    int reason = 0;
};

file_result failed(const char* what) {
    return {false, what, errno};
}

// The new file, and where it is.
struct new_file {
    int fd = -1;
    bool named = false;  // has pending_name in the directory
};

// Unnamed where the file system allows; otherwise named from the start.
bool create_new_file(const char* program_name, int directory, new_file& created) {
    created.fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (created.fd >= 0) {
        return true;
    }
    // Only a file system (or a kernel) without unnamed files is a reason
    // to name it; a directory that cannot be written is refused.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;
    }
    const sigset_t held = hold_cleanup_signals();
    created.named = name_new_file(program_name, directory, [&](const char* name) {
        created.fd = openat(directory, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        return created.fd >= 0;
    });
    const int reason = errno;
    release_cleanup_signals(held);
    errno = reason;
    return created.named;
}

// Removes a named new file that is not to replace anything.
void discard_new_file(new_file& created) {
    if (created.named) {
        const sigset_t held = hold_cleanup_signals();
        (void)unlinkat(pending_directory, pending_name, 0);
        forget_pending_name();
        created.named = false;
        release_cleanup_signals(held);
    }
    if (created.fd >= 0) {
        (void)close(created.fd);
        created.fd = -1;
    }
}

// Links an unnamed file into its directory under a hidden name. Through
// /proc any user may; where /proc is not mounted, as in a bare chroot,
// AT_EMPTY_PATH, which needs the privilege to do so.
bool link_unnamed(int fd, int directory, const char* name) {
    char path[40];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    return errno == ENOENT && linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0;
}

// Puts the new file in the place of `base`, whose content it now holds in
// full and on disk.
bool replace_original(const char* program_name, int directory, const char* base,
                      new_file& created) {
    const sigset_t held = hold_cleanup_signals();
    if (!created.named) {
        created.named = name_new_file(program_name, directory, [&](const char* name) {
            return link_unnamed(created.fd, directory, name);
        });
    }
    const bool replaced = created.named && renameat(directory, pending_name, directory, base) == 0;
    if (replaced) {
        forget_pending_name();
        created.named = false;
    }
    const int reason = errno;
    release_cleanup_signals(held);
    errno = reason;
    return replaced;
}

// Extended attributes are copied through these: a list of names and one
// value are at most 64 KiB each on Linux.
char attribute_names[65536];
char attribute_value[65536];
char existing_value[65536];
char existing_names[65536];

// Whether `name` is among the `length` bytes of NUL-ended names in `list`.
bool listed(const char* list, ssize_t length, const char* name) {
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
        if (std::strcmp(list + at, name) == 0) {
            return true;
        }
    }
    return false;
}

// Names of `fd`'s extended attributes into `list`: the length, 0 where the
// file system has none at all, or -1 with errno set.
ssize_t list_attributes(int fd, char* list, std::size_t size) {
    const ssize_t length = flistxattr(fd, list, size);
    return length < 0 && errno == ENOTSUP ? 0 : length;
}

// Makes the new file's extended attributes those of the original: each one
// copied that differs, each one the new file has of its own (an ACL taken
// from the directory's default) removed. Only a difference is ever set, so
// a file system that has none, or a label the new file already carries, is
// never a reason to fail.
bool keep_attributes(int original, int copy) {
    const ssize_t names_length = list_attributes(original, attribute_names, sizeof attribute_names);
    const ssize_t existing_length = list_attributes(copy, existing_names, sizeof existing_names);
    if (names_length < 0 || existing_length < 0) {
        return false;
    }
    for (ssize_t at = 0; at < names_length;) {
        const char* name = attribute_names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        const ssize_t length = fgetxattr(original, name, attribute_value, sizeof attribute_value);
        if (length < 0) {
            if (errno == ENODATA) {
                continue;  // removed from the original meanwhile
            }
            return false;
        }
        const ssize_t existing = fgetxattr(copy, name, existing_value, sizeof existing_value);
        if (existing == length &&
            std::memcmp(existing_value, attribute_value, static_cast<std::size_t>(length)) == 0) {
            continue;
        }
        if (fsetxattr(copy, name, attribute_value, static_cast<std::size_t>(length), 0) != 0) {
            return false;
        }
    }
    for (ssize_t at = 0; at < existing_length;) {
        const char* name = existing_names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        if (!listed(attribute_names, names_length, name) && fremovexattr(copy, name) != 0 &&
            errno != ENODATA) {
            return false;
        }
    }
    return true;
}

// Gives the new file the original's owner and group, extended attributes and
// permission bits, in that order: a change of owner clears the set-user-ID
// bit, and setting an ACL sets the group bits. Only what differs is set, so
// that what a file system does not have (owners on vfat) is no reason to
// fail, while what it has and refuses is.
file_result keep_metadata(int original, const struct stat& status, int copy) {
    struct stat now = {};
    if (fstat(copy, &now) != 0) {
        return failed("cannot examine its replacement");
    }
    if ((now.st_uid != status.st_uid || now.st_gid != status.st_gid) &&
        fchown(copy, status.st_uid, status.st_gid) != 0) {
        return failed("cannot keep its owner and group");
    }
    if (!keep_attributes(original, copy)) {
        return failed("cannot keep its extended attributes");
    }
    if (fstat(copy, &now) != 0) {
        return failed("cannot examine its replacement");
    }
    if ((now.st_mode & 07777) != (status.st_mode & 07777) &&
        fchmod(copy, status.st_mode & 07777) != 0) {
        return failed("cannot keep its permissions");
    }
    return {true};
}

// Writes the conversion of `original` into the new file, makes it the
// original's in everything but content, and puts it in the original's
// place.
file_result convert_into(const char* program_name, const translation& how, int directory,
                         const char* base, const stream_facts& original, new_file& created,
                         converted_files& done) {
    switch (copy_translated(how, filter_buffer_size, original, created.fd)) {
        case copy_result::done:
            break;
        case copy_result::read_failed:
            return failed("read error");
        case copy_result::write_failed:
            return failed("write error");
    }
    const file_result kept = keep_metadata(original.fd, original.status, created.fd);
    if (!kept.converted) {
        return kept;
    }
    if (fsync(created.fd) != 0) {
        return failed("cannot flush its replacement to disk");
    }
    struct stat replacement = {};
    if (fstat(created.fd, &replacement) != 0) {
        return failed("cannot examine its replacement");
    }
    if (!replace_original(program_name, directory, base, created)) {
        return failed("cannot replace it");
    }
    // Converted now, whatever the directory's flush says: it must not be
    // converted again under another name.
    remember_converted(done, replacement);
    if (fsync(directory) != 0) {
        return failed("replaced, but its directory cannot be flushed to disk");
    }
    return {true};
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

void report_file(const char* program_name, const char* name, const char* what, int reason) {
    if (what == nullptr) {
        (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, name, std::strerror(reason));
    } else {
        (void)std::fprintf(stderr, "%s: %s: %s: %s\n", program_name, name, what,
                           std::strerror(reason));
    }
}

// Whether the file at `base` in `directory` can be replaced at all; one line
// where it cannot. Nothing is opened to tell: a FIFO would wait for a
// writer, and a device may act on being opened.
bool can_be_replaced(const char* program_name, const char* name, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        (void)std::fprintf(stderr, "%s: %s: not a regular file\n", program_name, name);
        return false;
    }
    if (status.st_nlink > 1) {
        (void)std::fprintf(stderr,
                           "%s: %s: has %lu hard links, which replacing it would part; "
                           "convert it with '%s < FILE 1<> FILE' instead\n",
                           program_name, name, static_cast<unsigned long>(status.st_nlink),
                           program_name);
        return false;
    }
    return true;
}

// Converts the file `name` names (through any symbolic links, which stay).
// False after the one line that says why not.
bool convert_file(const char* program_name, const translation& how, const char* name,
                  converted_files& done) {
    char resolved[PATH_MAX];
    if (realpath(name, resolved) == nullptr) {
        report_file(program_name, name, nullptr, errno);
        return false;
    }
    const char* directory_path = nullptr;
    const char* base = split_path(resolved, directory_path);
    const int directory = open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        report_file(program_name, name, "cannot open its directory", errno);
        return false;
    }
    struct stat status = {};
    if (fstatat(directory, base, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        report_file(program_name, name, nullptr, errno);
        (void)close(directory);
        return false;
    }
    if (already_converted(done, status)) {
        (void)close(directory);
        return true;
    }
    if (!can_be_replaced(program_name, name, status)) {
        (void)close(directory);
        return false;
    }
    file_result result = {false, "cannot create its replacement beside it", 0};
    stream_facts original;
    original.fd =
        openat(directory, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    new_file created;
    if (original.fd < 0 || !examine_stream(original.fd, original)) {
        result = failed(nullptr);
    } else if (original.status.st_dev != status.st_dev || original.status.st_ino != status.st_ino) {
        errno = EAGAIN;
        result = failed("changed while it was opened");
    } else if (!create_new_file(program_name, directory, created)) {
        result.reason = errno;
    } else {
        result = convert_into(program_name, how, directory, base, original, created, done);
    }
    if (!result.converted) {
        report_file(program_name, name, result.what, result.reason);
    }
    discard_new_file(created);
    if (original.fd >= 0) {
        (void)close(original.fd);
    }
    (void)close(directory);
    return result.converted;
}

}  // namespace

int convert_in_place(const char* program_name, const translation& how, const char* const* names,
                     int count) {
    catch_cleanup_signals();
    // A file that outgrows the caller's size limit fails alone, as a full
    // disk does, instead of ending the run.
    (void)signal(SIGXFSZ, SIG_IGN);
    converted_files done;
    if (!make_room(done, count)) {
        report_failure(program_name, "cannot keep count of the files converted", errno);
        return EXIT_FAILURE;
    }
    bool all_converted = true;
    for (int i = 0; i < count; ++i) {
        all_converted = convert_file(program_name, how, names[i], done) && all_converted;
    }
    return all_converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
