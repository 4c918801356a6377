// SPDX-License-Identifier: MIT
// Names in messages are quoted as the shell takes them back: the shell
// itself is the oracle, and plain names stay as they are.
#include "streams/quote_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "locales.hpp"

namespace {

// The first table is of the C locale, where bytes past ASCII are the
// letters of some code page; the second of a UTF-8 locale. The locale is
// the C library's, as the programs set it from the environment.

struct quoting_case {
    const char* label;
    std::string name;
    std::string quoted;
};

class quoting : public testing::TestWithParam<quoting_case> {};

// What bash makes of `word`, as printf %s gives it back.
std::string as_the_shell_reads(const std::string& word) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/quote-test-XXXXXX";
    const int fd = mkstemp(path.data());
    const std::string text = "printf %s " + word + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string read_back;
    FILE* shell = popen(("bash " + path).c_str(), "r");
    char chunk[256];
    for (std::size_t n; shell != nullptr && (n = fread(chunk, 1, sizeof chunk, shell)) > 0;) {
        read_back.append(chunk, n);
    }
    if (shell != nullptr) {
        pclose(shell);
    }
    unlink(path.c_str());
    return read_back;
}

// Quotes the case's name and holds it to what the case says and to what
// the shell reads back.
void check_quoting(const quoting_case& c) {
    char out[512];
    ASSERT_TRUE(quote_name(c.name.c_str(), out, sizeof out));
    const std::string quoted = out;
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_EQ(quoted.find('\n'), std::string::npos) << "a newline would split the message";
    if (std::system("command -v bash >/dev/null 2>&1") == 0) {
        EXPECT_EQ(as_the_shell_reads(quoted), c.name) << "bash reads back another name";
    }
}

TEST_P(quoting, is_what_the_shell_reads_back_as_the_name) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    check_quoting(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    cases, quoting,
    testing::Values(
        quoting_case{"plain", "archive/a-1_b.txt", "archive/a-1_b.txt"},
        quoting_case{"plain_signs", "%+,:=@", "%+,:=@"},
        quoting_case{"past_ascii", "\x8f\xe0\xa8\xa2\xa5\xe2.txt", "\x8f\xe0\xa8\xa2\xa5\xe2.txt"},
        quoting_case{"empty", "", "''"}, quoting_case{"space", "a b.txt", "'a b.txt'"},
        quoting_case{"newline", "new\nline", "'new'$'\\n''line'"},
        quoting_case{"single_quote", "it's", "\"it's\""},
        quoting_case{"single_quote_and_dollar", "it's $HOME", "'it'\\''s $HOME'"},
        quoting_case{"escape_first", "\x1b[31mred", "$'\\033''[31mred'"},
        quoting_case{"tilde_first", "~x", "'~x'"}, quoting_case{"tilde_later", "x~", "x~"},
        quoting_case{"hash_first", "#x", "'#x'"}, quoting_case{"glob", "*.txt", "'*.txt'"},
        quoting_case{"backslash", "a\\b", "'a\\b'"}, quoting_case{"delete", "a\x7f", "'a'$'\\177'"},
        // U+009B, which terminals take for CSI, in UTF-8: escaped in any locale.
        quoting_case{"c1_control_in_utf8",
                     "\xc2\x9b"
                     "31mred",
                     "$'\\302\\233''31mred'"},
        quoting_case{"cyrillic_in_utf8", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb",
                     "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"}),
    [](const testing::TestParamInfo<quoting_case>& param_info) {
        return std::string(param_info.param.label);
    });

// In a UTF-8 locale, a name's valid UTF-8 is shown as it is, and every byte
// that is not part of valid UTF-8 is escaped, so that a terminal shows
// nothing in the name's place that the name does not hold: the forms
// Unicode forbids (UTF-16 surrogates, overlong forms, code points past
// U+10FFFF) are no more UTF-8 than a lone byte of CP866 is.
class quoting_in_utf8 : public testing::TestWithParam<quoting_case> {
protected:
    void SetUp() override {
        if (std::setlocale(LC_ALL, utf8_locale) == nullptr) {
            GTEST_SKIP() << utf8_locale << " cannot be loaded here";
        }
    }
    void TearDown() override {
        (void)std::setlocale(LC_ALL, "C");
    }
};

