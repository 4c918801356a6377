// SPDX-License-Identifier: MIT
// What a kernel works on and what a program holds: one 128-entry table of
// the upper half in the forms the kernels look it up in, the shape of a
// kernel, and a table with the kernel chosen for it.
//
// Every kernel has the same contract: out[i] = translate_byte_with(table,
// in[i]) for i < length. `in` and `out` may be the same pointer (the filter
// translates its buffer in place) but must not otherwise overlap. No
// alignment is needed and nothing outside out[0, length) is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/cp866_to_koi8r_table.hpp"

// One table in every form that some kernel looks it up in, worked out by the
// compiler. Each vector kernel's file explains the form it uses.
struct prepared_table {
    // The 128 entries as they are: upper[i] is the output for 0x80 + i.
    alignas(64) std::uint8_t upper[128];
    // The same cut into eight 16-entry slices, each XORed with the one below
    // it (slice 0 as it is), for 16-entry byte shuffles.
    alignas(64) std::uint8_t xored_slices[128];
    // The output for every byte value, the lower half mapping to itself.
    alignas(64) std::uint8_t full[256];
};

constexpr prepared_table prepare_table(const std::uint8_t (&table)[128]) {
    prepared_table prepared = {};
    for (int i = 0; i < 128; ++i) {
        prepared.upper[i] = table[i];
        prepared.xored_slices[i] =
            static_cast<std::uint8_t>(i < 16 ? table[i] : table[i] ^ table[i - 16]);
    }
    for (int byte = 0; byte < 256; ++byte) {
        prepared.full[byte] = translate_byte_with(table, static_cast<std::uint8_t>(byte));
    }
    return prepared;
}

inline constexpr prepared_table cp866_to_koi8r_prepared = prepare_table(cp866_to_koi8r_table);
inline constexpr prepared_table koi8r_to_cp866_prepared = prepare_table(koi8r_to_cp866_table);

using translate_run_kernel = void (*)(const prepared_table& table, const std::uint8_t* in,
                                      std::uint8_t* out, std::size_t length);

// The table a program applies and the kernel chosen for this CPU.
struct translation {
    const prepared_table* table;
    translate_run_kernel run;
};
