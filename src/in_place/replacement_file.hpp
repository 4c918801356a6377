// SPDX-License-Identifier: MIT
// The new file that takes an original's place in in-place conversion: made
// beside the original, unnamed (O_TMPFILE) where the file system allows so
// that a run killed by any signal leaves nothing behind, named only for the
// moment between being linked into the directory and renamed over the
// original, or discarded. Where the file system has no unnamed files it has
// a hidden name from the start. While a new file has a name, the signals
// that end the process remove that name first (fatal_signals.hpp).
#pragma once

#include <sys/types.h>

#include <climits>

#include "in_place/hidden_names.hpp"

struct replacement_file {
    int fd = -1;
    int directory = -1;  // where it and its original are; the caller's, not closed here
    int slot = -1;       // where its hidden name is kept for the signal handler, while it has one
    // Where placing it left another process's file under its hidden name
    // (placement::other_left_hidden), that name.
    char left_hidden[NAME_MAX + 1] = {};
};

// Makes the new file in `directory`, writable; false, with errno set, where
// it cannot be made there.
bool create_replacement(int directory, replacement_file& created);

// How putting the new file in place went.
enum class placement {
    placed,
    failed,      // errno says why
    name_taken,  // another file is on the name now, and stays there
    // Other files were put on the name one after another, and one of them
    // came off it into the hidden name created.left_hidden, where it stays.
    other_left_hidden,
};

// Puts the new file, whose content is complete and on disk, in the place of
// `base` in its directory, where `base` still names the original, the file
// of `device` and `inode`: links it under a hidden name where it has none,
// then renames it over `base`. Where it is not placed, the new file is still
// the caller's to discard.
placement put_in_place(replacement_file& created, const char* base, dev_t device, ino_t inode);

// Removes the new file's hidden name where it has one, and closes it.
void discard_replacement(replacement_file& created);
