// SPDX-License-Identifier: MIT
// Where the filter loop takes its input from, translated into its buffer:
// the reader (read_input.hpp), the way for every kind of input, or, for a
// regular file with enough left in it, the mapped window (mapped_input.hpp).
// Which one serves each block is decided here, in one place:
// - a build that always reads never maps;
// - a build that always maps maps every block of a file that may be
//   mapped, whatever it costs;
// - the programs as shipped time each block of such a file, and
//   way_in_chooser.hpp says which way the next takes;
// - a window that cannot be mapped is read instead, and where mapping
//   failed or the file was cut short, the rest of the input is read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"
#include "streams/mapped_input.hpp"
#include "streams/read_input.hpp"
#include "streams/way_in_chooser.hpp"

struct filter_input {
    read_input reader;
    mapped_input mapped;
    bool mappable = false;   // the file's first part may be mapped
    way_in_chooser chooser;  // which way each block takes
};

// Starts the input `fd`, given what fstat said of it (null where it is not
// open), in blocks of at most `most` bytes.
void start_input(filter_input& input, int fd, const struct stat* status, std::size_t most);

// Translates the next block of the input, of at most `limit` bytes, into
// `buffer`, which holds at least that many: the count, 0 at the end of
// input, or -1 with errno set. Where `tally` is not null, the block is
// tallied too, as it was before its translation, whichever way it came in.
ssize_t take_translated_input(filter_input& input, const translation& how, std::uint8_t* buffer,
                              std::size_t limit, code_page_tally* tally);

// Where a counting take puts a block: `read` holds it where it is read,
// and `translated` its translation, each at least the block's limit.
struct counted_buffers {
    std::uint8_t* read;
    std::uint8_t* translated;
};

// The same by a counting take (kernels/translation.hpp): the next block,
// of at most `limit` bytes, is translated by the counting kernel from where
// it is, the mapped window or `buffers.read` where it is read, into
// `buffers.translated`, and handed with its bytes as they came to the
// take's look, which runs before this returns. The count, 0 at the end of
// input, or -1 with errno set.
ssize_t take_counted_input(filter_input& input, const counting_take& how,
                           const counted_buffers& buffers, std::size_t limit);

// Lets go of what the input still holds mapped, however the copy ended.
void end_input(filter_input& input);
