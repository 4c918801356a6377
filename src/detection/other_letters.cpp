// SPDX-License-Identifier: MIT
#include "detection/other_letters.hpp"

namespace {

// The bytes whose bits under `mask` are `value`.
struct byte_class {
    std::uint8_t mask;
    std::uint8_t value;
};

// The other code page's letters that its text is dense in, less any of
// them that the source code page's own text holds.
struct other_letters {
    byte_class letters;
    byte_class but;
};

// In a CP866 stream, KOI8-R's small letters а to я but ё (0xC0 to 0xDF),
// which CP866 text has only as frames.
constexpr other_letters koi8r_letters = {{0xE0, 0xC0}, {0x00, 0x01}};  // `but` is never met
// In a KOI8-R stream, CP866's capitals and small letters а to п (0x80 to
// 0xAF) and its shades and frames after them (to 0xBF), which KOI8-R text
// has only as box drawing, but for its ё and Ё (0xA3 and 0xB3).
constexpr other_letters cp866_letters = {{0xC0, 0x80}, {0xEF, 0xA3}};

constexpr bool is_of(std::uint8_t byte, byte_class kind) {
    return (byte & kind.mask) == kind.value;
}

// The 128 entries of the upper half that are `other`'s letters, in the
// forms the counting kernels look them up in.
constexpr prepared_byte_class prepare(other_letters other) {
    bool in_class[128] = {};
    for (int i = 0; i < 128; ++i) {
        const auto byte = static_cast<std::uint8_t>(0x80 + i);
        in_class[i] = is_of(byte, other.letters) && !is_of(byte, other.but);
    }
    return prepare_byte_class(in_class);
}

constexpr prepared_byte_class koi8r_letters_prepared = prepare(koi8r_letters);
constexpr prepared_byte_class cp866_letters_prepared = prepare(cp866_letters);

}  // namespace

const prepared_byte_class& other_letters_in(code_page_verdict source) {
    return source == code_page_verdict::cp866 ? koi8r_letters_prepared : cp866_letters_prepared;
}

bool may_hold_other_letters(code_page_verdict source, const std::uint8_t* data,
                            std::size_t length) {
    const prepared_byte_class& other = other_letters_in(source);
    std::size_t found = 0;
    for (std::size_t at = 0; at < length && found < other_letters_worth_reading; ++at) {
        found += other.full[data[at]];
    }
    return found >= other_letters_worth_reading;
}
