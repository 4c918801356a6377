// SPDX-License-Identifier: MIT
// Whether bytes are valid UTF-8: the forms Unicode allows, and no other. An
// overlong form, a UTF-16 surrogate (U+D800 to U+DFFF, ED A0 80 to ED BF
// BF), a code point past U+10FFFF, a lead byte without its continuation
// bytes or a continuation byte without its lead is not.
#pragma once

#include <cstddef>

// The length of the valid UTF-8 sequence that starts at `s`, 2 to 4, or 0
// where none does (ASCII included). Reads no byte past the first that
// breaks the sequence, so a string's terminating zero ends it.
std::size_t utf8_sequence_length(const unsigned char* s);
