// SPDX-License-Identifier: MIT
#include "detection/code_page_tally.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <numeric>

namespace {

// The model and the numbers of its classes, as the generator writes them.
#include "detection/letter_pairs.inc"

// Every byte in a class the tables below have room for.
constexpr bool classes_in_range(const unsigned char (&classes)[256]) {
    return std::ranges::all_of(classes, [](unsigned char c) { return c < byte_class_count; });
}
static_assert(classes_in_range(cp866_byte_class) && classes_in_range(koi8r_byte_class) &&
              classes_in_range(cp1251_byte_class) && classes_in_range(iso8859_5_byte_class) &&
              classes_in_range(mac_cyrillic_byte_class) && classes_in_range(cp855_byte_class) &&
              classes_in_range(koi8u_byte_class) && classes_in_range(cp1125_byte_class));
static_assert(control_class - letter_class_count == folded_class_count);
// The rules are written in the unit of the model's scores.
static_assert(score_per_nat == detection_rules::score_per_nat);

constexpr bool ascii_class(int c) {
    return c >= latin_class && c != box_drawing_class && c != sign_class;
}

// The class without its case, as folded_pair_score has it; a control byte
// breaks words as a gap does.
constexpr int folded(int c) {
    return c < latin_class      ? c % letter_class_count
           : c == control_class ? gap_class - letter_class_count
                                : c - letter_class_count;
}

// 0 after a character that is no letter, 1 after a small letter, 2 after a
// capital.
constexpr int case_before(int c) {
    return c < letter_class_count ? 1 : c < latin_class ? 2 : 0;
}

// The score of each class after each other, the case of a letter added to
// its pair; a pair of two ASCII characters scores 0 in every reading, since
// it tells them nothing.
struct pair_table {
    std::int16_t score[byte_class_count * byte_class_count];
};

constexpr pair_table make_pair_table() {
    pair_table table = {};
    for (int before = 0; before < byte_class_count; ++before) {
        for (int after = 0; after < byte_class_count; ++after) {
            int score = 0;
            if (!ascii_class(before) || !ascii_class(after)) {
                score = folded_pair_score[folded(before)][folded(after)];
                if (after < latin_class) {
                    score +=
                        letter_case_score[case_before(before)][after < letter_class_count ? 0 : 1];
                }
            }
            table.score[before * byte_class_count + after] = static_cast<std::int16_t>(score);
        }
    }
    return table;
}

constexpr pair_table pairs = make_pair_table();

// A run of box drawing is likelier for each character of it that repeats
// the one before (────), which a run of letters hardly ever does. Only the
// bytes that draw lines and shades get it, in the code page they are read
// in: doubled letters such as мм and дд sit at the same bytes as doubled ══
// and ── in the other code page. In KOI8-R, that is where its own glyphs
// are, and where a conversion by position puts CP866's ─ ═ ░ ▒ ▓ (0x94,
// 0x9D, 0x80-0x82); where it puts █ ▄ ▌ ▐ ▀ are CP866's л м н о п, whose
// doubles are common. 4.5 nats, some 90 to 1: with much less, a few bytes
// of a CP866 frame (════) read better as the KOI8-R letters at its bytes.
constexpr int repeated_box_score = 9 * score_per_nat / 2;
constexpr std::uint8_t cp866_runs[] = {0xB0, 0xB1, 0xB2, 0xC4, 0xCD, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};
constexpr std::uint8_t koi8r_runs[] = {0x80, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90,
                                       0x91, 0x92, 0xA0, 0x81, 0x82, 0x94, 0x9D};

template <std::size_t count>
constexpr bool one_of(const std::uint8_t (&bytes)[count], int byte) {
    return std::ranges::any_of(bytes, [byte](std::uint8_t b) { return b == byte; });
}

constexpr bool draws_runs(int reading, int byte) {
    return reading == as_cp866   ? one_of(cp866_runs, byte)
           : reading == as_koi8r ? one_of(koi8r_runs, byte)
                                 : false;
}

// The three readings' scores of each pair of bytes, with the second byte's
// counts, in lanes of one 64-bit word, so that one look-up and one addition
// serve each byte:
// - bits 0-38: the score as CP866, KOI8-R and Windows-1251, 13 bits each,
//   in 1/16 nat, each plus lane_bias, so that no lane is ever below 0; a
//   pair scores at most lane_bias, 16 nats, either way, the odds of a pair
//   hardly ever seen (the model's few rarer ones are cut to it), so that a
//   stretch's sum fits its 13 bits;
// - then counts of 5 bits, which a stretch's 16 bytes fit: 1 where the
//   second byte is past 0x7F; 1 where it is a control byte text does not
//   hold; 1 where the pair repeats a byte of box drawing as CP866 draws
//   it, and as KOI8-R does (repeated_box_score, left out of the evidence).
// The words of a stretch cannot carry from one lane into the next. The
// table is indexed by the two bytes as one 16-bit load of them gives them
// (pair_index), so that a byte costs a load, a look-up and an addition; at
// 512 KB it is larger than the first-level cache, but a text uses a small
// part of it, and it is twice as fast as a table a quarter its size that
// needs a look-up more a byte (docs/performance.md).
constexpr int lane_bits = 13;
constexpr std::int64_t lane_bias = 16 * detection_rules::score_per_nat;
constexpr int count_bits = 5;
constexpr std::uint64_t count_mask = (1U << count_bits) - 1;
constexpr int upper_shift = 3 * lane_bits;
constexpr int control_shift = upper_shift + count_bits;
constexpr int box_run_shift = control_shift + count_bits;  // as CP866, then as KOI8-R
static_assert(box_run_shift + 2 * count_bits <= 64);
static_assert(detection_rules::stretch_bytes * (2 * lane_bias - 1) < (1U << lane_bits));
static_assert(detection_rules::stretch_bytes <= count_mask);

constexpr unsigned pair_index(unsigned before, unsigned after) {
    return std::endian::native == std::endian::little ? before | after << 8U : before << 8U | after;
}

struct pair_lanes {
    std::uint64_t lanes[256 * 256];
};

// The score of the pair `before`, `after` read as `reading` through
// `classes`, kept within a lane.
constexpr std::int64_t pair_score(const unsigned char (&classes)[256], int reading, int before,
                                  int after) {
    std::int64_t score = pairs.score[classes[before] * byte_class_count + classes[after]];
    if (before == after && draws_runs(reading, after)) {
        score += repeated_box_score;
    }
    return score < -lane_bias ? -lane_bias : score >= lane_bias ? lane_bias - 1 : score;
}

constexpr pair_lanes make_pair_lanes() {
    pair_lanes table = {};
    const unsigned char(*const readings[reading_count])[256] = {
        &cp866_byte_class, &koi8r_byte_class, &cp1251_byte_class};
    for (int before = 0; before < 256; ++before) {
        for (int after = 0; after < 256; ++after) {
            std::uint64_t word = 0;
            for (int reading = 0; reading < reading_count; ++reading) {
                const std::int64_t score =
                    pair_score(*readings[reading], reading, before, after) + lane_bias;
                word |= static_cast<std::uint64_t>(score) << (lane_bits * reading);
            }
            word |= static_cast<std::uint64_t>(after >> 7) << upper_shift;
            word |= static_cast<std::uint64_t>(cp866_byte_class[after] == control_class)
                    << control_shift;
            for (int page = 0; page < 2; ++page) {
                word |= static_cast<std::uint64_t>(before == after && draws_runs(page, after))
                        << (box_run_shift + count_bits * page);
            }
            table.lanes[pair_index(static_cast<unsigned>(before), static_cast<unsigned>(after))] =
                word;
        }
    }
    return table;
}

constexpr pair_lanes lanes = make_pair_lanes();

// The pair that ends at data[i], for i >= 1, as one 16-bit load.
std::uint64_t lanes_of_pair_at(const std::uint8_t* data, std::size_t i) {
    std::uint16_t pair = 0;
    std::memcpy(&pair, data + i - 1, sizeof pair);
    return lanes.lanes[pair];
}

// Scores `length` bytes (at least 1, at most stretch_bytes) into the
// stretch under way, and counts them.
void score_span(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    std::uint64_t sum = lanes.lanes[pair_index(tally.last, data[0])];
    std::uint64_t other_sum = 0;
    std::size_t i = 1;
    // Four bytes a turn, into two sums, which the processor can overlap.
    for (; i + 4 <= length; i += 4) {
        sum += lanes_of_pair_at(data, i);
        other_sum += lanes_of_pair_at(data, i + 1);
        sum += lanes_of_pair_at(data, i + 2);
        other_sum += lanes_of_pair_at(data, i + 3);
    }
    for (; i < length; ++i) {
        sum += lanes_of_pair_at(data, i);
    }
    sum += other_sum;
    const auto bias = static_cast<std::int64_t>(length) * lane_bias;
    constexpr std::uint64_t lane_mask = (1U << lane_bits) - 1;
    for (int reading = 0; reading < reading_count; ++reading) {
        tally.stretch_score[reading] +=
            static_cast<std::int64_t>((sum >> (lane_bits * reading)) & lane_mask) - bias;
    }
    tally.upper_bytes += (sum >> upper_shift) & count_mask;
    tally.control_bytes += (sum >> control_shift) & count_mask;
    for (int page = 0; page < 2; ++page) {
        tally.stretch_box_runs[page] +=
            static_cast<std::uint32_t>((sum >> (box_run_shift + count_bits * page)) & count_mask);
    }
    tally.stretch_bytes += static_cast<std::uint32_t>(length);
    tally.bytes += length;
    tally.last = data[length - 1];
}

// Counts the zero bytes of `length` bytes.
std::uint64_t count_zero_bytes(const std::uint8_t* data, std::size_t length) {
    std::uint64_t zeros = 0;
    for (const void* at = std::memchr(data, 0, length); at != nullptr;) {
        ++zeros;
        const auto past = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - data) + 1;
        at = past < length ? std::memchr(data + past, 0, length - past) : nullptr;
    }
    return zeros;
}

