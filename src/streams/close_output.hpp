// SPDX-License-Identifier: MIT
// The end of standard output, by one rule for every way the programs write
// to it (the filter, --detect's lines, -v's lines, --help and --version):
// a write that failed on the way and has not been said yet, or a close that
// fails (some file systems report a full disk, a quota or a failed
// write-back only then), is one line, `write error: REASON`, and the run's
// status is 1. A standard output that was never open took no write, and is
// no error.
#pragma once

// Closes standard output by that rule: false where a write error was
// reported. `unsaid_error` is the errno value of a write that failed on the
// way and has not been reported, or 0; one already reported is not said
// again.
bool close_standard_output(int unsaid_error);
