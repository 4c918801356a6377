// SPDX-License-Identifier: MIT
// Where the filter loop takes its input from, translated into its buffer: by
// read(2), the way for every kind of input, or, for a regular file with
// enough left in it, straight from the file's pages in the page cache,
// mapped a window at a time, which saves the kernel's copy into the buffer,
// for as long as that costs less here (way_in_chooser.hpp decides).
// Both keep the meaning of reading: they start at the input's offset and
// move it on with each block taken, and what is appended while the filter runs is
// converted too (the mapping covers what was there at the start, read(2)
// takes the rest).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kernels/translation.hpp"
#include "streams/way_in_chooser.hpp"

// How far through its input the filter is.
struct filter_input {
    int fd = -1;
    bool mappable = false;                 // a regular file whose first part may be mapped
    off_t next = 0;                        // the file offset of the next byte to take
    off_t end = 0;                         // where the mapping stops: the size at the start
    const std::uint8_t* window = nullptr;  // the mapped window, or null
    off_t window_start = 0;                // the file offset of window[0]
    std::size_t window_length = 0;
    way_in_chooser chooser;  // which way each block takes
};

// Starts the input `fd`, given what fstat said of it (null where it is not
// open): a long regular file may be mapped, everything else is read.
void start_input(filter_input& input, int fd, const struct stat* status);

// Translates up to `want` bytes of the next input into `buffer`, which holds
// at least that many: the count, 0 at the end of input, or -1 with errno set.
// Each block of a file that may be mapped is timed, and the time decides
// the way of the blocks after it (way_in_chooser.hpp).
ssize_t take_translated_input(filter_input& input, const translation& how, std::uint8_t* buffer,
                              std::size_t want);

// Lets go of what the input still holds mapped, however the copy ended.
void end_input(filter_input& input);