// UTF-8 as the kinds of the last three bytes, two bits each: 0 ASCII, 1 a
// continuation byte (0x80-0xBF), 2 the lead of two bytes (0xC0-0xDF), 3 the
// lead of three (0xE0-0xFF; the rare four-byte characters count as a
// break). For each pattern, whether its last byte ends a lead and its first
// continuation byte, and whether it breaks UTF-8: a continuation byte where
// none is due, or none where one is.
enum utf8_kind : std::uint8_t { ascii_byte, continuation, lead_of_two, lead_of_three };
constexpr unsigned kind_bits = 2;
constexpr unsigned kind_mask = (1U << kind_bits) - 1;
constexpr unsigned pattern_count = 1U << (3 * kind_bits);

struct utf8_rules {
    std::uint8_t kind[256];
    std::uint8_t sequence[pattern_count];
    std::uint8_t broken[pattern_count];
};

constexpr utf8_rules make_utf8_rules() {
    utf8_rules rules = {};
    for (int byte = 0; byte < 256; ++byte) {
        rules.kind[byte] = byte < 0x80   ? ascii_byte
                           : byte < 0xC0 ? continuation
                           : byte < 0xE0 ? lead_of_two
                                         : lead_of_three;
    }
    for (unsigned pattern = 0; pattern < pattern_count; ++pattern) {
        const unsigned two_before = pattern >> (2 * kind_bits);
        const unsigned before = (pattern >> kind_bits) & kind_mask;
        const unsigned now = pattern & kind_mask;
        const bool lead_before = before == lead_of_two || before == lead_of_three;
        const bool due = lead_before || (before == continuation && two_before == lead_of_three);
        rules.sequence[pattern] = lead_before && now == continuation ? 1 : 0;
        rules.broken[pattern] = (now == continuation) != due ? 1 : 0;
    }
    return rules;
}

constexpr utf8_rules utf8 = make_utf8_rules();

// The look's Cyrillic readings, by the classes of the model, in the order
// of look_reading; their pairs scored as the three readings' are, but for
// runs of box drawing, which none of these code pages is written with.
constexpr const unsigned char* look_classes[] = {iso8859_5_byte_class, mac_cyrillic_byte_class,
                                                 cp855_byte_class, koi8u_byte_class,
                                                 cp1125_byte_class};
constexpr int look_class_readings = sizeof look_classes / sizeof look_classes[0];
static_assert(look_class_readings == look_latin1 && look_latin1 + 2 == look_reading_count);

struct look_pair_table {
    std::int16_t score[byte_class_count * byte_class_count];
};

constexpr look_pair_table make_look_pairs() {
    look_pair_table table = {};
    for (int i = 0; i < byte_class_count * byte_class_count; ++i) {
        const std::int64_t score = pairs.score[i];
        table.score[i] = static_cast<std::int16_t>(score < -lane_bias   ? -lane_bias
                                                   : score >= lane_bias ? lane_bias - 1
                                                                        : score);
    }
    return table;
}

constexpr look_pair_table look_pairs = make_look_pairs();

// What the pairs of classes cannot see, for the readings of the look that
// share letters with CP866 or KOI8-R (shares_letters, below): pairs of
// bytes that text in such a code page holds often and text in CP866 or
// KOI8-R next to never, each worth shared_letter_score to the reading:
// - KOI8-U: one of its own letters (і ї є ґ), which KOI8-R draws as a
//   corner or junction of a frame, with a letter or a space, no box
//   drawing, on a side its line goes on to, as є before a space is ╓ with
//   nothing to its right; a tab there is a table of characters, which
//   shows each corner alone;
// - MacCyrillic: a byte it has as a letter or sign (я « » – “ ”) and CP866
//   as a corner or junction of a frame, cut off in the same way;
// - CP1125: its ї (CP866's ° and ∙) after a letter or another ї or before
//   a small letter (a degree sign stands after digits, and before С for
//   Celsius), and its і (CP866's Ў and ў) after a consonant or alone
//   between gaps, which Belarusian ў never is; less such a pair for its і
//   after a vowel, where Belarusian writes ў and Ukrainian ї.
// Each is a frame or a word that CP866 or KOI8-R text all but never holds:
// 6 nats, some 400 to 1, about what one of the model's rare pairs costs.
constexpr std::int64_t shared_letter_score = std::int64_t{6} * score_per_nat;

// The kinds of a byte that these pairs are told by, as bits.
constexpr unsigned koi8r_line = 1U << 0U;   // box drawing in KOI8-R
constexpr unsigned koi8u_left = 1U << 1U;   // KOI8-U's own letter, drawn in KOI8-R with a line
constexpr unsigned koi8u_right = 1U << 2U;  // to its left; to its right
constexpr unsigned cp866_line = 1U << 3U;   // box drawing in CP866
constexpr unsigned mac_left = 1U << 4U;     // no box drawing in MacCyrillic, drawn in CP866
constexpr unsigned mac_right = 1U << 5U;    // with a line to its left; to its right
constexpr unsigned cp866_letter = 1U << 6U;
constexpr unsigned cp866_small = 1U << 7U;
constexpr unsigned cp866_consonant = 1U << 8U;
constexpr unsigned cp1125_yi = 1U << 9U;  // CP1125's Ї and ї, signs in CP866
constexpr unsigned cp1125_i = 1U << 10U;  // CP1125's І and і, CP866's Ў and ў
constexpr unsigned tab = 1U << 11U;       // between the cells of a table, as a glyph shown alone is
constexpr unsigned word_gap = 1U << 12U;  // a space, a sign between words, or a line end
constexpr unsigned cp866_vowel = 1U << 13U;

struct shared_letter_flags {
    std::uint16_t of[256];
};

constexpr unsigned kind_if(bool holds, unsigned kind) {
    return holds ? kind : 0U;
}

// The kinds of `byte`.
constexpr unsigned shared_letter_kinds(int byte) {
    constexpr int extra_class = letter_class_count - 1;  // Є Ї Ў Ґ
    const int koi8r = koi8r_byte_class[byte];
    const int cp866 = cp866_byte_class[byte];
    const int cp1125 = cp1125_byte_class[byte];
    const bool koi8u_own = koi8u_byte_class[byte] != koi8r;
    const bool mac_no_box = mac_cyrillic_byte_class[byte] != box_drawing_class;
    const bool letter = cp866 < latin_class;
    const bool vowel = letter && vowel_class[cp866 % letter_class_count] != 0;
    const bool cp1125_letter = cp1125 < latin_class;
    return kind_if(koi8r == box_drawing_class, koi8r_line) |
           kind_if(koi8u_own && (koi8r_box_arms[byte] & left_arm) != 0, koi8u_left) |
           kind_if(koi8u_own && (koi8r_box_arms[byte] & right_arm) != 0, koi8u_right) |
           kind_if(cp866 == box_drawing_class, cp866_line) |
           kind_if(mac_no_box && (cp866_box_arms[byte] & left_arm) != 0, mac_left) |
           kind_if(mac_no_box && (cp866_box_arms[byte] & right_arm) != 0, mac_right) |
           kind_if(letter, cp866_letter) | kind_if(cp866 < letter_class_count, cp866_small) |
           kind_if(letter && !vowel, cp866_consonant) | kind_if(vowel, cp866_vowel) |
           kind_if(cp866 == sign_class && cp1125_letter, cp1125_yi) |
           kind_if(letter && cp866 % letter_class_count == extra_class && cp1125_letter &&
                       cp1125 % letter_class_count != extra_class,
                   cp1125_i) |
           kind_if(byte == '\t', tab) | kind_if(cp866 == gap_class, word_gap);
}

constexpr shared_letter_flags make_shared_letter_flags() {
    shared_letter_flags flags = {};
    for (int byte = 0; byte < 256; ++byte) {
        flags.of[byte] = static_cast<std::uint16_t>(shared_letter_kinds(byte));
    }
    return flags;
}

constexpr shared_letter_flags shared_flags = make_shared_letter_flags();

// The kinds that some pair above begins or ends with: bytes of these
// readings' own letters, which most of a text's bytes are not.
constexpr unsigned shared_letters =
    koi8u_left | koi8u_right | mac_left | mac_right | cp1125_yi | cp1125_i;

// Whether any of `kinds` is set in `flags`, as 0 or 1.
constexpr unsigned has(unsigned flags, unsigned kinds) {
    return (flags & kinds) != 0 ? 1U : 0U;
}

// The pairs of KOI8-U, MacCyrillic and CP1125 that text in CP866 or KOI8-R
// does not hold, less those CP1125's text does not hold (its і after a
// vowel, where Ukrainian writes ї and Belarusian ў), in the byte `before` and the byte `after`, and
// the byte before them, `two_before`, for the one of three: CP1125's і between gaps, the Ukrainian
// word і (and), which Belarusian ў never is.
struct shared_letter_pairs {
    int koi8u;
    int mac_cyrillic;
    int cp1125;
};

// The kinds of three bytes in a row.
struct three_kinds {
    unsigned two_before;
    unsigned before;
    unsigned after;
};

