// SPDX-License-Identifier: MIT
// Whether a block holds any trace of text in the other code page: the
// question --guard asks of each block of a stream it has already judged
// and is converting, so that the tally, which costs several times the
// conversion, reads only the blocks where the stream could turn out mixed.
//
// Each code page has letters that its own Russian text is dense in and the
// other's text holds only as box drawing: KOI8-R's small letters (0xC0 to
// 0xDF) are CP866's frames, and CP866's letters (0x80 to 0xAF) are KOI8-R's
// box drawing, as are the CP866 frames after them, up to 0xBF (KOI8-R's ё
// and Ё there apart). A stretch of text cannot read as the other code page
// without some of them, so a block with fewer than
// other_letters_worth_reading of them is converted without being tallied.
// Box drawing in a block makes it worth reading, and it is read.
//
// The letters are a class of bytes for the kernels' counting forms, which
// count them as they translate a block (kernels/translate_run.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"

// The fewest of the other code page's own letters that make a block worth
// tallying: fewer than the letters of any run of text that can make a
// stream mixed (some 15, detection_rules::mixed_evidence), more than the
// odd stray byte.
inline constexpr std::size_t other_letters_worth_reading = 6;

// The other code page's own letters in a stream of the code page `source`
// (CP866 or KOI8-R), as a class for the counting kernels.
const prepared_byte_class& other_letters_in(code_page_verdict source);

// Whether data[0, length), in a stream of the code page `source` (CP866 or
// KOI8-R), holds at least other_letters_worth_reading of the other code
// page's own letters: the same question for bytes that are not being
// translated, a byte at a time.
bool may_hold_other_letters(code_page_verdict source, const std::uint8_t* data, std::size_t length);
