// SPDX-License-Identifier: MIT
// Converting standard input, or each FILE named, to standard output.
#pragma once

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"
#include "streams/name_source.hpp"

// Converts each file `names` gives in turn to standard output, `-` being
// standard input, or standard input alone when no FILE is named. A FILE that cannot be
// opened, read or safely converted gets one line and the rest are still
// converted; a failed write ends the run at once. With `guard`, the ASCII
// at the start of each input is written as it comes, and the input is
// judged from its first byte past 0x7F on, before any of that is written:
// one that guard_rule.hpp leaves alone, for a program that converts from
// `source`, is copied through unchanged, with a line that says so; one
// converted is judged on as it streams past, and where it turns out mixed,
// the rest is copied as it is, with a line that says from which byte.
// Returns the exit status.
int convert_to_standard_output(const translation& how, name_source& names, bool guard,
                               code_page_verdict source);
