// SPDX-License-Identifier: MIT
// Translation of a run of bytes, the programs' inner loop: the portable
// kernel, which is the reference the vector kernels are tested against, and
// the choice among the kernels built in, made once at start-up.
//
// A kernel applies one 128-entry table of the upper half, handed to it in the
// prepared forms of kernels/translation.hpp, so the same kernels serve both
// directions.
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

// One entry per kernel built into this program, the fastest first.
struct translate_run_kernel_entry {
    const char* name;
    translate_run_kernel run;
    bool (*cpu_supports)();
};
extern const translate_run_kernel_entry translate_run_kernels[];
extern const std::size_t translate_run_kernel_count;

// The fastest kernel this CPU can run. Asks the CPU, so call it once.
translate_run_kernel choose_translate_run_kernel();
