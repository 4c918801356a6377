// SPDX-License-Identifier: MIT
// What tells the two programs apart: their names and words, and the
// direction each converts in, as the code pages it converts between and the
// tables that go each way.
#pragma once

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"

struct program_identity {
    const char* name;         // in messages, --help and --version
    const char* twin;         // the program that undoes this one
    const char* input_code;   // what it reads, in words, marked for translation
    const char* output_code;  // what it writes, in words, marked for translation
    const char* output_iconv_name;
    code_page_verdict source;       // the code page it converts from
    code_page_verdict target;       // and the one it converts into
    const prepared_table* table;    // source to target
    const char* locale_dir;         // where its catalogues are (speech.hpp)
    const prepared_table* inverse;  // target to source: the twin's table
};
