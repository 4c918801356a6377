// SPDX-License-Identifier: MIT
#include "detection/other_letters.hpp"

#include <cstring>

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

// The same byte in each of a word's eight lanes.
constexpr std::uint64_t in_every_lane(std::uint8_t byte) {
    return std::uint64_t{0x0101010101010101} * byte;
}

// Counted a word at a time, eight bytes at once with no branch: a lane
// count of one byte each can take this many words before it could carry
// into the next lane, and the count can stop early after each piece.
constexpr std::size_t words_per_piece = 255;
constexpr std::size_t piece_bytes = words_per_piece * sizeof(std::uint64_t);

// 1 in each byte lane of `word` whose byte is of `kind`, 0 in the others.
constexpr std::uint64_t lanes_of(std::uint64_t word, byte_class kind) {
    const std::uint64_t low_bits = in_every_lane(0x7F);
    const std::uint64_t differs = (word & in_every_lane(kind.mask)) ^ in_every_lane(kind.value);
    const std::uint64_t nonzero = ((differs & low_bits) + low_bits) | differs;
    return (~nonzero >> 7) & in_every_lane(1);
}

// The sum of a word's eight byte lanes.
constexpr std::size_t lane_sum(std::uint64_t lanes) {
    const std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FF) + ((lanes >> 8) & 0x00FF00FF00FF00FF);
    return static_cast<std::size_t>((pairs * 0x0001000100010001) >> 48);
}

constexpr bool is_of(std::uint8_t byte, byte_class kind) {
    return (byte & kind.mask) == kind.value;
}

// How many of data[0, length), at most piece_bytes, are the other's letters;
// `other` known to the compiler, so that a `but` that is never met costs
// nothing.
template <other_letters other>
std::size_t count_in(const std::uint8_t* data, std::size_t length) {
    std::uint64_t letters = 0;  // in each byte lane, how many of its bytes were letters
    std::uint64_t but = 0;      // and how many were of those left out
    std::size_t at = 0;
    for (; at + sizeof letters <= length; at += sizeof letters) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, sizeof word);
        letters += lanes_of(word, other.letters);
        but += lanes_of(word, other.but);
    }
    std::size_t count = lane_sum(letters) - lane_sum(but);
    for (; at < length; ++at) {
        count += is_of(data[at], other.letters) && !is_of(data[at], other.but) ? 1U : 0U;
    }
    return count;
}

// Whether data[0, length) holds at least other_letters_worth_reading of
// `other`'s letters.
template <other_letters other>
bool holds(const std::uint8_t* data, std::size_t length) {
    std::size_t found = 0;
    for (std::size_t at = 0; at < length; at += piece_bytes) {
        const std::size_t piece = length - at < piece_bytes ? length - at : piece_bytes;
        found += count_in<other>(data + at, piece);
        if (found >= other_letters_worth_reading) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool may_hold_other_letters(code_page_verdict source, const std::uint8_t* data,
                            std::size_t length) {
    return source == code_page_verdict::cp866 ? holds<koi8r_letters>(data, length)
                                              : holds<cp866_letters>(data, length);
}
