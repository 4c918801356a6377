// SPDX-License-Identifier: MIT
// The verdicts of the letter-pair model on a few strong cases of each, the
// same for a text taken whole or in pieces, and what --guard does with each
// verdict. The model's accuracy over thousands of texts is measured by
// bench/detection_accuracy.sh, not here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "detection/code_page_tally.hpp"
#include "detection/guard_rule.hpp"
#include "detection/other_letters.hpp"
#include "text_fixtures.hpp"

using namespace std::string_literals;
using namespace text_fixtures;

namespace {

code_page_tally tally_of(const std::string& text) {
    code_page_tally tally = start_tally();
    tally_bytes(tally, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return tally;
}

code_page_verdict verdict_of(const std::string& text) {
    return judge_tally(tally_of(text));
}

// `text` tallied whole is given `verdict`, and named `named` after it
// (nullptr: no other code page named).
void expect_told(const std::string& text, code_page_verdict verdict, const char* named,
                 const char* name) {
    const code_page_tally tally = tally_of(text);
    EXPECT_STREQ(verdict_name(judge_tally(tally)), verdict_name(verdict)) << name;
    EXPECT_STREQ(other_code_page_name(other_code_page_of(tally)), named) << name;
}

struct verdict_case {
    const char* name;
    std::string text;
    code_page_verdict expected;
};

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A CP866 file with a KOI8-R paragraph of about a fifth of it, placed
// `where`: 0 at the start, 1 in the middle, 2 at the end.
std::string with_koi8r_paragraph(int where) {
    const std::string pure = cp866(repeated(prose + more_prose, 4));
    const std::string paragraph = koi8r_by_position(prose);
    const std::size_t at = where == 0 ? 0 : where == 1 ? pure.size() / 2 : pure.size();
    const std::size_t line = at == 0 ? 0 : pure.rfind('\n', at - 1) + 1;
    return pure.substr(0, line) + paragraph + pure.substr(line);
}

std::string with_dos_line_ends(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? "\r\n"s : std::string(1, c);
    }
    return out + '\x1a';
}

// `text` repeated and cut to `length` bytes.
std::string cut_to(const std::string& text, std::size_t length) {
    std::string out;
    while (out.size() < length) {
        out += text;
    }
    out.resize(length);
    return out;
}

// The first line of `text`, its line end included.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n') + 1);
}

std::vector<verdict_case> verdict_cases() {
    std::string stray_control = cp866(repeated(prose, 8));
    stray_control[100] = '\x07';  // one BEL in 4 KB: still text
    std::string many_controls = cp866(repeated(prose, 2));
    for (std::size_t i = 50; i < many_controls.size(); i += 200) {
        many_controls[i] = '\x02';
    }
    std::string with_zero = cp866(repeated(prose, 4));
    with_zero[300] = '\0';
    // Whole stretches of ASCII, and a line after them in the stretch under
    // way.
    const std::string ascii_stretches =
        cut_to(ascii_log_line, std::size_t{2} * detection_rules::stretch_bytes - 1) + '\n';
    // Whole stretches of CP866, and a KOI8-R line after them in the stretch
    // under way.
    const std::string cp866_stretches =
        cut_to(cp866(prose), std::size_t{3} * detection_rules::stretch_bytes - 1) + '\n';
    // ASCII for 48 KiB, well inside the 64 KiB that are read as UTF-8, and
    // then a few words of it.
    const std::string late_utf8 = cut_to(ascii_log_line, std::size_t{48} * 1024) + "ни одной ";
    return {
        {"cp866_prose", cp866(prose), code_page_verdict::cp866},
        {"cp866_with_crlf_and_final_ctrl_z", with_dos_line_ends(cp866(prose)),
         code_page_verdict::cp866},
        {"cp866_capitals", cp866(capitals), code_page_verdict::cp866},
        {"cp866_box_table", cp866(box_table), code_page_verdict::cp866},
        {"cp866_ukrainian", cp866(ukrainian), code_page_verdict::cp866},
        // ў is CP1125's і, and Ё MacCyrillic's small р: neither makes a CP866
        // text one of those.
        {"cp866_belarusian", cp866(belarusian), code_page_verdict::cp866},
        {"cp866_capitals_with_yo", cp866(capitals_with_yo), code_page_verdict::cp866},
        {"cp866_one_stray_control_byte", stray_control, code_page_verdict::cp866},
        {"koi8r_prose_by_position", koi8r_by_position(prose), code_page_verdict::koi8r},
        {"koi8r_prose_by_glyph", koi8r_by_glyph(prose), code_page_verdict::koi8r},
        {"koi8r_capitals", koi8r_by_glyph(capitals), code_page_verdict::koi8r},
        {"koi8r_box_table_by_position", koi8r_by_position(box_table), code_page_verdict::koi8r},
        {"koi8r_box_table_by_glyph", koi8r_by_glyph(box_table), code_page_verdict::koi8r},
        {"empty", "", code_page_verdict::ascii},
        {"ascii", "Plain ASCII text, with CRLF line ends.\r\n\x1a", code_page_verdict::ascii},
        {"koi8r_paragraph_at_the_start", with_koi8r_paragraph(0), code_page_verdict::mixed},
        {"koi8r_paragraph_in_the_middle", with_koi8r_paragraph(1), code_page_verdict::mixed},
        {"koi8r_paragraph_at_the_end", with_koi8r_paragraph(2), code_page_verdict::mixed},
        {"two_letters", cp866("Да\n"), code_page_verdict::unsure},
        {"windows_1251", in_code_page(prose + more_prose, "CP1251"), code_page_verdict::other},
        {"utf8", prose + more_prose, code_page_verdict::other},
        // Too few letters for the scores to rule out, but UTF-8 throughout.
        {"utf8_of_two_words", "ни одной ", code_page_verdict::other},
        // Reads a little better as KOI8-R than as CP866, but better still
        // as Windows-1251.
        {"windows_1251_of_a_few_words", in_code_page(" права доступа, ", "CP1251"),
         code_page_verdict::unsure},
        {"latin1", in_code_page(repeated(latin1_text, 3), "ISO-8859-1"), code_page_verdict::other},
        {"cp850", in_code_page(repeated(latin1_text, 3), "CP850"), code_page_verdict::other},
        // A text shorter than a stretch, or whose letters are all in its
        // last stretch, which is not whole, is judged by them.
        {"cp866_line", first_line(cp866(prose)), code_page_verdict::cp866},
        {"koi8r_line", first_line(koi8r_by_position(prose)), code_page_verdict::koi8r},
        {"cp866_line_after_ascii", ascii_stretches + first_line(cp866(prose)),
         code_page_verdict::cp866},
        {"koi8r_line_in_the_last_stretch_of_cp866",
         cp866_stretches + first_line(koi8r_by_position(prose)), code_page_verdict::mixed},
        // UTF-8 shows wherever in the first 64 KiB its letters begin.
        {"utf8_after_48_kib_of_ascii", late_utf8, code_page_verdict::other},
        // A pure text whose stretches read a little better as the other code
        // page, as one of this table's does, is not mixed.
        {"cp866_units_in_capitals", cp866(units_in_capitals), code_page_verdict::cp866},
        {"a_zero_byte", with_zero, code_page_verdict::other},
        {"control_bytes_of_a_binary", many_controls, code_page_verdict::other},
    };
}

