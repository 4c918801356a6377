// SPDX-License-Identifier: MIT
// The look of a block's tally (code_page_tally.hpp) that runs on past the
// block, for the threaded ways: the bytes after the block read with pread
// into a copy of the tally until the look ends, so that the block's tally
// holds the whole look and no block after it begins inside one.
#pragma once

#include <sys/types.h>

#include "detection/code_page_tally.hpp"

// Where the look of `part`, the tally of the bytes of `fd` up to `end`, is
// under way, gives it the look the bytes of `fd` from `end` up to `limit`
// end it with, or those of them there are. A read that fails ends the look
// where it stands: the block after fails as well and ends the run.
void end_look_past_block(int fd, off_t end, off_t limit, code_page_tally& part);
