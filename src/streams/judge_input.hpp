// SPDX-License-Identifier: MIT
// Reading an input only to judge which code page it is in, for --detect
// and for --guard's look at the start of an input to standard output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"

// Tallies everything left in `fd` into `tally`: true, or false with errno
// set where a read failed.
bool tally_input(int fd, code_page_tally& tally);

// The most --guard reads of an input to standard output before it writes
// any of it: its verdict is on this much, or on all of a shorter input. A
// multiple of 4096, for an input opened with O_DIRECT.
inline constexpr std::size_t guard_judged_bytes = std::size_t{64} * 1024;
