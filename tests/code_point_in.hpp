// SPDX-License-Identifier: MIT
// A byte of a code page as the C library's converter decodes it, for the
// tests that check a table or a recipe against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "iconv_byte.hpp"

// The Unicode code point of a byte in `charset`, as the C library decodes
// it, or 0 (with a failure) where it cannot.
inline char32_t code_point_in(const char* charset, std::uint8_t byte) {
    const auto utf32 = iconv_byte(charset, "UTF-32LE", byte);
    if (!utf32 || utf32->size() != 4) {
        ADD_FAILURE() << "iconv cannot decode " << charset << " byte " << int{byte};
        return 0;
    }
    char32_t code_point = 0;
    for (int i = 3; i >= 0; --i) {
        code_point =
            code_point << 8 | static_cast<std::uint8_t>((*utf32)[static_cast<std::size_t>(i)]);
    }
    return code_point;
}
