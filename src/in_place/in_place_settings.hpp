// SPDX-License-Identifier: MIT
// What -i is asked for besides converting: a backup of each file, a line
// for each file converted, the times kept, or only a look at what it would do.
#pragma once

#include "detection/code_page_tally.hpp"

// What -i was asked for besides.
struct in_place_settings {
    // Where the original stays, as a hard link: FILE and this, or this with
    // each `*` standing for FILE's last part; null for no backup.
    const char* backup_suffix = nullptr;
    bool verbose = false;  // a line on standard output for each file converted
    // Each line on standard output ended by a NUL, its name as it is, for
    // xargs -0 and the like (--null).
    bool null_lines = false;
    // Whether a file is converted only where it reads as the program's
    // source code page or as ASCII (guard_rule.hpp), the whole file judged.
    bool guard = false;
    // The code page the program converts from, which --guard looks for: set
    // from the program's identity, whatever the command line says.
    code_page_verdict source = code_page_verdict::cp866;
    // Whether the new file keeps the original's modification and access
    // times, to the nanosecond (keep_metadata.hpp).
    bool keep_times = false;
    // Whether each file is only taken as far as its first change on disk:
    // every check made, and the lines of a real run printed, but nothing
    // made, linked, renamed or flushed (file_steps.hpp).
    bool dry_run = false;
};
