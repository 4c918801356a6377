// SPDX-License-Identifier: MIT
// Which pairs of input and output would hand the filter its own output back
// as input, so that it would read and write for ever, or convert some bytes
// twice. Asked once for each input, before anything of it is read.
#pragma once

#include "streams/descriptor_io.hpp"

// Whether what is written to `out` can come back as input from `in`.
// `unknown` leaves errno set to the reason it cannot be told.
// `input_at_end`: one file, with the input at its end. Nothing is there to
// convert, and all that reading could ever find is what another process
// appends, or the filter's own output: so nothing is read.
enum class feedback { none, loops, unknown, input_at_end };
feedback output_feeds_input(const stream_facts& in, const stream_facts& out);
