// SPDX-License-Identifier: MIT
// The one voice of both programs: every message is one line on standard
// error that starts with the program's name, set once at start-up. A message
// (message.hpp) is written out whole, whatever the length of the names in
// it, each quoted (quote_name.hpp): nothing is ever cut. Every line, a -v
// line on standard output among them, first clears the progress line
// (progress.hpp), so that none is ever written into it.
#pragma once

#include "streams/message.hpp"

// Names the program in every message from now on.
void set_program_name(const char* name);

// The name set, for the messages that other code prints (getopt's).
const char* program_name();

// One line, `PROGRAM: NAME: MESSAGE`: NAME, a file's name as the user gave
// it, quoted, and left out where it is null; the message's sentence with
// its parts in their places, and its reason after it (message.hpp).
void report(const char* name, const message& said);

// One line, `PROGRAM: NAME: WHAT: REASON`, leaving out NAME where it is
// null, WHAT (a sentence with no conversions, in the user's language) where
// it is null and REASON (an errno value) where it is 0.
void report(const char* name, const char* what, int reason);

// The message alone and a newline, to `fd` (a -v line on standard output):
// false, with errno set, where it cannot be written.
bool write_line(int fd, const message& said);

// The parts alone and `end` after them (a NUL, for --null), to `fd`: false,
// with errno set, where it cannot be written.
bool write_record(int fd, const message& said, char end);

// A usage error in two lines: `PROGRAM: PROBLEM` (left out where PROBLEM is
// null, as after getopt's own message), then where to find help, in the
// user's language.
void report_usage_error(const char* problem);
