// SPDX-License-Identifier: MIT
// Converting standard input, or each FILE named, to standard output.
#pragma once

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"

// Converts each of `names` in turn to standard output, `-` being standard
// input, or standard input alone when there are none. A FILE that cannot be
// opened, read or safely converted gets one line and the rest are still
// converted; a failed write ends the run at once. With `guard`, each input
// is judged by its start before any of it is written, and one that
// guard_rule.hpp leaves alone, for a program that converts from `source`,
// is copied through unchanged, with a line that says so. Returns the exit
// status.
int convert_to_standard_output(const translation& how, const char* const* names, int count,
                               bool guard, code_page_verdict source);
