// SPDX-License-Identifier: MIT
// The progress line of --progress: one line on standard error, where it is
// a terminal, rewritten in place (a carriage return, the line, an erase to
// its end) at most four times a second, that says how many files of those
// known are done, how many bytes, at what rate, and how long is left where
// that can be told. Nothing is drawn in a run's first second, so a short
// run prints nothing at all; the line is erased at the end, and before any
// other line is written (report.hpp), to be drawn again at the next step.
// The clock is read where a step is noted, at a block's end or a file's, and
// nowhere else: no timer, no signal, no thread. Before start_progress, and
// where standard error is not a terminal, every call does nothing; every
// call leaves errno as it was.
#pragma once

#include <cstdint>

// Starts the line for a run of `files` files known so far, where standard
// error is a terminal; otherwise leaves it off for the whole run.
void start_progress(std::uint64_t files);

// More files known than the run started with: the hook by which a source
// of names that finds them as it goes (a walk of a tree) counts them.
void add_files_known(std::uint64_t files);

// The size of the file now being worked on, once it is told (a regular
// file opened). Told again for the same file, the last size counts.
void tell_file_size(std::uint64_t bytes);

// `bytes` more done, at the end of a block.
void note_bytes(std::uint64_t bytes);

// The file being worked on is done, however it went.
void note_file_done();

// Erases the line where it is drawn; the next step draws it again.
void clear_progress();

// Erases the line for good, at the end of the run.
void end_progress();
