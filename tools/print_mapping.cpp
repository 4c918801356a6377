// Prints the upper half of the conversion as a Markdown chart, one cell per
// CP866 code: the CP866 glyph, the KOI8-R byte it becomes and the KOI8-R
// glyph of that byte. The glyphs come from the C library's converters, so the
// chart shows what the bytes mean to everyone else, not what our table thinks.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "cp866_to_koi8r_table.hpp"
#include "iconv_byte.hpp"

namespace {

// The glyph of one byte in `charset` as UTF-8, with the invisible one named.
std::string glyph(const char* charset, std::uint8_t byte) {
    const std::optional<std::string> text = iconv_byte(charset, "UTF-8", byte);
    if (!text) {
        return "?";
    }
    return *text == "\u00A0" ? "NBSP" : *text;
}

}  // namespace

int main() {
    std::printf("# The conversion, code by code\n\n");
    std::printf(
        "Each cell is one CP866 byte: its glyph in CP866, the byte that cp866-to-koi8r\n"
        "writes for it, and that byte's glyph in KOI8-R. Rows give the high hexadecimal\n"
        "digit of the CP866 byte, columns the low one. Bytes 0x00-0x7F are copied\n"
        "unchanged and are not shown. The letters keep their glyph; the other 62 codes\n"
        "are moved by position, so their glyph changes, and every KOI8-R byte\n"
        "0x80-0xFF occurs exactly once.\n\n");
    std::printf("Made by `print_mapping`; glyphs from the C library's CP866 and KOI8-R\n");
    std::printf("converters. NBSP is the no-break space.\n\n");
    std::printf("| |");
    for (int low = 0; low < 16; ++low) {
        std::printf(" x%X |", low);
    }
    std::printf("\n|---|");
    for (int low = 0; low < 16; ++low) {
        std::printf("---|");
    }
    std::printf("\n");
    for (int high = 8; high < 16; ++high) {
        std::printf("| **%Xx** |", high);
        for (int low = 0; low < 16; ++low) {
            const auto in = static_cast<std::uint8_t>(high * 16 + low);
            const std::uint8_t out = translate_byte(in);
            std::printf(" %s → %02X %s |", glyph("CP866", in).c_str(), out,
                        glyph("KOI8-R", out).c_str());
        }
        std::printf("\n");
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
