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
// The counting forms (kernels/translation.hpp) take 128 bytes at a time and
// ask first whether the window holds a byte of the class's run (a
// subtraction and a minimum a vector, then one test); most windows of a
// stream's own text do not, and are translated as the plain kernel would.
// In a window that does, they count by looking up, with the same shuffles
// or permute, the table with the class's top bits in place of its own: the
// top bit of each lookup says whether the byte is in the class. A
// lower-half byte's lookup is zero, or left out by its mask, so it is
// never counted.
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

constexpr char top_bit = static_cast<char>(0x80);

// The bytes a counting kernel asks about the class's run (cover_first,
// cover_width) at a time: a window of whole vectors of every width, in
// which a lookup of the class is rare where the class is (prose has none
// of the other code page's letters in most windows of this size).
constexpr std::size_t window_bytes = 128;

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

// How a counting kernel tells whether a window may hold the class: the
// smallest of its bytes less cover_first, against cover_width - 1.
struct cover_check_32 {
    __m256i first;
    __m256i last;
};

TARGET_AVX2 inline cover_check_32 cover_32(const prepared_byte_class& counted) {
    return {_mm256_set1_epi8(static_cast<char>(counted.cover_first)),
            _mm256_set1_epi8(static_cast<char>(counted.cover_width - 1))};
}

// Counts the bytes of the class in the 128 bytes at `in`: by its run where
// the class is all of it (a frame's bytes in a CP866 stream), else by the
// lookup of the table with the class's top bits, whose top bit is the
// byte's bit of the class (a lower-half byte's lookup is zero). Out of line, with
// the marked table made afresh, so that the loop that calls it, for the
// few windows that hold a byte of the class's run, keeps its registers for
// the translation.
TARGET_AVX2 __attribute__((noinline)) std::size_t count_in_window_32(
    const prepared_table& table, const prepared_byte_class& counted, const std::uint8_t* in) {
    std::size_t count = 0;
    if (counted.cover_exact) {
        // The class is its run: a byte is in it where it less cover_first
        // is at most cover_width - 1.
        const cover_check_32 cover = cover_32(counted);
        for (std::size_t v = 0; v < window_bytes; v += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + v));
            const __m256i index = _mm256_sub_epi8(bytes, cover.first);
            const __m256i in_run = _mm256_cmpeq_epi8(_mm256_min_epu8(index, cover.last), index);
            count += static_cast<std::size_t>(
                __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(in_run))));
        }
        return count;
    }
    __m256i marked[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        marked[k] = _mm256_broadcastsi128_si256(marked_slice(table, counted, k));
    }
    for (std::size_t v = 0; v < window_bytes; v += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + v));
        const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(look_up_32(bytes, marked)));
        count += static_cast<std::size_t>(__builtin_popcount(bits));
    }
    return count;
}

// Whether the 128 bytes at `in` hold a byte of the class's run.
TARGET_AVX2 inline bool window_in_run_32(const std::uint8_t* in, const cover_check_32& cover) {
    const auto* vector = reinterpret_cast<const __m256i*>(in);
    __m256i nearest = _mm256_sub_epi8(_mm256_loadu_si256(vector), cover.first);
    for (int v = 1; v < static_cast<int>(window_bytes / 32); ++v) {
        nearest =
            _mm256_min_epu8(nearest, _mm256_sub_epi8(_mm256_loadu_si256(vector + v), cover.first));
    }
    const __m256i in_run = _mm256_cmpeq_epi8(_mm256_min_epu8(nearest, cover.last), nearest);
    return _mm256_testz_si256(in_run, in_run) == 0;
}

// Counts the class in the 128 bytes at `in` and translates them into
// `out`, which may be `in`: the window is read for the count before it is
// translated, the second time from the first level of the cache.
TARGET_AVX2 inline std::size_t translate_count_window_32(const prepared_table& table,
                                                         const prepared_byte_class& counted,
                                                         const std::uint8_t* in, std::uint8_t* out,
                                                         const __m256i (&slices)[slice_count],
                                                         const cover_check_32& cover) {
    const std::size_t count =
        window_in_run_32(in, cover) ? count_in_window_32(table, counted, in) : 0;
    for (std::size_t v = 0; v < window_bytes; v += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + v));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + v), translate_32(bytes, slices));
    }
    return count;
}

// The same for 64 bytes at a time, and the mask of them to store.
struct cover_check_64 {
    __m512i first;
    __m512i width;
};

TARGET_AVX512BW inline cover_check_64 cover_64(const prepared_byte_class& counted) {
    return {_mm512_set1_epi8(static_cast<char>(counted.cover_first)),
            _mm512_set1_epi8(static_cast<char>(counted.cover_width))};
}

