// SPDX-License-Identifier: MIT
// What a message is made of: parts (words, names, the system's reason,
// numbers, modes) in order, kept as values until report.hpp writes them out
// whole.
#pragma once

#include <cstddef>
#include <initializer_list>

// One part of a message.
struct message_part {
    enum kind_type { words, name, reason, number, mode };
    kind_type kind = words;
    const char* text = nullptr;    // words, as they are; a name, quoted (quote_name.hpp)
    unsigned long long value = 0;  // reason: an errno value, as ": TEXT"; a number; a mode, octal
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