// A tally of `text` in pieces of 1 to 300 bytes, with parts tracked or not.
code_page_tally tally_in_pieces(const std::string& text, bool parts, std::mt19937& random) {
    code_page_tally tally = parts ? start_tally_of_parts() : start_tally();
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t piece = std::min<std::size_t>(text.size() - at, 1 + random() % 300);
        tally_bytes(tally, data + at, piece);
        at += piece;
    }
    return tally;
}

void PrintTo(const verdict_case& c, std::ostream* out) {
    *out << c.name;
}

class verdicts : public testing::TestWithParam<verdict_case> {};

TEST_P(verdicts, are_as_a_reader_would_give) {
    const verdict_case& c = GetParam();
    ASSERT_TRUE(c.text.size() > 0 || std::string(c.name) == "empty") << "no fixture";
    EXPECT_STREQ(verdict_name(verdict_of(c.text)), verdict_name(c.expected));
}

INSTANTIATE_TEST_SUITE_P(texts, verdicts, testing::ValuesIn(verdict_cases()),
                         [](const testing::TestParamInfo<verdict_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Rule 1 as the manual page states it: a text may hold one control byte
// (BEL, backspace: any but TAB, LF, FF, CR, ^Z and ESC) in each 1024 bytes
// begun, as DOS texts and logs do, and keeps its verdict; one more makes it
// a binary's bytes, other. Short texts and long, in either program's code
// page, with the control bytes where spaces were.
TEST(control_bytes, one_in_each_1024_bytes_begun_leaves_a_text_as_it_reads) {
    struct control_case {
        std::size_t length;
        std::size_t control_bytes;
        bool text;
    };
    const control_case cases[] = {
        {75, 0, true},    {75, 1, true},     {75, 2, false},     {1024, 1, true},
        {1024, 2, false}, {1025, 2, true},   {1025, 3, false},   {4096, 4, true},
        {4096, 5, false}, {10000, 10, true}, {10000, 11, false},
    };
    struct code_page {
        std::string text;
        code_page_verdict verdict;
    };
    const code_page code_pages[] = {
        {cp866(prose + more_prose), code_page_verdict::cp866},
        {koi8r_by_position(prose + more_prose), code_page_verdict::koi8r},
    };
    for (const code_page& page : code_pages) {
        for (const control_case& c : cases) {
            std::string text = cut_to(page.text, c.length);
            for (std::size_t k = 0; k < c.control_bytes; ++k) {
                const std::size_t space =
                    text.find(' ', (2 * k + 1) * c.length / (2 * c.control_bytes));
                ASSERT_NE(space, std::string::npos);
                text[space] = k % 2 == 0 ? '\a' : '\b';
            }
            EXPECT_STREQ(verdict_name(verdict_of(text)),
                         verdict_name(c.text ? page.verdict : code_page_verdict::other))
                << verdict_name(page.verdict) << ", " << c.length << " bytes, " << c.control_bytes
                << " control bytes";
        }
    }
}

// A file is judged as it streams past, in pieces of whatever size its
// reads bring, and a piece may end anywhere: in a character, in a line.
TEST(tally, gives_the_same_figures_whole_or_in_pieces_of_any_size) {
    std::mt19937 random(866);
    for (const verdict_case& c : verdict_cases()) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.text.data());
        code_page_tally whole = start_tally();
        tally_bytes(whole, data, c.text.size());
        for (int round = 0; round < 20; ++round) {
            code_page_tally pieces = start_tally();
            for (std::size_t at = 0; at < c.text.size();) {
                const std::size_t piece = std::min<std::size_t>(
                    c.text.size() - at, 1 + random() % (round < 10 ? 7 : 300));
                tally_bytes(pieces, data + at, piece);
                at += piece;
            }
            ASSERT_EQ(judge_tally(pieces), judge_tally(whole)) << c.name;
            for (const reading_index reading : {as_cp866, as_koi8r, as_cp1251}) {
                EXPECT_EQ(score_of(pieces, reading), score_of(whole, reading)) << c.name;
            }
            EXPECT_EQ(pieces.upper_bytes, whole.upper_bytes) << c.name;
            for (const reading_index page : {as_cp866, as_koi8r}) {
                EXPECT_EQ(pieces.most_evidence[page], whole.most_evidence[page]) << c.name;
                EXPECT_EQ(pieces.run_evidence[page], whole.run_evidence[page]) << c.name;
            }
        }
    }
}

// A late paragraph in the other code page is found however long the file
// before it: a tally keeps its counts, not the text.
TEST(tally, finds_a_paragraph_of_the_other_code_page_far_into_a_long_file) {
    const std::string start = cp866(repeated(prose + more_prose, 2000));  // about 1.3 MB
    const std::string late = koi8r_by_position(repeated(prose, 400));
    code_page_tally tally = start_tally();
    tally_bytes(tally, reinterpret_cast<const std::uint8_t*>(start.data()), start.size());
    EXPECT_EQ(judge_tally(tally), code_page_verdict::cp866);
    tally_bytes(tally, reinterpret_cast<const std::uint8_t*>(late.data()), late.size());
    EXPECT_EQ(judge_tally(tally), code_page_verdict::mixed);
}

