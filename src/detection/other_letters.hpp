// SPDX-License-Identifier: MIT
// Whether a block holds any trace of text in the other code page, and the
// look --guard takes at each block of a stream it has already judged and
// is converting: it tallies only the parts of a block where the stream
// could turn out mixed, since the tally costs several times the conversion.
//
// Each code page has letters that its own Russian text is dense in and the
// other's text holds only as box drawing: KOI8-R's small letters (0xC0 to
// 0xDF) are CP866's frames, and CP866's letters (0x80 to 0xAF) are KOI8-R's
// box drawing, as are the CP866 frames after them, up to 0xBF (KOI8-R's ё
// and Ё there apart). A stretch of text cannot read as the other code page
// without some of them: a run of text that makes a stream mixed
// (detection_rules::mixed_evidence) holds some 15 letters or more, nearly
// all of them these, and few of them the same as the letter before.
//
// So a block with fewer than other_letters_worth_reading of them, as the
// counting kernel counts them while it translates the block
// (kernels/translate_run.hpp), is not tallied at all. In a block with more,
// they are counted again window by window (letter_window_bytes), leaving
// out each byte that repeats the one before it: a frame's lines are runs
// of one byte (─, ═, █), its corners and joints stand a few to a line, and
// a stretch of the other code page's text has a letter in nearly every
// byte. Two neighbouring windows with other_letters_worth_reading of them
// between them, and the window on either side of the two, are tallied; the
// rest of the block is not, so a page of tables costs little more than the
// conversion. A run of text short enough to lie across two windows lies
// inside two neighbouring ones, and a longer one fills its windows.
//
// What is left out is what the tally would have read as the stream's own
// code page, or as neither: the run that makes a stream mixed is tallied
// whole, with a window of what comes before it, and every stretch begins
// where a tally of every byte would begin it (the rest of a stretch under
// way at a block's start, and one its end cuts short, are always tallied).
// The tests compare the watch against a tally of every byte of the same
// blocks, for whether and at which byte the stream turns mixed, over texts
// with frames, tables and the other code page's lines anywhere in them.
//
// The frames are told from letters by the windows, not by a smaller class:
// KOI8-R's д and м are CP866's ─ and ═, and a line of a dozen letters can
// make a stream mixed, so every letter is counted but the few that draw a
// box's sides, which text has hardly any of. As before, a stream is found
// mixed by the other code page's small letters (and, in a KOI8-R stream,
// CP866's capitals): a paragraph in capitals alone, which has none of
// KOI8-R's small letters, may go unseen in a long CP866 stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "detection/code_page_tally.hpp"
#include "kernels/translation.hpp"

// The fewest of the other code page's own letters that make a block, or
// two neighbouring windows, worth tallying: fewer than the letters of any
// run of text that can make a stream mixed (some 15,
// detection_rules::mixed_evidence), more than the odd stray byte or the
// corners of a frame.
inline constexpr std::size_t other_letters_worth_reading = 6;

// The windows a block worth tallying is looked at in: eight of the tally's
// stretches, so that a window begins where a stretch does, and short
// enough that a line of text in the other code page fills one.
inline constexpr std::size_t letter_window_bytes = std::size_t{8} * detection_rules::stretch_bytes;

// The other code page's own letters in a stream of the code page `source`
// (CP866 or KOI8-R), as a class for the counting kernels.
const prepared_byte_class& other_letters_in(code_page_verdict source);

// Whether data[0, length), in a stream of the code page `source` (CP866 or
// KOI8-R), holds at least other_letters_worth_reading of the other code
// page's own letters: the same question for bytes that are not being
// translated, a byte at a time.
bool may_hold_other_letters(code_page_verdict source, const std::uint8_t* data, std::size_t length);

// Where, in a block, the tally first reads the input as mixed.
struct mixed_in_block {
    bool found = false;
    std::size_t end = 0;  // of the stretch after which it does
};

// Tallies data[0, length) into `tally`, which was as it stands before it,
// a stretch at a time, and tells where the first stretch after which the
// tally reads mixed ends, or, where that is the block's last and cut short
// by its end, where it begins. Where none does, the tally is then of all of
// it, its last stretch perhaps to be ended by the next block.
mixed_in_block first_mixed_stretch(code_page_tally& tally, const std::uint8_t* data,
                                   std::size_t length);

// A block shorter than this is tallied whatever it holds: a stream that
// comes a few bytes at a time (a pipe from `tail -f`, a terminal) brings
// too few letters in any one block to be looked at alone, and the tally
// costs little at the rate such a stream comes.
inline constexpr std::size_t looked_at_least_bytes = 4096;

// What the watch needs beside a block: the stream's code page (CP866 or
// KOI8-R), and room for a count a window, at least
// (length + letter_window_bytes - 1) / letter_window_bytes of them.
struct block_watch_room {
    code_page_verdict source;
    std::uint8_t* window_counts;
};

// Tallies into `tally` the parts of a block of a stream after its judged
// part, its bytes as they came and how many of the other code page's
// letters the counting kernel counted in them, that may hold the other
// code page's text, as said above: all of a block shorter than
// looked_at_least_bytes, none of one with fewer than
// other_letters_worth_reading of them, and the windows worth it of any
// other. Tells where in the block the tally first reads the stream as
// mixed, as first_mixed_stretch does, the tally then standing there.
mixed_in_block watch_block(code_page_tally& tally, const block_watch_room& room,
                           const counted_block& block);

// The watch of a stream on several threads, each block's parts tallied on
// the thread that took it and settled in order, with what watch_block would
// have made of the blocks one after another: the same tally after each, and
// the same byte where it reads mixed. A block's parts are tallied as a part
// of the stream's tally (code_page_tally.hpp) that begins where a stretch
// ends, all but its `head`, the bytes from its start that go on from the
// tally as it stands, which are kept to be tallied in order. Where the
// tally may have read mixed anywhere in the block, the block is to be
// watched again in order from where it stood.
struct watched_parts {
    std::uint32_t stretch_under_way = 0;  // of the stream's tally at the block's start
    std::size_t head = 0;
    std::uint8_t head_bytes[detection_rules::stretch_bytes] = {};
    bool part_used = false;
    code_page_tally part;
};

// Tallies into `parts` the parts of a block of a stream after its judged
// part, as watch_block would tally them where the stream's tally stands
// `stretch_under_way` bytes into a stretch at the block's start.
void tally_watched_parts(watched_parts& parts, const block_watch_room& room,
                         const counted_block& block, std::uint32_t stretch_under_way);

// Moves `tally`, which stands at the start of a block whose parts are
// `parts` and where watch_block would not read the stream as mixed, over
// it as watch_block would: true. False where it may read mixed in the
// block, or the tally is not where the parts were tallied for; `tally` is
// then left as it stood, for watch_block to watch the block.
bool settle_watched_parts(code_page_tally& tally, const watched_parts& parts);
