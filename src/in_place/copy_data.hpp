// SPDX-License-Identifier: MIT
// Translating a regular file into its new file, hole for hole: a sparse
// file's holes stay holes in the copy, so that it converts wherever its data
// fits.
#pragma once

#include "kernels/translation.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/filter_loop.hpp"

// Writes the translation of `original`, as long as it was when it was
// examined (original.status), into `copy`, an empty file: each run of data
// at its own offset, and nothing where the original has a hole (a hole reads
// as zero bytes, which the translation keeps as they are). `copy` is then
// that long. Nothing past that length is read, whatever another process
// appends meanwhile. Where the file system cannot tell data from holes, the
// whole file is taken as data. Where `tally` is not null, every byte of the
// original is tallied, its holes as zero bytes.
copy_result copy_data(const translation& how, const stream_facts& original, int copy,
                      code_page_tally* tally);