TEST(tally, counts_holes_as_zero_bytes) {
    code_page_tally tally = start_tally();
    const std::string text = cp866(prose);
    tally_bytes(tally, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    tally_zero_bytes(tally, 4096);
    EXPECT_EQ(judge_tally(tally), code_page_verdict::other);
}

// Every figure of the tally that the verdict or the bytes after can depend
// on: two tallies equal in these judge everything after them alike.
void expect_same_figures(const code_page_tally& got, const code_page_tally& want,
                         const std::string& name) {
    for (const reading_index reading : {as_cp866, as_koi8r, as_cp1251}) {
        EXPECT_EQ(got.score[reading], want.score[reading]) << name;
        EXPECT_EQ(got.stretch_score[reading], want.stretch_score[reading]) << name;
    }
    for (const reading_index page : {as_cp866, as_koi8r}) {
        EXPECT_EQ(got.run_evidence[page], want.run_evidence[page]) << name;
        EXPECT_EQ(got.most_evidence[page], want.most_evidence[page]) << name;
        EXPECT_EQ(got.stretch_box_runs[page], want.stretch_box_runs[page]) << name;
    }
    EXPECT_EQ(got.bytes, want.bytes) << name;
    EXPECT_EQ(got.upper_bytes, want.upper_bytes) << name;
    EXPECT_EQ(got.control_bytes, want.control_bytes) << name;
    EXPECT_EQ(got.zero_bytes, want.zero_bytes) << name;
    EXPECT_EQ(got.stretch_bytes, want.stretch_bytes) << name;
    EXPECT_EQ(got.last, want.last) << name;
    EXPECT_EQ(got.utf8_sequences, want.utf8_sequences) << name;
    EXPECT_EQ(got.utf8_breaks, want.utf8_breaks) << name;
    EXPECT_EQ(got.utf8_pattern, want.utf8_pattern) << name;
    EXPECT_EQ(got.look_bytes, want.look_bytes) << name;
    EXPECT_EQ(got.look_upper_bytes, want.look_upper_bytes) << name;
    for (int reading = 0; reading < look_reading_count; ++reading) {
        EXPECT_EQ(got.look_score[reading], want.look_score[reading]) << name;
        EXPECT_EQ(got.look_unheld_score[reading], want.look_unheld_score[reading]) << name;
    }
    EXPECT_EQ(got.look_byte_before_last, want.look_byte_before_last) << name;
    for (const reading_index reading : {as_cp866, as_koi8r, as_cp1251}) {
        EXPECT_EQ(got.look_end_score[reading], want.look_end_score[reading]) << name;
    }
    EXPECT_STREQ(verdict_name(judge_tally(got)), verdict_name(judge_tally(want))) << name;
    EXPECT_STREQ(other_code_page_name(other_code_page_of(got)),
                 other_code_page_name(other_code_page_of(want)))
        << name;
}

// The look and the UTF-8 check are read pairs and words at a time, and must
// give every figure the plain loops a byte at a time give, for any bytes and
// however they come in pieces: Russian and Ukrainian text in each code page
// the look reads it in, box drawing, UTF-8, Latin text and random bytes,
// each more than 64 KiB after some ASCII, cut at every byte near the start
// of the look, near its end and near the end of the bytes read as UTF-8,
// and at random.
TEST(tally, reads_the_look_and_utf8_as_the_plain_loops_do) {
    using detection_rules::look_judged_bytes;
    using detection_rules::utf8_judged_bytes;
    struct look_case {
        const char* name;
        std::string text;
    };
    std::mt19937 random(855);
    std::string random_bytes(std::size_t{70} * 1024, '\0');
    for (char& byte : random_bytes) {
        byte = static_cast<char>(random());
    }
    const std::string russian = prose + more_prose + capitals_with_yo;
    const std::string ukrainian_text = ukrainian + ukrainian_with_i + belarusian;
    std::vector<look_case> cases = {
        {"random bytes", random_bytes},
        {"cp866", cp866(russian + ukrainian + belarusian)},
        {"koi8r", koi8r_by_glyph(russian)},
        {"windows-1251", as_written_in(russian, "WINDOWS-1251")},
        {"iso-8859-5", as_written_in(russian, "ISO-8859-5")},
        {"maccyrillic", as_written_in(russian + ukrainian_with_i, "MACCYRILLIC")},
        {"cp855", as_written_in(russian, "CP855")},
        {"koi8-u", as_written_in(ukrainian_with_i + ukrainian, "KOI8-U")},
        {"cp1125", as_written_in(ukrainian_with_i + ukrainian, "CP1125")},
        {"box drawing in cp866", cp866(box_table + units_in_capitals)},
        {"box drawing in koi8r", koi8r_by_position(box_table + units_in_capitals)},
        // CP866's shading, each byte of it a UTF-8 break, as many as a count
        // can reach.
        {"shading in cp866", std::string(look_judged_bytes, '\xB0')},
        {"utf-8", russian + ukrainian_text + latin1_text},
        {"latin-1", as_written_in(latin1_text, "ISO-8859-1")},
        {"cp850", as_written_in(latin1_text, "CP850")},
    };
    for (look_case& c : cases) {
        ASSERT_FALSE(c.text.empty()) << c.name;
        c.text = cut_to(ascii_log_line, 1000 + c.text.size() % 7) +
                 cut_to(c.text, look_judged_bytes + 3000);
    }
    // A look that begins past the bytes read as UTF-8.
    cases.push_back(
        {"latin-1 after 64 KiB of ascii",
         cut_to(ascii_log_line, utf8_judged_bytes + 5) +
             cut_to(as_written_in(latin1_text, "ISO-8859-1"), look_judged_bytes + 100)});
    constexpr std::size_t near = 17;  // more than a sum of pairs and a word of bytes apart
    for (const look_case& c : cases) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.text.data());
        code_page_tally plain = start_tally();
        tally_bytes_plainly(plain, data, c.text.size());
        const std::size_t look_start =
            static_cast<std::size_t>(std::find_if(c.text.begin(), c.text.end(),
                                                  [](char byte) { return (byte & 0x80) != 0; }) -
                                     c.text.begin());
        std::vector<std::size_t> cuts;
        for (const std::size_t boundary : {look_start, look_start + std::size_t{look_judged_bytes},
                                           std::size_t{utf8_judged_bytes}}) {
            for (std::size_t cut = boundary - near; cut <= boundary + near; ++cut) {
                cuts.push_back(cut);
            }
        }
        for (const std::size_t cut : cuts) {
            code_page_tally fast = start_tally();
            tally_bytes(fast, data, cut);
            tally_bytes(fast, data + cut, c.text.size() - cut);
            expect_same_figures(fast, plain,
                                std::string(c.name) + ", cut at " + std::to_string(cut));
        }
        for (const std::size_t most_piece : {std::size_t{7}, std::size_t{300}}) {
            code_page_tally fast = start_tally();
            for (std::size_t at = 0; at < c.text.size();) {
                const std::size_t piece =
                    std::min<std::size_t>(c.text.size() - at, 1 + random() % most_piece);
                tally_bytes(fast, data + at, piece);
                at += piece;
            }
            expect_same_figures(
                fast, plain,
                std::string(c.name) + ", pieces of up to " + std::to_string(most_piece));
        }
    }
}

// `text` cut at `prefix` bytes, tallied directly up to there (after `hole`
// zero bytes), and then in parts of `part_bytes`, each begun on its own, as a
// thread of its own would, and merged in order. As on threads, a part may
// learn that a part before it holds the look, and leave the look to it; one
// that has not learnt it yet tallies a look of its own, which the merge
// leaves out: here the two parts after the look's first are of that kind,
// and the parts after them leave the look to it.
code_page_tally tally_in_parts(const std::string& text, std::uint64_t hole, std::size_t prefix,
                               std::size_t part_bytes) {
    constexpr std::size_t parts_not_told = 2;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    code_page_tally whole = start_tally();
    if (hole > 0) {
        tally_zero_bytes(whole, hole);
    }
    tally_bytes(whole, data, prefix);
    // The part where the look begins, counting the direct tally as 0.
    std::size_t look_part = whole.look_bytes > 0 ? 0 : SIZE_MAX;
    std::vector<code_page_tally> parts;
    for (std::size_t at = prefix; at < text.size(); at += part_bytes) {
        const std::size_t index = parts.size() + 1;
        code_page_tally part = start_tally();
        if (at == prefix) {
            part = start_part_tally(whole);
        } else {
            std::uint8_t prior[part_context_bytes];
            std::copy(data + at - part_context_bytes, data + at, prior);
            part = start_part_tally(hole + at, prior);
            if (look_part != SIZE_MAX && index > look_part + parts_not_told) {
                leave_look_to_parts_before(part);
            }
        }
        const std::size_t end = std::min(at + part_bytes, text.size());
        tally_bytes(part, data + at, end - at);
        if (part.look_bytes > 0 && look_part == SIZE_MAX) {
            look_part = index;
        }
        // A look under way at the part's end is ended from the bytes after
        // it, as the threads do, read on only until it has ended.
        if (look_under_way(part)) {
            constexpr std::size_t look_step = 4096;
            code_page_tally further = part;
            for (std::size_t from = end; from < text.size() && look_under_way(further);
                 from += look_step) {
                tally_bytes(further, data + from, std::min(look_step, text.size() - from));
            }
            take_look(part, further);
        }
        parts.push_back(part);
    }
    for (const code_page_tally& part : parts) {
        merge_tally(whole, part);
    }
    return whole;
}

