// SPDX-License-Identifier: MIT
// The table is checked against sources that do not share its text: the C
// library's own CP866 and KOI8-R converters for the letters, and the rule by
// which the other 62 codes are placed. The inverse is checked against the C
// library's converters the other way and against the table itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "code_point_in.hpp"
#include "iconv_byte.hpp"
#include "kernels/cp866_to_koi8r_table.hpp"

namespace {

// А-Я, а-я, Ё and ё: the letters both code pages have.
bool is_russian_letter(char32_t c) {
    return (c >= U'\u0410' && c <= U'\u044F') || c == U'\u0401' || c == U'\u0451';
}

// Where a non-letter must go: 0x30 down for the pseudographics, with four
// exceptions, and a fixed run for 0xF2-0xFF.
std::optional<std::uint8_t> by_position(std::uint8_t byte) {
    switch (byte) {
        case 0xBA:
            return 0xBA;
        case 0xCB:
            return 0xBF;
        case 0xD0:
            return 0xB9;
        case 0xD3:
            return 0xB0;
        default:
            break;
    }
    if (byte >= 0xB0 && byte <= 0xDF) {
        return static_cast<std::uint8_t>(byte - 0x30);
    }
    static const std::uint8_t top_run[] = {0xB2, 0xB1, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8,
                                           0xA0, 0x8A, 0xBB, 0xBC, 0xBD, 0xBE, 0x9B};
    if (byte >= 0xF2) {
        return top_run[byte - 0xF2];
    }
    return std::nullopt;
}

// Every Russian letter of `from`, as the C library decodes it, must become
// the byte that the C library gives for the same letter in `to`.
void expect_letters_agree(const char* from, const char* to,
                          std::uint8_t (*translate)(std::uint8_t)) {
    int letters = 0;
    for (int value = 0x80; value <= 0xFF; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        if (!is_russian_letter(code_point_in(from, byte))) {
            continue;
        }
        ++letters;
        const auto converted = iconv_byte(from, to, byte);
        ASSERT_TRUE(converted.has_value() && converted->size() == 1)
            << "iconv has no " << to << " code for " << from << " byte " << value;
        EXPECT_EQ(int{translate(byte)}, int{static_cast<std::uint8_t>((*converted)[0])})
            << from << " byte " << value;
    }
    EXPECT_EQ(letters, 66);
}

TEST(table, letters_agree_with_the_c_library_converter) {
    expect_letters_agree("CP866", "KOI8-R", translate_byte);
}

TEST(table, other_codes_are_placed_by_position) {
    int others = 0;
    for (int value = 0x80; value <= 0xFF; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        if (is_russian_letter(code_point_in("CP866", byte))) {
            continue;
        }
        ++others;
        const auto expected = by_position(byte);
        ASSERT_TRUE(expected.has_value()) << "byte " << value << " is neither letter nor placed";
        EXPECT_EQ(int{translate_byte(byte)}, int{*expected}) << "CP866 byte " << value;
    }
    EXPECT_EQ(others, 62);
}

TEST(table, upper_half_is_a_permutation_with_one_fixed_point) {
    std::vector<int> outputs;
    int fixed_points = 0;
    for (int value = 0x80; value <= 0xFF; ++value) {
        const int out = translate_byte(static_cast<std::uint8_t>(value));
        outputs.push_back(out);
        fixed_points += out == value;
    }
    std::sort(outputs.begin(), outputs.end());
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(outputs[static_cast<std::size_t>(i)], 0x80 + i);
    }
    EXPECT_EQ(fixed_points, 1);
    EXPECT_EQ(int{translate_byte(0xBA)}, 0xBA);
}

TEST(table, lower_half_passes_through) {
    for (int value = 0; value < 0x80; ++value) {
        EXPECT_EQ(int{translate_byte(static_cast<std::uint8_t>(value))}, value);
    }
}

TEST(inverse_table, letters_agree_with_the_c_library_converter) {
    expect_letters_agree("KOI8-R", "CP866", translate_byte_back);
}

TEST(inverse_table, undoes_the_table_on_every_byte_value_both_ways) {
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        EXPECT_EQ(int{translate_byte_back(translate_byte(byte))}, value);
        EXPECT_EQ(int{translate_byte(translate_byte_back(byte))}, value);
    }
}

TEST(inverse_table, is_a_permutation_of_the_upper_half) {
    std::vector<int> outputs(std::begin(koi8r_to_cp866_table), std::end(koi8r_to_cp866_table));
    std::sort(outputs.begin(), outputs.end());
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(outputs[static_cast<std::size_t>(i)], 0x80 + i);
    }
}

TEST(table, known_bytes) {
    struct known {
        std::uint8_t in, out;
    };
    const known cases[] = {{0x00, 0x00},
                           {0x0A, 0x0A},
                           {0x7F, 0x7F},
                           {0x80, 0xE1},
                           {0xFF, 0x9B},
                           {0xBA, 0xBA},
                           {0xF0, 0xB3},
                           {0xF1, 0xA3},
                           // П р и в е т
                           {0x8F, 0xF0},
                           {0xE0, 0xD2},
                           {0xA8, 0xC9},
                           {0xA2, 0xD7},
                           {0xA5, 0xC5},
                           {0xE2, 0xD4}};
    for (const known& c : cases) {
        EXPECT_EQ(int{translate_byte(c.in)}, int{c.out}) << "byte " << int{c.in};
        EXPECT_EQ(int{translate_byte_back(c.out)}, int{c.in}) << "back from " << int{c.out};
    }
}

}  // namespace
