// SPDX-License-Identifier: MIT
// Which code page a text is in, told from its letters: CP866, KOI8-R,
// ASCII, both (mixed), too little to tell (unsure), or neither (other).
//
// Every byte is read three times, as CP866, as KOI8-R and as Windows-1251,
// the code page Russian text is most often in besides, and each reading is
// scored by letter_pairs.inc: how much likelier each pair of neighbouring
// characters is in Russian text than in bytes picked at random. Text in one
// code page reads as Russian in that one and as a scramble of letters and
// box drawing in the others; text in none of them reads as a scramble in
// all. The first 64 KiB are also read as UTF-8. The evidence for each code
// page is also weighed stretch by stretch, 16 bytes at a time, and summed
// over runs of stretches, so that a paragraph in the other code page shows
// by its own letters wherever it lies and however long the file around it.
// The 64 KiB from the first byte past 0x7F on, the look, are also read in
// the other code pages Russian and Ukrainian text is found in (ISO-8859-5,
// MacCyrillic, CP855, KOI8-U, CP1125) and as Latin-1 and CP850, so that a
// text in one of them is told from CP866 and KOI8-R and named.
//
// A tally takes its input in pieces of any size, in order, and holds no more
// than its counts, so that a file is judged as it streams past. A long input
// can also be cut into parts, each tallied on its own (on threads of their
// own) and merged in order into the tally of all before it: the merged tally
// is the one the whole input would have given, figure for figure.
#pragma once

#include <cstddef>
#include <cstdint>

enum class code_page_verdict { cp866, koi8r, ascii, mixed, unsure, other };

// The verdict as --detect prints it: "CP866", "KOI8-R", "ASCII", "mixed",
// "unsure" or "other".
const char* verdict_name(code_page_verdict verdict);

// The readings, in the order of code_page_tally's scores.
enum reading_index { as_cp866, as_koi8r, as_cp1251, reading_count };

// The readings of the look alone, in the order of code_page_tally's
// look_score.
enum look_reading {
    look_iso8859_5,
    look_mac_cyrillic,
    look_cp855,
    look_koi8u,
    look_cp1125,
    look_latin1,
    look_cp850,
    look_reading_count
};

// The code page a text judged other reads plainly in, where one does.
enum class other_code_page {
    none,
    utf8,
    windows_1251,
    iso8859_5,
    mac_cyrillic,
    cp855,
    koi8u,
    cp1125,
    latin1,
    cp850
};

// The name iconv knows `page` by, as --detect prints it after "other":
// "UTF-8", "WINDOWS-1251", "ISO-8859-5", "MACCYRILLIC", "CP855", "KOI8-U",
// "CP1125", "ISO-8859-1" or "CP850"; nullptr for none.
const char* other_code_page_name(other_code_page page);

// Where a mixed text's parts begin, as far as a tally that tracks them has
// seen: each part the byte it begins at and its code page (as_cp866 or
// as_koi8r), a part beginning where a run of stretches that reads as its
// code page with detection_rules::mixed_evidence begins; at most most_parts,
// then `more` and the byte the first part left out begins at.
struct code_page_parts {
    static constexpr int most_parts = 8;  // as many as a line can show a person
    struct part {
        std::uint64_t start = 0;
        std::uint8_t page = 0;
    };
    part parts[most_parts] = {};
    int count = 0;
    bool more = false;
    std::uint64_t more_from = 0;
};