// A long file is judged in parts on several threads, and the parts merged
// must be the file judged whole, wherever its parts begin: a run of the
// other code page across any number of them, a UTF-8 character or a pair of
// letters cut by a boundary, a zero or a control byte in any one part, a
// stretch left under way at the end, a start after a hole or inside the
// bytes read as UTF-8.
TEST(tally, merged_from_parts_gives_the_figures_of_the_whole) {
    using detection_rules::stretch_bytes;
    std::vector<verdict_case> cases = verdict_cases();
    const std::string cp866_text = cp866(prose + more_prose);
    const std::string koi8r_line = first_line(koi8r_by_position(prose));
    // Runs of evidence that only whole reach mixed_evidence, each cut into
    // parts whose own runs fall short.
    cases.push_back(
        {"a_koi8r_line_in_cp866", cp866_text + koi8r_line + cp866_text, code_page_verdict::mixed});
    cases.push_back(
        {"a_cp866_line_in_koi8r",
         koi8r_by_position(prose) + first_line(cp866(more_prose)) + koi8r_by_position(more_prose),
         code_page_verdict::mixed});
    // UTF-8 to just past the bytes judged as it, a character astride their
    // end.
    cases.push_back(
        {"utf8_astride_the_judged_end",
         cut_to(ascii_log_line, detection_rules::utf8_judged_bytes - 1) + cut_to(prose, 4096),
         code_page_verdict::other});
    std::string zero_late = cut_to(cp866_text, std::size_t{80} * 1024);
    zero_late[70 * 1024 + 5] = '\0';
    cases.push_back({"a_zero_byte_late", zero_late, code_page_verdict::other});
    for (const verdict_case& c : cases) {
        code_page_tally one = start_tally();
        tally_bytes(one, reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
        for (const std::size_t part_bytes :
             {std::size_t{stretch_bytes}, std::size_t{3} * stretch_bytes, std::size_t{1008},
              std::size_t{4096}, std::size_t{65536}}) {
            for (const std::size_t prefix :
                 {std::size_t{0}, std::size_t{stretch_bytes}, std::size_t{5} * stretch_bytes}) {
                if (prefix > c.text.size()) {
                    continue;
                }
                const std::string name = std::string(c.name) + ", parts of " +
                                         std::to_string(part_bytes) + " after " +
                                         std::to_string(prefix);
                expect_same_figures(tally_in_parts(c.text, 0, prefix, part_bytes), one, name);
            }
        }
        // After a hole, which counts bytes without a stretch.
        code_page_tally after_hole = start_tally();
        tally_zero_bytes(after_hole, 4099);
        tally_bytes(after_hole, reinterpret_cast<const std::uint8_t*>(c.text.data()),
                    c.text.size());
        expect_same_figures(tally_in_parts(c.text, 4099, 0, 3 * stretch_bytes), after_hole,
                            std::string(c.name) + ", after a hole");
    }
}

// The look, the 64 KiB from the first byte past 0x7F on, is the whole
// file's however the file is cut into parts: that byte in the first part
// or a later one, at a boundary, just before one or 10 bytes before, after
// ASCII longer than a part, and the look across one boundary or several.
// Text in MacCyrillic is named only by its look, and CP866 text keeps the
// scores where the look ended.
TEST(tally, merged_from_parts_keeps_the_look_of_the_whole) {
    using detection_rules::look_judged_bytes;
    constexpr std::size_t long_part = 40 * 1024;  // a look crosses one or two
    constexpr std::size_t short_part = 4096;      // a look crosses sixteen
    const std::size_t over_the_look = std::size_t{look_judged_bytes} + 20 * 1024;
    const std::string russian = prose + more_prose;
    struct look_text {
        const char* name;
        std::string text;
    };
    const look_text texts[] = {
        {"maccyrillic", cut_to(as_written_in(russian, "MACCYRILLIC"), over_the_look)},
        {"cp866", cut_to(cp866(russian), over_the_look)},
        {"koi8r_line_in_cp866", cut_to(cp866(russian), 30 * 1024) +
                                    first_line(koi8r_by_position(prose)) +
                                    cut_to(cp866(russian), 60 * 1024)},
    };
    for (const look_text& t : texts) {
        for (const std::size_t part_bytes : {long_part, short_part}) {
            const std::size_t ascii_before[] = {
                0,
                100,
                part_bytes - 1,
                part_bytes - 10,
                part_bytes,
                2 * part_bytes - 10,
                3 * part_bytes + 37,
            };
            for (const std::size_t ascii : ascii_before) {
                const std::string text = cut_to(ascii_log_line, ascii) + t.text;
                code_page_tally one = start_tally();
                tally_bytes(one, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                for (const std::size_t prefix : {std::size_t{0}, std::size_t{32}}) {
                    const std::string name = std::string(t.name) + " after " +
                                             std::to_string(ascii) + " bytes of ASCII, parts of " +
                                             std::to_string(part_bytes) + " after " +
                                             std::to_string(prefix);
                    expect_same_figures(tally_in_parts(text, 0, prefix, part_bytes), one, name);
                }
            }
        }
    }
}

// A file is mixed where a paragraph or a line of it reads as the other code
// page, whatever share of the file it is and wherever it lies; and a pure
// text is not, however long, in running text, capitals or a box table.
TEST(tally, finds_a_line_of_the_other_code_page_in_a_file_of_any_size) {
    const std::string cp866_text = cp866(prose + more_prose);
    const std::string koi8r_line = first_line(koi8r_by_position(prose));
    const std::string cp866_line = first_line(cp866(more_prose));
    const std::string koi8r_tail = cut_to(koi8r_by_position(more_prose), 500);
    const verdict_case cases[] = {
        {"a_koi8r_paragraph_after_fifty_texts", repeated(cp866_text, 50) + koi8r_by_position(prose),
         code_page_verdict::mixed},
        {"a_koi8r_tail_after_16_kib", cut_to(cp866_text, std::size_t{16} * 1024) + koi8r_tail,
         code_page_verdict::mixed},
        {"a_koi8r_line_and_a_cp866_line", koi8r_line + cp866_line, code_page_verdict::mixed},
        {"a_cp866_line_and_a_koi8r_line", cp866_line + koi8r_line, code_page_verdict::mixed},
        {"a_koi8r_line_in_a_megabyte",
         repeated(cp866_text, 1000) + koi8r_line + repeated(cp866_text, 1000),
         code_page_verdict::mixed},
        {"a_cp866_line_after_a_megabyte_of_koi8r",
         repeated(koi8r_by_position(prose + more_prose), 2000) + cp866_line,
         code_page_verdict::mixed},
        {"a_megabyte_of_cp866", repeated(cp866_text, 2000), code_page_verdict::cp866},
        {"a_megabyte_of_koi8r", repeated(koi8r_by_glyph(prose + more_prose), 2000),
         code_page_verdict::koi8r},
        {"cp866_capitals", repeated(cp866(capitals + units_in_capitals), 500),
         code_page_verdict::cp866},
        {"koi8r_capitals", repeated(koi8r_by_glyph(capitals + units_in_capitals), 500),
         code_page_verdict::koi8r},
        {"cp866_box_tables", repeated(cp866(box_table + prose), 500), code_page_verdict::cp866},
        {"koi8r_box_tables", repeated(koi8r_by_position(box_table + prose), 500),
         code_page_verdict::koi8r},
        {"cp866_ukrainian", repeated(cp866(ukrainian + prose), 500), code_page_verdict::cp866},
        // Doubled capitals are doubled box drawing in KOI8-R, and a date's
        // pattern of them is no KOI8-R text either.
        {"cp866_doubled_capitals",
         cp866(prose + "ППРРООВВЕЕРРЬЬТТЕЕ  ССВВООЙЙ  ДДУУППЛЛЕЕККССННЫЫЙЙ  ССВВИИЧЧ!\n" +
               more_prose + "Дата у форматі РРРРММДД або РРРРММДДГГХХ[СС].\n"),
         code_page_verdict::cp866},
    };
    for (const verdict_case& c : cases) {
        EXPECT_STREQ(verdict_name(verdict_of(c.text)), verdict_name(c.expected)) << c.name;
    }
}

// Russian, Ukrainian and Belarusian text in any other code page it is
// found in, and German and French in Latin-1 and CP850, is other, and is
// named as iconv takes it, so that a user knows which conversion to run:
// a line of it and a small file alike, however it comes in pieces. KOI8-U
// and CP1125 are told by their Ukrainian letters.
TEST(other_code_pages, are_named_and_never_taken_for_cp866_or_koi8r) {
    struct named_case {
        const char* code_page;  // as iconv takes it
        std::string text;
        const char* named;
    };
    const std::string russian = prose + more_prose;
    const named_case cases[] = {
        {"ISO-8859-5", russian, "ISO-8859-5"},
        {"MACCYRILLIC", russian, "MACCYRILLIC"},
        {"CP855", russian, "CP855"},
        {"WINDOWS-1251", russian, "WINDOWS-1251"},
        {"KOI8-U", ukrainian_with_i, "KOI8-U"},
        {"CP1125", ukrainian_with_i, "CP1125"},
        {"ISO-8859-1", latin1_text, "ISO-8859-1"},
        {"CP850", latin1_text, "CP850"},
        // French, whose é, è, à are CP850's capitals Ú, Þ, Ó.
        {"ISO-8859-1", "Le café de la gare était fermé; elle a attendu là-bas.\n", "ISO-8859-1"},
        {"UTF-8", russian, "UTF-8"},
    };
    std::mt19937 random(1125);
    for (const named_case& c : cases) {
        const std::string whole = as_written_in(c.text, c.code_page);
        ASSERT_FALSE(whole.empty()) << c.code_page;
        // A line, a small file, and one longer than the 64 KiB read in
        // every code page.
        const int over_64_kib = 1 + 80 * 1024 / static_cast<int>(whole.size());
        std::vector<std::string> texts = {first_line(whole), whole, repeated(whole, over_64_kib)};
        if (std::string(c.code_page) != "UTF-8") {
            // A code page of one byte a letter is read from the first byte
            // past 0x7F on, however much ASCII comes before it (UTF-8 in the
            // first 64 KiB, rule 3).
            texts.push_back(cut_to(ascii_log_line, std::size_t{70} * 1024) + whole);
        }
        for (const std::string& text : texts) {
            const code_page_tally tally = tally_in_pieces(text, false, random);
            EXPECT_STREQ(verdict_name(judge_tally(tally)), "other")
                << c.code_page << ", " << text.size() << " bytes";
            EXPECT_STREQ(other_code_page_name(other_code_page_of(tally)), c.named)
                << c.code_page << ", " << text.size() << " bytes";
        }
    }
}

// A text in CP866 or KOI8-R is named by no other code page, a binary by
// none at all, and a long text in one with a word of a code page that
// shares its letters (a KOI8-U word in KOI8-R) is still in its own.
TEST(other_code_pages, name_no_text_of_cp866_or_koi8r_and_no_binary) {
    std::string binary = cp866(prose);
    binary[10] = '\0';
    const std::string koi8u_word = as_written_in("і ", "KOI8-U");
    const verdict_case cases[] = {
        {"cp866", cp866(prose + ukrainian + belarusian), code_page_verdict::cp866},
        {"koi8r", koi8r_by_glyph(prose + capitals), code_page_verdict::koi8r},
        {"koi8r_with_a_koi8u_word",
         koi8r_by_glyph(repeated(prose + more_prose, 20)) + koi8u_word +
             koi8r_by_glyph(repeated(prose + more_prose, 20)),
         code_page_verdict::koi8r},
        {"a_binary", binary, code_page_verdict::other},
    };
    for (const verdict_case& c : cases) {
        expect_told(c.text, c.expected, nullptr, c.name);
    }
}

// Text in a code page that has some of its letters where CP866 has them is
// not taken for CP866 on those alone: words of the letters р to я, the same
// bytes in ISO-8859-5 and CP866, are too little to tell by; capitals, the
// same bytes in MacCyrillic and CP866, with a line of small letters after
// them are MacCyrillic.
TEST(other_code_pages, are_told_where_they_share_bytes_with_cp866) {
    struct shared_case {
        const char* name;
        std::string text;
        code_page_verdict verdict;
        const char* named;
    };
    const shared_case cases[] = {
        {"iso8859_5_words_as_cp866_reads_them",
         as_written_in("тут сыр, уют, чуть шуршу; ", "ISO-8859-5"), code_page_verdict::unsure,
         nullptr},
        {"mac_cyrillic_capitals_and_a_line",
         as_written_in(repeated(capitals, 4) + first_line(prose), "MACCYRILLIC"),
         code_page_verdict::other, "MACCYRILLIC"},
    };
    for (const shared_case& c : cases) {
        expect_told(c.text, c.verdict, c.named, c.name);
    }
}

// A file of one line or two (a log line, a FidoNet header, a line of a
// batch file) in a code page that shares its letters with CP866 or KOI8-R
// is never taken for either: KOI8-U and CP1125 by their own letters where
// CP866 and KOI8-R could not have their bytes (є before a space is a
// corner of a frame cut off in KOI8-R, і alone between spaces is no
// Belarusian ў), MacCyrillic by its dashes and quotes, which are such
// corners in CP866. Where the bytes are as likely in either, the verdict is
// unsure, not the wrong code page: a CP1125 line whose і stands only after
// a vowel reads as well as CP866 with Belarusian ў there, and a Belarusian
// line in CP866 as well as CP1125; a KOI8-U line that ends in є as well as
// KOI8-R ending in ╓. Short Ukrainian text that is in CP866 is still CP866,
// and a table that shows the frames' corners alone, or a piece of a frame,
// still the code page it is in.
TEST(other_code_pages, are_told_from_cp866_and_koi8r_in_a_line) {
    struct short_case {
        const char* name;
        std::string text;  // UTF-8, every letter in the code page
        const char* code_page;
        code_page_verdict verdict;
        const char* named;
    };
    const short_case cases[] = {
        {"log_line_in_koi8u", "12:00:01 Результат є правильним\n", "KOI8-U",
         code_page_verdict::other, "KOI8-U"},
        {"batch_file_line_in_koi8u", "echo Цей переклад є безкоштовним\n", "KOI8-U",
         code_page_verdict::other, "KOI8-U"},
        {"fidonet_header_in_cp1125", "From: Олесь Гончар, 2:463/12\nSubj: і знову про кодування\n",
         "CP1125", code_page_verdict::other, "CP1125"},
        {"log_line_in_cp1125", "12:00:01 Помилка: диск і файл\n", "CP1125",
         code_page_verdict::other, "CP1125"},
        {"fidonet_subject_in_cp1125", "Subj: Мої нотатки\n", "CP1125", code_page_verdict::other,
         "CP1125"},
        {"log_line_in_maccyrillic_capitals", "12:00:01 ОШИБКА — НЕТ ДИСКА\n", "MACCYRILLIC",
         code_page_verdict::unsure, nullptr},
        {"log_line_in_cp1125_with_i_after_a_vowel", "12:00:01 Параметр проігноровано\n", "CP1125",
         code_page_verdict::unsure, nullptr},
        {"log_line_in_koi8u_ending_in_ye", "Помилка: такий файл вже є", "KOI8-U",
         code_page_verdict::unsure, nullptr},
        {"batch_file_line_in_belarusian_cp866", "echo Усе ўжо даўно гатова\n", "CP866",
         code_page_verdict::unsure, nullptr},
        {"fidonet_subject_in_ukrainian_cp866", "Subj: Їжак їсть яблука\n", "CP866",
         code_page_verdict::cp866, nullptr},
        {"log_line_in_cp866_capitals_with_yo", "12:00:01 ОТКРЫЛ ЕЁ ФАЙЛ\n", "CP866",
         code_page_verdict::cp866, nullptr},
        {"degrees_celsius_in_cp866", "Температура 25°С, влажность 80%\n", "CP866",
         code_page_verdict::cp866, nullptr},
        {"table_of_box_characters_in_cp866",
         "312\t202\tCA\t╩\tДВОЙНАЯ ЛИНИЯ ВВЕРХ И ГОРИЗОНТАЛЬНАЯ\n"
         "313\t203\tCB\t╦\tДВОЙНАЯ ЛИНИЯ ВНИЗ И ГОРИЗОНТАЛЬНАЯ\n"
         "316\t206\tCE\t╬\tДВОЙНЫЕ ЛИНИИ КРЕСТОМ\n",
         "CP866", code_page_verdict::cp866, nullptr},
        // A line of a frame for a dash, as DOS texts have it, ends where it
        // is: it is no corner cut off.
        {"capitals_with_a_line_for_a_dash_in_cp866", "ОТЧЁТ ─ ЕЁ ПОДПИСЬ\n", "CP866",
         code_page_verdict::cp866, nullptr},
        {"heading_underlined_in_cp866", "ОТЧЁТ ЗА МАЙ\n════════════\n", "CP866",
         code_page_verdict::cp866, nullptr},
        // Its repeated lines make it read better as CP866 than as CP1125,
        // which draws them alike: that is no letter of CP1125's.
        {"corner_of_a_frame_and_a_label_in_cp866", "──╢\r\n║ доходы  ║", "CP866",
         code_page_verdict::cp866, nullptr},
        {"log_line_in_koi8r", "12:00:01 ошибка: файл не найден\n", "KOI8-R",
         code_page_verdict::koi8r, nullptr},
    };
    for (const short_case& c : cases) {
        const std::string text = as_written_in(c.text, c.code_page);
        ASSERT_FALSE(text.empty()) << c.name;
        expect_told(text, c.verdict, c.named, c.name);
    }
}

// Where a mixed file's parts are: each part where the code page changes,
// to within a stretch, wherever the foreign block lies, and no more parts
// than there are; the same in pieces of any size.
TEST(parts, of_a_mixed_file_begin_where_its_code_page_changes) {
    const std::string host = cp866(repeated(prose + more_prose, 4));
    const std::string block = koi8r_by_position(prose);
    const std::size_t line = host.rfind('\n', host.size() / 2) + 1;
    struct part_case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::uint64_t, reading_index>> parts;
    };
    const part_case cases[] = {
        {"block_in_the_middle",
         host.substr(0, line) + block + host.substr(line),
         {{0, as_cp866}, {line, as_koi8r}, {line + block.size(), as_cp866}}},
        {"block_at_the_end", host + block, {{0, as_cp866}, {host.size(), as_koi8r}}},
        {"block_at_the_start", block + host, {{0, as_koi8r}, {block.size(), as_cp866}}},
        // Lines with no letters between two runs of one code page leave it
        // one part.
        {"ascii_lines_in_the_host",
         host + cut_to(ascii_log_line, 32768) + host + block,
         {{0, as_cp866}, {2 * host.size() + 32768, as_koi8r}}},
    };
    std::mt19937 random(866);
    for (const part_case& c : cases) {
        const code_page_parts found = mixed_parts(tally_in_pieces(c.text, true, random));
        ASSERT_EQ(found.count, static_cast<int>(c.parts.size())) << c.name;
        EXPECT_FALSE(found.more) << c.name;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const std::uint64_t start = found.parts[i].start;
            const std::uint64_t expected = c.parts[i].first;
            EXPECT_LT(start > expected ? start - expected : expected - start,
                      detection_rules::stretch_bytes)
                << c.name << ", part " << i << " begins at " << start;
            EXPECT_EQ(found.parts[i].page, c.parts[i].second) << c.name << ", part " << i;
        }
    }
}

