// SPDX-License-Identifier: MIT
// The words of every failure of in-place conversion: a step's failure, a
// value (step_result.hpp), made into the line that says it. The one place
// that holds them.
#pragma once

#include "in_place/step_result.hpp"
#include "streams/message.hpp"

// The message of `failure`, a failure of the file `name` (as the user gave
// it), to follow `PROGRAM: NAME: `. A refusal that a way of converting
// keeps the file itself avoids (more names than one, an owner that cannot
// be kept) names that way, with `name` quoted as the shell needs it; the
// message points into `name`, into failure.detail and to the program's own
// words.
message failure_message(const char* name, const step_result& failure);

// One line for `failure`, naming `name`, left out where it is null (a
// failure of the run, not of a file).
void report_failure(const char* name, const step_result& failure);
