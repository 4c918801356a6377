// SPDX-License-Identifier: MIT
#include "detection/other_letters.hpp"

#include <cstring>

namespace {

// The bytes whose bits under `mask` are `value`.
struct byte_class {
    std::uint8_t mask;
    std::uint8_t value;
};

// The other code page's letters that its text is dense in, less any of
// them that the source code page's own text holds; and those of them that
// the source code page draws its boxes' sides with, which are left out
// where the letters are counted window by window.
struct other_letters {
    byte_class letters;
    byte_class but;
    byte_class sides;
};

// The class of no byte: `but` and `sides` where nothing is left out.
constexpr byte_class no_byte = {0x00, 0x01};

// In a CP866 stream, KOI8-R's small letters а to я but ё (0xC0 to 0xDF),
// which CP866 text has only as frames. CP866 draws its boxes' sides with
// bytes outside them (│ and ║ are 0xB3 and 0xBA).
constexpr other_letters koi8r_letters = {{0xE0, 0xC0}, no_byte, no_byte};
// In a KOI8-R stream, CP866's capitals and small letters а to п (0x80 to
// 0xAF) and its shades and frames after them (to 0xBF), which KOI8-R text
// has only as box drawing, but for its ё and Ё (0xA3 and 0xB3). KOI8-R
// draws a single box's sides with two of them, ─ and │ (0x80 and 0x81,
// CP866's А and Б, capitals that running text has few of).
constexpr other_letters cp866_letters = {{0xC0, 0x80}, {0xEF, 0xA3}, {0xFE, 0x80}};

constexpr bool is_of(std::uint8_t byte, byte_class kind) {
    return (byte & kind.mask) == kind.value;
}

// The 128 entries of the upper half that are `other`'s letters, in the
// forms the counting kernels look them up in.
constexpr prepared_byte_class prepare(other_letters other) {
    bool in_class[128] = {};
    for (int i = 0; i < 128; ++i) {
        const auto byte = static_cast<std::uint8_t>(0x80 + i);
        in_class[i] = is_of(byte, other.letters) && !is_of(byte, other.but);
    }
    return prepare_byte_class(in_class);
}

constexpr prepared_byte_class koi8r_letters_prepared = prepare(koi8r_letters);
constexpr prepared_byte_class cp866_letters_prepared = prepare(cp866_letters);

// The bytes of a window compared sixteen at a time, in whatever vector
// registers the target has (or in pairs of words where it has none).
using byte_vector = std::uint8_t __attribute__((vector_size(16)));
constexpr std::size_t vector_bytes = sizeof(byte_vector);
static_assert(letter_window_bytes % vector_bytes == 0);

// Counts into counts[w] the other letters of window w of data[0, length)
// (the last perhaps shorter) that differ from the byte before them, the
// first byte of the block counted as differing: `other`'s letters less
// its `but` and its `sides`.
// Made for each class, so that a `but` or `sides` that leaves nothing out
// costs nothing.
template <other_letters other>
void count_by_window(const std::uint8_t* data, std::size_t length, std::uint8_t* counts) {
    const std::size_t whole = length / letter_window_bytes;
    byte_vector mask = {};
    byte_vector value = {};
    byte_vector but_mask = {};
    byte_vector but_value = {};
    byte_vector sides_mask = {};
    byte_vector sides_value = {};
    for (std::size_t i = 0; i < vector_bytes; ++i) {
        mask[i] = other.letters.mask;
        value[i] = other.letters.value;
        but_mask[i] = other.but.mask;
        but_value[i] = other.but.value;
        sides_mask[i] = other.sides.mask;
        sides_value[i] = other.sides.value;
    }
    // The bytes before the first sixteen: the first differs from none.
    byte_vector first_before = {};
    if (whole > 0) {
        first_before[0] = static_cast<std::uint8_t>(~data[0]);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&first_before) + 1, data, vector_bytes - 1);
    }
    for (std::size_t window = 0; window < whole; ++window) {
        const std::uint8_t* const start = data + window * letter_window_bytes;
        byte_vector found = {};
        for (std::size_t at = 0; at < letter_window_bytes; at += vector_bytes) {
            byte_vector bytes;
            byte_vector before = first_before;
            std::memcpy(&bytes, start + at, vector_bytes);
            if (window > 0 || at > 0) {
                std::memcpy(&before, start + at - 1, vector_bytes);
            }
            // Each comparison is all ones where it holds: subtracting it
            // adds one.
            auto letter = ((bytes & mask) == value) & (bytes != before);
            if constexpr (other.but.mask != 0) {
                letter &= (bytes & but_mask) != but_value;
            }
            if constexpr (other.sides.mask != 0) {
                letter &= (bytes & sides_mask) != sides_value;
            }
            found -= reinterpret_cast<const byte_vector&>(letter);
        }
        // At most eight in each byte: the bytes of each half are summed in
        // the top byte of its product with a one in every byte.
        constexpr std::uint64_t ones = 0x0101010101010101U;
        constexpr int top_byte = 56;
        std::uint64_t halves[2];
        std::memcpy(halves, &found, sizeof halves);
        counts[window] = static_cast<std::uint8_t>(((halves[0] * ones) >> top_byte) +
                                                   ((halves[1] * ones) >> top_byte));
    }
    if (whole * letter_window_bytes < length) {
        unsigned sum = 0;
        for (std::size_t at = whole * letter_window_bytes; at < length; ++at) {
            const std::uint8_t byte = data[at];
            const bool letter = is_of(byte, other.letters) && !is_of(byte, other.but) &&
                                !is_of(byte, other.sides) && (at == 0 || byte != data[at - 1]);
            sum += letter ? 1U : 0U;
        }
        counts[whole] = static_cast<std::uint8_t>(sum);
    }
}