// A file of more parts than a tally keeps says so, and where the first
// part left out begins; a pure file, and a tally that does not track
// parts, has none.
TEST(parts, beyond_the_most_kept_are_said_to_be_more) {
    const std::string cp866_text = cp866(prose);
    const std::string koi8r_text = koi8r_by_position(more_prose);
    std::string many;
    std::uint64_t left_out = 0;
    for (int i = 0; i < code_page_parts::most_parts + 2; ++i) {
        if (i == code_page_parts::most_parts) {
            left_out = many.size();
        }
        many += i % 2 == 0 ? cp866_text : koi8r_text;
    }
    std::mt19937 random(855);
    const code_page_parts found = mixed_parts(tally_in_pieces(many, true, random));
    EXPECT_EQ(found.count, code_page_parts::most_parts);
    EXPECT_TRUE(found.more);
    EXPECT_LT(found.more_from > left_out ? found.more_from - left_out : left_out - found.more_from,
              detection_rules::stretch_bytes);
    EXPECT_EQ(mixed_parts(tally_in_pieces(many, false, random)).count, 0);
    EXPECT_EQ(mixed_parts(tally_in_pieces(repeated(cp866_text, 50), true, random)).count, 0);
}

// Tracking the parts changes nothing of the verdict or its figures.
TEST(parts, tracked_leave_every_verdict_and_figure_as_it_is) {
    std::mt19937 random(1251);
    for (const verdict_case& c : verdict_cases()) {
        const code_page_tally plain = tally_in_pieces(c.text, false, random);
        const code_page_tally tracked = tally_in_pieces(c.text, true, random);
        EXPECT_EQ(judge_tally(tracked), judge_tally(plain)) << c.name;
        for (const reading_index reading : {as_cp866, as_koi8r, as_cp1251}) {
            EXPECT_EQ(score_of(tracked, reading), score_of(plain, reading)) << c.name;
        }
        for (const reading_index page : {as_cp866, as_koi8r}) {
            EXPECT_EQ(tracked.most_evidence[page], plain.most_evidence[page]) << c.name;
        }
    }
}

