// SPDX-License-Identifier: MIT
// A region of memory the program maps for itself, for what has no fixed
// bound (a folder's listing, a path that grows with the depth of a tree):
// anonymous pages from the kernel, grown with mremap as far as what is kept
// needs, let go whole. No heap. The region may move as it grows, so what is
// kept in it is found by its offset, never by a pointer kept across a grow.
#pragma once

#include <cstddef>

struct growing_region {
    unsigned char* start = nullptr;
    std::size_t size = 0;  // mapped, a whole number of pages
    std::size_t used = 0;  // kept, from the start
};

// Makes room for `more` bytes after those used; false, with errno set, where
// the kernel will not map them.
bool make_room_for(growing_region& region, std::size_t more);

// Keeps `length` bytes of `data` after those used; false, with errno set,
// where there is no room.
bool keep_bytes(growing_region& region, const void* data, std::size_t length);

// Gives the whole region back to the kernel.
void let_go(growing_region& region);
