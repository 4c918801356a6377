// SPDX-License-Identifier: MIT
// The one mapping of the programs: CP866 (DOS Cyrillic) to KOI8-R, and its
// exact inverse, worked out from it.
#pragma once

#include <cstdint>

// Entry i is the KOI8-R byte for the CP866 byte 0x80 + i. Rows are the high
// hexadecimal digit of the CP866 byte, columns the low one.
//
// 0x80-0xAF and 0xE0-0xF1 are the Russian letters and land on the same
// letters in KOI8-R. The other 62 codes are placed by position, not by glyph:
// the pseudographics 0xB0-0xDF mostly move 0x30 down, except 0xBA, 0xCB, 0xD0
// and 0xD3, and 0xF2-0xFF fill what is left. So the table is a permutation of
// 0x80-0xFF: no two input bytes merge and every conversion can be undone.
//
// Defined here rather than in the source file so that the inverse and the
// kernels' lookups can be derived from it at compile time.
// clang-format off
inline constexpr std::uint8_t cp866_to_koi8r_table[128] = {
    // 0x80-0x8F: А Б В Г Д Е Ж З И Й К Л М Н О П
    0xE1, 0xE2, 0xF7, 0xE7, 0xE4, 0xE5, 0xF6, 0xFA, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
    // 0x90-0x9F: Р С Т У Ф Х Ц Ч Ш Щ Ъ Ы Ь Э Ю Я
    0xF2, 0xF3, 0xF4, 0xF5, 0xE6, 0xE8, 0xE3, 0xFE, 0xFB, 0xFD, 0xFF, 0xF9, 0xF8, 0xFC, 0xE0, 0xF1,
    // 0xA0-0xAF: а б в г д е ж з и й к л м н о п
    0xC1, 0xC2, 0xD7, 0xC7, 0xC4, 0xC5, 0xD6, 0xDA, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    // 0xB0-0xBF: pseudographics, by position
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0xBA, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    // 0xC0-0xCF: pseudographics, by position
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xBF, 0x9C, 0x9D, 0x9E, 0x9F,
    // 0xD0-0xDF: pseudographics, by position
    0xB9, 0xA1, 0xA2, 0xB0, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    // 0xE0-0xEF: р с т у ф х ц ч ш щ ъ ы ь э ю я
    0xD2, 0xD3, 0xD4, 0xD5, 0xC6, 0xC8, 0xC3, 0xDE, 0xDB, 0xDD, 0xDF, 0xD9, 0xD8, 0xDC, 0xC0, 0xD1,
    // 0xF0-0xFF: Ё ё, then Ukrainian and Belarusian letters and signs, by position
    0xB3, 0xA3, 0xB2, 0xB1, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xA0, 0x8A, 0xBB, 0xBC, 0xBD, 0xBE, 0x9B,
};
// clang-format on

// One byte through a 128-entry table of the upper half: the lower half passes
// through untouched.
constexpr std::uint8_t translate_byte_with(const std::uint8_t (&table)[128], std::uint8_t byte) {
    return byte < 0x80 ? byte : table[byte - 0x80];
}

// The reference translation of one byte, defined for all 256 values: the lower
// half passes through untouched, the upper half goes through the table. Every
// faster routine in the program is checked against this one.
constexpr std::uint8_t translate_byte(std::uint8_t byte) {
    return translate_byte_with(cp866_to_koi8r_table, byte);
}

// The way back, KOI8-R to CP866: entry i is the CP866 byte that gives the
// KOI8-R byte 0x80 + i. Computed from the table above, so the two can never
// disagree; the table being a permutation (checked at build time) makes the
// inverse complete.
struct inverse_table {
    std::uint8_t entries[128];
};

constexpr inverse_table invert(const std::uint8_t (&table)[128]) {
    inverse_table inverse = {};
    for (int i = 0; i < 128; ++i) {
        inverse.entries[table[i] - 0x80] = static_cast<std::uint8_t>(0x80 + i);
    }
    return inverse;
}

inline constexpr inverse_table koi8r_to_cp866 = invert(cp866_to_koi8r_table);
inline constexpr const std::uint8_t (&koi8r_to_cp866_table)[128] = koi8r_to_cp866.entries;

// The reference translation back, as translate_byte is for the way there.
constexpr std::uint8_t translate_byte_back(std::uint8_t byte) {
    return translate_byte_with(koi8r_to_cp866_table, byte);
}