struct guard_case {
    code_page_verdict verdict;
    code_page_verdict source;
    bool convert;
    bool fails_run;
};

// Converting a file in the source code page, or in ASCII; leaving one in
// the target code page and still succeeding; leaving the rest for a person.
TEST(guard, converts_the_source_code_page_and_ascii_and_leaves_the_rest) {
    using v = code_page_verdict;
    const guard_case cases[] = {
        {v::cp866, v::cp866, true, false},  {v::ascii, v::cp866, true, false},
        {v::koi8r, v::cp866, false, false}, {v::mixed, v::cp866, false, true},
        {v::unsure, v::cp866, false, true}, {v::other, v::cp866, false, true},
        {v::koi8r, v::koi8r, true, false},  {v::ascii, v::koi8r, true, false},
        {v::cp866, v::koi8r, false, false}, {v::mixed, v::koi8r, false, true},
        {v::unsure, v::koi8r, false, true}, {v::other, v::koi8r, false, true},
    };
    for (const guard_case& c : cases) {
        const guard_decision decision = decide_guard(c.verdict, c.source);
        EXPECT_EQ(decision.convert, c.convert) << verdict_name(c.verdict);
        if (!c.convert) {
            EXPECT_EQ(decision.fails_run, c.fails_run) << verdict_name(c.verdict);
            EXPECT_NE(decision.why, nullptr);
        }
    }
    EXPECT_STREQ(decide_guard(code_page_verdict::koi8r, code_page_verdict::cp866).why,
                 "KOI8-R already");
    EXPECT_STREQ(decide_guard(code_page_verdict::cp866, code_page_verdict::koi8r).why,
                 "CP866 already");
}

}  // namespace

