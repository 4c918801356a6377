// SPDX-License-Identifier: MIT
// The one voice of both programs: every message is one line on standard
// error that starts with the program's name, set once at start-up.
#pragma once

#include <cstddef>

// Names the program in every message from now on.
void set_program_name(const char* name);

// The name set, for the messages that other code prints (getopt's).
const char* program_name();

// One line, `PROGRAM: NAME: WHAT: REASON`, leaving out NAME where it is
// null, WHAT where it is null and REASON (an errno value) where it is 0.
// NAME, a file's name as the user gave it, is quoted (quote_name).
void report(const char* name, const char* what, int reason);

// `name` as a shell would take it back, quoted only where it must be, so
// that a message holding it stays one line: a name of letters, digits and
// `%+,-./:=@_` as it is (bytes past ASCII too, the letters of other code
// pages); an empty one as ''; others in single quotes, or in double quotes
// where a single quote is all that needs them, with control characters
// written $'\n' style between the quoted runs. Returns `out`, cut short with
// "..." where its `size` cannot hold it all.
const char* quote_name(const char* name, char* out, std::size_t size);

// A usage error in two lines: `PROGRAM: PROBLEM` (left out where PROBLEM is
// null, as after getopt's own message), then where to find help.
void report_usage_error(const char* problem);
