// SPDX-License-Identifier: MIT
// The mapped window: a regular file's pages in the page cache, mapped a
// window at a time and translated straight into the buffer, which saves the
// kernel's copy. It keeps the meaning of reading: it starts at the input's
// offset and moves it on with each block, it covers what the file held at
// the start (what is appended meanwhile is read after it), and a file cut
// short under it ends where it was cut, as a read would see it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"

// How much of the file is mapped at a time. Each window is let go before the
// next is mapped, so the file's pages never count for more than this in the
// filter's memory, however long the file. Windows begin at multiples of
// their size in the file: the page cache keeps a file in large folios, which
// a window that starts inside one maps with many more faults.
inline constexpr std::size_t mapping_window_size = std::size_t{4} << 20;

struct mapped_input {
    int fd = -1;
    bool asks_page_cache = true;           // a window not in the page cache is refused
    off_t next = 0;                        // the file offset of the next byte to take
    off_t end = 0;                         // where the mapping stops: the size at the start
    const std::uint8_t* window = nullptr;  // the mapped window, or null
    off_t window_start = 0;                // the file offset of window[0]
    std::size_t window_length = 0;
};

// Whether `fd`, given what fstat said of it (null where it is not open), may
// be mapped: a regular file with at least 1 MiB left, not opened for direct
// I/O. Where it may, `mapped` is set to start at its offset.
bool start_mapping(mapped_input& mapped, int fd, const struct stat* status, bool asks_page_cache);

// Why a block could not be taken from the mapping; it is read instead.
enum class mapping_refused {
    no,
    not_cached,  // the window's pages are not in the page cache
    failed,      // mapping failed, or the file was cut short: read from here on
};

struct mapped_block {
    ssize_t got = 0;  // the count, or -1 with errno set
    mapping_refused refused = mapping_refused::no;
};

// Translates up to `want` bytes of the next block, never past its window,
// into `buffer`; where `tally` is not null, tallies them first, as they are
// in the file. A block refused leaves the tally as it was.
mapped_block take_mapped(mapped_input& mapped, const translation& how, std::uint8_t* buffer,
                         std::size_t want, code_page_tally* tally);

// The same for a counting take (translation.hpp's counting_take): the
// block is translated by the counting kernel into `buffer`, and handed,
// with its bytes as they are in the file, to the take's look, while the
// window still holds it and a cut short file is still caught.
mapped_block take_mapped_counted(mapped_input& mapped, const counting_take& how,
                                 std::uint8_t* buffer, std::size_t want);

// Whether bytes are left to map.
bool mapping_left(const mapped_input& mapped);

// `got` bytes were read in the mapping's place: the next block starts after
// them.
void count_read(mapped_input& mapped, std::size_t got);

// Lets the window go; the next block maps its own. The SIGBUS of a file
// cut short is caught only while a window is mapped.
void unmap_window(mapped_input& mapped);
