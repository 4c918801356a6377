// SPDX-License-Identifier: MIT
#include "detection/code_page_tally.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The model and the numbers of its classes, as the generator writes them.
#include "detection/letter_pairs.inc"

// Every byte in a class the tables below have room for.
constexpr bool classes_in_range(const unsigned char (&classes)[256]) {
    return std::ranges::all_of(classes, [](unsigned char c) { return c < byte_class_count; });
}
static_assert(classes_in_range(cp866_byte_class) && classes_in_range(koi8r_byte_class) &&
              classes_in_range(cp1251_byte_class));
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

namespace {

// Reads `length` bytes as UTF-8, as the kinds of the last three bytes.
void tally_utf8(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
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
    for (int page = 0; page < 2; ++page) {
        tally.run_evidence[page] =
            std::max<std::int64_t>(0, tally.run_evidence[page] + evidence[page]);
        tally.most_evidence[page] = std::max(tally.most_evidence[page], tally.run_evidence[page]);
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
// operations a stretch more than the bytes' own.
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
    }
    const auto bias = static_cast<std::int64_t>(count * stretch_bytes) * lane_bias;
    for (int reading = 0; reading < reading_count; ++reading) {
        tally.score[reading] += total[reading] - bias;
    }
    tally.run_evidence[as_cp866] = run_cp866;
    tally.run_evidence[as_koi8r] = run_koi8r;
    tally.most_evidence[as_cp866] = most_cp866;
    tally.most_evidence[as_koi8r] = most_koi8r;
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
    if (whole > 0) {
        tally_whole_stretches(tally, data, whole);
        data += whole * stretch_bytes;
        length -= whole * stretch_bytes;
    }
    if (length > 0) {
        score_span(tally, data, length);
    }
}

}  // namespace

void tally_bytes(code_page_tally& tally, const std::uint8_t* data, std::size_t length) {
    using namespace detection_rules;
    if (tally.bytes < utf8_judged_bytes && length > 0) {
        if (tally.bytes == 0 && utf8.kind[data[0]] == continuation) {
            // Input that starts inside a character, as a piece cut from
            // the middle of a text does, is not broken for it.
            tally.utf8_pattern = lead_of_two;
        }
        const std::uint64_t room = utf8_judged_bytes - tally.bytes;
        tally_utf8(tally, data, length < room ? length : static_cast<std::size_t>(room));
    }
    tally.zero_bytes += count_zero_bytes(data, length);
    tally_stretches(tally, data, length);
}

void tally_zero_bytes(code_page_tally& tally, std::uint64_t length) {
    // Zero bytes make it a binary, whatever else is in it; they need no
    // scoring.
    tally.zero_bytes += length;
    tally.bytes += length;
    tally.last = 0;
}

code_page_verdict judge_tally(const code_page_tally& tally) {
    using namespace detection_rules;
    const std::uint64_t blocks_begun =
        tally.bytes / bytes_per_control_byte + (tally.bytes % bytes_per_control_byte != 0 ? 1 : 0);
    if (tally.zero_bytes > 0 || tally.control_bytes > blocks_begun) {
        return code_page_verdict::other;
    }
    if (tally.upper_bytes == 0) {
        return code_page_verdict::ascii;
    }
    if (tally.utf8_sequences >= utf8_least_sequences &&
        tally.utf8_breaks * utf8_sequences_per_break <= tally.utf8_sequences) {
        return code_page_verdict::other;
    }
    const code_page_verdict too_little = tally.upper_bytes < other_least_bytes
                                             ? code_page_verdict::unsure
                                             : code_page_verdict::other;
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
        return code_page_verdict::mixed;
    }
    if (best < other_score_per_byte * static_cast<std::int64_t>(tally.upper_bytes)) {
        return too_little;
    }
    const std::int64_t margin = cp866 > koi8r ? cp866 - koi8r : koi8r - cp866;
    if (margin < decided_margin || best - cp1251 < decided_margin ||
        tally.upper_bytes < decided_least_bytes) {
        return code_page_verdict::unsure;
    }
    return cp866 > koi8r ? code_page_verdict::cp866 : code_page_verdict::koi8r;
}

bool tally_settled(const code_page_tally& tally) {
    return tally.zero_bytes > 0;
}
