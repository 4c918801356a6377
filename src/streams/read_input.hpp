// SPDX-License-Identifier: MIT
// The reader: read(2), the way in for every kind of input, in blocks sized
// for what the input is, each translated in the buffer it was read into.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"

// How much is read, translated and written at a time:
// - up to 1 MiB for a file, a device or a terminal; reads from a regular
//   file or a block device are of 128 KiB for the first 16 MiB (a file of
//   64 MiB or more, for its first block only), then double while they come
//   back full: a short input touches only as much of the buffer as it
//   needs, and its blocks stay in the CPU's cache;
// - for a pipe, as much as the pipe holds, each pipe at either end grown to
//   1 MiB where the system allows;
// - 128 KiB for a socket.
// The sizes were chosen by measurement (bench/buffer_sizes.sh;
// docs/performance.md has the figures); a build can try one size for
// everything with CP866_TO_KOI8R_BUFFER_KIB.
#ifdef CP866_TO_KOI8R_BUFFER_KIB
inline constexpr std::size_t filter_buffer_size = std::size_t{CP866_TO_KOI8R_BUFFER_KIB} * 1024;
inline constexpr std::size_t first_block_size = filter_buffer_size;
inline constexpr std::size_t socket_block_size = filter_buffer_size;
#else
inline constexpr std::size_t filter_buffer_size = std::size_t{1024} * 1024;
inline constexpr std::size_t first_block_size = std::size_t{128} * 1024;
inline constexpr std::size_t socket_block_size = std::size_t{128} * 1024;
#endif
// How much of a regular file or a block device is read in blocks of
// first_block_size before they grow, unless it is a file of at least
// long_input_bytes.
inline constexpr std::size_t grow_after_bytes = std::size_t{16} << 20;
inline constexpr std::size_t long_input_bytes = std::size_t{64} << 20;
// What a pipe is grown to, at most.
inline constexpr std::size_t pipe_capacity_wanted = filter_buffer_size;

// How much the reader asks for: `next` this time, never more than `most`.
struct read_input {
    int fd = -1;
    std::size_t next = 0;
    std::size_t most = 0;
    std::size_t taken = 0;  // so far, until the blocks may grow
};

// Starts reading `fd`, given what fstat said of it (null where it is not
// open), in blocks of at most `most`.
void start_reading(read_input& reader, int fd, const struct stat* status, std::size_t most);

// How many bytes the next block is to take, at most.
std::size_t next_read_bytes(const read_input& reader);

// Reads up to `want` bytes into `buffer` and translates them there, where
// `tally` is not null tallying them first, as they were read: the count, 0
// at the end of input, or -1 with errno set.
ssize_t take_read(read_input& reader, const translation& how, std::uint8_t* buffer,
                  std::size_t want, code_page_tally* tally);

// Counts a block of `got` bytes taken, whichever way it came in: blocks
// that come back full grow.
void count_taken(read_input& reader, std::size_t got);
