// SPDX-License-Identifier: MIT
// What the two programs make of their command line, read in one place, the
// way users of other text tools expect: options anywhere before `--` (unless
// POSIXLY_CORRECT is set, when getopt_long stops at the first operand), FILE
// operands converted in the order given, `-` for standard input.
#pragma once

#include "command_line/program_identity.hpp"
#include "in_place/in_place_settings.hpp"
#include "streams/name_source.hpp"

// What the command line asks for.
struct command {
    enum action_type { to_standard_output, in_place, detect, help, version, usage_error };
    action_type action = to_standard_output;
    // The FILE operands, in the order given.
    char* const* operands = nullptr;
    int operand_count = 0;
    // Backups, -v, --keep-date and --dry-run, with -i; --guard, in either mode.
    in_place_settings in_place_asked = {};
    bool progress = false;  // --progress: the progress line, where it can be drawn
    // Where the names come from: the operands, --files0-from's list, and
    // the walks of --recursive.
    name_source_settings names = {};
};

// Reads the options with getopt_long, which may reorder argv to put the
// operands last. A usage error has been reported, in two lines, by the time
// this returns.
command read_command_line(int argc, char** argv);

// The entry of either program: does what the command line asks and returns
// the exit status.
int run_program(const program_identity& program, int argc, char** argv);
