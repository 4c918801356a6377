// SPDX-License-Identifier: MIT
// The way to UTF-8 that the README gives holds: the C library's converter
// takes CP866 to UTF-8 without loss, each of the 256 codes to a character
// of its own and back to the same byte; and KOI8-R made by position, read
// by glyph, shows every box drawing and shade of its CP866 original as
// another character, with the README's example among them.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "code_point_in.hpp"
#include "iconv_byte.hpp"
#include "kernels/cp866_to_koi8r_table.hpp"

namespace {

// The most bytes one character takes in UTF-8.
constexpr std::size_t utf8_longest = 4;

// All of `text` in charset `from` as charset `to`; nothing when the
// converter is missing or cannot convert every byte.
std::optional<std::string> iconv_text(const char* from, const char* to, std::string text) {
    iconv_t converter = iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1, an integer made a pointer.
    if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
        return std::nullopt;
    }
    std::string out(text.size() * utf8_longest, '\0');
    char* in_ptr = text.data();
    char* out_ptr = out.data();
    std::size_t in_left = text.size();
    std::size_t out_left = out.size();
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || in_left != 0) {
        return std::nullopt;
    }
    out.resize(out.size() - out_left);
    return out;
}

TEST(cp866_to_utf8, gives_every_byte_a_character_of_its_own_and_gives_it_back) {
    std::string every_byte;
    std::set<std::string> characters;
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        every_byte += static_cast<char>(byte);
        const auto character = iconv_byte("CP866", "UTF-8", byte);
        ASSERT_TRUE(character.has_value()) << "iconv has no character for CP866 byte " << value;
        EXPECT_TRUE(characters.insert(*character).second)
            << "CP866 byte " << value << " gives a character that another byte gives";
    }
    // A whole file there and back, as `iconv -f CP866 -t UTF-8` and
    // `iconv -f UTF-8 -t CP866` convert it.
    const auto utf8 = iconv_text("CP866", "UTF-8", every_byte);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(iconv_text("UTF-8", "CP866", *utf8), every_byte);
}

// U+2500-U+259F: the box drawings, the shades and the blocks.
bool is_frame(char32_t c) {
    return c >= U'\u2500' && c <= U'\u259F';
}

TEST(koi8r_read_by_glyph, shows_every_frame_as_another_character) {
    int frames = 0;
    for (int value = 0x80; value <= 0xFF; ++value) {
        const auto byte = static_cast<std::uint8_t>(value);
        const char32_t original = code_point_in("CP866", byte);
        if (!is_frame(original)) {
            continue;
        }
        ++frames;
        EXPECT_NE(code_point_in("KOI8-R", translate_byte(byte)), original)
            << "CP866 byte " << value << " reads as itself through KOI8-R";
    }
    EXPECT_EQ(frames, 48);
    // The README's example: a CP866 ─ (0xC4) becomes KOI8-R 0x94, a ■.
    EXPECT_EQ(code_point_in("CP866", 0xC4), U'\u2500');
    EXPECT_EQ(int{translate_byte(0xC4)}, 0x94);
    EXPECT_EQ(code_point_in("KOI8-R", 0x94), U'\u25A0');
}

}  // namespace
