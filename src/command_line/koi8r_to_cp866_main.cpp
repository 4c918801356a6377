// SPDX-License-Identifier: MIT
// koi8r-to-cp866: turns KOI8-R text into CP866 byte for byte, from standard
// input or the files named to standard output, or each file in place. The
// environment is read for the locale (LC_ALL, LC_CTYPE, LANG and the rest,
// as setlocale reads them), for LANGUAGE, which gettext heeds, and for
// POSIXLY_CORRECT, which getopt_long heeds, and for nothing else.
#include "command_line/command_line.hpp"
#include "detection/marked_words.hpp"

int main(int argc, char** argv) {
    static constexpr program_identity program = {.name = "koi8r-to-cp866",
                                                 .twin = "cp866-to-koi8r",
                                                 .input_code = "KOI8-R",
                                                 .output_code = N_("CP866 (DOS Cyrillic)"),
                                                 .output_iconv_name = "CP866",
                                                 .source = code_page_verdict::koi8r,
                                                 .target = code_page_verdict::cp866,
                                                 .table = &koi8r_to_cp866_prepared,
                                                 .locale_dir = CP866_TO_KOI8R_LOCALE_DIR,
                                                 .inverse = &cp866_to_koi8r_prepared};
    return run_program(program, argc, argv);
}
