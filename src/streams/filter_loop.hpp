// SPDX-License-Identifier: MIT
// The read-translate-write loop that both programs run, each with its own
// table, between whatever descriptors they are handed: standard input, a
// file named on the command line, or a file and its replacement.
//
// Each block is written in full before the next is taken, and input is
// taken as it comes (read(2) hands back whatever is waiting), so everything
// read so far is already written whenever the filter waits: a burst reaches
// a pipe, a file or a terminal at once, and nothing is pending when the
// filter stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/translation.hpp"
#include "streams/stream_feedback.hpp"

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

// The most to take at a time for where the output goes, growing its pipe on
// the way. Ask once for each output.
std::size_t block_size_for(const stream_facts& out);

// How a copy ended; after a failure errno says why.
enum class copy_result { done, read_failed, write_failed };

// Copies everything left in `in` to `out_fd` through `how`, taking at most
// `most` bytes at a time, until the input ends or something fails. Every
// block is written in full before the next is taken.
copy_result copy_translated(const translation& how, std::size_t most, const stream_facts& in,
                            int out_fd);

// The same for the next `length` bytes of `in` at most: nothing past them
// is read, whatever another process appends meanwhile.
copy_result copy_translated_up_to(const translation& how, std::size_t most, const stream_facts& in,
                                  int out_fd, std::uint64_t length);
