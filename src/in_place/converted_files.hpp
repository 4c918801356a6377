// SPDX-License-Identifier: MIT
// Files told apart by device and inode, and the files converted in place so
// far in a run by them, so that a file named twice (through a link, or as `a`
// and `./a`) is converted once.
#pragma once

#include <sys/stat.h>

#include <cstddef>

struct file_id {
    dev_t device;
    ino_t inode;
};

// Open addressing over twice as many slots as there can be files, so that a
// lookup stays short however many files are named. Inode 0 is no file's.
struct converted_files {
    file_id* slots = nullptr;
    std::size_t size = 0;  // a power of two
};

// Makes room for `count` files in all, keeping those there already; false,
// with errno set, where the memory cannot be had. The room is one anonymous
// mapping from the kernel, kept for the rest of the run and mapped anew,
// twice as large, as the count outgrows it: no heap, and no C++ runtime to
// load at start-up.
bool make_room(converted_files& files, std::size_t count);

bool already_converted(converted_files& files, const struct stat& status);
void remember_converted(converted_files& files, const struct stat& status);

// Whether two statuses are of one file.
inline bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}
