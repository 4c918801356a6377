// SPDX-License-Identifier: MIT
// Where a file named on the command line is, as a descriptor of its folder
// and its last name there: found link by link as the kernel follows links,
// so that no path is ever built and none is too long.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>

struct file_place {
    int directory = -1;  // the folder; closed by the caller
    // Opened for reading, so that it can be flushed; else opened only to
    // work in (a folder that may be written and searched but not read).
    bool directory_readable = false;
    dev_t directory_device = 0;
    ino_t directory_inode = 0;
    char base[NAME_MAX + 1] = {};
    bool through_links = false;  // found by following a symbolic link
};

// Makes `place` the folder and last name of `path`, taken from the folder
// `at` (AT_FDCWD for the working folder): the folder part is opened, the
// last part kept. A folder already in `place` is closed. False with errno
// set.
bool enter_place(file_place& place, int at, const char* path);

// Finds the file that `name` names, following symbolic links one at a time
// from the folder each is in, so that the last name in `place` is no link;
// `status` is then what that name holds. False with errno set; the caller
// closes place.directory either way.
bool locate_file(file_place& place, const char* name, struct stat& status);

// Whether two places are in one folder.
bool same_folder(const file_place& one, const file_place& other);
