// SPDX-License-Identifier: MIT
// The commit of a batch: its new files flushed to disk together, each then
// put in its original's place (after linking the original as its backup,
// where one is asked for), each folder flushed once, and the -v lines for
// the files converted. So no file is renamed before its content is on disk,
// and none is reported converted before its folder is. A file that fails
// fails alone, with one line; the lines of the batch's failures, those kept
// as its files were taken among them, come at the end, in the order of the
// names.
#pragma once

#include <cstddef>

#include "in_place/batch.hpp"
#include "in_place/converted_files.hpp"
#include "in_place/in_place_settings.hpp"
#include "in_place/names_to_take.hpp"

// How a batch's commit went: whether every file of it was converted,
// whether every -v line for it was written, and the names given back, to be
// taken again, in the order given.
struct commit_result {
    bool all_converted = true;
    bool all_told = true;
    name_to_take again[most_named_replacements] = {};
    std::size_t again_count = 0;
};

// Commits the batch and empties it; a dry run's, with nothing done on disk. With -v, `tell` says
// whether lines are still to be written: none is, once one has failed.
commit_result commit_batch(batch& pending, const in_place_settings& settings,
                           converted_files& converted, bool tell);
