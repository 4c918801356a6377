// SPDX-License-Identifier: MIT
// The vector kernels for x86 CPUs with AVX2, AVX-512BW or AVX-512 VBMI. Each
// applies whatever 128-entry table it is handed, in one of the forms that
// prepare_table() makes.
//
// AVX2 and AVX-512BW (table.xored_slices). A byte shuffle looks up 16 entries
// at a time, so the table is cut into eight 16-entry slices. For an upper-half
// byte x, index_k = x - 0x80 - 16k is in 0..127 for every slice k at or below
// x's own slice, and negative, with its top bit set, for every slice above it;
// a shuffle gives zero for an index with the top bit set. Each slice is stored
// XORed with the one below it, so XORing the eight shuffle results cancels all
// slices below x's own and leaves exactly table[x - 0x80]. Lower-half bytes
// are then blended back in unchanged. Eight shuffles for 32 or 64 bytes, no
// branches on the data. The indexes are all taken from x itself and the
// results XORed pairwise, so the eight lookups run side by side instead of
// each waiting on the one before.
//
// AVX-512 VBMI (table.upper). A two-register byte permute picks one of 128
// bytes by the low seven bits of each index, so the whole table fits in two
// registers and x itself is the index: one permute and one blend for 64
// bytes.
//
// The functions carry their instruction set as a target attribute, so this
// file builds with any compiler flags, 32-bit included, and runs on any x86
// CPU; the caller asks cpu_has_*() before calling a kernel. On other
// architectures the file is empty.
#include "kernels/translate_run_kernels.hpp"

#ifdef CP866_TO_KOI8R_X86_KERNELS

#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The header is written in C and returns C's _Bool, which clang's C++ lacks.
#if defined(__clang__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#include <cstring>

#define TARGET_AVX2 __attribute__((target("avx2")))
#define TARGET_AVX512BW __attribute__((target("avx512f,avx512bw")))
#define TARGET_AVX512VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace {

constexpr int slice_count = 8;  // the XOR tree in the kernels assumes eight

// Subtracted from an input byte, gives its index into slice k.
constexpr char slice_offset(int k) {
    return static_cast<char>(0x80 + 16 * k);
}

TARGET_AVX2 inline __m128i load_xored_slice(const prepared_table& table, int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table.xored_slices) + k);
}

TARGET_AVX2 inline __m256i translate_32(__m256i bytes, const __m256i (&slices)[slice_count]) {
    __m256i parts[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        const __m256i index = _mm256_sub_epi8(bytes, _mm256_set1_epi8(slice_offset(k)));
        parts[k] = _mm256_shuffle_epi8(slices[k], index);
    }
    const __m256i low = _mm256_xor_si256(_mm256_xor_si256(parts[0], parts[1]),
                                         _mm256_xor_si256(parts[2], parts[3]));
    const __m256i high = _mm256_xor_si256(_mm256_xor_si256(parts[4], parts[5]),
                                          _mm256_xor_si256(parts[6], parts[7]));
    const __m256i looked_up = _mm256_xor_si256(low, high);
    // Where the input byte has its top bit set take the lookup, else the byte.
    return _mm256_blendv_epi8(bytes, looked_up, bytes);
}

TARGET_AVX512BW inline __m512i translate_64(__m512i bytes, const __m512i (&slices)[slice_count]) {
    __m512i parts[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        const __m512i index = _mm512_sub_epi8(bytes, _mm512_set1_epi8(slice_offset(k)));
        parts[k] = _mm512_shuffle_epi8(slices[k], index);
    }
    const __m512i low = _mm512_xor_si512(_mm512_xor_si512(parts[0], parts[1]),
                                         _mm512_xor_si512(parts[2], parts[3]));
    const __m512i high = _mm512_xor_si512(_mm512_xor_si512(parts[4], parts[5]),
                                          _mm512_xor_si512(parts[6], parts[7]));
    const __m512i looked_up = _mm512_xor_si512(low, high);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), bytes, looked_up);
}

TARGET_AVX512VBMI inline __m512i permute_64(__m512i bytes, __m512i first, __m512i second) {
    const __m512i looked_up = _mm512_permutex2var_epi8(first, bytes, second);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), bytes, looked_up);
}

