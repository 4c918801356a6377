// SPDX-License-Identifier: MIT
#include "streams/diagnostics.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* name_of_program = "";

// Whether `c` needs no quoting at `position` in a word of the shell.
bool plain_in_shell(unsigned char c, std::size_t position) {
    if (c >= 0x80 || std::isalnum(c) != 0) {
        return true;
    }
    if ((c == '~' || c == '#') && position > 0) {
        return true;
    }
    return std::strchr("%+,-./:=@_", c) != nullptr && c != '\0';
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Where a quoted name is built: appends that stop at the end of the room.
struct quoted_text {
    char* out;
    std::size_t size;
    std::size_t length = 0;
    bool cut = false;
};

void add_char(quoted_text& text, char c) {
    if (text.length + 4 < text.size) {  // room kept for "..." and the end
        text.out[text.length++] = c;
    } else {
        text.cut = true;
    }
}

void add_text(quoted_text& text, const char* part) {
    for (; *part != '\0'; ++part) {
        add_char(text, *part);
    }
}

// The letter the shell writes a control character with inside $'...', or
// 0 where it is written in octal.
char escape_letter(unsigned char c) {
    switch (c) {
        case '\a':
            return 'a';
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\v':
            return 'v';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        default:
            return 0;
    }
}

// A control character as the shell writes it inside $'...'.
void add_escaped(quoted_text& text, unsigned char c) {
    add_char(text, '\\');
    const char letter = escape_letter(c);
    if (letter != 0) {
        add_char(text, letter);
        return;
    }
    add_char(text, static_cast<char>('0' + (c >> 6)));
    add_char(text, static_cast<char>('0' + ((c >> 3) & 7)));
    add_char(text, static_cast<char>('0' + (c & 7)));
}

// What a name needs to be read back by the shell.
enum class quoting { none, double_quotes, quoted_runs };

quoting quoting_for(const char* name) {
    if (*name == '\0') {
        return quoting::quoted_runs;
    }
    bool plain = true;
    bool double_quotes_serve = std::strchr(name, '\'') != nullptr;
    for (std::size_t i = 0; name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!plain_in_shell(c, i)) {
            plain = false;
            // Inside double quotes these still mean something to the shell.
            double_quotes_serve = double_quotes_serve && !is_control(c) &&
                                  (c == '\'' || std::strchr("$`\\\"!", c) == nullptr);
        }
    }
    return plain                 ? quoting::none
           : double_quotes_serve ? quoting::double_quotes
                                 : quoting::quoted_runs;
}

// Runs of printable characters in '...', a single quote among them as
// '\'', and runs of control characters in $'...'.
void add_quoted_runs(quoted_text& text, const char* name) {
    bool in_quotes = false;
    bool in_escapes = false;
    for (const char* at = name; *at != '\0'; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        const bool control = is_control(c);
        if ((control && in_quotes) || (!control && in_escapes)) {
            add_char(text, '\'');
            in_quotes = false;
            in_escapes = false;
        }
        if (control) {
            add_text(text, in_escapes ? "" : "$'");
            in_escapes = true;
            add_escaped(text, c);
        } else if (c == '\'') {
            add_text(text, in_quotes ? "'\\''" : "\\'");
        } else {
            add_text(text, in_quotes ? "" : "'");
            in_quotes = true;
            add_char(text, static_cast<char>(c));
        }
    }
    if (in_quotes || in_escapes) {
        add_char(text, '\'');
    }
    if (*name == '\0') {
        add_text(text, "''");
    }
}

}  // namespace

const char* quote_name(const char* name, char* out, std::size_t size) {
    quoted_text text = {out, size};
    switch (quoting_for(name)) {
        case quoting::none:
            add_text(text, name);
            break;
        case quoting::double_quotes:
            add_char(text, '"');
            add_text(text, name);
            add_char(text, '"');
            break;
        case quoting::quoted_runs:
            add_quoted_runs(text, name);
            break;
    }
    const char* const ellipsis = text.cut ? "..." : "";
    std::memcpy(out + text.length, ellipsis, std::strlen(ellipsis) + 1);
    return out;
}

void set_program_name(const char* name) {
    name_of_program = name;
}

const char* program_name() {
    return name_of_program;
}

void report(const char* name, const char* what, int reason) {
    if (name != nullptr) {
        // Room for a name of the longest path, every byte escaped.
        static char quoted[4 * 4096 + 16];
        name = quote_name(name, quoted, sizeof quoted);
    }
    // One call, so that the line goes out in one write and never
    // interleaves with another program's on a shared standard error.
    const char* const none = "";
    (void)std::fprintf(stderr, "%s%s%s%s%s%s%s\n", name_of_program, name != nullptr ? ": " : none,
                       name != nullptr ? name : none, what != nullptr ? ": " : none,
                       what != nullptr ? what : none, reason != 0 ? ": " : none,
                       reason != 0 ? std::strerror(reason) : none);
}

void report_usage_error(const char* problem) {
    if (problem != nullptr) {
        report(nullptr, problem, 0);
    }
    (void)std::fprintf(stderr, "Try '%s --help' for more information.\n", name_of_program);
}
