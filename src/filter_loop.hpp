// SPDX-License-Identifier: MIT
// The read-translate-write loop that both programs run, each with its own
// table and its own name in messages.
#pragma once

#include <cstddef>

#include "translate_run.hpp"

// The most bytes read, translated and written at a time: large blocks for a
// file, a device or a terminal, where each system call saved counts; smaller
// ones for a pipe or a socket, whose reader waits for each write to fill the
// pipe before it can start. Both chosen by measurement (bench/buffer_sizes.sh;
// a build can try one size for every output with CP866_TO_KOI8R_BUFFER_KIB):
// from 128 KiB to 1 MiB, a file to /dev/null took about 15 % less time and a
// file to a file about 6 % less, while into a pipe every step up cost more.
#ifdef CP866_TO_KOI8R_BUFFER_KIB
inline constexpr std::size_t filter_buffer_size = std::size_t{CP866_TO_KOI8R_BUFFER_KIB} * 1024;
inline constexpr std::size_t pipe_block_size = filter_buffer_size;
#else
inline constexpr std::size_t filter_buffer_size = std::size_t{1024} * 1024;
inline constexpr std::size_t pipe_block_size = std::size_t{128} * 1024;
#endif

// Copies standard input to standard output through `table` until the input
// ends, and returns the process's exit status: EXIT_SUCCESS when everything
// was read and written, EXIT_FAILURE after one line on standard error naming
// the failure, prefixed by `program_name`.
int run_filter(const char* program_name, const prepared_table& table);
