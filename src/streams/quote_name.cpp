// SPDX-License-Identifier: MIT
#include "streams/quote_name.hpp"

#include <langinfo.h>

#include <cstring>

#include "streams/utf8_sequence.hpp"

namespace {

// Where the quoted name goes.
struct name_sink {
    void (*put)(void* context, char c);
    void* context;
};

void add_char(const name_sink& sink, char c) {
    sink.put(sink.context, c);
}

void add_text(const name_sink& sink, const char* text) {
    for (; *text != '\0'; ++text) {
        add_char(sink, *text);
    }
}

// Whether `c` needs no quoting at `position` in a word of the shell. The
// shell's letters and digits are ASCII's, whatever the locale's are.
bool plain_in_shell(unsigned char c, std::size_t position) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c >= 0x80 || letter_or_digit) {
        return true;
    }
    if ((c == '~' || c == '#') && position > 0) {
        return true;
    }
    return std::strchr("%+,-./:=@_", c) != nullptr && c != '\0';
}

// Whether the locale the program runs in takes text as UTF-8.
bool in_utf8_locale() {
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

// The next unit of a name: its bytes, and whether a terminal could take
// them for a control, so that they are written escaped.
struct name_unit {
    std::size_t length;
    bool control;
};

// Whether the UTF-8 character of `length` bytes at `at` is one that a
// terminal does not show but lays the text around it out by, so that a name
// could show reversed or broken across lines: the marks and controls of
// bidirectional text, U+061C, U+200E, U+200F, U+202A to U+202E and U+2066
// to U+2069, and the line and paragraph separators U+2028 and U+2029.
bool lays_text_out(const unsigned char* at, std::size_t length) {
    if (length == 2) {
        return at[0] == 0xD8 && at[1] == 0x9C;  // U+061C
    }
    if (length != 3 || at[0] != 0xE2) {
        return false;
    }
    if (at[1] == 0x80) {
        return at[2] == 0x8E || at[2] == 0x8F || (at[2] >= 0xA8 && at[2] <= 0xAE);
    }
    return at[1] == 0x81 && at[2] >= 0xA6 && at[2] <= 0xA9;
}

name_unit next_unit(const unsigned char* at, bool utf8) {
    const unsigned char c = at[0];
    if (c < 0x20 || c == 0x7F) {
        return {1, true};
    }
    if (c == 0xC2 && at[1] >= 0x80 && at[1] <= 0x9F) {
        return {2, true};  // a C1 control, U+0080 to U+009F, in UTF-8
    }
    if (c < 0x80 || !utf8) {
        return {1, false};
    }
    const std::size_t length = utf8_sequence_length(at);
    if (length == 0) {
        return {1, true};
    }
    return {length, lays_text_out(at, length)};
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
void add_escaped(const name_sink& sink, unsigned char c) {
    add_char(sink, '\\');
    const char letter = escape_letter(c);
    if (letter != 0) {
        add_char(sink, letter);
        return;
    }
    add_char(sink, static_cast<char>('0' + (c >> 6)));
    add_char(sink, static_cast<char>('0' + ((c >> 3) & 7)));
    add_char(sink, static_cast<char>('0' + (c & 7)));
}

// What a name needs to be read back by the shell.
enum class quoting { none, double_quotes, quoted_runs };

quoting quoting_for(const char* name, bool utf8) {
    if (*name == '\0') {
        return quoting::quoted_runs;
    }
    bool plain = true;
    bool double_quotes_serve = std::strchr(name, '\'') != nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; bytes[i] != '\0';) {
        const name_unit unit = next_unit(bytes + i, utf8);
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
void add_to_runs(const name_sink& sink, runs& open, unsigned char c, bool control) {
    if ((control && open.in_quotes) || (!control && open.in_escapes)) {
        add_char(sink, '\'');
        open = {};
    }
    if (control) {
        add_text(sink, open.in_escapes ? "" : "$'");
        open.in_escapes = true;
        add_escaped(sink, c);
    } else if (c == '\'') {
        add_text(sink, open.in_quotes ? "'\\''" : "\\'");
    } else {
        add_text(sink, open.in_quotes ? "" : "'");
        open.in_quotes = true;
        add_char(sink, static_cast<char>(c));
    }
}

// Runs of printable characters in '...', a single quote among them as
// '\'', and runs of controls in $'...'.
void add_quoted_runs(const name_sink& sink, const char* name, bool utf8) {
    runs open;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    for (std::size_t i = 0; bytes[i] != '\0';) {
        const name_unit unit = next_unit(bytes + i, utf8);
        for (std::size_t j = i; j < i + unit.length; ++j) {
            add_to_runs(sink, open, bytes[j], unit.control);
        }
        i += unit.length;
    }
    if (open.in_quotes || open.in_escapes) {
        add_char(sink, '\'');
    }
    if (*name == '\0') {
        add_text(sink, "''");
    }
}

// A caller's memory, which may run out.
struct memory_out {
    char* out;
    std::size_t size;
    std::size_t length = 0;
    bool failed = false;
};

void put_in_memory(void* context, char c) {
    memory_out& memory = *static_cast<memory_out*>(context);
    if (memory.length + 1 < memory.size) {  // room kept for the end
        memory.out[memory.length++] = c;
    } else {
        memory.failed = true;
    }
}

}  // namespace

void quote_name_into(const char* name, void (*put)(void* context, char c), void* context) {
    const name_sink sink = {put, context};
    const bool utf8 = in_utf8_locale();
    switch (quoting_for(name, utf8)) {
        case quoting::none:
            add_text(sink, name);
            break;
        case quoting::double_quotes:
            add_char(sink, '"');
            add_text(sink, name);
            add_char(sink, '"');
            break;
        case quoting::quoted_runs:
            add_quoted_runs(sink, name, utf8);
            break;
    }
}

bool quote_name(const char* name, char* out, std::size_t size) {
    memory_out memory = {out, size};
    quote_name_into(name, put_in_memory, &memory);
    if (size > 0) {
        out[memory.length] = '\0';
    }
    return !memory.failed && size > 0;
}
