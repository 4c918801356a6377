// SPDX-License-Identifier: MIT
// koi8r-to-cp866: turns KOI8-R text into CP866 byte for byte, from standard
// input or the files named to standard output, or each file in place. The
// environment is not read, but for POSIXLY_CORRECT, which getopt_long heeds.
#include "command_line/command_line.hpp"

int main(int argc, char** argv) {
    static constexpr program_identity program = {"koi8r-to-cp866", "cp866-to-koi8r",
                                                 "KOI8-R",         "CP866 (DOS Cyrillic)",
                                                 "CP866",          &koi8r_to_cp866_prepared};
    return run_program(program, argc, argv);
}