constexpr shared_letter_pairs shared_letter_pairs_of(const three_kinds& kinds) {
    const unsigned t = kinds.two_before;
    const unsigned b = kinds.before;
    const unsigned a = kinds.after;
    const unsigned koi8u = has(a, koi8u_left) * (1 - has(b, koi8r_line | tab)) +
                           has(b, koi8u_right) * (1 - has(a, koi8r_line | tab));
    const unsigned mac_cyrillic = has(a, mac_left) * (1 - has(b, cp866_line | tab)) +
                                  has(b, mac_right) * (1 - has(a, cp866_line | tab));
    const unsigned cp1125 = has(a, cp1125_yi) * has(b, cp866_letter | cp1125_yi) +
                            has(b, cp1125_yi) * has(a, cp866_small) +
                            has(a, cp1125_i) * has(b, cp866_consonant) +
                            has(t, word_gap) * has(b, cp1125_i) * has(a, word_gap);
    const unsigned belarusian = has(a, cp1125_i) * has(b, cp866_vowel);
    return {static_cast<int>(koi8u), static_cast<int>(mac_cyrillic),
            static_cast<int>(cp1125) - static_cast<int>(belarusian)};
}

// The Latin readings, by the kinds of letter_pairs.inc: a letter past 0x7F
// next to an ASCII letter, in a case that fits a word (small by small,
// capital by capital, a capital before a small letter), is likelier by
// latin_word_score, as accented letters sit in Latin words; a small letter
// before a capital, or a byte past 0x7F that is no letter beside an ASCII
// letter, less likely by as much. Any other pair tells nothing. 2 nats, so
// that a word or two with accents name a Latin code page (decided_margin)
// and a Cyrillic text, whose letters seldom touch ASCII ones, hardly moves.
enum latin_kind : std::uint8_t {
    no_kind,
    ascii_small,
    ascii_capital,
    upper_small,
    upper_capital,
    upper_sign,
    latin_kind_count
};
constexpr int latin_word_score = 2 * detection_rules::score_per_nat;

struct latin_pair_table {
    std::int8_t score[latin_kind_count][latin_kind_count];
};

constexpr int latin_pair_score(int before, int after) {
    const bool ascii_before = before == ascii_small || before == ascii_capital;
    const bool ascii_after = after == ascii_small || after == ascii_capital;
    const bool upper_before = before >= upper_small;
    const bool upper_after = after >= upper_small;
    if (!(ascii_before && upper_after) && !(upper_before && ascii_after)) {
        return 0;
    }
    if (before == upper_sign || after == upper_sign) {
        return -latin_word_score;
    }
    const bool small_before = before == ascii_small || before == upper_small;
    const bool small_after = after == ascii_small || after == upper_small;
    return small_before && !small_after ? -latin_word_score : latin_word_score;
}

constexpr latin_pair_table make_latin_pairs() {
    latin_pair_table table = {};
    for (int before = 0; before < latin_kind_count; ++before) {
        for (int after = 0; after < latin_kind_count; ++after) {
            table.score[before][after] = static_cast<std::int8_t>(latin_pair_score(before, after));
        }
    }
    return table;
}

constexpr latin_pair_table latin_pairs = make_latin_pairs();

constexpr bool kinds_in_range(const unsigned char (&kinds)[256]) {
    return std::ranges::all_of(kinds, [](unsigned char k) { return k < latin_kind_count; });
}
static_assert(kinds_in_range(latin1_byte_kind) && kinds_in_range(cp850_byte_kind));

// Whether a reading of the look shares its letters with CP866 or KOI8-R:
// MacCyrillic CP866's capitals, CP1125 all CP866's Russian letters, KOI8-U
// all KOI8-R's, so that text in CP866 or KOI8-R reads as well in them.
constexpr bool shares_letters(int reading) {
    return reading == look_mac_cyrillic || reading == look_cp1125 || reading == look_koi8u;
}

// What such a reading must read better than every other by, to be named,
// for each byte past 0x7F of the look, so that a few of its own letters in
// a long text in CP866 or KOI8-R (a word quoted or typed in another code
// page) do not name it. KOI8-U's and CP1125's own letters (і, ї, є, ґ) are
// one in twenty of a Ukrainian text's letters and read better by some 10
// nats each, half a nat a byte past 0x7F: a quarter of a nat. Belarusian
// in CP866, whose ў is CP1125's і, reads some 1/16 nat a byte better as
// CP1125. MacCyrillic's own letters are its small letters, which CP866
// reads as letters too, р to я, and so gain less a byte: 1/16 nat.
constexpr std::int64_t own_letters_score_per_byte(int reading) {
    return reading == look_mac_cyrillic ? 1 : detection_rules::score_per_nat / 4;
}

// Where KOI8-U or CP1125 reads better than CP866 and KOI8-R by more than
// this for each 16 bytes past 0x7F of the look, but not enough to be named,
// the text is no plain CP866 or KOI8-R either: unsure, or other. KOI8-U's
// own letters are box drawing in KOI8-R, so that any gain of it tells, but
// for a quoted word in a long text: 1/16 nat for each 4 bytes. CP1125's і
// and ї are CP866's Ў, ў and signs, and Belarusian text in CP866, with its
// ў where і reads as well, reads some 1/16 nat a byte better as CP1125:
// 3/32 nat a byte.
constexpr std::int64_t koi8u_gain_per_16_bytes = 4;
constexpr std::int64_t cp1125_gain_per_16_bytes = 3 * score_per_nat / 2;
// MacCyrillic, where it has pairs that CP866 text does not hold, by 2 nats
// for each 16 bytes, 1/8 nat a byte: capitals with Ё, its small р, read
// that much better as it.
constexpr std::int64_t mac_cyrillic_gain_per_16_bytes = std::int64_t{2} * score_per_nat;

// Where KOI8-U or CP1125 reads differently from the code page it shares
// letters with and short of the gain it asks by no more than this, the text
// is as likely in either (rule 7):
// - CP1125 and CP866: a line or two whose і stands after a vowel, as
//   Belarusian ў does in CP866, or at the edge of the text; a glyph alone
//   in a table of characters, ° or ∙ in CP866 and Ї or ї in CP1125.
//   Ukrainian text in CP1125 read as CP866 falls short by up to 10 nats in
//   such a line; CP866 text with a degree sign or a Belarusian word, some
//   100 bytes past 0x7F long or longer, by more.
// - KOI8-U and KOI8-R: є at the very end of a text, which KOI8-R draws as
//   ╓ with nothing after it to be cut off from; a glyph alone in a table of
//   characters. Ukrainian text in KOI8-U falls short by less than a nat.
constexpr std::int64_t cp1125_doubt = std::int64_t{10} * score_per_nat;
constexpr std::int64_t koi8u_doubt = score_per_nat;

// The look a pair at a time, as the three readings are (lanes_of_pair_at):
// every figure one pair of bytes adds to the look, in lanes of two 64-bit
// words indexed by the pair and worked out here from the same classes and
// model, so that a byte of the look costs a 16-bit load and two additions
// where the plain loop (look_at_plainly) costs some twenty loads: five
// class tables and a pair table for each Cyrillic reading, two kinds and a
// pair table for each Latin one, and the kinds of the pairs text in CP866
// or KOI8-R does not hold. Those pairs are in the lanes too, at no cost
// more a byte, where a test for their letters over each 16 or 64 bytes
// would cost some; only the pair of three bytes is read again, where a sum
// holds the two bytes it ends with. By callgrind on --detect over small
// files of Russian text, the plain loop takes some 84 instructions a byte
// of the look, these lanes 6 and the three readings' 5. The figures, in the
// order of look_reading and then:
enum look_figure {
    // the pairs of KOI8-U, MacCyrillic and CP1125 that text in CP866 or
    // KOI8-R does not hold (shared_letter_pairs_of), the byte before the
    // pair taken as no gap;
    unheld_koi8u = look_reading_count,
    unheld_mac_cyrillic,
    unheld_cp1125,
    // CP1125's і before a gap, which is one such pair more where a gap is
    // before it too: the few sums with one are read again byte by byte;
    cp1125_i_before_gap,
    // the second byte past 0x7F.
    upper_after,
    look_figure_count
};

// A figure's lane: the word and the bit it begins at, its width, and the
// bias added to each pair's figure so that the lane never borrows; a pair
// adds at most `most` to it, bias included.
struct look_lane {
    int word = 0;
    int shift = 0;
    int bits = 0;
    std::int64_t bias = 0;
    std::int64_t most = 0;
};

constexpr int look_words = 2;

// The most a pair of one of the Cyrillic readings adds to its lane, bias
// included: the model's best pair, which is far less likely than its worst
// is unlikely, so that a lane holds more such pairs than a stretch has.
constexpr std::int64_t most_cyrillic_pair() {
    std::int64_t most = 0;
    for (const std::int16_t score : look_pairs.score) {
        most = std::max<std::int64_t>(most, score + lane_bias);
    }
    return most;
}

// The lanes of sums of `pairs_summed` pairs, each in the first word it
// fits: a Cyrillic reading's score is kept within ±lane_bias as the three
// readings' are, a Latin one's is ±latin_word_score, and a pair counts 0 to
// 2 pairs of KOI8-U or MacCyrillic, -1 to 3 of CP1125 (less its і after a
// vowel), and 0 or 1 of the rest.
struct look_lane_plan {
    look_lane lane[look_figure_count];
    bool fits;
};

