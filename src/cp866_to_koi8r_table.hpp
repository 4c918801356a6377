// The one mapping of the program: CP866 (DOS Cyrillic) to KOI8-R.
#pragma once

#include <cstdint>

// Entry i is the KOI8-R byte for the CP866 byte 0x80 + i. The Russian letters
// map to the same letters; the other 62 codes are moved by position, so the
// table is a permutation of 0x80-0xFF and no two input bytes ever merge.
extern const std::uint8_t cp866_to_koi8r_table[128];

// The reference translation of one byte, defined for all 256 values: the lower
// half passes through untouched, the upper half goes through the table. Every
// faster routine in the program is checked against this one.
inline std::uint8_t translate_byte(std::uint8_t byte) {
    return byte < 0x80 ? byte : cp866_to_koi8r_table[byte - 0x80];
}
