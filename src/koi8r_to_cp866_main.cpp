// SPDX-License-Identifier: MIT
// koi8r-to-cp866: copies standard input to standard output, turning KOI8-R text into
// CP866 byte for byte. The environment is not read, and arguments are ignored
// but for --help and --version.
#include "command_line.hpp"

int main(int argc, char** argv) {
    static constexpr program_identity program = {"koi8r-to-cp866", "cp866-to-koi8r",
                                                 "KOI8-R",         "CP866 (DOS Cyrillic)",
                                                 "CP866",          &koi8r_to_cp866_prepared};
    return run_program(program, argc, argv);
}
