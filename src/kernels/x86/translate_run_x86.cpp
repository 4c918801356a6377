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
// slices below x's own and leaves exactly table[x - 0x80]. index_k is taken
// from index_0 = x - 0x80 by a subtraction that saturates, so for a
// lower-half byte, whose index_0 is negative, every index stays negative and
// the lookup is zero; such bytes are then blended back in unchanged. Eight
// shuffles for 32 or 64 bytes, no branches on the data. The indexes are all
// taken from index_0 and the results XORed pairwise, so the eight lookups run
// side by side instead of each waiting on the one before.
//
// AVX-512 VBMI (table.upper). A two-register byte permute picks one of 128
// bytes by the low seven bits of each index, so the whole table fits in two
// registers and x itself is the index: one permute and one blend for 64
// bytes.
//
// The counting forms (kernels/translation.hpp) look up, with the same
// shuffles or permute, the table with the class's top bits in place of its
// own: the top bit of each lookup says whether the byte is in the class, and
// is set in the output, as every entry's is. A lower-half byte's lookup is
// zero, or left out by its mask, so it is never counted. Each byte lane adds
// up 0 or 1 a vector, at most 255 times before the lanes are summed.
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
#include <iterator>
#include <numeric>

#define TARGET_AVX2 __attribute__((target("avx2")))
#define TARGET_AVX512BW __attribute__((target("avx512f,avx512bw")))
#define TARGET_AVX512VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace {

constexpr int slice_count = 8;  // the XOR tree in the kernels assumes eight

// Subtracted from an input byte, gives its index into slice k.
constexpr char slice_offset(int k) {
    return static_cast<char>(0x80 + 16 * k);
}

// Subtracted, with signed saturation, from the index into slice 0, gives
// the index into slice k.
constexpr char slice_step(int k) {
    return static_cast<char>(16 * k);
}

TARGET_AVX2 inline __m128i load_xored_slice(const prepared_table& table, int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table.xored_slices) + k);
}

// The entry for each upper-half byte, zero for each lower-half one.
TARGET_AVX2 inline __m256i look_up_32(__m256i bytes, const __m256i (&slices)[slice_count]) {
    __m256i parts[slice_count];
    const __m256i first_index = _mm256_sub_epi8(bytes, _mm256_set1_epi8(slice_offset(0)));
    for (int k = 0; k < slice_count; ++k) {
        const __m256i index = _mm256_subs_epi8(first_index, _mm256_set1_epi8(slice_step(k)));
        parts[k] = _mm256_shuffle_epi8(slices[k], index);
    }
    const __m256i low = _mm256_xor_si256(_mm256_xor_si256(parts[0], parts[1]),
                                         _mm256_xor_si256(parts[2], parts[3]));
    const __m256i high = _mm256_xor_si256(_mm256_xor_si256(parts[4], parts[5]),
                                          _mm256_xor_si256(parts[6], parts[7]));
    return _mm256_xor_si256(low, high);
}

TARGET_AVX2 inline __m256i translate_32(__m256i bytes, const __m256i (&slices)[slice_count]) {
    // Where the input byte has its top bit set take the lookup, else the byte.
    return _mm256_blendv_epi8(bytes, look_up_32(bytes, slices), bytes);
}

TARGET_AVX512BW inline __m512i look_up_64(__m512i bytes, const __m512i (&slices)[slice_count]) {
    __m512i parts[slice_count];
    const __m512i first_index = _mm512_sub_epi8(bytes, _mm512_set1_epi8(slice_offset(0)));
    for (int k = 0; k < slice_count; ++k) {
        const __m512i index = _mm512_subs_epi8(first_index, _mm512_set1_epi8(slice_step(k)));
        parts[k] = _mm512_shuffle_epi8(slices[k], index);
    }
    const __m512i low = _mm512_xor_si512(_mm512_xor_si512(parts[0], parts[1]),
                                         _mm512_xor_si512(parts[2], parts[3]));
    const __m512i high = _mm512_xor_si512(_mm512_xor_si512(parts[4], parts[5]),
                                          _mm512_xor_si512(parts[6], parts[7]));
    return _mm512_xor_si512(low, high);
}

