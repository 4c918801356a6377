// Translation of a run of bytes, the program's inner loop.
//
// Every kernel has the same contract: out[i] = translate_byte(in[i]) for
// i < length. `in` and `out` may be the same pointer (the filter translates
// its buffer in place) but must not otherwise overlap. No alignment is needed
// and nothing outside out[0, length) is written.
#pragma once

#include <cstddef>
#include <cstdint>

using translate_run_kernel = void (*)(const std::uint8_t* in, std::uint8_t* out,
                                      std::size_t length);

// The portable kernel, for any CPU and the fallback on x86. All kernels are
// tested against translate_byte, the reference.
void translate_run_scalar(const std::uint8_t* in, std::uint8_t* out, std::size_t length);

// A build can leave out the vector kernels (CP866_TO_KOI8R_SCALAR_ONLY) or
// the widest one (CP866_TO_KOI8R_WITHOUT_AVX512), to measure the slower paths
// on a machine that has the faster ones.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(CP866_TO_KOI8R_SCALAR_ONLY)
#define CP866_TO_KOI8R_X86_KERNELS 1
// 32 bytes at a time; call only when cpu_has_avx2().
void translate_run_avx2(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
// 64 bytes at a time; call only when cpu_has_avx512bw().
void translate_run_avx512bw(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
bool cpu_has_avx2();
bool cpu_has_avx512bw();
#endif

// One entry per kernel built into this program, the fastest last.
struct translate_run_kernel_entry {
    const char* name;
    translate_run_kernel run;
    bool (*cpu_supports)();
};
extern const translate_run_kernel_entry translate_run_kernels[];
extern const std::size_t translate_run_kernel_count;

// The fastest kernel this CPU can run. Asks the CPU, so call it once.
translate_run_kernel choose_translate_run_kernel();
