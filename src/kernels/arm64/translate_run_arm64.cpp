// SPDX-License-Identifier: MIT
// The vector kernel for AArch64, where Advanced SIMD is always present.
//
// It applies whatever 128-entry table it is handed, as table.upper, held in
// eight registers: entries 0-63 and entries 64-127, four registers each. A
// four-register table lookup with extension (TBX) looks up 64 entries at once
// and leaves the destination byte as it was wherever the index is 64 or more.
// So, starting from the input bytes themselves:
//   - index x - 0x80 replaces bytes 0x80-0xBF by entries 0-63;
//   - index x - 0xC0 replaces bytes 0xC0-0xFF by entries 64-127;
// and every other byte, the lower half among them, is out of range both times
// (the subtraction wraps to 64 or more) and so comes out unchanged. Two
// subtractions and two lookups for 16 bytes, no branches on the data.
//
// The counting form (kernels/translation.hpp) looks up, the same way, the
// table with the class's top bits in place of its own: a lookup's top bit
// says whether the byte is in the class (a lower-half byte, left as it is,
// has it clear) and is then set in the output wherever the input's is. Each
// byte lane adds up those bits, shifted down to 0 or 1, at most 255 vectors
// before the lanes are summed.
//
// On other architectures the file is empty.
#include "kernels/translate_run_kernels.hpp"

#ifdef CP866_TO_KOI8R_NEON_KERNELS

#include <arm_neon.h>

#include <cstring>

namespace {

struct neon_table {
    uint8x16x4_t first;   // entries 0-63
    uint8x16x4_t second;  // entries 64-127
};

inline uint8x16_t translate_16(uint8x16_t bytes, const neon_table& lookup) {
    const uint8x16_t first_half =
        vqtbx4q_u8(bytes, lookup.first, vsubq_u8(bytes, vdupq_n_u8(0x80)));
    return vqtbx4q_u8(first_half, lookup.second, vsubq_u8(bytes, vdupq_n_u8(0xC0)));
}

// The table's entries, from `entries` on, with the class's top bits.
inline uint8x16x4_t marked_quarter(const std::uint8_t* entries, const std::uint8_t* top_bits) {
    const uint8x16x4_t table = vld1q_u8_x4(entries);
    const uint8x16x4_t bits = vld1q_u8_x4(top_bits);
    const uint8x16_t low_bits = vdupq_n_u8(0x7F);
    return {{vorrq_u8(vandq_u8(table.val[0], low_bits), bits.val[0]),
             vorrq_u8(vandq_u8(table.val[1], low_bits), bits.val[1]),
             vorrq_u8(vandq_u8(table.val[2], low_bits), bits.val[2]),
             vorrq_u8(vandq_u8(table.val[3], low_bits), bits.val[3])}};
}

// Translates 16 bytes into `out` and adds, to each of `lanes`, 1 where its
// byte is in the class.
inline void translate_count_16(uint8x16_t bytes, const neon_table& marked, std::uint8_t* out,
                               uint8x16_t& lanes) {
    const uint8x16_t looked_up = translate_16(bytes, marked);
    vst1q_u8(out, vorrq_u8(looked_up, vandq_u8(bytes, vdupq_n_u8(0x80))));
    lanes = vsraq_n_u8(lanes, looked_up, 7);
}

// The most vectors a byte lane of counts can take, one at most from each,
// before it must be summed.
constexpr std::size_t vectors_per_sum = 255;

}  // namespace

void translate_run_neon(const prepared_table& table, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t length) {
    const neon_table lookup = {vld1q_u8_x4(table.upper), vld1q_u8_x4(table.upper + 64)};
    std::size_t done = 0;
    // Two vectors a turn, so that the loop's own overhead is paid half as often.
    for (; done + 32 <= length; done += 32) {
        const uint8x16_t bytes_a = vld1q_u8(in + done);
        const uint8x16_t bytes_b = vld1q_u8(in + done + 16);
        vst1q_u8(out + done, translate_16(bytes_a, lookup));
        vst1q_u8(out + done + 16, translate_16(bytes_b, lookup));
    }
    for (; done + 16 <= length; done += 16) {
        vst1q_u8(out + done, translate_16(vld1q_u8(in + done), lookup));
    }
    // The last 0-15 bytes go through a local block, so nothing past the end
    // of either buffer is read or written.
    if (done < length) {
        const std::size_t rest = length - done;
        std::uint8_t block[16] = {};
        std::memcpy(block, in + done, rest);
        vst1q_u8(block, translate_16(vld1q_u8(block), lookup));
        std::memcpy(out + done, block, rest);
    }
}

std::size_t translate_count_run_neon(const prepared_table& table,
                                     const prepared_byte_class& counted, const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t length) {
    const neon_table marked = {marked_quarter(table.upper, counted.top_bits),
                               marked_quarter(table.upper + 64, counted.top_bits + 64)};
    std::size_t count = 0;
    std::size_t done = 0;
    while (length - done >= 16) {
        const std::size_t whole = (length - done) / 16;
        const std::size_t end = done + 16 * (whole < vectors_per_sum ? whole : vectors_per_sum);
        uint8x16_t lanes = vdupq_n_u8(0);
        for (; done < end; done += 16) {
            translate_count_16(vld1q_u8(in + done), marked, out + done, lanes);
        }
        count += vaddlvq_u8(lanes);
    }
    // The block's zeros past the last bytes are in no class.
    if (done < length) {
        const std::size_t rest = length - done;
        std::uint8_t block[16] = {};
        std::memcpy(block, in + done, rest);
        uint8x16_t lanes = vdupq_n_u8(0);
        translate_count_16(vld1q_u8(block), marked, block, lanes);
        count += vaddlvq_u8(lanes);
        std::memcpy(out + done, block, rest);
    }
    return count;
}

#endif  // CP866_TO_KOI8R_NEON_KERNELS