// The look --guard takes at each block of a stream it is converting: a
// block of running text in the code page converted from never needs the
// tally, and any block that holds a line of text in the other code page,
// wherever it lies, does; so does one with box drawing, which may read as
// the other's letters. A single letter or two of the other's, as a stray
// byte gives, does not.
TEST(other_letters, are_seen_wherever_they_lie_and_only_where_there_are_enough) {
    const auto holds = [](code_page_verdict source, const std::string& text) {
        return may_hold_other_letters(source, reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
    };
    const std::string running_cp866 = cp866(repeated(prose + more_prose, 50));
    const std::string running_koi8r = koi8r_by_position(repeated(prose + more_prose, 50));
    EXPECT_FALSE(holds(code_page_verdict::cp866, running_cp866));
    EXPECT_FALSE(holds(code_page_verdict::koi8r, running_koi8r));
    EXPECT_TRUE(holds(code_page_verdict::cp866, cp866(box_table)));
    const std::string line_of_koi8r = koi8r_by_position(first_line(prose));
    const std::string line_of_cp866 = cp866(first_line(prose));
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{4093},
                                 running_cp866.size() / 2, running_cp866.size()}) {
        EXPECT_TRUE(holds(code_page_verdict::cp866,
                          running_cp866.substr(0, at) + line_of_koi8r + running_cp866.substr(at)))
            << "a KOI8-R line at byte " << at;
        EXPECT_TRUE(holds(code_page_verdict::koi8r,
                          running_koi8r.substr(0, at) + line_of_cp866 + running_koi8r.substr(at)))
            << "a CP866 line at byte " << at;
    }
    // The count is exact at every length and offset, word by word and in
    // the bytes after the last whole word: just enough is enough, one fewer
    // is not.
    for (std::size_t length = other_letters_worth_reading; length < 40; ++length) {
        for (std::size_t first = 0; first + other_letters_worth_reading <= length; ++first) {
            std::string text(length, 'a');
            for (std::size_t i = 0; i < other_letters_worth_reading; ++i) {
                text[first + i] = static_cast<char>(0xC0 + i);  // KOI8-R's ю, а, б, …
            }
            EXPECT_TRUE(holds(code_page_verdict::cp866, text)) << length << ", from " << first;
            text[first] = 'a';
            EXPECT_FALSE(holds(code_page_verdict::cp866, text)) << length << ", from " << first;
        }
    }
}

namespace {

// Where, in `rest`, cut into blocks of the sizes `cut` gives, after
// `start`, a tally first reads the stream as mixed, block by block as
// --guard judges it: of every byte of each block, or where `watched`, by
// --guard's watch, with each block counted as the counting kernel counts
// it. The byte of `rest` where it does, or -1.
long long mixed_at(code_page_verdict source, const std::string& start, const std::string& rest,
                   const std::vector<std::size_t>& cut, bool watched) {
    code_page_tally tally = start_tally();
    tally_bytes(tally, reinterpret_cast<const std::uint8_t*>(start.data()), start.size());
    const prepared_byte_class& other = other_letters_in(source);
    std::vector<std::uint8_t> counts(rest.size() / letter_window_bytes + 2);
    std::size_t at = 0;
    for (const std::size_t size : cut) {
        const std::size_t length = std::min(rest.size() - at, size);
        const auto* block = reinterpret_cast<const std::uint8_t*>(rest.data()) + at;
        std::size_t counted = 0;
        for (std::size_t i = 0; i < length; ++i) {
            counted += other.full[block[i]];
        }
        const mixed_in_block mixed =
            watched ? watch_block(tally, {.source = source, .window_counts = counts.data()},
                                  {.original = block,
                                   .translated = nullptr,
                                   .length = length,
                                   .counted = counted})
                    : first_mixed_stretch(tally, block, length);
        if (mixed.found) {
            return static_cast<long long>(at + mixed.end);
        }
        at += length;
        if (at == rest.size()) {
            break;
        }
    }
    return -1;
}

}  // namespace

namespace {

// The two ways a stream is watched: its own code page, that of the text
// it converts, and the other one, whose text makes it mixed.
struct watched_way {
    code_page_verdict source;
    std::string (*own)(const std::string&);
    std::string (*other)(const std::string&);
};
const watched_way watched_ways[] = {
    {code_page_verdict::cp866, cp866, koi8r_by_glyph},
    {code_page_verdict::koi8r, koi8r_by_glyph, cp866},
};

}  // namespace

// --guard's watch of a stream it converts tallies only the parts of each
// block that may hold the other code page's text, and must find every
// stream mixed that a tally of every byte finds mixed, at the same byte,
// and no other: prose, prose with frames and tables all through it, and
// either with a line or a paragraph of the other code page's text anywhere
// in it (beside a table, inside one, across the border of two blocks or
// two windows), in blocks of every size the filter takes, both ways.
TEST(other_letters, the_watch_finds_a_stream_mixed_where_a_tally_of_every_byte_does) {
    std::mt19937 generator(866);
    int found_mixed = 0;
    for (const watched_way& by : watched_ways) {
        const std::string start = by.own(repeated(prose + more_prose, 130)).substr(0, 65536);
        const std::string pieces[] = {
            by.own(prose),    by.own(more_prose),        by.own(box_table),
            by.own(capitals), by.own(units_in_capitals), ascii_log_line};
        // Among them, a few words that just make a stream mixed, which may
        // lie across the border of two windows.
        const std::string foreign[] = {by.other(first_line(prose)),
                                       by.other(prose),
                                       by.other(first_line(more_prose)),
                                       by.other(box_table),
                                       by.other("написанные много лет назад"),
                                       by.other("сохраняя права доступа")};
        for (int round = 0; round < 120; ++round) {
            // Some 40 to 400 KiB of the stream's own text, tables among it.
            std::string rest;
            const std::size_t size = 40 * 1024 + generator() % (360 * 1024);
            while (rest.size() < size) {
                rest += pieces[generator() % std::size(pieces)];
            }
            const int lines = static_cast<int>(generator() % 3);
            for (int line = 0; line < lines; ++line) {
                const std::string& text = foreign[generator() % std::size(foreign)];
                const std::size_t at = generator() % rest.size();
                rest.insert(at, text);
            }
            if (generator() % 4 == 0) {
                // The stream may end in a few of the other code page's letters.
                rest += by.other(prose).substr(0, 8 + generator() % 40);
            }
            const std::size_t fixed = 4096 * (1 + generator() % 256);
            std::vector<std::size_t> fixed_blocks(rest.size() / fixed + 1, fixed);
            std::vector<std::size_t> any_blocks;
            for (std::size_t cut = 0; cut < rest.size(); cut += any_blocks.back()) {
                any_blocks.push_back(generator() % 4 == 0
                                         ? std::size_t{1} + generator() % 5000
                                         : std::size_t{4096} + generator() % (512 * 1024));
            }
            for (const auto* blocks : {&fixed_blocks, &any_blocks}) {
                const long long expected = mixed_at(by.source, start, rest, *blocks, false);
                found_mixed += expected >= 0 ? 1 : 0;
                EXPECT_EQ(mixed_at(by.source, start, rest, *blocks, true), expected)
                    << verdict_name(by.source) << ", round " << round
                    << (blocks == &fixed_blocks ? ", blocks of " + std::to_string(fixed)
                                                : std::string(", blocks of any size"));
            }
        }
    }
    // The texts must hold both: streams found mixed, and streams that are not.
    EXPECT_GT(found_mixed, 80);
    EXPECT_LT(found_mixed, 400);
}

