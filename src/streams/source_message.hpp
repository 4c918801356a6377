// SPDX-License-Identifier: MIT
// The words of what a name source (name_source.hpp) tells besides files: a
// folder it cannot walk, a tree that changed under the walk, the list's own
// faults. The one place that holds them, for every mode.
#pragma once

#include "streams/message.hpp"
#include "streams/name_source.hpp"

// Whether `entry` is a step to say, not a file to take.
bool is_source_problem(const source_entry& entry);

// Whether the message of such a step names where it is itself (a fault of
// the list, as `LIST:N: `), to follow `PROGRAM: ` alone.
bool names_its_place(const source_entry& entry);

// The message of such a step, to follow `PROGRAM: SHOWN: `, or `PROGRAM: `
// where it names its place.
message source_problem_message(const source_entry& entry);

// Says such a step in one line.
void report_source_problem(const source_entry& entry);

// Says why a source could not start, naming the list `list`, in one line.
void report_source_failure(source_failure failure, const char* list);
