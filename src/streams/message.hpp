// SPDX-License-Identifier: MIT
// What a message is made of: a whole sentence, in the words of the user's
// language where it is prose (speech.hpp), with its parts (words, names,
// the system's reason, numbers, modes) in the places of its conversions,
// and the system's reason after it where there is one; all kept as values
// until report.hpp writes them out whole.
//
// The sentence is read as a printf format is, so that a translation checked
// by msgfmt as one is read the same way: each conversion (%s for words, a
// name or a reason, %llu for a number, %04llo for a mode) stands for the
// next part, or for part N where it is written %N$s, as a language may need
// the parts in another order; %% is a percent sign. The conversion's letter
// says nothing of how the part is written: the part's kind does.
#pragma once

#include <cstddef>
#include <initializer_list>

// One part of a message.
struct message_part {
    enum kind_type { words, name, reason, number, mode };
    kind_type kind = words;
    const char* text = nullptr;    // words, as they are; a name, quoted (quote_name.hpp)
    unsigned long long value = 0;  // reason: an errno value; a number; a mode, octal
};

constexpr message_part words(const char* text) {
    return {message_part::words, text, 0};
}
constexpr message_part quoted(const char* name) {
    return {message_part::name, name, 0};
}
constexpr message_part because(int reason) {
    return {message_part::reason, nullptr, static_cast<unsigned long long>(reason)};
}
constexpr message_part figure(unsigned long long number) {
    return {message_part::number, nullptr, number};
}
constexpr message_part mode_bits(unsigned mode) {
    return {message_part::mode, nullptr, mode};
}

// A message: its sentence, the parts the sentence's conversions stand for,
// and the system's reason said after it, as ": TEXT", where one is given. A
// message owns none of its text: the sentence and the words and names its
// parts point to are the program's own or the user's.
struct message {
    static constexpr std::size_t most_parts = 8;
    const char* sentence = "";
    message_part parts[most_parts] = {};
    std::size_t count = 0;
    bool reason_given = false;
    int reason = 0;  // an errno value, where reason_given
};

// A message of `sentence` and its `parts` (at most message::most_parts).
message says(const char* sentence, std::initializer_list<message_part> parts = {});

// `said`, with the system's `reason` after it.
message and_why(message said, int reason);
