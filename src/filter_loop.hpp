// SPDX-License-Identifier: MIT
// The read-translate-write loop that both programs run, each with its own
// table and its own name in messages.
#pragma once

#include "translate_run.hpp"

// Copies standard input to standard output through `table` until the input
// ends, and returns the process's exit status: EXIT_SUCCESS when everything
// was read and written, EXIT_FAILURE after one line on standard error naming
// the failure, prefixed by `program_name`.
int run_filter(const char* program_name, const prepared_table& table);
