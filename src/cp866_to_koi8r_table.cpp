// Build-time checks of the table's shape, so that an edit that merges two
// bytes or moves the one fixed point cannot even compile.
#include "cp866_to_koi8r_table.hpp"

namespace {

constexpr bool every_upper_value_once() {
    int seen[256] = {};
    for (std::uint8_t entry : cp866_to_koi8r_table) {
        if (entry < 0x80 || seen[entry]++ != 0) {
            return false;
        }
    }
    return true;
}

constexpr int fixed_points() {
    int count = 0;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        count += translate_byte(static_cast<std::uint8_t>(byte)) == byte;
    }
    return count;
}

static_assert(every_upper_value_once(), "the table must be a permutation of 0x80-0xFF");
static_assert(fixed_points() == 1 && translate_byte(0xBA) == 0xBA, "0xBA alone maps to itself");

}  // namespace
