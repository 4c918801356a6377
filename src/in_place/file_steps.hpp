// SPDX-License-Identifier: MIT
// One file's steps up to the commit: found (the very file the kernel's own
// lookup of its name reaches), prepared (it can be replaced; its backup
// planned) and converted into its new file, which is then the original's
// in everything but content (and times, unless they are asked to be kept),
// and added to the batch. A dry run takes each file as far as the first
// change on disk, the making of its new file, and no further: every check
// before it is made, and under --guard the whole file is read and judged,
// so that the run says what a real one would.
#pragma once

#include "in_place/batch.hpp"
#include "in_place/converted_files.hpp"
#include "in_place/in_place_settings.hpp"
#include "in_place/names_to_take.hpp"
#include "in_place/step_result.hpp"
#include "kernels/translation.hpp"

// Takes the file `next` names into the batch, converted; a file converted
// already is left out, and a second name of a file in the batch already
// waits for the batch's commit (waits_for_the_commit), after which it is
// converted already or taken as a name of its own would be. Every name
// counts towards filling the batch. Where it fails, the file is left as it was, and the
// caller reports why.
step_result add_to_batch(batch& pending, const translation& how, const name_to_take& next,
                         const in_place_settings& settings, converted_files& converted);
