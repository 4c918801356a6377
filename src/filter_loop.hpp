// SPDX-License-Identifier: MIT
// The read-translate-write loop that both programs run, each with its own
// table, between whatever descriptors they are handed: standard input, a
// file named on the command line, or a file and its replacement.
#pragma once

#include <cstddef>

#include "stream_feedback.hpp"
#include "translate_run.hpp"

// How much is read, translated and written at a time, chosen by measurement
// (bench/buffer_sizes.sh; a build can try one size for everything with
// CP866_TO_KOI8R_BUFFER_KIB):
// - up to 1 MiB for a file, a device or a terminal, where each system call
//   saved counts; reads from a regular file or a block device start at
//   128 KiB and double while they come back full, so that a short input
//   touches only as much of the buffer as it needs (each first touch of a
//   page is a fault, and at 1 MiB inputs those faults made the filter up to
//   1.2x cat's time, against 0.9x with 128 KiB);
// - for a pipe, as much as the pipe holds: each pipe at either end is grown
//   to 1 MiB where the system allows, which took the pipe cases from 1.0-1.3x
//   to 0.7-0.8x the time of cat | cat; a pipe that cannot grow gets writes of
//   its own capacity, which kept its reader busy best;
// - 128 KiB for a socket.
#ifdef CP866_TO_KOI8R_BUFFER_KIB
inline constexpr std::size_t filter_buffer_size = std::size_t{CP866_TO_KOI8R_BUFFER_KIB} * 1024;
inline constexpr std::size_t first_block_size = filter_buffer_size;
inline constexpr std::size_t socket_block_size = filter_buffer_size;
#else
inline constexpr std::size_t filter_buffer_size = std::size_t{1024} * 1024;
inline constexpr std::size_t first_block_size = std::size_t{128} * 1024;
inline constexpr std::size_t socket_block_size = std::size_t{128} * 1024;
#endif
// What a pipe is grown to, at most.
inline constexpr std::size_t pipe_capacity_wanted = filter_buffer_size;

// The table a program applies and the kernel chosen for this CPU.
struct translation {
    const prepared_table* table;
    translate_run_kernel run;
};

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

// One line on standard error: `program_name: what: reason`.
void report_failure(const char* program_name, const char* what, int reason);