TARGET_AVX512BW inline __m512i translate_64(__m512i bytes, const __m512i (&slices)[slice_count]) {
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), bytes, look_up_64(bytes, slices));
}

TARGET_AVX512VBMI inline __m512i permute_64(__m512i bytes, __m512i first, __m512i second) {
    const __m512i looked_up = _mm512_permutex2var_epi8(first, bytes, second);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), bytes, looked_up);
}

// The most vectors a byte lane of counts can take, one at most from each,
// before it must be summed.
constexpr std::size_t vectors_per_sum = 255;

constexpr char top_bit = static_cast<char>(0x80);

// Slice k of the class's top bits, as load_xored_slice takes the table's.
TARGET_AVX2 inline __m128i load_xored_top_bits(const prepared_byte_class& counted, int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(counted.xored_top_bits) + k);
}

// Slice k of the table, its top bits those of the class.
TARGET_AVX2 inline __m128i marked_slice(const prepared_table& table,
                                        const prepared_byte_class& counted, int k) {
    const __m128i entries = _mm_andnot_si128(_mm_set1_epi8(top_bit), load_xored_slice(table, k));
    return _mm_or_si128(entries, load_xored_top_bits(counted, k));
}

// Translates 32 bytes into `out` and adds, to each of `lanes`, 1 where its
// byte is in the class.
TARGET_AVX2 inline void translate_count_32(__m256i bytes, const __m256i (&marked)[slice_count],
                                           std::uint8_t* out, __m256i& lanes) {
    const __m256i looked_up = look_up_32(bytes, marked);
    const __m256i entries = _mm256_or_si256(looked_up, _mm256_set1_epi8(top_bit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(bytes, entries, bytes));
    // A lookup with its top bit set is negative: 0 - (-1) adds one.
    lanes = _mm256_sub_epi8(lanes, _mm256_cmpgt_epi8(_mm256_setzero_si256(), looked_up));
}

// The sum of 32 byte lanes.
TARGET_AVX2 inline std::size_t lane_sum_32(__m256i lanes) {
    alignas(32) std::uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums),
                       _mm256_sad_epu8(lanes, _mm256_setzero_si256()));
    return static_cast<std::size_t>(sums[0] + sums[1] + sums[2] + sums[3]);
}

// The sum of 64 byte lanes.
TARGET_AVX512BW inline std::size_t lane_sum_64(__m512i lanes) {
    alignas(64) std::uint64_t sums[8];
    _mm512_store_si512(sums, _mm512_sad_epu8(lanes, _mm512_setzero_si512()));
    return static_cast<std::size_t>(
        std::accumulate(std::begin(sums), std::end(sums), std::uint64_t{0}));
}

TARGET_AVX512BW inline void translate_count_64(__m512i bytes, const __m512i (&marked)[slice_count],
                                               __mmask64 kept, std::uint8_t* out, __m512i& lanes) {
    const __m512i looked_up = look_up_64(bytes, marked);
    const __m512i entries = _mm512_or_si512(looked_up, _mm512_set1_epi8(top_bit));
    const __m512i translated = _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), bytes, entries);
    _mm512_mask_storeu_epi8(out, kept, translated);
    lanes = _mm512_mask_add_epi8(lanes, _mm512_movepi8_mask(looked_up), lanes, _mm512_set1_epi8(1));
}

