// SPDX-License-Identifier: MIT
// Which pairs of input and output would hand the filter its own output back
// as input, so that it would read and write for ever, or convert some bytes
// twice. Asked once for each input, before anything of it is read.
#pragma once

#include <sys/stat.h>

// What a stream is, read once before it is used.
struct stream_facts {
    int fd = -1;
    bool open = false;
    struct stat status = {};
};

// Fills `facts` for `fd`. A stream that is not open is a fact like any other;
// false, with errno set, when it is open but cannot be examined, since then
// nothing can be said about whether output would feed input.
bool examine_stream(int fd, stream_facts& facts);

// Whether what is written to `out` can come back as input from `in`.
// `unknown` leaves errno set to the reason it cannot be told.
// `input_at_end`: one file, with the input at its end. Nothing is there to
// convert, and all that reading could ever find is what another process
// appends, or the filter's own output: so nothing is read.
enum class feedback { none, loops, unknown, input_at_end };
feedback output_feeds_input(const stream_facts& in, const stream_facts& out);