// The bias of `figure`'s lane and the most a pair adds to it, as above.
constexpr look_lane lane_bounds_of(int figure) {
    if (figure < look_latin1) {
        return {.bias = lane_bias, .most = most_cyrillic_pair()};
    }
    if (figure < look_reading_count) {
        return {.bias = latin_word_score, .most = std::int64_t{2} * latin_word_score};
    }
    if (figure == unheld_cp1125) {
        return {.bias = 1, .most = 4};
    }
    return {.bias = 0, .most = figure < cp1125_i_before_gap ? 2 : 1};
}

constexpr look_lane_plan make_look_lane_plan(std::size_t pairs_summed) {
    look_lane_plan plan = {};
    plan.fits = true;
    int used[look_words] = {};
    for (int figure = 0; figure < look_figure_count; ++figure) {
        const look_lane bounds = lane_bounds_of(figure);
        const std::int64_t bias = bounds.bias;
        const std::int64_t most = bounds.most;
        const auto bits =
            static_cast<int>(std::bit_width(static_cast<std::uint64_t>(most) * pairs_summed));
        int word = 0;
        while (word < look_words && used[word] + bits > 64) {
            ++word;
        }
        plan.fits = plan.fits && word < look_words;
        plan.lane[figure] = {word < look_words ? word : 0, word < look_words ? used[word] : 0, bits,
                             bias, most};
        if (word < look_words) {
            used[word] += bits;
        }
    }
    return plan;
}

// The sums are of as many pairs as the lanes hold, a multiple of the pairs
// added a turn, so that the figures are taken out of them as seldom as can
// be.
constexpr std::size_t pairs_a_turn = 4;
constexpr std::size_t most_pairs_summed() {
    constexpr std::size_t most_tried = 64;
    std::size_t summed = most_tried;
    while (summed > pairs_a_turn && !make_look_lane_plan(summed).fits) {
        summed -= pairs_a_turn;
    }
    return summed;
}

constexpr std::size_t look_pairs_per_sum = most_pairs_summed();
constexpr look_lane_plan look_plan = make_look_lane_plan(look_pairs_per_sum);
static_assert(look_plan.fits && look_pairs_per_sum >= detection_rules::stretch_bytes);

// Every figure of the look that the pair `before`, `after` adds, the byte
// before them taken as no gap.
struct look_pair_figures {
    std::int64_t of[look_figure_count];
};

constexpr look_pair_figures look_figures_of(int before, int after) {
    look_pair_figures figures = {};
    for (int reading = 0; reading < look_class_readings; ++reading) {
        const unsigned char* classes = look_classes[reading];
        figures.of[reading] = look_pairs.score[classes[before] * byte_class_count + classes[after]];
    }
    figures.of[look_latin1] = latin_pair_score(latin1_byte_kind[before], latin1_byte_kind[after]);
    figures.of[look_cp850] = latin_pair_score(cp850_byte_kind[before], cp850_byte_kind[after]);
    figures.of[upper_after] = after >> 7;
    const unsigned before_flags = shared_flags.of[before];
    const unsigned after_flags = shared_flags.of[after];
    if (((before_flags | after_flags) & shared_letters) == 0) {
        return figures;  // no such pair (shared_letters)
    }
    const shared_letter_pairs no_gap = shared_letter_pairs_of({0, before_flags, after_flags});
    const shared_letter_pairs gap = shared_letter_pairs_of({word_gap, before_flags, after_flags});
    figures.of[unheld_koi8u] = no_gap.koi8u;
    figures.of[unheld_mac_cyrillic] = no_gap.mac_cyrillic;
    figures.of[unheld_cp1125] = no_gap.cp1125;
    figures.of[cp1125_i_before_gap] = gap.cp1125 - no_gap.cp1125;
    return figures;
}

struct look_pair_lanes {
    std::uint64_t lanes[look_words][256 * 256];
    bool fits;  // every figure of every pair within its lane
};

constexpr look_pair_lanes make_look_pair_lanes() {
    look_pair_lanes table = {};
    table.fits = true;
    for (int before = 0; before < 256; ++before) {
        for (int after = 0; after < 256; ++after) {
            const look_pair_figures figures = look_figures_of(before, after);
            const unsigned index =
                pair_index(static_cast<unsigned>(before), static_cast<unsigned>(after));
            for (int figure = 0; figure < look_figure_count; ++figure) {
                const look_lane& lane = look_plan.lane[figure];
                const std::int64_t value = figures.of[figure] + lane.bias;
                table.fits = table.fits && value >= 0 && value <= lane.most;
                table.lanes[lane.word][index] |= static_cast<std::uint64_t>(value) << lane.shift;
            }
        }
    }
    return table;
}

constexpr look_pair_lanes look_lanes = make_look_pair_lanes();
static_assert(look_lanes.fits);

}  // namespace

const char* verdict_name(code_page_verdict verdict) {
    switch (verdict) {
        case code_page_verdict::cp866:
            return "CP866";
        case code_page_verdict::koi8r:
            return "KOI8-R";
        case code_page_verdict::ascii:
            return "ASCII";
        case code_page_verdict::mixed:
            return "mixed";
        case code_page_verdict::unsure:
            return "unsure";
        case code_page_verdict::other:
            break;
    }
    return "other";
}

code_page_tally start_tally() {
    return {};
}

code_page_tally start_tally_of_parts() {
    code_page_tally tally = {};
    tally.track_parts = true;
    return tally;
}

const char* other_code_page_name(other_code_page page) {
    switch (page) {
        case other_code_page::none:
            break;
        case other_code_page::utf8:
            return "UTF-8";
        case other_code_page::windows_1251:
            return "WINDOWS-1251";
        case other_code_page::iso8859_5:
            return "ISO-8859-5";
        case other_code_page::mac_cyrillic:
            return "MACCYRILLIC";
        case other_code_page::cp855:
            return "CP855";
        case other_code_page::koi8u:
            return "KOI8-U";
        case other_code_page::cp1125:
            return "CP1125";
        case other_code_page::latin1:
            return "ISO-8859-1";
        case other_code_page::cp850:
            return "CP850";
    }
    return nullptr;
}

namespace {

// Reads `length` bytes as UTF-8, as the kinds of the last three bytes, a
// byte at a time.
void tally_utf8_plainly(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    std::uint8_t pattern = tally.utf8_pattern;
    std::uint64_t sequences = 0;
    std::uint64_t breaks = 0;
    for (std::size_t i = 0; i < length; ++i) {
        pattern = static_cast<std::uint8_t>(((static_cast<unsigned>(pattern) << kind_bits) |
                                             static_cast<unsigned>(utf8.kind[data[i]])) &
                                            (pattern_count - 1));
        sequences += utf8.sequence[pattern];
        breaks += utf8.broken[pattern];
    }
    tally.utf8_pattern = pattern;
    tally.utf8_sequences += sequences;
    tally.utf8_breaks += breaks;
}

// A stretch's scores as each reading, and its pairs that repeat box drawing
// as CP866 and as KOI8-R draw it.
struct stretch_figures {
    std::int64_t score[reading_count];
    std::int64_t box_runs[2];
};

// The evidence of a stretch, for CP866 and for KOI8-R: how much better it
// reads as each than as the better of the two other readings, less the toll
// (rule 5). Runs of box drawing count for neither: they tell a frame from
// letters within a code page, but doubled capitals (ППРРОО) are such runs
// in the other one.
void evidence_of(const stretch_figures& stretch, std::int64_t (&evidence)[2]) {
    using namespace detection_rules;
    const std::int64_t cp866 =
        stretch.score[as_cp866] - stretch.box_runs[as_cp866] * repeated_box_score;
    const std::int64_t koi8r =
        stretch.score[as_koi8r] - stretch.box_runs[as_koi8r] * repeated_box_score;
    const std::int64_t cp1251 = stretch.score[as_cp1251];
    evidence[as_cp866] = cp866 - std::max(koi8r, cp1251) - evidence_toll;
    evidence[as_koi8r] = koi8r - std::max(cp866, cp1251) - evidence_toll;
}

// Reads `length` bytes of the look at `data`, `before` the byte before
// them, in the look's readings, a byte at a time.
void look_at_plainly(code_page_tally& tally, std::uint8_t before, const std::uint8_t* data,
                     std::size_t length) {
    std::int64_t score[look_reading_count] = {};
    std::uint64_t upper = 0;
    std::int64_t koi8u_pairs = 0;
    std::int64_t mac_cyrillic_pairs = 0;
    std::int64_t cp1125_pairs = 0;
    // The byte before `before` is the look's but where the look begins,
    // after ASCII, which no pair of these three bytes begins with.
    unsigned two_before_flags = shared_flags.of[tally.look_byte_before_last];
    unsigned last_flags = shared_flags.of[before];
    unsigned last = before;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned byte = data[i];
        for (int reading = 0; reading < look_class_readings; ++reading) {
            const unsigned char* classes = look_classes[reading];
            score[reading] += look_pairs.score[classes[last] * byte_class_count + classes[byte]];
        }
        const unsigned flags = shared_flags.of[byte];
        if (((flags | last_flags) & shared_letters) != 0) {
            const shared_letter_pairs shared =
                shared_letter_pairs_of({two_before_flags, last_flags, flags});
            koi8u_pairs += shared.koi8u;
            mac_cyrillic_pairs += shared.mac_cyrillic;
            cp1125_pairs += shared.cp1125;
        }
        two_before_flags = last_flags;
        last_flags = flags;
        score[look_latin1] += latin_pairs.score[latin1_byte_kind[last]][latin1_byte_kind[byte]];
        score[look_cp850] += latin_pairs.score[cp850_byte_kind[last]][cp850_byte_kind[byte]];
        upper += byte >> 7U;
        last = byte;
    }
    tally.look_unheld_score[look_koi8u] += koi8u_pairs * shared_letter_score;
    tally.look_unheld_score[look_mac_cyrillic] += mac_cyrillic_pairs * shared_letter_score;
    tally.look_unheld_score[look_cp1125] += cp1125_pairs * shared_letter_score;
    for (int reading = 0; reading < look_reading_count; ++reading) {
        tally.look_score[reading] += score[reading];
    }
    tally.look_upper_bytes += upper;
    tally.look_bytes += length;
    tally.look_byte_before_last = length >= 2 ? data[length - 2] : before;
}