// The mask of the first `count` bytes of a 64-byte vector, count < 64.
inline __mmask64 first_bytes(std::size_t count) {
    return (__mmask64{1} << count) - 1;
}

}  // namespace

TARGET_AVX2 void translate_run_avx2(const prepared_table& table, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t length) {
    __m256i slices[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        slices[k] = _mm256_broadcastsi128_si256(load_xored_slice(table, k));
    }
    std::size_t done = 0;
    for (; done + 32 <= length; done += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), translate_32(bytes, slices));
    }
    // The last 0-31 bytes go through a local block, so nothing past the end
    // of either buffer is read or written.
    if (done < length) {
        const std::size_t rest = length - done;
        alignas(32) std::uint8_t block[32] = {};
        std::memcpy(block, in + done, rest);
        const __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(block));
        _mm256_store_si256(reinterpret_cast<__m256i*>(block), translate_32(bytes, slices));
        std::memcpy(out + done, block, rest);
    }
}

TARGET_AVX512BW void translate_run_avx512bw(const prepared_table& table, const std::uint8_t* in,
                                            std::uint8_t* out, std::size_t length) {
    __m512i slices[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        // The all-ones zero-masked form is the plain broadcast; the unmasked
        // intrinsic trips -Wuninitialized inside some compilers' own headers.
        slices[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, load_xored_slice(table, k));
    }
    std::size_t done = 0;
    for (; done + 64 <= length; done += 64) {
        const __m512i bytes = _mm512_loadu_si512(in + done);
        _mm512_storeu_si512(out + done, translate_64(bytes, slices));
    }
    // Masked loads and stores touch only the last 0-63 bytes themselves.
    if (done < length) {
        const __mmask64 tail = first_bytes(length - done);
        const __m512i bytes = _mm512_maskz_loadu_epi8(tail, in + done);
        _mm512_mask_storeu_epi8(out + done, tail, translate_64(bytes, slices));
    }
}

TARGET_AVX512VBMI void translate_run_avx512vbmi(const prepared_table& table, const std::uint8_t* in,
                                                std::uint8_t* out, std::size_t length) {
    const __m512i first = _mm512_load_si512(table.upper);        // entries 0-63
    const __m512i second = _mm512_load_si512(table.upper + 64);  // entries 64-127
    std::size_t done = 0;
    // Two vectors a turn, so that the loop's own overhead is paid half as often.
    for (; done + 128 <= length; done += 128) {
        const __m512i bytes_a = _mm512_loadu_si512(in + done);
        const __m512i bytes_b = _mm512_loadu_si512(in + done + 64);
        _mm512_storeu_si512(out + done, permute_64(bytes_a, first, second));
        _mm512_storeu_si512(out + done + 64, permute_64(bytes_b, first, second));
    }
    for (; done + 64 <= length; done += 64) {
        const __m512i bytes = _mm512_loadu_si512(in + done);
        _mm512_storeu_si512(out + done, permute_64(bytes, first, second));
    }
    if (done < length) {
        const __mmask64 tail = first_bytes(length - done);
        const __m512i bytes = _mm512_maskz_loadu_epi8(tail, in + done);
        _mm512_mask_storeu_epi8(out + done, tail, permute_64(bytes, first, second));
    }
}

#if __has_include(<sys/platform/x86.h>)
// What the C library found when the program started: the CPU's features and
// whether the kernel saves the wider registers. Reading its answer costs
// nothing, while a cpuid of our own traps to the hypervisor in a virtual
// machine (see docs/performance.md).
bool cpu_has_avx2() {
    return CPU_FEATURE_ACTIVE(AVX2);
}

bool cpu_has_avx512bw() {
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW);
}

bool cpu_has_avx512vbmi() {
    return cpu_has_avx512bw() && CPU_FEATURE_ACTIVE(AVX512_VBMI);
}
#else
// An older C library: the compiler's own run-time check.
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw");
}

bool cpu_has_avx512vbmi() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
}
#endif

#endif  // CP866_TO_KOI8R_X86_KERNELS
