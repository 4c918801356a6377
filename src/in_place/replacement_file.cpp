// SPDX-License-Identifier: MIT
#include "in_place/replacement_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "in_place/file_place.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/report.hpp"

namespace {

// --- the hidden names, and the signals that must not leave them behind

// What the handler removes. A slot changes only while the signals are held.
struct hidden_name {
    char name[NAME_MAX + 1];
    int directory;
    volatile std::sig_atomic_t in_use;
};
hidden_name hidden_names[most_named_replacements];

// Whether a signal's default action ends the process: all but those that
// are ignored or stop it by default, and the two that cannot be caught.
bool ends_the_process(int signal_number) {
    switch (signal_number) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return false;
        default:
            return true;
    }
}

// The signals caught, and held back while a name changes.
sigset_t cleanup_signals;

void on_cleanup_signal(int signal_number) {
    for (const hidden_name& slot : hidden_names) {
        if (slot.in_use != 0) {
            (void)unlinkat(slot.directory, slot.name, 0);
        }
    }
    // The handler was reset on entry: the signal, held until the handler
    // returns, then ends the process as it would have without one.
    (void)raise(signal_number);
}

// SIGXFSZ from the kernel, for a write past the caller's file size limit:
// that write fails with EFBIG instead, and so does that file alone. Sent by
// another process, it ends the run as every other such signal does. The
// kernel sends it as if the writer itself had (SI_USER, with the writer's
// own process ID), so the sender tells the two apart.
void on_file_size_signal(int signal_number, siginfo_t* info, void* /*context*/) {
    const bool sent =
        info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
    if (sent && info->si_pid != getpid()) {
        struct sigaction by_default = {};
        by_default.sa_handler = SIG_DFL;
        (void)sigaction(signal_number, &by_default, nullptr);
        on_cleanup_signal(signal_number);
    }
}

// Holds the cleanup signals back, so that a name and the slot that stands
// for it appear and go away together; returns the mask to put back.
sigset_t hold_cleanup_signals() {
    sigset_t previous;
    (void)sigprocmask(SIG_BLOCK, &cleanup_signals, &previous);
    return previous;
}

// Puts the signal mask back, keeping errno for the caller.
void release_cleanup_signals(const sigset_t& previous) {
    const int reason = errno;
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
}

// A free slot, or -1 where every one is taken. Call with the signals held.
int free_slot() {
    for (std::size_t i = 0; i < most_named_replacements; ++i) {
        if (hidden_names[i].in_use == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A hidden name, likely free in any directory: `.PROGRAM.` and twelve
// random letters.
void choose_hidden_name(char (&name)[NAME_MAX + 1]) {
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
    (void)std::snprintf(name, sizeof name, ".%s.%s", program_name(), suffix);
}

// Gives the new file a hidden name in its directory by `make_name` (which
// creates the name or fails with errno), in a slot the handler reads. Call
// with the signals held.
template <class maker>
bool name_new_file(replacement_file& created, maker make_name) {
    const int slot = free_slot();
    if (slot < 0) {
        errno = EMFILE;
        return false;
    }
    hidden_name& entry = hidden_names[slot];
    for (int attempt = 0; attempt < 100; ++attempt) {
        choose_hidden_name(entry.name);
        if (make_name(entry.name)) {
            entry.directory = created.directory;
            entry.in_use = 1;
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
    hidden_names[created.slot].in_use = 0;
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

void guard_replacements_against_signals() {
    (void)sigemptyset(&cleanup_signals);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction old_action = {};
        // The C library keeps a few signals for itself and refuses them here.
        if (ends_the_process(signal_number) &&
            sigaction(signal_number, nullptr, &old_action) == 0 &&
            old_action.sa_handler != SIG_IGN) {  // nohup's SIGHUP, say, stays ignored
            (void)sigaddset(&cleanup_signals, signal_number);
        }
    }
    struct sigaction action = {};
    action.sa_handler = on_cleanup_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = cleanup_signals;  // one handler at a time
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (signal_number != SIGXFSZ && sigismember(&cleanup_signals, signal_number) == 1) {
            (void)sigaction(signal_number, &action, nullptr);
        }
    }
    if (sigismember(&cleanup_signals, SIGXFSZ) == 1) {
        struct sigaction file_size = {};
        file_size.sa_sigaction = on_file_size_signal;
        file_size.sa_flags = SA_SIGINFO;
        file_size.sa_mask = cleanup_signals;
        (void)sigaction(SIGXFSZ, &file_size, nullptr);
    }
}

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
    const sigset_t held = hold_cleanup_signals();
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
    release_cleanup_signals(held);
    return named;
}

held_signals hold_fatal_signals() {
    return {hold_cleanup_signals()};
}

void release_fatal_signals(const held_signals& held) {
    release_cleanup_signals(held.previous);
}

namespace {

// Whether the name `name` in `directory` is the file of `device` and `inode`.
bool holds_file(int directory, const char* name, dev_t device, ino_t inode) {
    struct stat status = {};
    return fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == device &&
           status.st_ino == inode;
}

// Renames the new file, named `hidden`, over `base`, where `base` still
// names the original. Where the file system can exchange two names at once,
// they are exchanged and what comes out under the hidden name is checked:
// the original's last name there is then removed, and anything else put
// back where it was. Elsewhere `base` is checked first and then renamed
// over, which leaves a moment between the two in which another process
// could put a file of its own on the name, to be replaced.
placement rename_over(int directory, const char* hidden, const char* base, dev_t device,
                      ino_t inode) {
    if (renameat2(directory, hidden, directory, base, RENAME_EXCHANGE) == 0) {
        if (holds_file(directory, hidden, device, inode)) {
            (void)unlinkat(directory, hidden, 0);
            return placement::placed;
        }
        if (renameat2(directory, hidden, directory, base, RENAME_EXCHANGE) != 0) {
            // Cannot happen short of the file system failing: the other
            // file stays under the hidden name, and is taken for ours.
            return placement::failed;
        }
        return placement::name_taken;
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
    const sigset_t held = hold_cleanup_signals();
    const bool named = created.slot >= 0 || name_new_file(created, [&created](const char* name) {
                           return link_unnamed(created.fd, created.directory, name);
                       });
    const placement placed =
        named ? rename_over(created.directory, hidden_names[created.slot].name, base, device, inode)
              : placement::failed;
    if (placed == placement::placed) {
        forget_name(created);
    } else if (named) {
        // Where another process moved names meanwhile, the hidden name may
        // no longer be the new file's: it is then not the program's to
        // remove.
        struct stat status = {};
        if (fstat(created.fd, &status) != 0 ||
            !holds_file(created.directory, hidden_names[created.slot].name, status.st_dev,
                        status.st_ino)) {
            forget_name(created);
        }
    }
    release_cleanup_signals(held);
    return placed;
}

void discard_replacement(replacement_file& created) {
    if (created.slot >= 0) {
        const sigset_t held = hold_cleanup_signals();
        (void)unlinkat(created.directory, hidden_names[created.slot].name, 0);
        forget_name(created);
        release_cleanup_signals(held);
    }
    if (created.fd >= 0) {
        (void)close(created.fd);
        created.fd = -1;
    }
}
