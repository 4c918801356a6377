// SPDX-License-Identifier: MIT
// Reading an input only to tally it, for --detect: nothing is written.
#pragma once

#include "detection/code_page_tally.hpp"

// Tallies everything left in `fd` into `tally`: true, or false with errno
// set where a read failed.
bool tally_input(int fd, code_page_tally& tally);
