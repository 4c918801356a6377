// SPDX-License-Identifier: MIT
#include "command_line/to_standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "in_place/file_place.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/diagnostics.hpp"
#include "streams/filter_loop.hpp"

namespace {

// Where the run stands after one input.
enum class outcome { converted, input_failed, output_failed };

// One line about an input: a named one (`-` included) is named, as in
// `NAME: reason`; standard input given by no name keeps the messages it
// always had, as in `read error: reason`.
void report_input_failure(const char* name, const char* what, int reason) {
    report(name, name == nullptr ? what : nullptr, reason);
}

// What is to be done with an input, and why not where it is refused.
struct verdict {
    enum { convert, skip, refused } action;
    const char* what = nullptr;  // for a refusal: what to say
    int reason = 0;
};

// Whether the output can feed the input.
verdict judge_input(bool named, const stream_facts& in, const stream_facts& out) {
    switch (output_feeds_input(in, out)) {
        case feedback::none:
            return {verdict::convert};
        case feedback::input_at_end:
            return {verdict::skip};
        case feedback::loops:
            return {verdict::refused, "input file is output file"};
        case feedback::unknown:
            return {verdict::refused,
                    named ? "cannot compare it with standard output"
                          : "cannot compare standard input and output",
                    errno};
    }
    return {verdict::refused, "cannot compare it with standard output", EINVAL};
}

// Converts the open input `fd`, named `name` (null for standard input given
// by no name), to standard output.
outcome convert_open_input(const translation& how, const char* name, int fd,
                           const stream_facts& out, std::size_t most) {
    stream_facts in;
    if (!examine_stream(fd, in)) {
        report_input_failure(name, "cannot examine standard input", errno);
        return outcome::input_failed;
    }
    const verdict judged = judge_input(name != nullptr, in, out);
    switch (judged.action) {
        case verdict::convert:
            break;
        case verdict::skip:
            return outcome::converted;
        case verdict::refused:
            report(name, judged.what, judged.reason);
            return outcome::input_failed;
    }
    switch (copy_translated(how, most, in, STDOUT_FILENO)) {
        case copy_result::done:
            return outcome::converted;
        case copy_result::read_failed:
            report_input_failure(name, "read error", errno);
            return outcome::input_failed;
        case copy_result::write_failed:
            report(nullptr, "write error", errno);
            return outcome::output_failed;
    }
    return outcome::output_failed;
}

// Converts one input, standard input where `name` is null or `-`, to
// standard output.
outcome convert_one(const translation& how, const char* name, const stream_facts& out,
                    std::size_t most) {
    if (name == nullptr || std::strcmp(name, "-") == 0) {
        return convert_open_input(how, name, STDIN_FILENO, out, most);
    }
    const int fd = off_standard_streams(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        report(name, nullptr, errno);
        return outcome::input_failed;
    }
    const outcome result = convert_open_input(how, name, fd, out, most);
    (void)close(fd);
    return result;
}

}  // namespace

int convert_to_standard_output(const translation& how, const char* const* names, int count) {
    stream_facts out;
    if (!examine_stream(STDOUT_FILENO, out)) {
        report(nullptr, "cannot examine standard output", errno);
        return EXIT_FAILURE;
    }
    const std::size_t most = block_size_for(out);
    bool all_converted = true;
    for (int i = 0; i < (count == 0 ? 1 : count); ++i) {
        switch (convert_one(how, count == 0 ? nullptr : names[i], out, most)) {
            case outcome::converted:
                break;
            case outcome::input_failed:
                all_converted = false;
                break;
            case outcome::output_failed:
                return EXIT_FAILURE;
        }
    }
    // Some file systems report a full disk or a quota only when the file is
    // closed. A standard output that was never open took no write, since any
    // write to it would have failed and ended the run.
    if (out.open && close(STDOUT_FILENO) != 0) {
        report(nullptr, "write error", errno);
        return EXIT_FAILURE;
    }
    return all_converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
