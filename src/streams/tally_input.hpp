// SPDX-License-Identifier: MIT
// Reading an input only to tally it, for --detect: nothing is written.
#pragma once

#include <sys/stat.h>

#include "detection/code_page_tally.hpp"

// Tallies what is left in `fd` into `tally`, until it ends or the verdict
// is settled (tally_settled), since nothing after that can change it: a
// hole in a regular file, which holds zero bytes, settles it at once,
// unread. True, or false with errno set where a read failed.
bool tally_input(int fd, code_page_tally& tally);

// As tally_input, for the regular file `fd` just opened, at its start,
// whose fstat gave `status`: what tally_input would ask of it again is
// taken from there.
bool tally_opened_file(int fd, const struct stat& status, code_page_tally& tally);
