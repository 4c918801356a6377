// SPDX-License-Identifier: MIT
// The walk of a folder named on the command line: every entry under it, a
// folder's entries sorted by name in the C locale's byte order (strcmp), so
// that a walk takes the same order on every file system.
//
// The walk goes by descriptors: each folder is opened from its parent's
// descriptor with O_NOFOLLOW | O_DIRECTORY, and is checked to be the entry
// listed (its inode, on the parent's file system), so that no `..`, symbolic
// link or folder swapped for a link leads it out of the tree, and no path is
// ever handed to the kernel to walk again from the root. Symbolic links in
// the tree are passed over, never followed. At most most_open_folders
// folders are held open; a folder above them is opened again, when the walk
// comes back to it, as `..` of the folder below, and checked to be the one
// left. Memory: for each folder from the top to the one being walked, at
// most listing_window bytes of its listing (each entry's name, inode and
// type, and an offset to sort it by), and the path that names the entry, in
// regions the walk maps for itself (growing_region.hpp), let go as each
// folder is done. A folder whose listing is larger is taken a window at a
// time, each the names that sort first after the last one taken, its
// listing read again from the start for each: so each name is met once, in
// order, even where names come and go between the readings.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "streams/growing_region.hpp"

// The most of one folder's listing the walk holds at once, in bytes: about
// 50,000 entries of short names. A larger folder is read again for each
// window of it.
inline constexpr std::size_t listing_window = std::size_t{1} << 20;

// How many folders the walk holds open at once: deeper folders than this
// below the top are reopened through `..` on the way back up.
inline constexpr std::size_t most_open_folders = 16;

// What the walk met.
enum class walk_step {
    regular_file,     // a regular file, to be opened from `folder` as `base`
    not_regular,      // a FIFO, device or socket: never opened
    folder_not_read,  // a folder that cannot be opened or listed (errno in `reason`)
    changed,          // an entry that is not what was listed: not walked into
    folder_loop,      // a folder that holds one the walk is in (a mount of it)
    walk_ended,       // the tree changed so that the walk cannot go back up; ended
    done,
};

struct walked_entry {
    walk_step step = walk_step::done;
    const char* shown = nullptr;  // the operand and the names below it, joined by `/`
    int folder = -1;              // the folder it is in, open until the next step
    const char* base = nullptr;   // its name there
    dev_t folder_device = 0;
    ino_t folder_inode = 0;
    ino_t inode = 0;  // as listed
    int reason = 0;
};

struct folder_walk {
    growing_region levels;    // a walk_level for each folder from the top down
    growing_region listings;  // their listings, one after another
    growing_region path;      // the shown path of the entry last met
    std::size_t depth = 0;
    std::size_t first_open = 0;  // levels above this are closed
    dev_t top_device = 0;
    bool one_file_system = false;
    bool (*passed_over)(const char* name) = nullptr;  // names never walked
    unsigned long long files_listed = 0;              // regular files met in listings so far
};

// Starts a walk of the folder `folder` (the walk owns the descriptor from
// now on), shown as `shown`. False, with errno set, where its listing cannot
// be read; the descriptor is closed then.
bool start_walk(folder_walk& walk, int folder, const char* shown, bool one_file_system,
                bool (*passed_over)(const char*));

// The next entry met: a file, or something to say; walk_step::done at the
// end, when everything has been let go.
void next_in_walk(folder_walk& walk, walked_entry& entry);

// Ends the walk where it is, letting go of everything.
void end_walk(folder_walk& walk);
