// SPDX-License-Identifier: MIT
// cp866-to-koi8r: turns CP866 text into KOI8-R byte for byte, from standard
// input or the files named to standard output, or each file in place. The
// environment is read for the locale (LC_ALL, LC_CTYPE, LANG and the rest,
// as setlocale reads them), for LANGUAGE, which gettext heeds, and for
// POSIXLY_CORRECT, which getopt_long heeds, and for nothing else.
#include "command_line/command_line.hpp"
#include "detection/marked_words.hpp"

int main(int argc, char** argv) {
    static constexpr program_identity program = {.name = "cp866-to-koi8r",
                                                 .twin = "koi8r-to-cp866",
                                                 .input_code = N_("CP866 (DOS Cyrillic)"),
                                                 .output_code = "KOI8-R",
                                                 .output_iconv_name = "KOI8-R",
                                                 .source = code_page_verdict::cp866,
                                                 .target = code_page_verdict::koi8r,
                                                 .table = &cp866_to_koi8r_prepared,
                                                 .locale_dir = CP866_TO_KOI8R_LOCALE_DIR,
                                                 .inverse = &koi8r_to_cp866_prepared};
    return run_program(program, argc, argv);
}
