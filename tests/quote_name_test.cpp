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
    char out[512];
    const std::string quoted = quote_name(c.name.c_str(), out, sizeof out);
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
        quoting_case{"backslash", "a\\b", "'a\\b'"}),
    [](const testing::TestParamInfo<quoting_case>& param_info) {
        return std::string(param_info.param.label);
    });

TEST(quoting_room, cuts_a_name_too_long_for_it_short_with_an_ellipsis) {
    char out[10];
    EXPECT_EQ(std::string(quote_name("abcdefghijklmnop", out, sizeof out)), "abcdef...");
}

}  // namespace