// Whether window w is tallied: it or a window beside it begins a pair of
// neighbouring windows that hold enough letters between them.
bool window_tallied(const std::uint8_t* counts, std::size_t windows, std::size_t w) {
    const std::size_t first = w >= 2 ? w - 2 : 0;
    const std::size_t last = w + 1 < windows ? w + 1 : windows - 1;
    for (std::size_t pair = first; pair <= last; ++pair) {
        const std::size_t next = pair + 1 < windows ? counts[pair + 1] : 0;
        if (counts[pair] + next >= other_letters_worth_reading) {
            return true;
        }
    }
    return false;
}

// Tallies data[from, to) after `tally`, which stood where data[from] is
// due, or, where `from` is past some bytes left untallied, at the end of a
// stretch before them; where the tally then reads mixed, it is tallied
// again from where it stood, stretch by stretch, to find where.
mixed_in_block tally_part(code_page_tally& tally, const std::uint8_t* data, std::size_t from,
                          std::size_t to) {
    const code_page_tally before = tally;
    if (from > 0) {
        tally.last = data[from - 1];  // the pair across the gap is as it is
    }
    tally_bytes(tally, data + from, to - from);
    if (judge_tally(tally) != code_page_verdict::mixed) {
        return {};
    }
    tally = before;
    if (from > 0) {
        tally.last = data[from - 1];
    }
    mixed_in_block mixed = first_mixed_stretch(tally, data + from, to - from);
    mixed.end += from;
    return mixed;
}

// Counts the other code page's letters of each window of data[0, length)
// into room.window_counts, as count_by_window does.
void count_windows(const block_watch_room& room, const std::uint8_t* data, std::size_t length) {
    if (room.source == code_page_verdict::cp866) {
        count_by_window<koi8r_letters>(data, length, room.window_counts);
    } else {
        count_by_window<cp866_letters>(data, length, room.window_counts);
    }
}

// The stretch under way at a block's start, `stretch_under_way` bytes in,
// ended: how many of the block's first bytes it takes.
std::size_t lead_of(std::uint32_t stretch_under_way) {
    using detection_rules::stretch_bytes;
    return (stretch_bytes - stretch_under_way) % stretch_bytes;
}

// Hands each part of `block` that the watch tallies, as said in
// other_letters.hpp, to `tally_part_of(from, to)` in order, until it
// returns true (the tally reads mixed after it): all of a short block; else
// the first `lead` bytes, the rest of a stretch under way, even where there
// are none; the windows worth it; and a stretch that the block's end cuts
// short, where the windows left it untallied.
template <typename tally_one>
void for_each_watched_part(const block_watch_room& room, const counted_block& block,
                           std::size_t lead, tally_one&& tally_part_of) {
    const std::uint8_t* const data = block.original;
    const std::size_t length = block.length;
    using detection_rules::stretch_bytes;
    if (length < looked_at_least_bytes) {
        (void)tally_part_of(std::size_t{0}, length);
        return;
    }
    const std::size_t tail = (length - lead) % stretch_bytes;
    if (tally_part_of(std::size_t{0}, lead)) {
        return;
    }
    std::size_t tallied_to = lead;
    if (block.counted >= other_letters_worth_reading) {
        const std::size_t windows = (length - lead + letter_window_bytes - 1) / letter_window_bytes;
        count_windows(room, data + lead, length - lead);
        std::size_t w = 0;
        while (w < windows) {
            if (!window_tallied(room.window_counts, windows, w)) {
                ++w;
                continue;
            }
            const std::size_t first = w;
            while (w < windows && window_tallied(room.window_counts, windows, w)) {
                ++w;
            }
            tallied_to = w == windows ? length : lead + w * letter_window_bytes;
            if (tally_part_of(lead + first * letter_window_bytes, tallied_to)) {
                return;
            }
        }
    }
    if (tallied_to < length && tail > 0) {
        (void)tally_part_of(length - tail, length);
    }
}

