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

#endif  // CP866_TO_KOI8R_NEON_KERNELS
