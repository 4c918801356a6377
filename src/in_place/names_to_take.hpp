// SPDX-License-Identifier: MIT
// The names still to be taken into a batch, as a work list that the driver's
// one loop drains: a name from the command line, a name that failed for
// want of room while a batch held some, to be tried once more, alone, when
// that batch is committed (with the names after it in the batch, where it
// failed at the commit), and a name that must wait for the batch's commit:
// it is to be a backup's name that the batch makes, or it may be one, or it
// is a second name of a file in the batch.
// Names put in last come out first, so that what a commit gives back is
// taken before anything that waited for it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "in_place/hidden_names.hpp"

// Where a walk met a file: its folder, held open for as long as the name is
// (held_names.hpp), and its name there, so that the file taken is the one
// the walk reached and no path is looked up again from the root.
struct walked_place {
    int folder = -1;  // -1: the name is looked up as it is
    const char* base = nullptr;
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    ino_t inode = 0;  // as the folder listed it
};

struct name_to_take {
    const char* name = nullptr;
    walked_place walked = {};
    // Put back once already, to wait for the batch it failed beside: where
    // it fails for want of room again, that is its failure.
    bool tried_for_room = false;
    // To be committed alone, in a batch of its own, once taken.
    bool alone = false;
    // Put back once already because it was missing while the batch was to
    // make backups, one of which it may name.
    bool waited_for_backups = false;
};

// Room for what a commit gives back (fewer names than a batch takes, and a
// batch takes at most most_named_replacements), and the name that waits for
// it. Each name taken out makes room for what a later commit gives back of
// it, so the list never holds more.
struct names_to_take {
    name_to_take names[most_named_replacements + 1] = {};
    std::size_t count = 0;
};

// Puts `count` names of `given` in, to come out first and in their order.
inline void put_first(names_to_take& list, const name_to_take* given, std::size_t count) {
    for (std::size_t i = count; i > 0 && list.count < sizeof list.names / sizeof list.names[0];
         --i) {
        list.names[list.count++] = given[i - 1];
    }
}

// Takes the next name out into `next`; false where none is left.
inline bool take_next(names_to_take& list, name_to_take& next) {
    if (list.count == 0) {
        return false;
    }
    next = list.names[--list.count];
    return true;
}