// The same with the whole table in two registers, marked.
TARGET_AVX512VBMI inline void permute_count_64(__m512i bytes, __m512i first, __m512i second,
                                               __mmask64 kept, std::uint8_t* out, __m512i& lanes) {
    const __mmask64 upper = _mm512_movepi8_mask(bytes);
    const __m512i looked_up = _mm512_permutex2var_epi8(first, bytes, second);
    const __m512i entries = _mm512_or_si512(looked_up, _mm512_set1_epi8(top_bit));
    _mm512_mask_storeu_epi8(out, kept, _mm512_mask_blend_epi8(upper, bytes, entries));
    lanes = _mm512_mask_add_epi8(lanes, upper & _mm512_movepi8_mask(looked_up), lanes,
                                 _mm512_set1_epi8(1));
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

TARGET_AVX2 std::size_t translate_count_run_avx2(const prepared_table& table,
                                                 const prepared_byte_class& counted,
                                                 const std::uint8_t* in, std::uint8_t* out,
                                                 std::size_t length) {
    __m256i marked[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        marked[k] = _mm256_broadcastsi128_si256(marked_slice(table, counted, k));
    }
    std::size_t count = 0;
    std::size_t done = 0;
    while (length - done >= 32) {
        const std::size_t whole = (length - done) / 32;
        const std::size_t end = done + 32 * (whole < vectors_per_sum ? whole : vectors_per_sum);
        __m256i lanes = _mm256_setzero_si256();
        for (; done < end; done += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
            translate_count_32(bytes, marked, out + done, lanes);
        }
        count += lane_sum_32(lanes);
    }
    // The block's zeros past the last bytes are in no class.
    if (done < length) {
        const std::size_t rest = length - done;
        alignas(32) std::uint8_t block[32] = {};
        std::memcpy(block, in + done, rest);
        __m256i lanes = _mm256_setzero_si256();
        translate_count_32(_mm256_load_si256(reinterpret_cast<const __m256i*>(block)), marked,
                           block, lanes);
        count += lane_sum_32(lanes);
        std::memcpy(out + done, block, rest);
    }
    return count;
}

TARGET_AVX512BW std::size_t translate_count_run_avx512bw(const prepared_table& table,
                                                         const prepared_byte_class& counted,
                                                         const std::uint8_t* in, std::uint8_t* out,
                                                         std::size_t length) {
    __m512i marked[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        marked[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, marked_slice(table, counted, k));
    }
    constexpr __mmask64 all_bytes = ~__mmask64{0};
    std::size_t count = 0;
    std::size_t done = 0;
    while (length - done >= 64) {
        const std::size_t whole = (length - done) / 64;
        const std::size_t end = done + 64 * (whole < vectors_per_sum ? whole : vectors_per_sum);
        __m512i lanes = _mm512_setzero_si512();
        for (; done < end; done += 64) {
            translate_count_64(_mm512_loadu_si512(in + done), marked, all_bytes, out + done, lanes);
        }
        count += lane_sum_64(lanes);
    }
    // A masked load gives zeros past the last bytes, which are in no class.
    if (done < length) {
        const __mmask64 tail = first_bytes(length - done);
        __m512i lanes = _mm512_setzero_si512();
        translate_count_64(_mm512_maskz_loadu_epi8(tail, in + done), marked, tail, out + done,
                           lanes);
        count += lane_sum_64(lanes);
    }
    return count;
}

TARGET_AVX512VBMI std::size_t translate_count_run_avx512vbmi(const prepared_table& table,
                                                             const prepared_byte_class& counted,
                                                             const std::uint8_t* in,
                                                             std::uint8_t* out,
                                                             std::size_t length) {
    const __m512i entries_mask = _mm512_set1_epi8(static_cast<char>(0x7F));
    const __m512i first =
        _mm512_or_si512(_mm512_and_si512(_mm512_load_si512(table.upper), entries_mask),
                        _mm512_load_si512(counted.top_bits));
    const __m512i second =
        _mm512_or_si512(_mm512_and_si512(_mm512_load_si512(table.upper + 64), entries_mask),
                        _mm512_load_si512(counted.top_bits + 64));
    constexpr __mmask64 all_bytes = ~__mmask64{0};
    std::size_t count = 0;
    std::size_t done = 0;
    while (length - done >= 64) {
        const std::size_t whole = (length - done) / 64;
        const std::size_t end = done + 64 * (whole < vectors_per_sum ? whole : vectors_per_sum);
        __m512i lanes = _mm512_setzero_si512();
        for (; done < end; done += 64) {
            permute_count_64(_mm512_loadu_si512(in + done), first, second, all_bytes, out + done,
                             lanes);
        }
        count += lane_sum_64(lanes);
    }
    if (done < length) {
        const __mmask64 tail = first_bytes(length - done);
        __m512i lanes = _mm512_setzero_si512();
        permute_count_64(_mm512_maskz_loadu_epi8(tail, in + done), first, second, tail, out + done,
                         lanes);
        count += lane_sum_64(lanes);
    }
    return count;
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
