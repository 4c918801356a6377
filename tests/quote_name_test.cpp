// SPDX-License-Identifier: MIT
// Names in messages are quoted as the shell takes them back: the shell
// itself is the oracle, and plain names stay as they are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "streams/diagnostics.hpp"

namespace {

// The table below is of the C locale, where bytes past ASCII are the
// letters of some code page; the UTF-8 locale's rules are run through the
// programs (conversion_test.cpp). Set before any name is quoted.
const bool in_c_locale = setenv("LC_ALL", "C", 1) == 0;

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

TEST_P(quoting, is_what_the_shell_reads_back_as_the_name) {
    const quoting_case& c = GetParam();
    ASSERT_TRUE(in_c_locale);
    char out[512];
    ASSERT_TRUE(quote_name(c.name.c_str(), out, sizeof out));
    const std::string quoted = out;
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_EQ(quoted.find('\n'), std::string::npos) << "a newline would split the message";
    if (std::system("command -v bash >/dev/null 2>&1") == 0) {
        EXPECT_EQ(as_the_shell_reads(quoted), c.name) << "bash reads back another name";
    }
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

TEST(quoting_room, holds_a_name_whole_or_says_it_cannot) {
    const std::string name = "a " + std::string(5000, 'x');
    std::string out(name.size() + 16, '\0');
    ASSERT_TRUE(quote_name(name.c_str(), out.data(), out.size()));
    EXPECT_EQ(std::string(out.c_str()), "'" + name + "'");
    char small[10];
    EXPECT_FALSE(quote_name(name.c_str(), small, sizeof small)) << "a name cut short would mislead";
}

}  // namespace
