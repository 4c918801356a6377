// SPDX-License-Identifier: MIT
// cp866-to-koi8r: copies standard input to standard output, turning CP866 text into
// KOI8-R byte for byte. The environment is not read, and arguments are ignored
// but for --help and --version.
#include "command_line.hpp"

int main(int argc, char** argv) {
    static constexpr program_identity program = {
        "cp866-to-koi8r", "koi8r-to-cp866", "CP866 (DOS Cyrillic)",
        "KOI8-R",         "KOI8-R",         &cp866_to_koi8r_prepared};
    return run_program(program, argc, argv);
}