struct code_page_tally {
    // As CP866, as KOI8-R and as Windows-1251, in 1/16 of a natural
    // logarithm: the stretches ended, and the stretch under way.
    std::int64_t score[reading_count] = {};
    std::int64_t stretch_score[reading_count] = {};
    std::uint64_t bytes = 0;
    std::uint64_t upper_bytes = 0;    // past 0x7F
    std::uint64_t control_bytes = 0;  // that text does not hold (see below)
    std::uint64_t zero_bytes = 0;
    // For CP866 and for KOI8-R, in the unit of the scores: the evidence of
    // the run of whole stretches that ends with the last one (see rule 5),
    // never below 0, and the most that any run so far has had.
    std::int64_t run_evidence[2] = {};
    std::int64_t most_evidence[2] = {};
    std::uint32_t stretch_bytes = 0;  // of the stretch under way
    // Pairs of the stretch under way that repeat a byte of box drawing, as
    // CP866 and as KOI8-R draw it.
    std::uint32_t stretch_box_runs[2] = {};
    std::uint8_t last = '\n';                // the byte before the next
    std::uint8_t look_byte_before_last = 0;  // of the look so far (look_unheld_score)
    // The first utf8_judged_bytes as UTF-8: lead bytes with a continuation
    // byte after them, and breaks, a continuation byte where none is due or
    // none where one is.
    std::uint64_t utf8_sequences = 0;
    std::uint64_t utf8_breaks = 0;
    std::uint8_t utf8_pattern = 0;  // the UTF-8 kinds of the last bytes
    // The look: its bytes so far (at most look_judged_bytes, from the first
    // byte past 0x7F on) and those of them past 0x7F; the scores of its
    // readings, in the unit of the scores; and the three readings' scores
    // as they were when it ended, its bytes and all before them (which are
    // ASCII, and score 0 in every reading).
    std::uint64_t look_bytes = 0;
    std::uint64_t look_upper_bytes = 0;
    std::int64_t look_score[look_reading_count] = {};
    // For the readings of the look that share letters with CP866 or KOI8-R
    // (MacCyrillic, KOI8-U, CP1125), the score of their pairs that text in
    // that code page does not hold, by which each reads better than it
    // besides; 0 for the others.
    std::int64_t look_unheld_score[look_reading_count] = {};
    std::int64_t look_end_score[reading_count] = {};
    // Only where track_parts is set (start_tally_of_parts), at a cost in
    // speed: for CP866 and for KOI8-R, the evidence of the run of stretches
    // under way, as run_evidence but cut to 0 where the other code page's
    // run makes a part, the most it has had, and the byte it began at; and
    // the parts found.
    bool track_parts = false;
    std::int64_t part_run[2] = {};
    std::int64_t part_run_most[2] = {};
    std::uint64_t part_run_start[2] = {};
    code_page_parts parts;
    // A part's own (start_part_tally), for merge_tally: where in the input
    // it begins, and for CP866 and for KOI8-R the sum of its whole
    // stretches' evidence, never floored, and the most that sum has had
    // after any of them (0 before the first).
    bool part = false;
    std::uint64_t part_begins = 0;
    std::int64_t evidence_sum[2] = {};
    std::int64_t most_evidence_sum[2] = {};
    bool look_from_before = false;  // its look went on from the tally before
};

// A tally of nothing yet.
code_page_tally start_tally();

// A tally of nothing yet that also tracks where a mixed text's parts are
// (mixed_parts), stretch by stretch, and so reads a few times slower.
code_page_tally start_tally_of_parts();

// The score so far as `reading`, the stretch under way included.
inline std::int64_t score_of(const code_page_tally& tally, reading_index reading) {
    return tally.score[reading] + tally.stretch_score[reading];
}

// Adds the next `length` bytes of the input.
void tally_bytes(code_page_tally& tally, const std::uint8_t* data, std::size_t length);

// The same as tally_bytes, figure for figure, with the look and the UTF-8
// check read a byte at a time by the plain loops the fast ones are held to:
// a reference for tests, many times slower.
void tally_bytes_plainly(code_page_tally& tally, const std::uint8_t* data, std::size_t length);

// Adds `length` zero bytes (a hole in a sparse file).
void tally_zero_bytes(code_page_tally& tally, std::uint64_t length);

// Parts of an input, merged in order. A part begins where a stretch of the
// tally before it ends (`stretch_bytes` is 0 there), so parts of whole
// stretches, the last excepted, fit together; it is told only what the
// bytes before it leave behind for the next:
// - the part that follows `before` directly, whatever it holds;
code_page_tally start_part_tally(const code_page_tally& before);
// - the part that begins `at` bytes into the input, at least
//   part_context_bytes in, after the bytes prior[0, part_context_bytes),
//   all tallied with tally_bytes, in parts of whole stretches.
inline constexpr std::size_t part_context_bytes = 3;
code_page_tally start_part_tally(std::uint64_t at, const std::uint8_t (&prior)[part_context_bytes]);

