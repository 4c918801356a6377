// SPDX-License-Identifier: MIT
// Prints both conversions as Markdown charts, one cell per upper-half code:
// its glyph, the byte it becomes and that byte's glyph in the other code page.
// The glyphs come from the C library's converters, so the charts show what the
// bytes mean to everyone else, not what our table thinks. Fails, saying so,
// when the C library cannot decode a byte: a chart with holes in it is never
// printed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "iconv_byte.hpp"
#include "kernels/cp866_to_koi8r_table.hpp"

namespace {

// The glyph of one byte in `charset` as UTF-8, with the invisible one named.
std::string glyph(const char* charset, std::uint8_t byte) {
    const std::optional<std::string> text = iconv_byte(charset, "UTF-8", byte);
    if (!text) {
        (void)std::fprintf(stderr,
                           "print_mapping: the C library cannot convert %s byte 0x%02X to UTF-8\n",
                           charset, byte);
        std::exit(EXIT_FAILURE);
    }
    return *text == "\u00A0" ? "NBSP" : *text;
}

void print_chart(const char* from, const char* to, std::uint8_t (*translate)(std::uint8_t)) {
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
            const std::uint8_t out = translate(in);
            std::printf(" %s → %02X %s |", glyph(from, in).c_str(), out, glyph(to, out).c_str());
        }
        std::printf("\n");
    }
}

// One program's chart under its own heading.
void print_section(const char* program, const char* from, const char* to,
                   std::uint8_t (*translate)(std::uint8_t)) {
    std::printf("## %s\n\n", program);
    std::printf(
        "Each cell is one %s byte: its glyph in %s, the byte that %s\n"
        "writes for it, and that byte's glyph in %s. Rows give the high hexadecimal\n"
        "digit of the %s byte, columns the low one.\n\n",
        from, from, program, to, from);
    print_chart(from, to, translate);
}

}  // namespace

int main() {
    std::printf("# The conversion, code by code\n\n");
    std::printf(
        "Bytes 0x00-0x7F are copied unchanged both ways and are not shown. The letters\n"
        "keep their glyph; the other 62 codes are moved by position, so their glyph\n"
        "changes. Each chart is a permutation of 0x80-0xFF, and the second undoes the\n"
        "first exactly.\n\n");
    std::printf("Made by `print_mapping`; glyphs from the C library's CP866 and KOI8-R\n");
    std::printf("converters. NBSP is the no-break space.\n\n");
    print_section("cp866-to-koi8r", "CP866", "KOI8-R", translate_byte);
    std::printf("\n");
    print_section("koi8r-to-cp866", "KOI8-R", "CP866", translate_byte_back);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
