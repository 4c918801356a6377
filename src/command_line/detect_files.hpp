// SPDX-License-Identifier: MIT
// --detect: which code page each input is in, a line each on standard
// output, and nothing converted.
#pragma once

// Prints `NAME: VERDICT` for each of `names`, `-` being standard input, or
// for standard input alone (as `-`) when there are none; the name quoted as
// in messages, the verdict as verdict_name() gives it. A FILE that cannot be
// opened or read gets one line on standard error instead, and the rest are
// still judged; a failed write ends the run at once. Returns the exit
// status: 0 when every input was read.
int detect_files(const char* const* names, int count);
