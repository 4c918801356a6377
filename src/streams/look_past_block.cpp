// SPDX-License-Identifier: MIT
#include "streams/look_past_block.hpp"

#include <cstddef>
#include <cstdint>

#include "streams/descriptor_io.hpp"

namespace {

// What is read at a time, on the stack of the thread that reads it: small
// beside the look, which ends after at most look_judged_bytes.
constexpr std::size_t look_piece_bytes = 4096;

}  // namespace

void end_look_past_block(int fd, off_t end, off_t limit, code_page_tally& part) {
    if (!look_under_way(part)) {
        return;
    }
    code_page_tally further = part;
    std::uint8_t piece[look_piece_bytes];
    off_t at = end;
    while (look_under_way(further) && at < limit) {
        const off_t left = limit - at;
        const std::size_t asked =
            left < static_cast<off_t>(sizeof piece) ? static_cast<std::size_t>(left) : sizeof piece;
        const ssize_t got = pread_up_to(fd, piece, asked, at);
        if (got <= 0) {
            break;
        }
        tally_bytes(further, piece, static_cast<std::size_t>(got));
        at += got;
    }
    take_look(part, further);
}