namespace {

// Whether two tallies hold the same figures, every one that a verdict or a
// later block reads.
bool same_tally(const code_page_tally& a, const code_page_tally& b) {
    bool same = a.bytes == b.bytes && a.upper_bytes == b.upper_bytes &&
                a.control_bytes == b.control_bytes && a.zero_bytes == b.zero_bytes &&
                a.stretch_bytes == b.stretch_bytes && a.last == b.last;
    for (int reading = 0; reading < reading_count; ++reading) {
        same = same && a.score[reading] == b.score[reading] &&
               a.stretch_score[reading] == b.stretch_score[reading];
    }
    for (int page = 0; page < 2; ++page) {
        same = same && a.run_evidence[page] == b.run_evidence[page] &&
               a.most_evidence[page] == b.most_evidence[page] &&
               a.stretch_box_runs[page] == b.stretch_box_runs[page];
    }
    return same;
}

}  // namespace

// On several threads, each block's parts are tallied apart and settled in
// order: that must leave the tally after each block as the watch leaves
// it, figure for figure, and find the stream mixed at the same byte, for
// blocks of every size, whatever stretch is under way where each begins,
// with the other code page's text anywhere, across the borders of blocks
// and of windows, and at the very start of a block.
TEST(other_letters, parts_tallied_apart_and_settled_in_order_are_the_watch) {
    std::mt19937 generator(1125);
    int found_mixed = 0;
    for (const watched_way& by : watched_ways) {
        const std::string start = by.own(repeated(prose + more_prose, 130)).substr(0, 65536 + 5);
        const std::string pieces[] = {by.own(prose), by.own(more_prose), by.own(box_table),
                                      by.own(box_table), ascii_log_line};
        const std::string foreign[] = {by.other(first_line(prose)), by.other(more_prose),
                                       by.other("написанные много лет назад"),
                                       by.other("сохраняя права доступа")};
        const prepared_byte_class& other = other_letters_in(by.source);
        for (int round = 0; round < 60; ++round) {
            std::string rest;
            const std::size_t size = 40 * 1024 + generator() % (200 * 1024);
            while (rest.size() < size) {
                rest += pieces[generator() % std::size(pieces)];
            }
            std::vector<std::size_t> blocks;
            for (std::size_t cut = 0; cut < rest.size(); cut += blocks.back()) {
                blocks.push_back(generator() % 4 == 0
                                     ? std::size_t{1} + generator() % 5000
                                     : std::size_t{16} * (256 + generator() % 4096));
            }
            // Foreign text at a block's start, and anywhere.
            const int lines = static_cast<int>(generator() % 3);
            for (int line = 0; line < lines; ++line) {
                const std::string& text = foreign[generator() % std::size(foreign)];
                std::size_t at = generator() % rest.size();
                if (generator() % 2 == 0) {
                    at = 0;
                    for (std::size_t i = 0; i < generator() % blocks.size(); ++i) {
                        at += blocks[i];
                    }
                    at = std::min(at, rest.size());
                }
                rest.insert(at, text);
            }
            code_page_tally watched = start_tally();
            tally_bytes(watched, reinterpret_cast<const std::uint8_t*>(start.data()), start.size());
            code_page_tally settled = watched;
            std::vector<std::uint8_t> counts(rest.size() / letter_window_bytes + 2);
            std::size_t at = 0;
            for (std::size_t b = 0; b < blocks.size() && at < rest.size(); ++b) {
                const std::size_t length = std::min(rest.size() - at, blocks[b]);
                const auto* data = reinterpret_cast<const std::uint8_t*>(rest.data()) + at;
                std::size_t counted = 0;
                for (std::size_t i = 0; i < length; ++i) {
                    counted += other.full[data[i]];
                }
                const counted_block block = {
                    .original = data, .translated = nullptr, .length = length, .counted = counted};
                const block_watch_room room = {.source = by.source, .window_counts = counts.data()};
                const mixed_in_block one = watch_block(watched, room, block);
                watched_parts parts;
                tally_watched_parts(parts, room, block, settled.stretch_bytes);
                const mixed_in_block apart = settle_watched_parts(settled, parts)
                                                 ? mixed_in_block{}
                                                 : watch_block(settled, room, block);
                ASSERT_EQ(apart.found, one.found) << verdict_name(by.source) << ", round " << round;
                ASSERT_EQ(apart.end, one.end) << verdict_name(by.source) << ", round " << round;
                ASSERT_TRUE(same_tally(settled, watched))
                    << verdict_name(by.source) << ", round " << round << ", block " << b;
                if (one.found) {
                    ++found_mixed;
                    break;
                }
                at += length;
            }
        }
    }
    // The texts must hold both: streams found mixed, and streams that are not.
    EXPECT_GT(found_mixed, 20);
    EXPECT_LT(found_mixed, 100);
}

// A block whose tally reads mixed after a part early in it and, by its end,
// as a binary (a table further on holds a control byte in each row): the
// watch finds it mixed in that part, and so must the parts settled in
// order, though the tally after all of them reads otherwise.
TEST(other_letters, parts_settled_in_order_find_a_block_mixed_part_way_as_the_watch_does) {
    const std::string start = cp866(repeated(prose + more_prose, 130)).substr(0, 65536);
    std::string belled_table;
    for (const char byte : cp866(repeated(box_table, 60))) {
        if (byte == '\n') {
            belled_table += '\a';
        }
        belled_table += byte;
    }
    const std::string rest = cp866(repeated(prose, 4)) + koi8r_by_glyph(more_prose) +
                             cp866(repeated(prose, 20)) + belled_table;
    code_page_tally watched = start_tally();
    tally_bytes(watched, reinterpret_cast<const std::uint8_t*>(start.data()), start.size());
    code_page_tally settled = watched;
    const prepared_byte_class& other = other_letters_in(code_page_verdict::cp866);
    const auto* data = reinterpret_cast<const std::uint8_t*>(rest.data());
    std::size_t counted = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        counted += other.full[data[i]];
    }
    std::vector<std::uint8_t> counts(rest.size() / letter_window_bytes + 2);
    const counted_block block = {
        .original = data, .translated = nullptr, .length = rest.size(), .counted = counted};
    const block_watch_room room = {.source = code_page_verdict::cp866,
                                   .window_counts = counts.data()};
    code_page_tally whole = watched;
    tally_bytes(whole, data, rest.size());
    ASSERT_EQ(judge_tally(whole), code_page_verdict::other)
        << "the table does not make it a binary";
    const mixed_in_block one = watch_block(watched, room, block);
    ASSERT_TRUE(one.found);
    watched_parts parts;
    tally_watched_parts(parts, room, block, settled.stretch_bytes);
    ASSERT_FALSE(settle_watched_parts(settled, parts)) << "the parts settled it as not mixed";
    const mixed_in_block apart = watch_block(settled, room, block);
    EXPECT_TRUE(apart.found);
    EXPECT_EQ(apart.end, one.end);
}