// A word of bytes: how many, and the width of one.
constexpr std::size_t word_bytes = sizeof(std::uint64_t);
constexpr unsigned byte_bits = 8;

// Eight bytes of `data` as one word, the first in its lowest bits.
std::uint64_t word_at(const std::uint8_t* data) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// The byte lanes of `counts`, each at most 255, summed.
std::uint64_t sum_of_byte_lanes(std::uint64_t counts) {
    constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FF;
    constexpr std::uint64_t ones_of_pairs = 0x0001000100010001;
    constexpr unsigned top_pair_shift = 3 * 2 * byte_bits;  // 16-bit lane 3, which the sum ends in
    const std::uint64_t pair_sums = (counts & even_bytes) + ((counts >> byte_bits) & even_bytes);
    return (pair_sums * ones_of_pairs) >> top_pair_shift;
}

// Reads `length` bytes as UTF-8, as tally_utf8_plainly does, eight bytes a
// word: the kinds of a word's bytes are bits 7, 6 and 5 of each, and what
// a byte's pattern gives (a sequence, a break) is a bit of each byte, from
// its kind and those of the one or two before it shifted up to it, which
// no byte lane of the counts holds more than 255 of before they are summed.
// Some four instructions a byte, where the plain loop takes thirteen.
void tally_utf8(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    constexpr std::size_t most_words_summed = 255;  // a byte lane's room
    // The top bit of a word's first and second bytes, and the shifts that
    // take a word's last byte, and its last two, to before its first.
    constexpr std::uint64_t first_top = 0x80;
    constexpr std::uint64_t second_top = first_top << byte_bits;
    constexpr unsigned last_to_before = (word_bytes - 1) * byte_bits;
    constexpr unsigned last_two_to_before = (word_bytes - 2) * byte_bits;
    constexpr unsigned top_to_count = byte_bits - 1;
    if (length < word_bytes) {
        tally_utf8_plainly(tally, data, length);
        return;
    }
    // The kinds before the first word, at the bits of its bytes -1 and -2.
    const unsigned pattern = tally.utf8_pattern;
    const unsigned last_kind = pattern & kind_mask;
    const unsigned kind_before = (pattern >> kind_bits) & kind_mask;
    std::uint64_t lead_in = last_kind >= lead_of_two ? first_top : 0U;
    std::uint64_t continuation_in = last_kind == continuation ? first_top : 0U;
    std::uint64_t three_in = (kind_before == lead_of_three ? first_top : 0U) |
                             (last_kind == lead_of_three ? second_top : 0U);
    std::uint64_t sequences = 0;
    std::uint64_t breaks = 0;
    std::size_t at = 0;
    for (std::size_t words = length / word_bytes; words > 0;) {
        std::uint64_t sequence_lanes = 0;
        std::uint64_t break_lanes = 0;
        const std::size_t summed = std::min(words, most_words_summed);
        words -= summed;
        for (const std::uint8_t* const end = data + at + summed * word_bytes; data + at < end;
             at += word_bytes) {
            const std::uint64_t word = word_at(data + at);
            const std::uint64_t upper = word & high_bits;
            const std::uint64_t bit_6 = (word << 1U) & high_bits;
            const std::uint64_t bit_5 = (word << 2U) & high_bits;
            const std::uint64_t leads = upper & bit_6;
            const std::uint64_t continuations = upper ^ leads;
            const std::uint64_t leads_of_three = leads & bit_5;
            const std::uint64_t lead_before = (leads << byte_bits) | lead_in;
            const std::uint64_t continuation_before =
                (continuations << byte_bits) | continuation_in;
            const std::uint64_t three_two_before = (leads_of_three << (2 * byte_bits)) | three_in;
            const std::uint64_t due = lead_before | (continuation_before & three_two_before);
            sequence_lanes += (lead_before & continuations) >> top_to_count;
            break_lanes += (continuations ^ due) >> top_to_count;
            lead_in = leads >> last_to_before;
            continuation_in = continuations >> last_to_before;
            three_in = leads_of_three >> last_two_to_before;
        }
        sequences += sum_of_byte_lanes(sequence_lanes);
        breaks += sum_of_byte_lanes(break_lanes);
    }
    tally.utf8_sequences += sequences;
    tally.utf8_breaks += breaks;
    tally.utf8_pattern = static_cast<std::uint8_t>(
        (static_cast<unsigned>(utf8.kind[data[at - 3]]) << (2 * kind_bits)) |
        (static_cast<unsigned>(utf8.kind[data[at - 2]]) << kind_bits) | utf8.kind[data[at - 1]]);
    tally_utf8_plainly(tally, data + at, length - at);
}

// The figure `figure` of the pairs summed in `sum`, with their biases.
std::uint64_t lane_of(const std::uint64_t (&sum)[look_words], look_figure figure) {
    const look_lane& lane = look_plan.lane[figure];
    return (sum[lane.word] >> lane.shift) & ((std::uint64_t{1} << lane.bits) - 1);
}

// Adds the figures of the pairs summed in `sum` to `total`, with their
// biases, which come off at the end.
void add_look_sum(std::uint64_t (&total)[look_figure_count],
                  const std::uint64_t (&sum)[look_words]) {
    for (int figure = 0; figure < look_figure_count; ++figure) {
        total[figure] += lane_of(sum, static_cast<look_figure>(figure));
    }
}

// The index of look_lanes of the pair that ends at data[i], for i >= 1, as
// one 16-bit load.
std::uint16_t pair_at(const std::uint8_t* data, std::size_t i) {
    std::uint16_t pair = 0;
    std::memcpy(&pair, data + i - 1, sizeof pair);
    return pair;
}

// Of the pairs that end at data[from, from + count), from >= 2, those of
// CP1125's і before a gap with a gap before them too.
std::uint64_t cp1125_i_between_gaps(const std::uint8_t* data, std::size_t from, std::size_t count) {
    const look_lane& lane = look_plan.lane[cp1125_i_before_gap];
    std::uint64_t found = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        const bool i_before_gap =
            ((look_lanes.lanes[lane.word][pair_at(data, i)] >> lane.shift) & 1U) != 0;
        found += i_before_gap && (shared_flags.of[data[i - 2]] & word_gap) != 0 ? 1 : 0;
    }
    return found;
}

// Adds the first two pairs of the look at `data` (of `length` bytes, at
// least one), whose bytes before are not all in it, to `total`: `before`
// and the byte before that, as `tally` has it; gives those of them that are
// CP1125's і between gaps.
std::uint64_t first_look_pairs(const code_page_tally& tally, std::uint8_t before,
                               const std::uint8_t* data, std::size_t length,
                               std::uint64_t (&total)[look_figure_count]) {
    const std::uint8_t two_before[2] = {tally.look_byte_before_last, before};
    std::uint64_t between_gaps = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(length, 2); ++i) {
        const unsigned index = pair_index(i == 0 ? before : data[0], data[i]);
        const std::uint64_t sum[look_words] = {look_lanes.lanes[0][index],
                                               look_lanes.lanes[1][index]};
        add_look_sum(total, sum);
        if (lane_of(sum, cp1125_i_before_gap) != 0 &&
            (shared_flags.of[two_before[i]] & word_gap) != 0) {
            ++between_gaps;
        }
    }
    return between_gaps;
}

// Sums the look_pairs_per_sum pairs that end at data[i] on into `sum`, for
// i >= 1: four pairs a turn into two sums a word, which the processor can
// overlap.
void sum_whole_look_pairs(const std::uint8_t* data, std::size_t i,
                          std::uint64_t (&sum)[look_words]) {
    std::uint64_t other_sum[look_words] = {};
    for (std::size_t j = i; j < i + look_pairs_per_sum; j += pairs_a_turn) {
        for (int word = 0; word < look_words; ++word) {
            sum[word] += look_lanes.lanes[word][pair_at(data, j)];
            other_sum[word] += look_lanes.lanes[word][pair_at(data, j + 1)];
            sum[word] += look_lanes.lanes[word][pair_at(data, j + 2)];
            other_sum[word] += look_lanes.lanes[word][pair_at(data, j + 3)];
        }
    }
    for (int word = 0; word < look_words; ++word) {
        sum[word] += other_sum[word];
    }
}