// Whether a tally may have read mixed at any point of a block tallied into
// it, standing as it does after it: where it reads mixed, or where the runs
// of evidence for both code pages have reached what makes it mixed, since
// those never fall.
bool may_have_read_mixed(const code_page_tally& tally) {
    return judge_tally(tally) == code_page_verdict::mixed ||
           (tally.most_evidence[as_cp866] >= detection_rules::mixed_evidence &&
            tally.most_evidence[as_koi8r] >= detection_rules::mixed_evidence);
}

}  // namespace

const prepared_byte_class& other_letters_in(code_page_verdict source) {
    return source == code_page_verdict::cp866 ? koi8r_letters_prepared : cp866_letters_prepared;
}

bool may_hold_other_letters(code_page_verdict source, const std::uint8_t* data,
                            std::size_t length) {
    const prepared_byte_class& other = other_letters_in(source);
    std::size_t found = 0;
    for (std::size_t at = 0; at < length && found < other_letters_worth_reading; ++at) {
        found += other.full[data[at]];
    }
    return found >= other_letters_worth_reading;
}

mixed_in_block first_mixed_stretch(code_page_tally& tally, const std::uint8_t* data,
                                   std::size_t length) {
    std::size_t at = 0;
    while (at < length) {
        const std::size_t room = detection_rules::stretch_bytes - tally.stretch_bytes;
        const std::size_t piece = length - at < room ? length - at : room;
        tally_bytes(tally, data + at, piece);
        at += piece;
        // A stretch cut short by the block's end is judged too, since the
        // input may end there: it is then copied as it is from its start.
        if (judge_tally(tally) == code_page_verdict::mixed) {
            return {true, piece == room ? at : at - piece};
        }
    }
    return {};
}

mixed_in_block watch_block(code_page_tally& tally, const block_watch_room& room,
                           const counted_block& block) {
    mixed_in_block mixed;
    for_each_watched_part(room, block, lead_of(tally.stretch_bytes),
                          [&](std::size_t from, std::size_t to) {
                              mixed = tally_part(tally, block.original, from, to);
                              return mixed.found;
                          });
    return mixed;
}

void tally_watched_parts(watched_parts& parts, const block_watch_room& room,
                         const counted_block& block, std::uint32_t stretch_under_way) {
    using detection_rules::stretch_bytes;
    parts = watched_parts{};
    parts.stretch_under_way = stretch_under_way;
    const std::size_t lead = lead_of(stretch_under_way);
    const std::uint8_t* const data = block.original;
    for_each_watched_part(room, block, lead, [&](std::size_t from, std::size_t to) {
        if (from == 0) {
            // A part begun from the tally as it stands, whose last byte may
            // be from a block before the one before, is begun in order, up
            // to the end of its first stretch: the lead, or the first
            // stretch of a part that begins the block.
            const std::size_t stretch_end = lead > 0 ? lead : stretch_bytes;
            parts.head = to < stretch_end ? to : stretch_end;
            std::memcpy(parts.head_bytes, data, parts.head);
            from = parts.head;
        }
        if (from < to) {
            if (!parts.part_used) {
                const std::uint8_t prior[part_context_bytes] = {0, 0, data[from - 1]};
                parts.part = start_part_tally(detection_rules::utf8_judged_bytes, prior);
                leave_look_to_parts_before(parts.part);
                parts.part_used = true;
            }
            parts.part.last = data[from - 1];  // the pair across the gap is as it is
            tally_bytes(parts.part, data + from, to - from);
        }
        return false;
    });
}

bool settle_watched_parts(code_page_tally& tally, const watched_parts& parts) {
    if (tally.stretch_bytes != parts.stretch_under_way || look_under_way(tally) ||
        tally.bytes < detection_rules::utf8_judged_bytes) {
        return false;
    }
    if (parts.head == 0 && !parts.part_used) {
        return true;  // nothing tallied, and nothing changed since the tally was last judged
    }
    const code_page_tally before = tally;
    tally_bytes(tally, parts.head_bytes, parts.head);
    if (parts.part_used) {
        code_page_tally part = parts.part;
        part.bytes = tally.bytes + (part.bytes - part.part_begins);
        part.part_begins = tally.bytes;
        merge_tally(tally, part);
    }
    // The watch judges the tally after each part, at the end of a stretch
    // but for the block's last: where it read mixed at any of them, the
    // runs had reached what makes it mixed there, and stand so now.
    if (may_have_read_mixed(tally)) {
        tally = before;
        return false;
    }
    return true;
}
