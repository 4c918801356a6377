// SPDX-License-Identifier: MIT
// The one voice of both programs: every message is one line on standard
// error that starts with the program's name, set once at start-up. A message
// is made of parts (words, names, the system's reason, numbers) and written
// out whole, whatever the length of the names in it: nothing is ever cut.
#pragma once

#include <cstddef>
#include <initializer_list>

// Names the program in every message from now on.
void set_program_name(const char* name);

// The name set, for the messages that other code prints (getopt's).
const char* program_name();

// One part of a message.
struct message_part {
    enum kind_type { words, name, reason, number, mode };
    kind_type kind = words;
    const char* text = nullptr;  // words, as they are; a name, quoted (quote_name)
    unsigned long value = 0;     // reason: an errno value, as ": TEXT"; a number; a mode, octal
};

constexpr message_part words(const char* text) {
    return {message_part::words, text, 0};
}
constexpr message_part quoted(const char* name) {
    return {message_part::name, name, 0};
}
constexpr message_part because(int reason) {
    return {message_part::reason, nullptr, static_cast<unsigned long>(reason)};
}
constexpr message_part figure(unsigned long number) {
    return {message_part::number, nullptr, number};
}
constexpr message_part mode_bits(unsigned mode) {
    return {message_part::mode, nullptr, mode};
}

// A message's parts, in order; a message owns its text, but for the words
// and names its parts point to, which are the program's own or the user's.
struct message {
    static constexpr std::size_t most_parts = 12;
    message_part parts[most_parts] = {};
    std::size_t count = 0;
};

// A message of `parts` (at most message::most_parts).
message says(std::initializer_list<message_part> parts);

// `parts` after those `said` has, as many as it has room for.
void append(message& said, std::initializer_list<message_part> parts);

// The errno value of the message's reason part, 0 where it has none.
int reason_of(const message& said);

// One line, `PROGRAM: NAME: PARTS`: NAME, a file's name as the user gave
// it, quoted, and left out where it is null; the parts one after another.
void report(const char* name, const message& said);

// One line, `PROGRAM: NAME: WHAT: REASON`, leaving out NAME where it is
// null, WHAT where it is null and REASON (an errno value) where it is 0.
void report(const char* name, const char* what, int reason);

// The parts alone and a newline, to `fd` (a -v line on standard output):
// false, with errno set, where it cannot be written.
bool write_line(int fd, const message& said);

// `name` as a shell would take it back, quoted only where it must be, so
// that a message holding it stays one line and no terminal takes any of it
// for a control: a name of letters, digits and `%+,-./:=@_` as it is
// (bytes past ASCII too, the letters of other code pages); an empty one as
// ''; others in single quotes, or in double quotes where a single quote is
// all that needs them. Written $'\n' style between the quoted runs: the
// control characters (C0 and DEL), the UTF-8 forms of the C1 controls
// (U+0080 to U+009F, such as U+009B, which terminals take for CSI), and,
// where the locale is UTF-8, every byte that is not part of valid UTF-8.
// Into `out`: false where its `size` cannot hold it all and the end.
bool quote_name(const char* name, char* out, std::size_t size);

// A usage error in two lines: `PROGRAM: PROBLEM` (left out where PROBLEM is
// null, as after getopt's own message), then where to find help.
void report_usage_error(const char* problem);
