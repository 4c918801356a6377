// SPDX-License-Identifier: MIT
// Arbitrary bytes, cut at arbitrary points and placed at arbitrary offsets,
// through every kernel this CPU can run with both tables, in place and out of
// place; any byte that differs from that table's one-byte reference stops the
// fuzzer. Each kernel's counting form is run the same way, with a class the
// input chooses, and stops it too where its count is not the class's bytes'.
//
//
// The first bytes of each input steer the run: byte 0 the output offset, the
// next eight the lengths of the pieces, used in turn, the next sixteen the
// class to count, a bit for each of the 128 upper-half bytes. The rest is
// the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "directions.hpp"

namespace {

constexpr std::size_t piece_bytes = 8;
constexpr std::size_t class_bytes = 16;
constexpr std::size_t control_bytes = 1 + piece_bytes + class_bytes;

void check(const direction& way, const std::uint8_t* text, const std::uint8_t* out,
           std::size_t length, const char* kernel, const char* how) {
    for (std::size_t i = 0; i < length; ++i) {
        if (out[i] != way.reference(text[i])) {
            std::fprintf(stderr,
                         "%s kernel, %s, %s: byte %zu of %zu: input %u gave %u, expected %u\n",
                         kernel, way.name, how, i, length, text[i], out[i], way.reference(text[i]));
            std::abort();
        }
    }
}

// Feeds the text to `run` in pieces whose lengths cycle through `pieces`.
void run_in_pieces(translate_run_kernel run, const prepared_table& table, const std::uint8_t* in,
                   std::uint8_t* out, std::size_t length, const std::uint8_t* pieces) {
    std::size_t done = 0;
    for (std::size_t turn = 0; done < length; ++turn) {
        // 0 gives an empty piece, which must be harmless; 255 is a long one.
        std::size_t piece = pieces[turn % 8];
        piece = piece == 255 ? 4096 : piece;
        piece = piece > length - done ? length - done : piece;
        run(table, in + done, out + done, piece);
        done += piece;
        if (turn > 8 * length + 8) {
            run(table, in + done, out + done, length - done);  // only empty pieces
            break;
        }
    }
}

// Feeds the text to the counting form `run` the same way; the count of all.
std::size_t count_in_pieces(translate_count_kernel run, const prepared_table& table,
                            const prepared_byte_class& counted, const std::uint8_t* in,
                            std::uint8_t* out, std::size_t length, const std::uint8_t* pieces) {
    std::size_t count = 0;
    std::size_t done = 0;
    for (std::size_t turn = 0; done < length; ++turn) {
        std::size_t piece = pieces[turn % 8];
        piece = piece == 255 ? 4096 : piece;
        piece = piece > length - done ? length - done : piece;
        count += run(table, counted, in + done, out + done, piece);
        done += piece;
        if (turn > 8 * length + 8) {
            count += run(table, counted, in + done, out + done, length - done);
            break;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < control_bytes) {
        return 0;
    }
    const std::size_t offset = data[0] % 64;
    const std::uint8_t* pieces = data + 1;
    const std::uint8_t* class_bits = data + 1 + piece_bytes;
    const std::uint8_t* text = data + control_bytes;
    const std::size_t length = size - control_bytes;
    bool in_class[128] = {};
    for (int i = 0; i < 128; ++i) {
        in_class[i] = (class_bits[i / 8] >> (i % 8) & 1) != 0;
    }
    const prepared_byte_class counted = prepare_byte_class(in_class);
    std::size_t expected_count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        expected_count += text[i] >= 0x80 && in_class[text[i] - 0x80] ? 1 : 0;
    }

    std::vector<std::uint8_t> out(length + 64);
    std::vector<std::uint8_t> in_place(length + 64);
    for (std::size_t k = 0; k < translate_run_kernel_count; ++k) {
        const translate_run_kernel_entry& kernel = translate_run_kernels[k];
        if (!kernel.cpu_supports()) {
            continue;
        }
        for (const direction& way : directions) {
            run_in_pieces(kernel.run, *way.table, text, out.data() + offset, length, pieces);
            check(way, text, out.data() + offset, length, kernel.name, "out of place");

            std::memcpy(in_place.data() + offset, text, length);
            run_in_pieces(kernel.run, *way.table, in_place.data() + offset,
                          in_place.data() + offset, length, pieces);
            check(way, text, in_place.data() + offset, length, kernel.name, "in place");

            const std::size_t count = count_in_pieces(kernel.run_counting, *way.table, counted,
                                                      text, out.data() + offset, length, pieces);
            check(way, text, out.data() + offset, length, kernel.name, "counting");
            if (count != expected_count) {
                std::fprintf(stderr, "%s kernel, %s, counting: counted %zu of %zu, expected %zu\n",
                             kernel.name, way.name, count, length, expected_count);
                std::abort();
            }
        }
    }
    return 0;
}