// Reads `length` bytes of the look at `data`, `before` the byte before
// them, in the look's readings, as look_at_plainly does, but a pair at a
// time: a 16-bit load of it and two additions of its words of look_lanes,
// and the figures taken out of the lanes once for each look_pairs_per_sum
// pairs: some six instructions a byte, where the plain loop takes some
// eighty. The two words are in two tables, as a 16-byte entry of one would
// take an instruction more a byte to index.
void look_at(code_page_tally& tally, std::uint8_t before, const std::uint8_t* data,
             std::size_t length) {
    std::uint64_t total[look_figure_count] = {};
    std::uint64_t between_gaps = first_look_pairs(tally, before, data, length, total);
    // Whole sums, then what is left.
    std::size_t i = std::min<std::size_t>(length, 2);
    for (; i + look_pairs_per_sum <= length; i += look_pairs_per_sum) {
        std::uint64_t sum[look_words] = {};
        sum_whole_look_pairs(data, i, sum);
        add_look_sum(total, sum);
        if (lane_of(sum, cp1125_i_before_gap) != 0) {
            between_gaps += cp1125_i_between_gaps(data, i, look_pairs_per_sum);
        }
    }
    if (i < length) {
        std::uint64_t sum[look_words] = {};
        for (std::size_t j = i; j < length; ++j) {
            for (int word = 0; word < look_words; ++word) {
                sum[word] += look_lanes.lanes[word][pair_at(data, j)];
            }
        }
        add_look_sum(total, sum);
        if (lane_of(sum, cp1125_i_before_gap) != 0) {
            between_gaps += cp1125_i_between_gaps(data, i, length - i);
        }
    }
    // The figures less their biases.
    std::int64_t figure[look_figure_count] = {};
    for (int f = 0; f < look_figure_count; ++f) {
        figure[f] = static_cast<std::int64_t>(total[f]) -
                    static_cast<std::int64_t>(length) * look_plan.lane[f].bias;
    }
    tally.look_unheld_score[look_koi8u] += figure[unheld_koi8u] * shared_letter_score;
    tally.look_unheld_score[look_mac_cyrillic] += figure[unheld_mac_cyrillic] * shared_letter_score;
    tally.look_unheld_score[look_cp1125] +=
        (figure[unheld_cp1125] + static_cast<std::int64_t>(between_gaps)) * shared_letter_score;
    for (int reading = 0; reading < look_reading_count; ++reading) {
        tally.look_score[reading] += figure[reading];
    }
    tally.look_upper_bytes += static_cast<std::uint64_t>(figure[upper_after]);
    tally.look_bytes += length;
    tally.look_byte_before_last = length >= 2 ? data[length - 2] : before;
}

// Where the first byte past 0x7F of data[0, length) is: `length` where
// there is none. A word at a time, as ASCII files are long.
std::size_t first_upper_byte(const std::uint8_t* data, std::size_t length) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= length; at += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
    }
    while (at < length && data[at] < 0x80) {
        ++at;
    }
    return at;
}

// The part of `page` that begins at `start` joins the parts: one with the
// last part where that is of the same code page.
void add_part(code_page_parts& parts, int page, std::uint64_t start) {
    if (parts.count > 0 && parts.parts[parts.count - 1].page == page) {
        return;
    }
    if (parts.more) {
        return;
    }
    if (parts.count == code_page_parts::most_parts) {
        parts.more = true;
        parts.more_from = start;
        return;
    }
    parts.parts[parts.count] = {start, static_cast<std::uint8_t>(page)};
    ++parts.count;
}

// Weighs the evidence of a stretch ended at `start` for the parts: a run
// of one code page that reaches mixed_evidence makes a part from where it
// began, and cuts the other's run, so that the other's text after it makes
// a part of its own.
void track_parts(code_page_tally& tally, const std::int64_t (&evidence)[2], std::uint64_t start) {
    for (int page = 0; page < 2; ++page) {
        const std::int64_t before = tally.part_run[page];
        if (before == 0 && evidence[page] > 0) {
            tally.part_run_start[page] = start;
            tally.part_run_most[page] = 0;
        }
        tally.part_run[page] = std::max<std::int64_t>(0, before + evidence[page]);
        const bool made = tally.part_run_most[page] < detection_rules::mixed_evidence &&
                          tally.part_run[page] >= detection_rules::mixed_evidence;
        tally.part_run_most[page] = std::max(tally.part_run_most[page], tally.part_run[page]);
        if (made) {
            add_part(tally.parts, page, tally.part_run_start[page]);
            tally.part_run[1 - page] = 0;
            tally.part_run_most[1 - page] = 0;
        }
    }
}

// The evidence of the stretch under way, for CP866 and for KOI8-R.
void stretch_evidence(const code_page_tally& tally, std::int64_t (&evidence)[2]) {
    const auto& score = tally.stretch_score;
    evidence_of({{score[as_cp866], score[as_koi8r], score[as_cp1251]},
                 {tally.stretch_box_runs[as_cp866], tally.stretch_box_runs[as_koi8r]}},
                evidence);
}

// Ends the stretch under way: its scores join the totals, and its evidence
// the runs.
void end_stretch(code_page_tally& tally) {
    std::int64_t evidence[2];
    stretch_evidence(tally, evidence);
    if (tally.track_parts) {
        track_parts(tally, evidence, tally.bytes - tally.stretch_bytes);
    }
    for (int page = 0; page < 2; ++page) {
        tally.run_evidence[page] =
            std::max<std::int64_t>(0, tally.run_evidence[page] + evidence[page]);
        tally.most_evidence[page] = std::max(tally.most_evidence[page], tally.run_evidence[page]);
        if (tally.part) {
            tally.evidence_sum[page] += evidence[page];
            tally.most_evidence_sum[page] =
                std::max(tally.most_evidence_sum[page], tally.evidence_sum[page]);
        }
    }
    for (int reading = 0; reading < reading_count; ++reading) {
        tally.score[reading] += tally.stretch_score[reading];
        tally.stretch_score[reading] = 0;
    }
    tally.stretch_box_runs[as_cp866] = 0;
    tally.stretch_box_runs[as_koi8r] = 0;
    tally.stretch_bytes = 0;
}

// Tallies `count` whole stretches at `data`, the byte before which is in
// memory and is the last one tallied, with every figure in a register until
// the end: the same as score_span and end_stretch for each, but in a few
// operations a stretch more than the bytes' own. A part (`sums`) keeps the
// sums of its evidence too, which a whole tally does without.
template <bool sums>
void tally_whole_stretches(code_page_tally& tally, const std::uint8_t* data, std::size_t count) {
    using namespace detection_rules;
    constexpr std::uint64_t lane_mask = (1U << lane_bits) - 1;
    std::int64_t total[reading_count] = {};
    std::uint64_t upper = 0;
    std::uint64_t control = 0;
    std::int64_t run_cp866 = tally.run_evidence[as_cp866];
    std::int64_t run_koi8r = tally.run_evidence[as_koi8r];
    std::int64_t most_cp866 = tally.most_evidence[as_cp866];
    std::int64_t most_koi8r = tally.most_evidence[as_koi8r];
    std::int64_t sum_cp866 = tally.evidence_sum[as_cp866];
    std::int64_t sum_koi8r = tally.evidence_sum[as_koi8r];
    std::int64_t most_sum_cp866 = tally.most_evidence_sum[as_cp866];
    std::int64_t most_sum_koi8r = tally.most_evidence_sum[as_koi8r];
    for (std::size_t n = 0; n < count; ++n, data += stretch_bytes) {
        std::uint64_t sum = 0;
        std::uint64_t other_sum = 0;
        for (std::size_t i = 0; i < stretch_bytes; i += 4) {
            sum += lanes_of_pair_at(data, i);
            other_sum += lanes_of_pair_at(data, i + 1);
            sum += lanes_of_pair_at(data, i + 2);
            other_sum += lanes_of_pair_at(data, i + 3);
        }
        sum += other_sum;
        // The lanes' biases cancel in the evidence, and come off the totals
        // at the end.
        const auto cp866 = static_cast<std::int64_t>(sum & lane_mask);
        const auto koi8r = static_cast<std::int64_t>((sum >> lane_bits) & lane_mask);
        const auto cp1251 = static_cast<std::int64_t>((sum >> (2 * lane_bits)) & lane_mask);
        total[as_cp866] += cp866;
        total[as_koi8r] += koi8r;
        total[as_cp1251] += cp1251;
        upper += (sum >> upper_shift) & count_mask;
        control += (sum >> control_shift) & count_mask;
        std::int64_t evidence[2];
        evidence_of(
            {{cp866, koi8r, cp1251},
             {static_cast<std::int64_t>((sum >> box_run_shift) & count_mask),
              static_cast<std::int64_t>((sum >> (box_run_shift + count_bits)) & count_mask)}},
            evidence);
        run_cp866 = std::max<std::int64_t>(0, run_cp866 + evidence[as_cp866]);
        run_koi8r = std::max<std::int64_t>(0, run_koi8r + evidence[as_koi8r]);
        most_cp866 = std::max(most_cp866, run_cp866);
        most_koi8r = std::max(most_koi8r, run_koi8r);
        if constexpr (sums) {
            sum_cp866 += evidence[as_cp866];
            sum_koi8r += evidence[as_koi8r];
            most_sum_cp866 = std::max(most_sum_cp866, sum_cp866);
            most_sum_koi8r = std::max(most_sum_koi8r, sum_koi8r);
        }
    }
    const auto bias = static_cast<std::int64_t>(count * stretch_bytes) * lane_bias;
    for (int reading = 0; reading < reading_count; ++reading) {
        tally.score[reading] += total[reading] - bias;
    }
    tally.run_evidence[as_cp866] = run_cp866;
    tally.run_evidence[as_koi8r] = run_koi8r;
    tally.most_evidence[as_cp866] = most_cp866;
    tally.most_evidence[as_koi8r] = most_koi8r;
    tally.evidence_sum[as_cp866] = sum_cp866;
    tally.evidence_sum[as_koi8r] = sum_koi8r;
    tally.most_evidence_sum[as_cp866] = most_sum_cp866;
    tally.most_evidence_sum[as_koi8r] = most_sum_koi8r;
    tally.upper_bytes += upper;
    tally.control_bytes += control;
    tally.bytes += count * stretch_bytes;
    tally.last = data[-1];
}

