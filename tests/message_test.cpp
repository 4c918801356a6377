// SPDX-License-Identifier: MIT
// A message's sentence is read as printf reads a format, so that a
// translation msgfmt has checked as one says what the original says: each
// conversion takes the next part, or part N where it is written %N$, as a
// language may need the parts in another order; %% is a percent sign; each
// part is written by its kind (a name quoted, a reason as the system's
// words, a mode in octal), and a reason given after the sentence follows
// it as ": TEXT".
#include "streams/message.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

#include "streams/report.hpp"

namespace {

struct sentence_case {
    const char* label;
    message said;
    std::string written;
};

// What write_line writes of `said`, through a pipe.
std::string written_line(const message& said) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    EXPECT_TRUE(write_line(ends[1], said));
    close(ends[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    return text;
}

class sentence : public testing::TestWithParam<sentence_case> {};

TEST_P(sentence, puts_each_part_in_its_place) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(written_line(GetParam().said), GetParam().written + "\n");
}

const std::string no_such_file = std::strerror(ENOENT);

INSTANTIATE_TEST_SUITE_P(
    cases, sentence,
    testing::Values(
        sentence_case{"words_alone", says("not a regular file"), "not a regular file"},
        sentence_case{"parts_in_order",
                      says("has %llu hard links; convert it with: %s < %s",
                           {figure(2), words("prog"), quoted("a b")}),
                      "has 2 hard links; convert it with: prog < 'a b'"},
        sentence_case{"parts_by_position",
                      says("%3$s < %2$s, %1$llu", {figure(7), quoted("a b"), words("prog")}),
                      "prog < 'a b', 7"},
        sentence_case{"one_part_twice_by_position", says("%1$s and %1$s", {words("x")}), "x and x"},
        sentence_case{"modes_in_octal",
                      says("made %04llo, not %04llo", {mode_bits(0644), mode_bits(04755)}),
                      "made 0644, not 4755"},
        sentence_case{"percent_sign", says("100%% of %s", {words("it")}), "100% of it"},
        sentence_case{"reason_in_its_place",
                      says("cannot keep it: %s; try %s", {because(ENOENT), words("this")}),
                      "cannot keep it: " + no_such_file + "; try this"},
        sentence_case{"reason_after", and_why(says("write error"), ENOENT),
                      "write error: " + no_such_file},
        sentence_case{"reason_alone", and_why(says(""), ENOENT), no_such_file},
        sentence_case{"conversion_with_no_part", says("[%s] [%s]", {words("one")}), "[one] []"}),
    [](const testing::TestParamInfo<sentence_case>& shown) {
        return std::string(shown.param.label);
    });

}  // namespace
