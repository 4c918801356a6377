// SPDX-License-Identifier: MIT
// A list of names, each ended by a NUL byte, read from a descriptor in fixed
// memory however long the list is: a name at a time, in the order listed.
// The last name may lack its NUL (the end of the list ends it). A name is at
// most PATH_MAX bytes long, its NUL included, as no path the kernel takes is
// longer; a longer one is told as such and passed over whole.
#pragma once

#include <climits>
#include <cstddef>

// What the next step of the list is.
enum class listed { name, empty_name, name_too_long, read_failed, ended };

// How much is read at a time: one read of a pipe's default size or more
// takes a whole list of short names in a call or a few.
inline constexpr std::size_t name_list_block = std::size_t{64} << 10;

struct name_list {
    int fd = -1;
    unsigned long long count = 0;  // names met so far, empty and long ones among them
    std::size_t start = 0;         // the next name's first byte in `held`
    std::size_t end = 0;           // past the last byte read
    bool passing_over = false;     // within a name too long, until its NUL
    bool at_end = false;
    // A whole name and its NUL fit after a block's worth read past it.
    char held[PATH_MAX + name_list_block + 1] = {};
};

// Reads the next step: for listed::name, `name` is the name, NUL-ended,
// valid until the next call; for read_failed, errno says why, and the list
// has ended.
listed next_listed(name_list& list, const char*& name);
