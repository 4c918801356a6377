// SPDX-License-Identifier: MIT
// Converting files in place: each file's content is replaced by its
// conversion, so that at every moment its name holds the whole old content
// or the whole new one.
#pragma once

#include "in_place/in_place_settings.hpp"
#include "kernels/translation.hpp"
#include "streams/name_source.hpp"

// Converts each file `names` gives in place, one at a time and in order,
// each file at most once whatever names it is given; a file a walk met is
// taken from the folder the walk reached it in. What the source tells
// instead of a file gets its line in its turn. A file that cannot be converted safely gets one line
// and is left as it was, and the rest are still converted. Files are converted in batches that are
// flushed to disk together; each file still fails alone. Returns the exit status.
int convert_in_place(const translation& how, name_source& names, const in_place_settings& settings);
