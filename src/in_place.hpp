// SPDX-License-Identifier: MIT
// Converting files in place: each file's content is replaced by its
// conversion, so that at every moment its name holds the whole old content
// or the whole new one.
#pragma once

#include "translate_run.hpp"

// What -i was asked for besides.
struct in_place_settings {
    // Where the original stays, as a hard link: FILE and this, or this with
    // each `*` standing for FILE's last part; null for no backup.
    const char* backup_suffix = nullptr;
    bool verbose = false;  // a line on standard output for each file converted
};

// Converts each of `names` in place, each file at most once whatever names
// it is given. A file that cannot be converted safely gets one line and is
// left as it was, and the rest are still converted. Files are converted in
// batches that are flushed to disk together; each file still fails alone.
// Returns the exit status.
int convert_in_place(const translation& how, const char* const* names, int count,
                     const in_place_settings& settings);
