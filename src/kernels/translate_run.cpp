// SPDX-License-Identifier: MIT
#include "kernels/translate_run.hpp"

#include <cstring>

#include "kernels/translate_run_kernels.hpp"

// A lookup in `full` is one load and no branch; the branch in translate_byte
// would be mispredicted on about every other byte of Russian text or random
// data, at several times the cost. Eight bytes are taken and put back as one
// word: a store per byte would keep the next loads waiting whenever a store
// lands, in the cache's eyes, on the table (same offset in a 4 KiB page),
// which made the speed swing by half from one build's memory layout to the
// next. The word's bytes keep their places whatever the byte order.
void translate_run_scalar(const prepared_table& table, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t length) {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, in + i, sizeof word);
        std::uint64_t translated = 0;
        for (int shift = 0; shift < 64; shift += 8) {
            translated |= std::uint64_t{table.full[(word >> shift) & 0xFF]} << shift;
        }
        std::memcpy(out + i, &translated, sizeof translated);
    }
    for (; i < length; ++i) {
        out[i] = table.full[in[i]];
    }
}

std::size_t translate_count_run_scalar(const prepared_table& table,
                                       const prepared_byte_class& counted, const std::uint8_t* in,
                                       std::uint8_t* out, std::size_t length) {
    std::size_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, in + i, sizeof word);
        std::uint64_t translated = 0;
        for (int shift = 0; shift < 64; shift += 8) {
            const auto byte = static_cast<std::uint8_t>(word >> shift);
            translated |= std::uint64_t{table.full[byte]} << shift;
            count += counted.full[byte];
        }
        std::memcpy(out + i, &translated, sizeof translated);
    }
    for (; i < length; ++i) {
        count += counted.full[in[i]];
        out[i] = table.full[in[i]];
    }
    return count;
}

namespace {

bool always_supported() {
    return true;
}

}  // namespace

const translate_run_kernel_entry translate_run_kernels[] = {
#ifdef CP866_TO_KOI8R_X86_KERNELS
#ifndef CP866_TO_KOI8R_WITHOUT_AVX512
#ifndef CP866_TO_KOI8R_WITHOUT_VBMI
    {"avx512vbmi", translate_run_avx512vbmi, translate_count_run_avx512vbmi, cpu_has_avx512vbmi},
#endif
    {"avx512bw", translate_run_avx512bw, translate_count_run_avx512bw, cpu_has_avx512bw},
#endif
    {"avx2", translate_run_avx2, translate_count_run_avx2, cpu_has_avx2},
#endif
#ifdef CP866_TO_KOI8R_NEON_KERNELS
    {"neon", translate_run_neon, translate_count_run_neon, always_supported},
#endif
    {"scalar", translate_run_scalar, translate_count_run_scalar, always_supported},
};

const std::size_t translate_run_kernel_count =
    sizeof translate_run_kernels / sizeof translate_run_kernels[0];

namespace {

// The first entry, the fastest, that this CPU can run; the portable one is
// last and runs everywhere.
const translate_run_kernel_entry& chosen_entry() {
    for (std::size_t i = 0; i < translate_run_kernel_count; ++i) {
        if (translate_run_kernels[i].cpu_supports()) {
            return translate_run_kernels[i];
        }
    }
    return translate_run_kernels[translate_run_kernel_count - 1];
}

}  // namespace

translate_run_kernel choose_translate_run_kernel() {
    return chosen_entry().run;
}

translate_count_kernel choose_translate_count_kernel() {
    return chosen_entry().run_counting;
}
