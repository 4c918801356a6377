// SPDX-License-Identifier: MIT
// The read-translate-write loop that both programs run, each with its own
// table and its own name in messages.
#pragma once

#include <cstddef>

#include "translate_run.hpp"

// The most bytes read, translated and written at a time. Large enough that
// the system calls cost little next to the translation, small enough to stay
// in the CPU's second-level cache between read and write. Chosen by
// measurement (bench/buffer_sizes.sh; a build can try others with
// CP866_TO_KOI8R_BUFFER_KIB): 256 KiB and more gain a few per cent into files
// and /dev/null but lose far more into a pipe, whose reader then waits longer
// for each write to fill the pipe, so 128 KiB it is.
#ifdef CP866_TO_KOI8R_BUFFER_KIB
inline constexpr std::size_t filter_buffer_size = std::size_t{CP866_TO_KOI8R_BUFFER_KIB} * 1024;
#else
inline constexpr std::size_t filter_buffer_size = std::size_t{128} * 1024;
#endif

// Copies standard input to standard output through `table` until the input
// ends, and returns the process's exit status: EXIT_SUCCESS when everything
// was read and written, EXIT_FAILURE after one line on standard error naming
// the failure, prefixed by `program_name`.
int run_filter(const char* program_name, const prepared_table& table);