TEST_P(quoting_in_utf8, escapes_every_byte_that_is_not_utf8) {
    check_quoting(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    cases, quoting_in_utf8,
    testing::Values(quoting_case{"cyrillic", "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb",
                                 "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"},
                    quoting_case{"cp866", "\x8f\xe0.txt", "$'\\217\\340''.txt'"},
                    quoting_case{"first_surrogate", "a\xed\xa0\x80z", "'a'$'\\355\\240\\200''z'"},
                    quoting_case{"last_surrogate", "a\xed\xbf\xbfz", "'a'$'\\355\\277\\277''z'"},
                    quoting_case{"last_before_the_surrogates", "a\xed\x9f\xbfz", "a\xed\x9f\xbfz"},
                    quoting_case{"overlong_slash", "a\xc0\xafz", "'a'$'\\300\\257''z'"},
                    quoting_case{"overlong_in_three_bytes", "a\xe0\x80\xafz",
                                 "'a'$'\\340\\200\\257''z'"},
                    quoting_case{"past_the_last_code_point", "a\xf4\x90\x80\x80z",
                                 "'a'$'\\364\\220\\200\\200''z'"},
                    quoting_case{"the_last_code_point", "a\xf4\x8f\xbf\xbfz", "a\xf4\x8f\xbf\xbfz"},
                    quoting_case{"cut_short_at_the_end", "a\xd1", "'a'$'\\321'"},
                    quoting_case{"c1_control",
                                 "\xc2\x9b"
                                 "31m",
                                 "$'\\302\\233''31m'"}),
    [](const testing::TestParamInfo<quoting_case>& param_info) {
        return std::string(param_info.param.label);
    });

// In a UTF-8 locale, the characters a terminal lays text out by rather
// than shows are escaped as controls are, byte by byte: the marks and
// controls of bidirectional text, which can show a name reversed or move
// its signs about, and the line and paragraph separators, which can break
// it across lines. Their neighbours, and the joiners that letters need,
// are shown as they are.
class quoting_layout_in_utf8 : public quoting_in_utf8 {};

TEST_P(quoting_layout_in_utf8, escapes_the_characters_that_lay_text_out) {
    check_quoting(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    cases, quoting_layout_in_utf8,
    testing::Values(
        quoting_case{"arabic_letter_mark", "a\xd8\x9cz", "'a'$'\\330\\234''z'"},
        quoting_case{"left_to_right_mark", "a\xe2\x80\x8ez", "'a'$'\\342\\200\\216''z'"},
        quoting_case{"right_to_left_mark", "a\xe2\x80\x8fz", "'a'$'\\342\\200\\217''z'"},
        quoting_case{"line_separator", "a\xe2\x80\xa8z", "'a'$'\\342\\200\\250''z'"},
        quoting_case{"paragraph_separator", "a\xe2\x80\xa9z", "'a'$'\\342\\200\\251''z'"},
        quoting_case{"left_to_right_embedding", "a\xe2\x80\xaaz", "'a'$'\\342\\200\\252''z'"},
        quoting_case{"right_to_left_override", "txt.\xe2\x80\xaegpj",
                     "'txt.'$'\\342\\200\\256''gpj'"},
        quoting_case{"left_to_right_isolate", "a\xe2\x81\xa6z", "'a'$'\\342\\201\\246''z'"},
        quoting_case{"pop_directional_isolate", "a\xe2\x81\xa9z", "'a'$'\\342\\201\\251''z'"},
        quoting_case{"override_and_isolate", "\xe2\x80\xae\xe2\x81\xa7",
                     "$'\\342\\200\\256\\342\\201\\247'"},
        quoting_case{"arabic_semicolon", "a\xd8\x9bz", "a\xd8\x9bz"},
        quoting_case{"zero_width_joiner", "a\xe2\x80\x8dz", "a\xe2\x80\x8dz"},
        quoting_case{"hyphenation_point", "a\xe2\x80\xa7z", "a\xe2\x80\xa7z"},
        quoting_case{"narrow_no_break_space", "a\xe2\x80\xafz", "a\xe2\x80\xafz"},
        quoting_case{"before_the_isolates", "a\xe2\x81\xa5z", "a\xe2\x81\xa5z"},
        quoting_case{"after_the_isolates", "a\xe2\x81\xaaz", "a\xe2\x81\xaaz"}),
    [](const testing::TestParamInfo<quoting_case>& param_info) {
        return std::string(param_info.param.label);
    });

TEST(quoting_room, holds_a_name_whole_or_says_it_cannot) {
    const std::string name = "a " + std::string(5000, 'x');
    std::string out(name.size() + 16, '\0');
    ASSERT_TRUE(quote_name(name.c_str(), out.data(), out.size()));
    EXPECT_EQ(std::string(out.c_str()), "'" + name + "'");
    char small[10];
    EXPECT_FALSE(quote_name(name.c_str(), small, sizeof small)) << "a name cut short would mislead";
}

}  // namespace
