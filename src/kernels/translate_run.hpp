// SPDX-License-Identifier: MIT
// Translation of a run of bytes, the programs' inner loop: the portable
// kernel, which is the reference the vector kernels are tested against, and
// the choice among the kernels built in, made once at start-up.
//
// A kernel applies one 128-entry table of the upper half, handed to it in the
// prepared forms of kernels/translation.hpp, so the same kernels serve both
// directions. Each kernel has a counting form, which also counts the bytes
// of a class handed to it as it translates them (--guard's look at every
// block for the other code page's letters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/translation.hpp"

// The portable kernel, for any CPU and the fallback everywhere: one load from
// `full` per byte, no branch. All kernels are tested against the one-byte
// reference functions; the vector ones are declared in
// translate_run_kernels.hpp, for the table of kernels alone.
void translate_run_scalar(const prepared_table& table, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t length);
// The same, counting the bytes of `counted` in `in` with a second load per
// byte, from `counted.full`.
std::size_t translate_count_run_scalar(const prepared_table& table,
                                       const prepared_byte_class& counted, const std::uint8_t* in,
                                       std::uint8_t* out, std::size_t length);

// One entry per kernel built into this program, the fastest first.
struct translate_run_kernel_entry {
    const char* name;
    translate_run_kernel run;
    translate_count_kernel run_counting;  // the same, counting a class too
    bool (*cpu_supports)();
};
extern const translate_run_kernel_entry translate_run_kernels[];
extern const std::size_t translate_run_kernel_count;

// The fastest kernel this CPU can run, and its counting form. Each asks the
// CPU, so call it once.
translate_run_kernel choose_translate_run_kernel();
translate_count_kernel choose_translate_count_kernel();