// Tallies `length` bytes, stretch by stretch.
void tally_stretches(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    using detection_rules::stretch_bytes;
    if (length == 0) {
        return;
    }
    // The rest of the stretch under way, or the first whole one, whose byte
    // before is not in `data`.
    const std::size_t room = stretch_bytes - tally.stretch_bytes;
    const std::size_t span = length < room ? length : room;
    score_span(tally, data, span);
    if (tally.stretch_bytes == stretch_bytes) {
        end_stretch(tally);
    }
    data += span;
    length -= span;
    const std::size_t whole = length / stretch_bytes;
    if (tally.track_parts) {
        // Stretch by stretch, each ended as its own.
        for (std::size_t n = 0; n < whole; ++n, data += stretch_bytes) {
            score_span(tally, data, stretch_bytes);
            end_stretch(tally);
        }
        length -= whole * stretch_bytes;
    } else if (whole > 0) {
        if (tally.part) {
            tally_whole_stretches<true>(tally, data, whole);
        } else {
            tally_whole_stretches<false>(tally, data, whole);
        }
        data += whole * stretch_bytes;
        length -= whole * stretch_bytes;
    }
    if (length > 0) {
        score_span(tally, data, length);
    }
}

// tally_bytes, with the look and the UTF-8 check read by the plain loops
// where `plainly` is set.
template <bool plainly>
void tally_bytes_by(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    using namespace detection_rules;
    if (tally.bytes < utf8_judged_bytes && length > 0) {
        if (tally.bytes == 0 && utf8.kind[data[0]] == continuation) {
            // Input that starts inside a character, as a piece cut from
            // the middle of a text does, is not broken for it.
            tally.utf8_pattern = lead_of_two;
        }
        const std::uint64_t room = utf8_judged_bytes - tally.bytes;
        const std::size_t judged = length < room ? length : static_cast<std::size_t>(room);
        if constexpr (plainly) {
            tally_utf8_plainly(tally, data, judged);
        } else {
            tally_utf8(tally, data, judged);
        }
    }
    tally.zero_bytes += count_zero_bytes(data, length);
    if (tally.look_bytes == look_judged_bytes || length == 0) {
        tally_stretches(tally, data, length);
        return;
    }
    // The look begins at the first byte past 0x7F, and ends look_judged_bytes
    // after it, where the three readings' scores are kept for it.
    const std::size_t from = tally.look_bytes == 0 ? first_upper_byte(data, length) : 0;
    const std::size_t room = static_cast<std::size_t>(look_judged_bytes - tally.look_bytes);
    const std::size_t looked = std::min(length - from, room);
    if (looked > 0) {
        const std::uint8_t before = from > 0 ? data[from - 1] : tally.last;
        if constexpr (plainly) {
            look_at_plainly(tally, before, data + from, looked);
        } else {
            look_at(tally, before, data + from, looked);
        }
    }
    if (tally.look_bytes < look_judged_bytes) {
        tally_stretches(tally, data, length);
        return;
    }
    tally_stretches(tally, data, from + looked);
    for (int reading = 0; reading < reading_count; ++reading) {
        tally.look_end_score[reading] = score_of(tally, static_cast<reading_index>(reading));
    }
    tally_stretches(tally, data + from + looked, length - from - looked);
}

}  // namespace

void tally_bytes(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    tally_bytes_by<false>(tally, data, length);
}

void tally_bytes_plainly(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    tally_bytes_by<true>(tally, data, length);
}

bool look_under_way(const code_page_tally& tally) {
    return tally.look_bytes > 0 && tally.look_bytes < detection_rules::look_judged_bytes;
}

namespace {

// Gives `to` the look of `from` as it stands: its bytes, its scores and the
// bytes its pairs go on from (the scores where it ended apart).
void copy_look(code_page_tally& to, const code_page_tally& from) {
    to.look_bytes = from.look_bytes;
    to.look_upper_bytes = from.look_upper_bytes;
    for (int reading = 0; reading < look_reading_count; ++reading) {
        to.look_score[reading] = from.look_score[reading];
        to.look_unheld_score[reading] = from.look_unheld_score[reading];
    }
    to.look_byte_before_last = from.look_byte_before_last;
}

}  // namespace

code_page_tally start_part_tally(const code_page_tally& before) {
    code_page_tally part;
    part.part = true;
    part.part_begins = before.bytes;
    part.bytes = before.bytes;
    part.last = before.last;
    part.utf8_pattern = before.utf8_pattern;
    // A look under way goes on in the part.
    part.look_from_before = look_under_way(before);
    copy_look(part, before);
    return part;
}

code_page_tally start_part_tally(std::uint64_t at,
                                 const std::uint8_t (&prior)[part_context_bytes]) {
    code_page_tally part;
    part.part = true;
    part.part_begins = at;
    part.bytes = at;
    part.last = prior[part_context_bytes - 1];
    // The pattern holds the kinds of as many bytes as are given, so that
    // what came before them has left it.
    const unsigned pattern = std::accumulate(
        std::begin(prior), std::end(prior), 0U, [](unsigned kinds, std::uint8_t byte) {
            return ((kinds << kind_bits) | utf8.kind[byte]) & (pattern_count - 1);
        });
    part.utf8_pattern = static_cast<std::uint8_t>(pattern);
    return part;
}

// The runs of evidence go on through the part as through a function of where
// they stood before it, `x` (at least 0): a run ends at max(R, x + S) and
// peaks at max(M, x + P), R and M being the part's own end and peak from 0,
// S the sum of its evidence and P the most that sum reached, since each step
// max(0, run + e) composes into one of that shape.
bool parts_may_follow(const code_page_tally& tally) {
    return tally.stretch_bytes == 0 && !tally.track_parts;
}

void take_look(code_page_tally& part, const code_page_tally& further) {
    copy_look(part, further);
    for (int reading = 0; reading < reading_count; ++reading) {
        part.look_end_score[reading] = further.look_end_score[reading];
    }
}

void leave_look_to_parts_before(code_page_tally& part) {
    // As if ended: tally_bytes reads no look where one has.
    part.look_bytes = detection_rules::look_judged_bytes;
}

void merge_tally(code_page_tally& whole, const code_page_tally& part) {
    // The part's look is the input's where the part began it or went on
    // with it from the tally before; a look under way in the whole when a
    // part begun on its own follows ran on to the end of the input. Its
    // scores where the look ended are counted from the part's start.
    if (part.look_bytes > 0 && (whole.look_bytes == 0 || part.look_from_before)) {
        copy_look(whole, part);
        if (part.look_bytes == detection_rules::look_judged_bytes) {
            for (int reading = 0; reading < reading_count; ++reading) {
                whole.look_end_score[reading] =
                    score_of(whole, static_cast<reading_index>(reading)) +
                    part.look_end_score[reading];
            }
        }
    }
    for (int reading = 0; reading < reading_count; ++reading) {
        whole.score[reading] += part.score[reading];
        whole.stretch_score[reading] = part.stretch_score[reading];
    }
    for (int page = 0; page < 2; ++page) {
        const std::int64_t before = whole.run_evidence[page];
        whole.run_evidence[page] =
            std::max(part.run_evidence[page], before + part.evidence_sum[page]);
        whole.most_evidence[page] = std::max({whole.most_evidence[page], part.most_evidence[page],
                                              before + part.most_evidence_sum[page]});
        whole.most_evidence_sum[page] = std::max(
            whole.most_evidence_sum[page], whole.evidence_sum[page] + part.most_evidence_sum[page]);
        whole.evidence_sum[page] += part.evidence_sum[page];
        whole.stretch_box_runs[page] = part.stretch_box_runs[page];
    }
    whole.bytes = part.bytes;
    whole.upper_bytes += part.upper_bytes;
    whole.control_bytes += part.control_bytes;
    whole.zero_bytes += part.zero_bytes;
    whole.stretch_bytes = part.stretch_bytes;
    whole.last = part.last;
    whole.utf8_sequences += part.utf8_sequences;
    whole.utf8_breaks += part.utf8_breaks;
    // Past the bytes read as UTF-8 the pattern stays as they left it.
    if (part.part_begins < detection_rules::utf8_judged_bytes) {
        whole.utf8_pattern = part.utf8_pattern;
    }
}

void tally_zero_bytes(code_page_tally& tally, std::uint64_t length) {
    // Zero bytes make it a binary, whatever else is in it; they need no
    // scoring.
    tally.zero_bytes += length;
    tally.bytes += length;
    tally.last = 0;
}

