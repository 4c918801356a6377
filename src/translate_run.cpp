#include "translate_run.hpp"

#include "cp866_to_koi8r_table.hpp"

namespace {

// translate_byte for every byte value, worked out by the compiler from the
// table, the lower half mapping to itself. A lookup here is one load and no
// branch; the branch in translate_byte would be mispredicted on about every
// other byte of Russian text or random data, at several times the cost.
struct full_lookup {
    std::uint8_t entries[256];
};

constexpr full_lookup make_full_lookup() {
    full_lookup lookup = {};
    for (int byte = 0; byte < 256; ++byte) {
        lookup.entries[byte] = translate_byte(static_cast<std::uint8_t>(byte));
    }
    return lookup;
}

constexpr full_lookup full = make_full_lookup();

}  // namespace

void translate_run_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = full.entries[in[i]];
    }
}

namespace {

bool always_supported() {
    return true;
}

}  // namespace

const translate_run_kernel_entry translate_run_kernels[] = {
    {"scalar", translate_run_scalar, always_supported},
#ifdef CP866_TO_KOI8R_X86_KERNELS
    {"avx2", translate_run_avx2, cpu_has_avx2},
#ifndef CP866_TO_KOI8R_WITHOUT_AVX512
    {"avx512bw", translate_run_avx512bw, cpu_has_avx512bw},
#endif
#endif
};

const std::size_t translate_run_kernel_count =
    sizeof translate_run_kernels / sizeof translate_run_kernels[0];

translate_run_kernel choose_translate_run_kernel() {
    translate_run_kernel best = translate_run_scalar;
    for (std::size_t i = 0; i < translate_run_kernel_count; ++i) {
        if (translate_run_kernels[i].cpu_supports()) {
            best = translate_run_kernels[i].run;
        }
    }
    return best;
}
