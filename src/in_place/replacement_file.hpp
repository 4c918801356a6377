// SPDX-License-Identifier: MIT
// The new file that takes an original's place in in-place conversion: made
// beside the original, unnamed (O_TMPFILE) where the file system allows so
// that a run killed by any signal leaves nothing behind, named only for the
// moment between being linked into the directory and renamed over the
// original, or discarded. Where the file system has no unnamed files it has
// a hidden name from the start. While a new file has a name, the signals
// that end the process remove that name first.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

struct replacement_file {
    int fd = -1;
    int directory = -1;  // where it and its original are; the caller's, not closed here
    int slot = -1;       // where its hidden name is kept for the signal handler, while it has one
};

// How many new files may have a hidden name at once.
inline constexpr std::size_t most_named_replacements = 256;

// Catches every signal whose default action ends the process, for the rest
// of the run, so that each removes every hidden name before the process
// ends by it, as it would have. A signal the caller ignores stays ignored.
// SIGXFSZ that the kernel sends for a write past the file size limit is let
// pass, so that the write fails and that file alone with it; sent by another
// process, it ends the run like the rest. Signals 32 and 33, which the C
// library keeps for its own use, cannot be caught: like SIGKILL, they can
// leave a hidden name behind. Call once, before any new file.
void guard_replacements_against_signals();

// The signals guarded against held back, for steps that must be done
// together or not at all, the way back given to release_fatal_signals. A
// signal that comes meanwhile ends the run once they are released.
struct held_signals {
    sigset_t previous;
};
held_signals hold_fatal_signals();
void release_fatal_signals(const held_signals& held);

// Makes the new file in `directory`, writable; false, with errno set, where
// it cannot be made there.
bool create_replacement(int directory, replacement_file& created);

// How putting the new file in place went.
enum class placement {
    placed,
    failed,      // errno says why
    name_taken,  // another file is on the name now, and stays there
};

// Puts the new file, whose content is complete and on disk, in the place of
// `base` in its directory, where `base` still names the original, the file
// of `device` and `inode`: links it under a hidden name where it has none,
// then renames it over `base`. Where it is not placed, the new file is still
// the caller's to discard.
placement put_in_place(replacement_file& created, const char* base, dev_t device, ino_t inode);

// Removes the new file's hidden name where it has one, and closes it.
void discard_replacement(replacement_file& created);