// The look of a part is the input's only where it begins in the part, as
// nothing before the part is past 0x7F, or goes on from the tally before it
// (start_part_tally(before)); where it runs on past the part's
// end, the part goes on tallying a copy of itself (`further`) over the
// bytes after it until the look ends or they do, and takes the look of that
// copy (take_look), so that no part after it begins inside a look.
// - Whether parts may follow `tally` and be merged into it: where it stands
//   at the end of a stretch and tracks no parts.
bool parts_may_follow(const code_page_tally& tally);
// - Whether the look of `tally` has begun and not ended.
bool look_under_way(const code_page_tally& tally);
// - Gives `part` the look of `further`, which is `part` tallied on.
void take_look(code_page_tally& part, const code_page_tally& further);
// - Spares `part`, begun on its own, a look of its own, which the merge
//   leaves out where a part before it holds the look.
void leave_look_to_parts_before(code_page_tally& part);

// Adds `part`, the part that begins where `whole` ends, to `whole`, which
// is then what tallying the part's bytes into it would have made it. The
// look of the part counts only where the whole's has not ended; neither
// may track parts (start_tally_of_parts), nor may `whole`'s look be under
// way where a part begun on its own (from `prior`) follows it.
void merge_tally(code_page_tally& whole, const code_page_tally& part);

// The verdict on everything tallied so far, by these rules, in order:
// 1. A zero byte, or more control bytes (any but TAB, LF, FF, CR, ^Z and
//    ESC) than one in each bytes_per_control_byte bytes begun, makes it
//    other: a binary. A text of up to 1024 bytes may hold one, of 1025 to
//    2048 bytes two, and so on, as DOS texts and logs hold the odd BEL or
//    backspace.
// 2. No byte past 0x7F: ASCII.
// 3. At least utf8_least_sequences UTF-8 sequences in the first
//    utf8_judged_bytes, and at most one break in utf8_sequences_per_break
//    of them: other.
// 4. Where it reads at least as well as Windows-1251 as it does as CP866
//    or KOI8-R, other, or unsure where there are fewer than
//    other_least_bytes bytes past 0x7F and no other code page is named
//    (other_code_page_of).
// 5. A run of stretches that reads as CP866 with at least mixed_evidence,
//    and one that reads as KOI8-R with as much: mixed. A stretch's evidence
//    for a code page is how much better it reads as that one than as the
//    better of the two other readings, runs of box drawing left out (they
//    are doubled capitals in the other code page), less evidence_toll; a
//    run's is the sum of its stretches', so that a paragraph counts whole
//    where it spans the borders of stretches, and a stretch whose evidence
//    is weak, a word or two or none, counts for neither.
// 5a. Where a reading of the look is named, other; where the look reads at
//    least as well as ISO-8859-5, CP855, Latin-1 or CP850 as it does as
//    the better of CP866 and KOI8-R, other or unsure as in rule 4.
//    MacCyrillic, CP1125 and KOI8-U share the Russian letters, or the
//    capitals, of CP866 and KOI8-R, so that text in those reads as well in
//    them; each reads better than the code page it shares them with also
//    by its pairs that text in that one does not hold (look_unheld_score).
//    They are taken where named, and where they read better than CP866
//    and KOI8-R by more than a small gain a byte past 0x7F: MacCyrillic
//    only where it has such pairs.
// 6. Where the better of CP866 and KOI8-R scores too little for each byte
//    past 0x7F (other_score_per_byte), other, or unsure as in rule 4.
// 7. Where it reads less than decided_margin better than each other
//    reading (over the look, than ISO-8859-5, CP855, Latin-1 and CP850), or
//    there are fewer than decided_least_bytes bytes past 0x7F, unsure; so
//    too where CP866 reads better and CP1125, reading differently, reads
//    nearly as well as its gain asks (a line whose і could be Belarusian
//    ў), or KOI8-R and KOI8-U (a line that ends in є, drawn ╓ in KOI8-R),
//    or a glyph stands alone in a table of characters: the same bytes are
//    as likely text in either.
// 8. Else the better of them.
code_page_verdict judge_tally(const code_page_tally& tally);

