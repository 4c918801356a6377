// SPDX-License-Identifier: MIT
// The plainest possible filter: one getchar and one putchar per byte. Only
// here to show what the run translation and the large reads buy.
#include <cstdint>
#include <cstdio>

#include "kernels/cp866_to_koi8r_table.hpp"

int main() {
    int c;
    while ((c = std::getchar()) != EOF) {
        std::putchar(translate_byte(static_cast<std::uint8_t>(c)));
    }
    return 0;
}
