// SPDX-License-Identifier: MIT
#include "streams/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "streams/descriptor_io.hpp"
#include "streams/progress.hpp"
#include "streams/quote_name.hpp"
#include "streams/speech.hpp"

namespace {

const char* name_of_program = "";

// A line on a descriptor, through a buffer that is written out whenever it
// fills and at the end, so that no line is ever cut.
char line_buffer[4096];

struct text_sink {
    int fd = -1;
    std::size_t length = 0;
    bool failed = false;
    int error = 0;
};

void flush(text_sink& text) {
    if (text.length > 0) {
        // No line is written into the progress line: it goes first, and is
        // drawn again after.
        clear_progress();
        if (!text.failed &&
            !write_all(text.fd, reinterpret_cast<const std::uint8_t*>(line_buffer), text.length)) {
            text.failed = true;
            text.error = errno;
        }
        text.length = 0;
    }
}

void add_char(text_sink& text, char c) {
    if (text.length == sizeof line_buffer) {
        flush(text);
    }
    line_buffer[text.length++] = c;
}

void put_in_line(void* context, char c) {
    add_char(*static_cast<text_sink*>(context), c);
}

void add_text(text_sink& text, const char* part) {
    for (; *part != '\0'; ++part) {
        add_char(text, *part);
    }
}

void add_part(text_sink& text, const message_part& part) {
    char number[24];
    switch (part.kind) {
        case message_part::words:
            add_text(text, part.text);
            break;
        case message_part::name:
            quote_name_into(part.text, put_in_line, &text);
            break;
        case message_part::reason:
            add_text(text, std::strerror(static_cast<int>(part.value)));
            break;
        case message_part::number:
            (void)std::snprintf(number, sizeof number, "%llu", part.value);
            add_text(text, number);
            break;
        case message_part::mode:
            (void)std::snprintf(number, sizeof number, "%04llo", part.value);
            add_text(text, number);
            break;
    }
}

// Whether `c` ends a conversion: one of printf's conversion letters.
bool ends_conversion(char c) {
    return c != '\0' && std::strchr("diouxXeEfFgGaAcspn", c) != nullptr;
}

// The sentence, each conversion in it replaced by the part it stands for
// (message.hpp): the next part, or part N for %N$; one that stands for no
// part is left out.
void add_sentence(text_sink& text, const message& said) {
    std::size_t next = 0;
    const char* at = said.sentence;
    while (*at != '\0') {
        if (*at != '%') {
            add_char(text, *at++);
            continue;
        }
        ++at;
        if (*at == '%') {
            add_char(text, *at++);
            continue;
        }
        std::size_t position = 0;
        const char* digit = at;
        for (; *digit >= '0' && *digit <= '9'; ++digit) {
            position = position * 10 + static_cast<std::size_t>(*digit - '0');
        }
        std::size_t index = next;
        if (*digit == '$' && position > 0) {
            index = position - 1;
            at = digit + 1;
        }
        while (*at != '\0' && !ends_conversion(*at)) {
            ++at;
        }
        if (*at != '\0') {
            ++at;
        }
        if (index < said.count) {
            add_part(text, said.parts[index]);
        }
        next = index + 1;
    }
}

// The sentence, then the reason, as ": TEXT", where one is given.
void add_message(text_sink& text, const message& said) {
    add_sentence(text, said);
    if (said.reason_given) {
        if (*said.sentence != '\0') {
            add_text(text, ": ");
        }
        add_text(text, std::strerror(said.reason));
    }
}

}  // namespace

void set_program_name(const char* name) {
    name_of_program = name;
}

const char* program_name() {
    return name_of_program;
}

void report(const char* name, const message& said) {
    text_sink text;
    text.fd = STDERR_FILENO;
    add_text(text, name_of_program);
    if (name != nullptr) {
        add_text(text, ": ");
        quote_name_into(name, put_in_line, &text);
    }
    if (*said.sentence != '\0' || said.reason_given) {
        add_text(text, ": ");
    }
    add_message(text, said);
    add_char(text, '\n');
    flush(text);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the file, then what failed, as in the line
void report(const char* name, const char* what, int reason) {
    const message said = says(what != nullptr ? what : "");
    report(name, reason != 0 ? and_why(said, reason) : said);
}

bool write_line(int fd, const message& said) {
    return write_record(fd, said, '\n');
}

bool write_record(int fd, const message& said, char end) {
    text_sink text;
    text.fd = fd;
    add_message(text, said);
    add_char(text, end);
    flush(text);
    errno = text.error;
    return !text.failed;
}

void report_usage_error(const char* problem) {
    if (problem != nullptr) {
        report(nullptr, problem, 0);
    }
    (void)write_line(STDERR_FILENO,
                     says(_("Try '%s --help' for more information."), {words(name_of_program)}));
}
