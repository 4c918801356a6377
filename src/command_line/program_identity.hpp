// SPDX-License-Identifier: MIT
// What tells the two programs apart.
#pragma once

#include "kernels/translation.hpp"

struct program_identity {
    const char* name;         // in messages, --help and --version
    const char* twin;         // the program that undoes this one
    const char* input_code;   // what it reads, in words
    const char* output_code;  // what it writes, in words
    const char* output_iconv_name;
    const prepared_table* table;
};
