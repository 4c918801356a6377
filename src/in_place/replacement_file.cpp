// SPDX-License-Identifier: MIT
#include "in_place/replacement_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "in_place/converted_files.hpp"
#include "in_place/fatal_signals.hpp"
#include "in_place/file_place.hpp"
#include "in_place/open_file_link.hpp"
#include "streams/descriptor_io.hpp"

namespace {

// How many hidden names are tried before giving up: each is random, so a
// name taken that often is no chance but another process taking them.
constexpr int most_hidden_name_attempts = 100;

// Gives the new file a hidden name in its directory by `make_name` (which
// creates the name or fails with errno), in a slot the handler reads. Call
// with the signals held.
template <class maker>
bool name_new_file(replacement_file& created, maker make_name) {
    const int slot = free_hidden_slot();
    if (slot < 0) {
        errno = EMFILE;
        return false;
    }
    for (int attempt = 0; attempt < most_hidden_name_attempts; ++attempt) {
        choose_hidden_name(slot);
        if (make_name(hidden_name(slot))) {
            keep_hidden_name(slot, created.directory);
            created.slot = slot;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void forget_name(replacement_file& created) {
    forget_hidden_name(created.slot);
    created.slot = -1;
}

// Links an unnamed file into its directory under `name`. Through /proc any
// user may; where /proc is not mounted, as in a bare chroot, AT_EMPTY_PATH,
// which needs the privilege to do so.
bool link_unnamed(int fd, int directory, const char* name) {
    return link_open_file(fd, directory, name) ||
           (errno == ENOENT && linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0);
}

}  // namespace

bool create_replacement(int directory, replacement_file& created) {
    created.directory = directory;
    created.fd =
        off_standard_streams(openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (created.fd >= 0) {
        return true;
    }
    // Only a file system (or a kernel) without unnamed files is a reason to
    // name it; a directory that cannot be written is refused.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;
    }
    const held_signals held = hold_fatal_signals();
    const bool named = name_new_file(created, [&created](const char* name) {
        const int fd =
            openat(created.directory, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        created.fd = off_standard_streams(fd);
        if (fd >= 0 && created.fd < 0) {
            const int reason = errno;
            (void)unlinkat(created.directory, name, 0);
            errno = reason;
        }
        return created.fd >= 0;
    });
    release_fatal_signals(held);
    return named;
}

namespace {

// Whether the name `name` in `directory` is the file of `device` and `inode`.
bool holds_file(int directory, const char* name, dev_t device, ino_t inode) {
    struct stat status = {};
    return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == device &&
           status.st_ino == inode;
}

// How many times the names are exchanged back at most, where each exchange
// brings out another file that another process put on the name meanwhile:
// each takes a process renaming onto the name within microseconds, so more
// than a few are a loop of renames, which the run must not follow for ever.
constexpr int most_exchanges_back = 8;

// The file a name holds, as its device and inode; false where it holds none.
bool file_at(int directory, const char* name, struct stat& status) {
    return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Puts back on `base` what another process put there, where the exchange
// brought out its file, not the original, under `hidden`, and `base` should
// hold the new file, `ours`. The names are exchanged again; what comes out
// must be the file that went on the name by the exchange before, ours the
// first time. A file that is not is one put on the name meanwhile, newer
// than what the exchange put there, so the names are exchanged once more to
// put it back, and so on. No exchange can be made only where the name holds
// what was last seen there, so where the name is taken twice in a row, the
// file that came off it stays under the hidden name, and the caller names
// it.
placement put_back(int directory, const char* hidden, const char* base, const struct stat& ours) {
    struct stat expected = ours;
    struct stat out = {};
    if (!file_at(directory, hidden, out)) {
        return placement::failed;
    }
    for (int exchange = 0; exchange < most_exchanges_back; ++exchange) {
        struct stat came = {};
        if (renameat2(directory, hidden, directory, base, RENAME_EXCHANGE) != 0 ||
            !file_at(directory, hidden, came)) {
            // Cannot happen short of the file system failing: the other
            // file stays under the hidden name, and is taken for ours.
            return placement::failed;
        }
        if (same_file(came, expected)) {
            return same_file(came, ours) ? placement::name_taken : placement::other_left_hidden;
        }
        expected = out;
        out = came;
    }
    return placement::other_left_hidden;
}

// Renames the new file, under its hidden name, over `base`, where `base` still
// names the original. Where the file system can exchange two names at once,
// they are exchanged and what comes out under the hidden name is checked:
// the original's last name there is then removed, and anything else put
// back where it was (put_back). Elsewhere `base` is checked first and then
// renamed over, which leaves a moment between the two in which another
// process could put a file of its own on the name, to be replaced.
placement rename_over(const replacement_file& created, const char* base, dev_t device,
                      ino_t inode) {
    const int directory = created.directory;
    const char* const hidden = hidden_name(created.slot);
    if (renameat2(directory, hidden, directory, base, RENAME_EXCHANGE) == 0) {
        if (holds_file(directory, hidden, device, inode)) {
            (void)unlinkat(directory, hidden, 0);
            return placement::placed;
        }
        struct stat ours = {};
        return fstat(created.fd, &ours) == 0 ? put_back(directory, hidden, base, ours)
                                             : placement::failed;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return placement::failed;
    }
    if (!holds_file(directory, base, device, inode)) {
        return placement::name_taken;
    }
    return renameat(directory, hidden, directory, base) == 0 ? placement::placed
                                                             : placement::failed;
}

}  // namespace

placement put_in_place(replacement_file& created, const char* base, dev_t device, ino_t inode) {
    const held_signals held = hold_fatal_signals();
    const bool named = created.slot >= 0 || name_new_file(created, [&created](const char* name) {
                           return link_unnamed(created.fd, created.directory, name);
                       });
    const placement placed = named ? rename_over(created, base, device, inode) : placement::failed;
    if (placed == placement::other_left_hidden) {
        (void)std::snprintf(created.left_hidden, sizeof created.left_hidden, "%s",
                            hidden_name(created.slot));
    }
    if (placed == placement::placed) {
        forget_name(created);
    } else if (named) {
        // Where another process moved names meanwhile, the hidden name may
        // no longer be the new file's: it is then not the program's to
        // remove.
        struct stat status = {};
        if (fstat(created.fd, &status) != 0 ||
            !holds_file(created.directory, hidden_name(created.slot), status.st_dev,
                        status.st_ino)) {
            forget_name(created);
        }
    }
    release_fatal_signals(held);
    return placed;
}

void discard_replacement(replacement_file& created) {
    if (created.slot >= 0) {
        const held_signals held = hold_fatal_signals();
        (void)unlinkat(created.directory, hidden_name(created.slot), 0);
        forget_name(created);
        release_fatal_signals(held);
    }
    if (created.fd >= 0) {
        (void)close(created.fd);
        created.fd = -1;
    }
}
