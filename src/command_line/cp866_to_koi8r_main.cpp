// SPDX-License-Identifier: MIT
// cp866-to-koi8r: turns CP866 text into KOI8-R byte for byte, from standard
// input or the files named to standard output, or each file in place. The
// environment is not read, but for POSIXLY_CORRECT, which getopt_long heeds.
#include "command_line/command_line.hpp"

int main(int argc, char** argv) {
    static constexpr program_identity program = {
        "cp866-to-koi8r", "koi8r-to-cp866", "CP866 (DOS Cyrillic)",
        "KOI8-R",         "KOI8-R",         &cp866_to_koi8r_prepared};
    return run_program(program, argc, argv);
}
