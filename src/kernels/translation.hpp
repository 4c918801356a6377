// SPDX-License-Identifier: MIT
// What a kernel works on and what a program holds: one 128-entry table of
// the upper half in the forms the kernels look it up in, a class of
// upper-half bytes that the counting kernels count, the shape of a kernel,
// and a table with the kernel chosen for it.
//
// Every kernel has the same contract: out[i] = translate_byte_with(table,
// in[i]) for i < length. `in` and `out` may be the same pointer (the filter
// translates its buffer in place) but must not otherwise overlap. No
// alignment is needed and nothing outside out[0, length) is written. A
// counting kernel, handed a table whose entries are all in the upper half,
// also returns how many of in[0, length) are in the class it is handed, as
// they were before their translation, so that a block is read once for
// both.
#pragma once

#include <algorithm>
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

// A class of upper-half bytes, given as 128 entries (true: 0x80 + i is in
// it), in every form that some counting kernel looks it up in. The lower
// half is never in a class.
//
// A counting kernel applies a table whose entries are all in the upper half,
// as both programs' tables are (a permutation of it), so the top bit of
// every entry it looks up is known to be set: where it counts, it looks
// up, in its place, the byte's bit of the class. It counts only in a window
// of bytes that holds a byte of the class's run (cover_first,
// cover_width), which it asks at the cost of two operations a vector, so
// that a stream with few of the class's bytes costs it little more than
// the plain kernel.
struct prepared_byte_class {
    // 0x80 where 0x80 + i is in the class, else 0: the top bits that take
    // the place of table.upper's.
    alignas(64) std::uint8_t top_bits[128];
    // The same, each 16-entry slice XORed with the one below it, as
    // table.xored_slices is: the top bits that take the place of its.
    alignas(64) std::uint8_t xored_top_bits[128];
    // 1 for every byte value in the class, 0 for the others.
    alignas(64) std::uint8_t full[256];
    // The shortest run of bytes that holds the whole class: a byte x is in
    // it where (x - cover_first) mod 256 < cover_width, which no lower-half
    // byte is. A vector kernel asks this of a window of bytes, a subtraction
    // and a minimum a vector, and counts the class itself only in a window
    // that holds a byte of the run. An empty class has the whole upper half
    // for its run, which costs it speed alone.
    std::uint8_t cover_first;
    std::uint8_t cover_width;
    // Whether the class is all of its run, so that a kernel may count the
    // run's bytes in its place.
    bool cover_exact;
};

constexpr prepared_byte_class prepare_byte_class(const bool (&in_class)[128]) {
    prepared_byte_class prepared = {};
    for (int i = 0; i < 128; ++i) {
        prepared.top_bits[i] = in_class[i] ? 0x80 : 0;
        prepared.full[0x80 + i] = in_class[i] ? 1 : 0;
    }
    for (int i = 0; i < 128; ++i) {
        prepared.xored_top_bits[i] = static_cast<std::uint8_t>(
            i < 16 ? prepared.top_bits[i] : prepared.top_bits[i] ^ prepared.top_bits[i - 16]);
    }
    int first = 128;
    int last = -1;
    for (int i = 0; i < 128; ++i) {
        if (in_class[i]) {
            first = first < i ? first : i;
            last = i;
        }
    }
    if (last < 0) {
        first = 0;
        last = 127;
    }
    prepared.cover_first = static_cast<std::uint8_t>(0x80 + first);
    prepared.cover_width = static_cast<std::uint8_t>(last - first + 1);
    prepared.cover_exact =
        std::all_of(in_class + first, in_class + last + 1, [](bool in) { return in; });
    return prepared;
}

// Whether every entry of `table` is in the upper half, as a counting kernel
// needs.
constexpr bool maps_upper_half_into_itself(const prepared_table& table) {
    return std::ranges::all_of(table.upper, [](std::uint8_t entry) { return entry >= 0x80; });
}
static_assert(maps_upper_half_into_itself(cp866_to_koi8r_prepared) &&
              maps_upper_half_into_itself(koi8r_to_cp866_prepared));

using translate_run_kernel = void (*)(const prepared_table& table, const std::uint8_t* in,
                                      std::uint8_t* out, std::size_t length);

using translate_count_kernel = std::size_t (*)(const prepared_table& table,
                                               const prepared_byte_class& counted,
                                               const std::uint8_t* in, std::uint8_t* out,
                                               std::size_t length);

// The table a program applies and the kernel chosen for this CPU.
// A block taken by a counting kernel: its bytes as they came in, valid
// while the look it is handed to runs, its translation, and how many of
// its bytes were of the class counted.
struct counted_block {
    const std::uint8_t* original;
    std::uint8_t* translated;
    std::size_t length;
    std::size_t counted;
};

// A translation by the counting form of a kernel, and what is to look at
// each block it takes (--guard's tally of the input as it converts it).
// `look` may run more than once for one block (a block cut short while
// mapped is read again), so it starts each time from what the last block
// taken left, and leaves what it makes in `context`.
struct counting_take {
    const prepared_table* table;
    translate_count_kernel run_counting;
    const prepared_byte_class* counted;
    void (*look)(const counted_block& block, void* context);
    void* context;
};

struct translation {
    const prepared_table* table;
    translate_run_kernel run;
};
