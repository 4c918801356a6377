// SPDX-License-Identifier: MIT
// The two directions of conversion, each with its prepared table and the
// one-byte reference function that everything faster is judged by.
#pragma once

#include <cstdint>

#include "kernels/cp866_to_koi8r_table.hpp"
#include "kernels/translate_run.hpp"

struct direction {
    const char* name;
    const prepared_table* table;
    std::uint8_t (*reference)(std::uint8_t);
};

inline const direction directions[] = {
    {"cp866_to_koi8r", &cp866_to_koi8r_prepared, translate_byte},
    {"koi8r_to_cp866", &koi8r_to_cp866_prepared, translate_byte_back},
};