namespace {

// A verdict, and for other the code page the text reads plainly in.
struct judgement {
    code_page_verdict verdict;
    other_code_page named = other_code_page::none;
};

// The look's readings, and the three over the same bytes, in one list.
constexpr int every_cp866 = as_cp866;
constexpr int every_koi8r = as_koi8r;
constexpr int every_cp1251 = as_cp1251;
constexpr int first_of_look = reading_count;
constexpr int every_reading_count = first_of_look + static_cast<int>(look_reading_count);

void look_scores(const code_page_tally& tally, std::int64_t (&score)[every_reading_count]) {
    const bool ended = tally.look_bytes == detection_rules::look_judged_bytes;
    for (int reading = 0; reading < reading_count; ++reading) {
        score[reading] = ended ? tally.look_end_score[reading]
                               : score_of(tally, static_cast<reading_index>(reading));
    }
    for (int reading = 0; reading < look_reading_count; ++reading) {
        score[first_of_look + reading] = tally.look_score[reading];
    }
}

// How much better `reading` reads than `rival`, both of the list: a
// reading of the look that shares letters with CP866 or KOI8-R reads
// better than that code page by its pairs that text in it does not hold,
// too (look_unheld_score).
std::int64_t lead_of(const code_page_tally& tally, const std::int64_t (&score)[every_reading_count],
                     int reading, int rival) {
    const int look = reading - first_of_look;
    const bool shared = look >= 0 && shares_letters(look);
    const int shared_with = look == look_koi8u ? every_koi8r : every_cp866;
    const std::int64_t unheld = shared && rival == shared_with ? tally.look_unheld_score[look] : 0;
    return score[reading] - score[rival] + unheld;
}

constexpr other_code_page look_names[] = {other_code_page::iso8859_5, other_code_page::mac_cyrillic,
                                          other_code_page::cp855,     other_code_page::koi8u,
                                          other_code_page::cp1125,    other_code_page::latin1,
                                          other_code_page::cp850};
static_assert(sizeof look_names / sizeof look_names[0] == look_reading_count);

// The reading of Windows-1251 or of the look that reads plainly (see
// other_code_page_of), as an index of every_reading, or -1.
int plain_reading(const code_page_tally& tally, const std::int64_t (&score)[every_reading_count]) {
    using namespace detection_rules;
    if (tally.look_upper_bytes < decided_least_bytes) {
        return -1;
    }
    for (int reading = every_cp1251; reading < every_reading_count; ++reading) {
        if (score[reading] <
            other_score_per_byte * static_cast<std::int64_t>(tally.look_upper_bytes)) {
            continue;
        }
        // A reading that shares the letters of CP866 or KOI8-R reads better
        // than they do only by its own few letters, and needs them as
        // often as a text in it has them.
        const std::int64_t margin =
            reading >= first_of_look && shares_letters(reading - first_of_look)
                ? std::max(decided_margin, own_letters_score_per_byte(reading - first_of_look) *
                                               static_cast<std::int64_t>(tally.look_upper_bytes))
                : decided_margin;
        bool plain = true;
        for (int rival = 0; rival < every_reading_count && plain; ++rival) {
            plain = rival == reading || lead_of(tally, score, reading, rival) >= margin;
        }
        if (plain) {
            return reading;
        }
    }
    return -1;
}

other_code_page name_of(int reading) {
    return reading == every_cp1251    ? other_code_page::windows_1251
           : reading >= first_of_look ? look_names[reading - first_of_look]
                                      : other_code_page::none;
}

// Over the look: the better of CP866 and KOI8-R; the best of the readings
// that share no letters with them (Windows-1251, ISO-8859-5, CP855, Latin-1,
// CP850); whether KOI8-U or CP1125 reads better than CP866 and KOI8-R by
// more than their gain asks; and whether KOI8-U reads as well as KOI8-R, and
// CP1125 as CP866, but for their doubt.
struct look_rivals {
    std::int64_t best_look;
    std::int64_t best_rival;
    bool shared_reads_better;
    // By the code page shared: CP1125 as CP866, KOI8-U as KOI8-R.
    bool as_likely[2];
};

// A reading of the look that shares letters with CP866 or KOI8-R, KOI8-U or
// CP1125: the one it shares them with, the gain it asks for each 16 bytes
// past 0x7F and its doubt.
struct shared_reading {
    int reading;
    int shared_with;
    std::int64_t gain;
    std::int64_t doubt;
};

// Whether `shared` reads differently from the code page it shares letters
// with and `lead` better than it by more than its gain less its doubt. It
// reads differently by pairs of its own that text in that code page does
// not hold, or by a score that is not the same, nor lower by a repeated line
// of a frame or more, which only that code page's reading scores
// (repeated_box_score) and no letter of the reading makes.
bool reads_as_likely(const code_page_tally& tally, const std::int64_t (&look)[every_reading_count],
                     const shared_reading& shared, std::int64_t lead) {
    const std::int64_t differs = look[first_of_look + shared.reading] - look[shared.shared_with];
    const bool own_letters = tally.look_unheld_score[shared.reading] != 0 ||
                             (differs != 0 && differs > -repeated_box_score);
    const auto look_upper = static_cast<std::int64_t>(tally.look_upper_bytes);
    return own_letters && lead > shared.gain * look_upper / 16 - shared.doubt;
}

look_rivals rivals_of(const code_page_tally& tally,
                      const std::int64_t (&look)[every_reading_count]) {
    look_rivals rivals = {
        std::max(look[every_cp866], look[every_koi8r]), look[every_cp1251], false, {false, false}};
    const auto look_upper = static_cast<std::int64_t>(tally.look_upper_bytes);
    for (int reading = 0; reading < look_reading_count; ++reading) {
        const int listed = first_of_look + reading;
        const std::int64_t score = look[listed];
        if (shares_letters(reading)) {
            const std::int64_t gain = reading == look_koi8u ? koi8u_gain_per_16_bytes
                                      : reading == look_mac_cyrillic
                                          ? mac_cyrillic_gain_per_16_bytes
                                          : cp1125_gain_per_16_bytes;
            const std::int64_t lead = std::min(lead_of(tally, look, listed, every_cp866),
                                               lead_of(tally, look, listed, every_koi8r));
            // MacCyrillic's small letters а to п are CP866's р to я, so that
            // it reads better than CP866 on the letters alone where CP866's
            // text does (capitals with Ё, MacCyrillic's р): it is told only
            // by the frames CP866 cannot draw.
            const bool told = reading != look_mac_cyrillic || tally.look_unheld_score[reading] > 0;
            rivals.shared_reads_better =
                rivals.shared_reads_better || (told && lead > gain * look_upper / 16);
            if (reading != look_mac_cyrillic) {
                const bool koi8u = reading == look_koi8u;
                const shared_reading shared = {reading, koi8u ? every_koi8r : every_cp866, gain,
                                               koi8u ? koi8u_doubt : cp1125_doubt};
                rivals.as_likely[shared.shared_with] = reads_as_likely(
                    tally, look, shared, lead_of(tally, look, listed, shared.shared_with));
            }
        } else {
            rivals.best_rival = std::max(rivals.best_rival, score);
        }
    }
    return rivals;
}

judgement judge(const code_page_tally& tally) {
    using namespace detection_rules;
    const std::uint64_t blocks_begun =
        tally.bytes / bytes_per_control_byte + (tally.bytes % bytes_per_control_byte != 0 ? 1 : 0);
    if (tally.zero_bytes > 0 || tally.control_bytes > blocks_begun) {
        return {code_page_verdict::other};
    }
    if (tally.upper_bytes == 0) {
        return {code_page_verdict::ascii};
    }
    if (tally.utf8_sequences >= utf8_least_sequences &&
        tally.utf8_breaks * utf8_sequences_per_break <= tally.utf8_sequences) {
        return {code_page_verdict::other, other_code_page::utf8};
    }
    std::int64_t look[every_reading_count];
    look_scores(tally, look);
    const int plain = plain_reading(tally, look);
    const judgement too_little = plain >= 0 ? judgement{code_page_verdict::other, name_of(plain)}
                                 : tally.upper_bytes < other_least_bytes
                                     ? judgement{code_page_verdict::unsure}
                                     : judgement{code_page_verdict::other};
    const std::int64_t cp866 = score_of(tally, as_cp866);
    const std::int64_t koi8r = score_of(tally, as_koi8r);
    const std::int64_t cp1251 = score_of(tally, as_cp1251);
    const std::int64_t best = cp866 > koi8r ? cp866 : koi8r;
    if (cp1251 >= best) {
        return too_little;
    }
    // The stretch under way, as end_stretch would weigh it.
    std::int64_t evidence[2];
    stretch_evidence(tally, evidence);
    bool both = true;
    for (int page = 0; page < 2; ++page) {
        const std::int64_t most =
            std::max(tally.most_evidence[page], tally.run_evidence[page] + evidence[page]);
        both = both && most >= mixed_evidence;
    }
    if (both) {
        return {code_page_verdict::mixed};
    }
    const look_rivals rivals = rivals_of(tally, look);
    if (plain >= first_of_look ||
        (tally.look_upper_bytes > 0 &&
         (rivals.best_rival >= rivals.best_look || rivals.shared_reads_better))) {
        return too_little;
    }
    if (best < other_score_per_byte * static_cast<std::int64_t>(tally.upper_bytes)) {
        return too_little;
    }
    const std::int64_t margin = cp866 > koi8r ? cp866 - koi8r : koi8r - cp866;
    if (margin < decided_margin || best - cp1251 < decided_margin ||
        (tally.look_upper_bytes > 0 && rivals.best_look - rivals.best_rival < decided_margin) ||
        tally.upper_bytes < decided_least_bytes ||
        rivals.as_likely[cp866 > koi8r ? as_cp866 : as_koi8r]) {
        return {code_page_verdict::unsure};
    }
    return {cp866 > koi8r ? code_page_verdict::cp866 : code_page_verdict::koi8r};
}

}  // namespace

code_page_verdict judge_tally(const code_page_tally& tally) {
    return judge(tally).verdict;
}

other_code_page other_code_page_of(const code_page_tally& tally) {
    return judge(tally).named;
}

code_page_parts mixed_parts(const code_page_tally& tally) {
    if (!tally.track_parts || judge(tally).verdict != code_page_verdict::mixed) {
        return {};
    }
    code_page_tally ended = tally;
    if (ended.stretch_bytes > 0) {
        std::int64_t evidence[2];
        stretch_evidence(ended, evidence);
        track_parts(ended, evidence, ended.bytes - ended.stretch_bytes);
    }
    return ended.parts;
}

bool tally_settled(const code_page_tally& tally) {
    return tally.zero_bytes > 0;
}
