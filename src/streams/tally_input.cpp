// SPDX-License-Identifier: MIT
#include "streams/tally_input.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "streams/descriptor_io.hpp"

namespace {

// Page-aligned, and a multiple of 4096 bytes, for O_DIRECT; small enough
// to stay in the cache between the read and the tally.
alignas(4096) std::uint8_t buffer[128 * 1024];

}  // namespace

bool tally_input(int fd, code_page_tally& tally) {
    for (;;) {
        const ssize_t got = read_available(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return got == 0;
        }
        tally_bytes(tally, buffer, static_cast<std::size_t>(got));
    }
}
