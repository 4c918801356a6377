// SPDX-License-Identifier: MIT
// Build-time checks of the table's shape, so that an edit that merges two
// bytes or moves the one fixed point cannot even compile.
#include "kernels/cp866_to_koi8r_table.hpp"

namespace {

constexpr bool every_upper_value_once() {
    int seen[256] = {};
    for (std::uint8_t entry : cp866_to_koi8r_table) {
        ++seen[entry];
    }
    bool once_each = true;
    for (int value = 0; value < 256; ++value) {
        once_each = once_each && seen[value] == (value >= 0x80 ? 1 : 0);
    }
    return once_each;
}

constexpr int fixed_points() {
    int count = 0;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        count += translate_byte(static_cast<std::uint8_t>(byte)) == byte ? 1 : 0;
    }
    return count;
}

// There and back gives every byte value its own self.
constexpr bool inverse_undoes_the_table() {
    for (int byte = 0; byte < 256; ++byte) {
        const auto value = static_cast<std::uint8_t>(byte);
        if (translate_byte_back(translate_byte(value)) != value ||
            translate_byte(translate_byte_back(value)) != value) {
            return false;
        }
    }
    return true;
}

static_assert(every_upper_value_once(), "the table must be a permutation of 0x80-0xFF");
static_assert(fixed_points() == 1 && translate_byte(0xBA) == 0xBA, "0xBA alone maps to itself");
static_assert(inverse_undoes_the_table(), "the inverse must undo the table exactly");

}  // namespace