// Whether any of `nearest` is below the run's width.
TARGET_AVX512BW inline bool any_in_run(__m512i nearest, const cover_check_64& cover) {
    return _mm512_cmplt_epu8_mask(nearest, cover.width) != 0;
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

namespace {

// The table's slices for 64-byte lookups, and the same marked with the
// class's top bits.
struct slices_64 {
    __m512i plain[slice_count];
    __m512i marked[slice_count];
};

// Translates the 128 bytes at `in` into `out` by 64-byte lookups in the
// plain slices, and counts those in the class, looked up in the marked ones
// only where the window holds a byte of its run; `out` may be `in`.
TARGET_AVX512BW inline std::size_t translate_count_window_64(const std::uint8_t* in,
                                                             std::uint8_t* out,
                                                             const slices_64& slices,
                                                             const cover_check_64& cover) {
    const __m512i bytes_a = _mm512_loadu_si512(in);
    const __m512i bytes_b = _mm512_loadu_si512(in + 64);
    const __m512i nearest = _mm512_min_epu8(_mm512_sub_epi8(bytes_a, cover.first),
                                            _mm512_sub_epi8(bytes_b, cover.first));
    std::size_t count = 0;
    if (any_in_run(nearest, cover)) {
        const __mmask64 in_a = _mm512_movepi8_mask(look_up_64(bytes_a, slices.marked));
        const __mmask64 in_b = _mm512_movepi8_mask(look_up_64(bytes_b, slices.marked));
        count = static_cast<std::size_t>(__builtin_popcountll(in_a)) +
                static_cast<std::size_t>(__builtin_popcountll(in_b));
    }
    _mm512_storeu_si512(out, translate_64(bytes_a, slices.plain));
    _mm512_storeu_si512(out + 64, translate_64(bytes_b, slices.plain));
    return count;
}

// The same by two-register permutes of the table (`first`, `second`) and
// of the table marked with the class's top bits.
struct permute_tables {
    __m512i first;
    __m512i second;
    __m512i marked_first;
    __m512i marked_second;
};

TARGET_AVX512VBMI inline std::size_t permute_count_window_64(const std::uint8_t* in,
                                                             std::uint8_t* out,
                                                             const permute_tables& tables,
                                                             const cover_check_64& cover) {
    const __m512i bytes_a = _mm512_loadu_si512(in);
    const __m512i bytes_b = _mm512_loadu_si512(in + 64);
    const __m512i nearest = _mm512_min_epu8(_mm512_sub_epi8(bytes_a, cover.first),
                                            _mm512_sub_epi8(bytes_b, cover.first));
    std::size_t count = 0;
    if (any_in_run(nearest, cover)) {
        for (const __m512i bytes : {bytes_a, bytes_b}) {
            const __m512i looked_up =
                _mm512_permutex2var_epi8(tables.marked_first, bytes, tables.marked_second);
            count += static_cast<std::size_t>(
                __builtin_popcountll(_mm512_movepi8_mask(bytes) & _mm512_movepi8_mask(looked_up)));
        }
    }
    _mm512_storeu_si512(out, permute_64(bytes_a, tables.first, tables.second));
    _mm512_storeu_si512(out + 64, permute_64(bytes_b, tables.first, tables.second));
    return count;
}

}  // namespace

// Each counting kernel runs its window over the whole windows of the run,
// and over the last 0-127 bytes in a local block of zeros, which are in no
// class and outside every class's run, so that nothing past the end of
// either buffer is touched.

TARGET_AVX2 std::size_t translate_count_run_avx2(const prepared_table& table,
                                                 const prepared_byte_class& counted,
                                                 const std::uint8_t* in, std::uint8_t* out,
                                                 std::size_t length) {
    __m256i slices[slice_count];
    for (int k = 0; k < slice_count; ++k) {
        slices[k] = _mm256_broadcastsi128_si256(load_xored_slice(table, k));
    }
    const cover_check_32 cover = cover_32(counted);
    std::size_t count = 0;
    std::size_t done = 0;
    for (; done + window_bytes <= length; done += window_bytes) {
        count += translate_count_window_32(table, counted, in + done, out + done, slices, cover);
    }
    if (done < length) {
        const std::size_t rest = length - done;
        alignas(32) std::uint8_t block[window_bytes] = {};
        std::memcpy(block, in + done, rest);
        count += translate_count_window_32(table, counted, block, block, slices, cover);
        std::memcpy(out + done, block, rest);
    }
    return count;
}

TARGET_AVX512BW std::size_t translate_count_run_avx512bw(const prepared_table& table,
                                                         const prepared_byte_class& counted,
                                                         const std::uint8_t* in, std::uint8_t* out,
                                                         std::size_t length) {
    slices_64 slices;
    for (int k = 0; k < slice_count; ++k) {
        slices.plain[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, load_xored_slice(table, k));
        slices.marked[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, marked_slice(table, counted, k));
    }
    const cover_check_64 cover = cover_64(counted);
    std::size_t count = 0;
    std::size_t done = 0;
    for (; done + window_bytes <= length; done += window_bytes) {
        count += translate_count_window_64(in + done, out + done, slices, cover);
    }
    if (done < length) {
        const std::size_t rest = length - done;
        alignas(64) std::uint8_t block[window_bytes] = {};
        std::memcpy(block, in + done, rest);
        count += translate_count_window_64(block, block, slices, cover);
        std::memcpy(out + done, block, rest);
    }
    return count;
}

TARGET_AVX512VBMI std::size_t translate_count_run_avx512vbmi(const prepared_table& table,
                                                             const prepared_byte_class& counted,
                                                             const std::uint8_t* in,
                                                             std::uint8_t* out,
                                                             std::size_t length) {
    const __m512i entries_mask = _mm512_set1_epi8(static_cast<char>(0x7F));
    const __m512i first = _mm512_load_si512(table.upper);
    const __m512i second = _mm512_load_si512(table.upper + 64);
    const permute_tables tables = {
        first, second,
        _mm512_or_si512(_mm512_and_si512(first, entries_mask), _mm512_load_si512(counted.top_bits)),
        _mm512_or_si512(_mm512_and_si512(second, entries_mask),
                        _mm512_load_si512(counted.top_bits + 64))};
    const cover_check_64 cover = cover_64(counted);
    std::size_t count = 0;
    std::size_t done = 0;
    for (; done + window_bytes <= length; done += window_bytes) {
        count += permute_count_window_64(in + done, out + done, tables, cover);
    }
    if (done < length) {
        const std::size_t rest = length - done;
        alignas(64) std::uint8_t block[window_bytes] = {};
        std::memcpy(block, in + done, rest);
        count += permute_count_window_64(block, block, tables, cover);
        std::memcpy(out + done, block, rest);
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
