// SPDX-License-Identifier: MIT
// What the two programs make of their command line. Arguments are ignored,
// and scripts may pass them on that understanding; only --help or --version
// given alone is answered, as programs that take no arguments answer them.
#pragma once

#include "translate_run.hpp"

// What tells the two programs apart.
struct program_identity {
    const char* name;         // in messages, --help and --version
    const char* twin;         // the program that undoes this one
    const char* input_code;   // what it reads, in words
    const char* output_code;  // what it writes, in words
    const char* output_iconv_name;
    const prepared_table* table;
};

// The entry of either program: answers --help or --version on standard
// output, or else converts standard input; returns the exit status.
int run_program(const program_identity& program, int argc, const char* const* argv);
