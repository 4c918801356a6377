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
// The counting form (kernels/translation.hpp) takes 128 bytes at a time and
// asks first whether the window holds a byte of the class's run (a
// subtraction and a minimum a vector, then one reduction); only where it
// does, it looks up, the same way, the table with the class's top bits in
// place of its own: a lookup's top bit says whether the byte is in the
// class (a lower-half byte, left as it is, has it clear).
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

// The bytes the counting kernel asks about the class's run (cover_first,
// cover_width) at a time, as the x86 kernels do.
constexpr std::size_t window_bytes = 128;
constexpr int window_vectors = window_bytes / 16;

// Translates the 128 bytes at `in` into `out` and counts those in the
// class, looked up in `marked` only where the window holds a byte of its
// run. All the window is read before any of it is written, so `out` may be
// `in`.
inline std::size_t translate_count_window(const std::uint8_t* in, std::uint8_t* out,
                                          const neon_table& lookup, const neon_table& marked,
                                          const prepared_byte_class& counted) {
    const uint8x16_t first = vdupq_n_u8(counted.cover_first);
    uint8x16_t bytes[window_vectors];
    uint8x16_t nearest = vdupq_n_u8(0xFF);
    for (int v = 0; v < window_vectors; ++v) {
        bytes[v] = vld1q_u8(in + 16 * v);
        nearest = vminq_u8(nearest, vsubq_u8(bytes[v], first));
    }
    std::size_t count = 0;
    if (vminvq_u8(nearest) < counted.cover_width) {
        // A lookup's top bit is the byte's bit of the class; a lower-half
        // byte, left as it is, has it clear.
        uint8x16_t lanes = vdupq_n_u8(0);
        for (const uint8x16_t vector : bytes) {
            lanes = vsraq_n_u8(lanes, translate_16(vector, marked), 7);
        }
        count = vaddlvq_u8(lanes);
    }
    for (int v = 0; v < window_vectors; ++v) {
        vst1q_u8(out + 16 * v, translate_16(bytes[v], lookup));
    }
    return count;
}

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
    const neon_table lookup = {vld1q_u8_x4(table.upper), vld1q_u8_x4(table.upper + 64)};
    const neon_table marked = {marked_quarter(table.upper, counted.top_bits),
                               marked_quarter(table.upper + 64, counted.top_bits + 64)};
    std::size_t count = 0;
    std::size_t done = 0;
    for (; done + window_bytes <= length; done += window_bytes) {
        count += translate_count_window(in + done, out + done, lookup, marked, counted);
    }
    // The last 0-127 bytes through a local block of zeros, which are in no
    // class and outside every class's run.
    if (done < length) {
        const std::size_t rest = length - done;
        std::uint8_t block[window_bytes] = {};
        std::memcpy(block, in + done, rest);
        count += translate_count_window(block, block, lookup, marked, counted);
        std::memcpy(out + done, block, rest);
    }
    return count;
}

#endif  // CP866_TO_KOI8R_NEON_KERNELS
