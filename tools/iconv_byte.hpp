// SPDX-License-Identifier: MIT
// One byte through the C library's character-set converter, for the chart
// and the tests: they judge the table by what everyone else's tools say.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>

// What `byte` in charset `from` becomes in charset `to`; nothing when the
// converter is missing or `to` has no such character.
inline std::optional<std::string> iconv_byte(const char* from, const char* to, std::uint8_t byte) {
    iconv_t converter = iconv_open(to, from);
    // iconv_open reports failure as (iconv_t)-1, an integer made a pointer.
    if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
        return std::nullopt;
    }
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* in_ptr = in;
    char* out_ptr = out;
    std::size_t in_left = sizeof in;
    std::size_t out_left = sizeof out;
    const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || in_left != 0) {
        return std::nullopt;
    }
    return std::string(out, out_ptr);
}
