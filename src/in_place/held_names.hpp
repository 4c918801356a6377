// SPDX-License-Identifier: MIT
// The names that a batch and the names still to take point to, while they
// do: each name a source gave (a listed name and a walk's path last only
// until the source's next step), and a descriptor of each folder a walk's
// file is in, which the walk closes when it leaves the folder. All of it is
// let go at once, when no batch and no name to take holds any of it. Names
// are kept in regions mapped for the purpose and never moved, so that what
// points into them stays good; descriptors beside them.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct held_chunk;

// A folder as the system tells it apart.
struct folder_id {
    dev_t device = 0;
    ino_t inode = 0;
};

struct held_names {
    held_chunk* first = nullptr;
    held_chunk* last = nullptr;
    // The folder last held, to hold it once for every file in it.
    int folder = -1;
    folder_id folder_held = {};
};

// A copy of `name` that lasts until forget_held; null, with errno set,
// where there is no room.
const char* hold_name(held_names& held, const char* name);

// A descriptor of the folder `fd`, which is `id`, that lasts until
// forget_held; -1, with errno set, where it cannot be had.
int hold_folder(held_names& held, int fd, const folder_id& id);

// Lets go of every name and descriptor held.
void forget_held(held_names& held);
