// SPDX-License-Identifier: MIT
#include "streams/diagnostics.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "streams/descriptor_io.hpp"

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

// Whether the locale the user runs in is UTF-8, as the C library would take
// it from the environment: 1 or 0, and -1 until asked.
int utf8_locale = -1;

bool names_utf8(const char* value) {
    // "UTF-8", "utf8" and the like, in any case.
    const char* const wanted = "utf8";
    std::size_t matched = 0;
    for (const char* at = value; *at != '\0'; ++at) {
        if (*at == '-' && matched == 3) {
            continue;
        }
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*at)));
        matched = c == wanted[matched] ? matched + 1 : (c == 'u' ? 1 : 0);
        if (matched == 4) {
            return true;
        }
    }
    return false;
}

bool in_utf8_locale() {
    if (utf8_locale < 0) {
        utf8_locale = 0;
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                utf8_locale = names_utf8(value) ? 1 : 0;
                break;
            }
        }
    }
    return utf8_locale == 1;
}

bool continues(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the valid UTF-8 sequence at `s`, or 0 where there is none.
std::size_t utf8_length(const unsigned char* s) {
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) {
        return continues(s[1]) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= low && s[1] <= high && continues(s[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= low && s[1] <= high && continues(s[2]) && continues(s[3]) ? 4 : 0;
    }
    return 0;
}

// The next unit of a name: its bytes, and whether a terminal could take
// them for a control, so that they are written escaped.
struct name_unit {
    std::size_t length;
    bool control;
};

name_unit next_unit(const unsigned char* at) {
    const unsigned char c = at[0];
    if (c < 0x20 || c == 0x7F) {
        return {1, true};
    }
    if (c == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F) {
        return {2, true};  // a C1 control, U+0080 to U+009F, in UTF-8
    }
    if (c < 0x80 || !in_utf8_locale()) {
        return {1, false};
    }
    const std::size_t length = utf8_length(at);
    return length == 0 ? name_unit{1, true} : name_unit{length, false};
}

// Where text goes: a line on a descriptor, through a buffer that is
// written out whenever it fills and at the end, so that no line is ever
// cut; or a caller's memory, which may run out.
char line_buffer[4096];

struct text_sink {
    int fd = -1;  // -1 for `out`
    char* out = nullptr;
    std::size_t size = 0;
    std::size_t length = 0;
    bool failed = false;
    int error = 0;
};

void flush(text_sink& text) {
    if (text.fd >= 0 && text.length > 0) {
        if (!text.failed &&
            !write_all(text.fd, reinterpret_cast<const std::uint8_t*>(line_buffer), text.length)) {
            text.failed = true;
            text.error = errno;
        }
        text.length = 0;
    }
}

void add_char(text_sink& text, char c) {
    if (text.fd >= 0) {
        if (text.length == sizeof line_buffer) {
            flush(text);
        }
        line_buffer[text.length++] = c;
    } else if (text.length + 1 < text.size) {  // room kept for the end
        text.out[text.length++] = c;
    } else {
        text.failed = true;
    }
}

void add_text(text_sink& text, const char* part) {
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

// A byte of a control as the shell writes it inside $'...'.
void add_escaped(text_sink& text, unsigned char c) {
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
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; bytes[i] != '\0';) {
        const name_unit unit = next_unit(bytes + i);
        if (unit.control) {
            return quoting::quoted_runs;
        }
        for (std::size_t j = i; j < i + unit.length; ++j) {
            if (!plain_in_shell(bytes[j], j)) {
                plain = false;
                // Inside double quotes these still mean something to the shell.
                double_quotes_serve =
                    double_quotes_serve &&
                    (bytes[j] == '\'' || std::strchr("$`\\\"!", bytes[j]) == nullptr);
            }
        }
        i += unit.length;
    }
    return plain                 ? quoting::none
           : double_quotes_serve ? quoting::double_quotes
                                 : quoting::quoted_runs;
}

// Which kind of quoted run is open: '...' or $'...'.
struct runs {
    bool in_quotes = false;
    bool in_escapes = false;
};

// One byte into the runs: a byte of a control in $'...', a single quote as
// '\'', any other byte in '...'; a run of the other kind is closed first.
void add_to_runs(text_sink& text, runs& open, unsigned char c, bool control) {
    if ((control && open.in_quotes) || (!control && open.in_escapes)) {
        add_char(text, '\'');
        open = {};
    }
    if (control) {
        add_text(text, open.in_escapes ? "" : "$'");
        open.in_escapes = true;
        add_escaped(text, c);
    } else if (c == '\'') {
        add_text(text, open.in_quotes ? "'\\''" : "\\'");
    } else {
        add_text(text, open.in_quotes ? "" : "'");
        open.in_quotes = true;
        add_char(text, static_cast<char>(c));
    }
}

// Runs of printable characters in '...', a single quote among them as
// '\'', and runs of controls in $'...'.
void add_quoted_runs(text_sink& text, const char* name) {
    runs open;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; bytes[i] != '\0';) {
        const name_unit unit = next_unit(bytes + i);
        for (std::size_t j = i; j < i + unit.length; ++j) {
            add_to_runs(text, open, bytes[j], unit.control);
        }
        i += unit.length;
    }
    if (open.in_quotes || open.in_escapes) {
        add_char(text, '\'');
    }
    if (*name == '\0') {
        add_text(text, "''");
    }
}

void add_quoted(text_sink& text, const char* name) {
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
}

void add_part(text_sink& text, const message_part& part) {
    char number[24];
    switch (part.kind) {
        case message_part::words:
            add_text(text, part.text);
            break;
        case message_part::name:
            add_quoted(text, part.text);
            break;
        case message_part::reason:
            add_text(text, ": ");
            add_text(text, std::strerror(static_cast<int>(part.value)));
            break;
        case message_part::number:
            (void)std::snprintf(number, sizeof number, "%lu", part.value);
            add_text(text, number);
            break;
        case message_part::mode:
            (void)std::snprintf(number, sizeof number, "%04lo", part.value);
            add_text(text, number);
            break;
    }
}

void add_parts(text_sink& text, const message& said) {
    for (std::size_t i = 0; i < said.count; ++i) {
        add_part(text, said.parts[i]);
    }
}

}  // namespace

