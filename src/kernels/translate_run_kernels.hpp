// SPDX-License-Identifier: MIT
// The vector kernels of each architecture, named only by the table of
// kernels in translate_run.cpp; everything else calls a kernel through
// choose_translate_run_kernel() or that table.
#pragma once

#include "kernels/translation.hpp"

// A build can leave out the vector kernels (CP866_TO_KOI8R_SCALAR_ONLY), or
// the wider x86 ones (CP866_TO_KOI8R_WITHOUT_AVX512, CP866_TO_KOI8R_WITHOUT_VBMI),
// to measure the slower paths on a machine that has the faster ones.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(CP866_TO_KOI8R_SCALAR_ONLY)
#define CP866_TO_KOI8R_X86_KERNELS 1
// 32 bytes at a time; call only when cpu_has_avx2().
void translate_run_avx2(const prepared_table& table, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t length);
// 64 bytes at a time; call only when cpu_has_avx512bw().
void translate_run_avx512bw(const prepared_table& table, const std::uint8_t* in, std::uint8_t* out,
                            std::size_t length);
// 64 bytes at a time with one two-register permute; call only when
// cpu_has_avx512vbmi().
void translate_run_avx512vbmi(const prepared_table& table, const std::uint8_t* in,
                              std::uint8_t* out, std::size_t length);
// The counting forms of the three, each counting the class in the same
// shuffles (AVX2, AVX-512BW) or permute (VBMI) as it translates.
std::size_t translate_count_run_avx2(const prepared_table& table,
                                     const prepared_byte_class& counted, const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t length);
std::size_t translate_count_run_avx512bw(const prepared_table& table,
                                         const prepared_byte_class& counted, const std::uint8_t* in,
                                         std::uint8_t* out, std::size_t length);
std::size_t translate_count_run_avx512vbmi(const prepared_table& table,
                                           const prepared_byte_class& counted,
                                           const std::uint8_t* in, std::uint8_t* out,
                                           std::size_t length);
bool cpu_has_avx2();
bool cpu_has_avx512bw();
bool cpu_has_avx512vbmi();
#endif

#if defined(__aarch64__) && !defined(CP866_TO_KOI8R_SCALAR_ONLY)
#define CP866_TO_KOI8R_NEON_KERNELS 1
// 16 bytes at a time. Advanced SIMD is part of every AArch64 CPU.
void translate_run_neon(const prepared_table& table, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t length);
// Its counting form, counting the class in the same lookups.
std::size_t translate_count_run_neon(const prepared_table& table,
                                     const prepared_byte_class& counted, const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t length);
#endif
