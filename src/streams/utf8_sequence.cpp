// SPDX-License-Identifier: MIT
#include "streams/utf8_sequence.hpp"

namespace {

bool continues(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

// Each lead byte's second byte is bounded so that the code point it makes
// is the shortest form, no surrogate, and no more than U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* s) {
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) {
        return continues(s[1]) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;   // overlong below
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;  // surrogates above
        return s[1] >= low && s[1] <= high && continues(s[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;   // overlong below
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;  // past U+10FFFF above
        return s[1] >= low && s[1] <= high && continues(s[2]) && continues(s[3]) ? 4 : 0;
    }
    return 0;
}