bool quote_name(const char* name, char* out, std::size_t size) {
    text_sink text;
    text.out = out;
    text.size = size;
    add_quoted(text, name);
    if (size > 0) {
        out[text.length] = '\0';
    }
    return !text.failed && size > 0;
}

void set_program_name(const char* name) {
    name_of_program = name;
}

const char* program_name() {
    return name_of_program;
}

void append(message& said, std::initializer_list<message_part> parts) {
    for (const message_part& part : parts) {
        if (said.count < message::most_parts) {
            said.parts[said.count++] = part;
        }
    }
}

message says(std::initializer_list<message_part> parts) {
    message said;
    append(said, parts);
    return said;
}

int reason_of(const message& said) {
    for (std::size_t i = 0; i < said.count; ++i) {
        if (said.parts[i].kind == message_part::reason) {
            return static_cast<int>(said.parts[i].value);
        }
    }
    return 0;
}

void report(const char* name, const message& said) {
    text_sink text;
    text.fd = STDERR_FILENO;
    add_text(text, name_of_program);
    if (name != nullptr) {
        add_text(text, ": ");
        add_quoted(text, name);
    }
    if (said.count > 0 && said.parts[0].kind != message_part::reason) {
        add_text(text, ": ");
    }
    add_parts(text, said);
    add_char(text, '\n');
    flush(text);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the file, then what failed, as in the line
void report(const char* name, const char* what, int reason) {
    message said;
    if (what != nullptr) {
        said.parts[said.count++] = words(what);
    }
    if (reason != 0) {
        said.parts[said.count++] = because(reason);
    }
    report(name, said);
}

bool write_line(int fd, const message& said) {
    text_sink text;
    text.fd = fd;
    add_parts(text, said);
    add_char(text, '\n');
    flush(text);
    errno = text.error;
    return !text.failed;
}

void report_usage_error(const char* problem) {
    if (problem != nullptr) {
        report(nullptr, problem, 0);
    }
    text_sink text;
    text.fd = STDERR_FILENO;
    add_text(text, "Try '");
    add_text(text, name_of_program);
    add_text(text, " --help' for more information.\n");
    flush(text);
}