// Where judge_tally gives other for a text, not a binary, the code page it
// reads plainly in: UTF-8 by rule 3; else the reading of Windows-1251 or of
// the look that reads decided_margin better over the look than every other
// reading, with at least other_score_per_byte for each of the look's bytes
// past 0x7F and decided_least_bytes of them. None where no reading is so
// plain, and for any other verdict.
other_code_page other_code_page_of(const code_page_tally& tally);

// Where judge_tally gives mixed for a tally that tracks parts, its parts,
// the stretch under way weighed as if it ended; else none.
code_page_parts mixed_parts(const code_page_tally& tally);

namespace detection_rules {
// The unit of every score: 1/16 of a natural logarithm, as letter_pairs.inc
// is written in; fine enough for the model's rarest pairs, coarse enough
// that a stretch's sum fits the 16 bits it is added in (code_page_tally.cpp).
inline constexpr std::int64_t score_per_nat = 16;
// Rule 1: control bytes allowed, one in each this many bytes begun; a
// binary's code and data hold a hundred or so in as many bytes.
inline constexpr std::uint64_t bytes_per_control_byte = 1024;
// Rule 3: UTF-8 is looked for in the first this many bytes, where a file in
// it shows: as much as --guard judges before it writes to standard output,
// so that it finds there what it finds in place, and no more, since each
// byte read as UTF-8 costs time that the rest of a long file is spared.
inline constexpr std::uint64_t utf8_judged_bytes = std::uint64_t{64} * 1024;
// Rules 5a and 7: the look is as long, from the first byte past 0x7F on,
// which --guard judges too: a file's first letters tell its code page, and
// each byte read in eleven code pages costs time the rest is spared.
inline constexpr std::uint64_t look_judged_bytes = utf8_judged_bytes;
// At least this many sequences: one or two may be letters of a single-byte
// code page that happen to form UTF-8, as KOI8-R's её does.
inline constexpr std::uint64_t utf8_least_sequences = 3;
// At most one break in this many sequences: a piece cut from a UTF-8 text,
// or one with a stray byte, breaks it here and there; a single-byte code
// page breaks it at nearly every letter.
inline constexpr std::uint64_t utf8_sequences_per_break = 16;
// Rule 5: the evidence is weighed in stretches of this many bytes: a dozen
// letters or so, so that a stretch holds little besides a paragraph that
// begins or ends in it, and few enough that a stretch's sums fit their lanes
// (code_page_tally.cpp).
inline constexpr std::uint32_t stretch_bytes = 16;
// Each stretch's evidence less 4 nats, a quarter of a nat a byte: text in
// one code page reads some 2 to 4 nats a letter better as it than as
// another, so a run of its letters keeps nearly all its evidence, but the
// odd word of a pure text that leans the other way, or a stretch of ASCII
// between two, soon falls back to nothing.
inline constexpr std::int64_t evidence_toll = 4 * score_per_nat;
// 40 nats, odds of e^40, for each code page: some 15 letters or more of
// running text in it. Pure Russian and Ukrainian text in one code page,
// held out from the model (running text, CRLF lines, box tables, capitals),
// reads as the other by at most 17 nats over any run.
inline constexpr std::int64_t mixed_evidence = 40 * score_per_nat;
// Rules 4 and 6, half a nat a byte past 0x7F: Russian text read in its own
// code page scores some five times this; other text, read as either code
// page, mostly less than nothing.
inline constexpr std::int64_t other_score_per_byte = score_per_nat / 2;
// Rules 4 and 6: with fewer bytes past 0x7F than this, a few words (a name,
// an abbreviation) that may read poorly in any code page, the verdict is
// unsure, not other.
inline constexpr std::uint64_t other_least_bytes = 24;
// Rule 7: odds of e^4, some 55 to 1, for the verdict over each other
// reading; and this many bytes past 0x7F at least: two letters, a word such
// as да, are too few to tell by, however they read.
inline constexpr std::int64_t decided_margin = 4 * score_per_nat;
inline constexpr std::uint64_t decided_least_bytes = 3;
}  // namespace detection_rules

// Whether the verdict on what is tallied can no longer change, whatever
// comes after it, so that a reader may stop: true once a zero byte is in,
// which makes it other for good (rule 1).
bool tally_settled(const code_page_tally& tally);
