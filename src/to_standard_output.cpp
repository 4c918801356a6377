// SPDX-License-Identifier: MIT
#include "to_standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Where the run stands after one input.
enum class outcome { converted, input_failed, output_failed };

// One line about an input. Standard input given by no name keeps the
// messages it always had ("read error: ..."); a named input is named, as in
// `NAME: reason`, `-` included.
void report_input_failure(const char* program_name, const char* name, const char* what,
                          int reason) {
    (void)std::fprintf(stderr, "%s: %s: %s\n", program_name, name == nullptr ? what : name,
                       std::strerror(reason));
}

// What is to be done with an input that can be examined.
enum class verdict { convert, skip, refused };

// Whether the output can feed the input; one line where it may, or where
// that cannot be told.
verdict judge_input(const char* program_name, const char* name, const stream_facts& in,
                    const stream_facts& out) {
    switch (output_feeds_input(in, out)) {
        case feedback::none:
            return verdict::convert;
        case feedback::input_at_end:
            return verdict::skip;
        case feedback::loops:
            if (name == nullptr) {
                (void)std::fprintf(stderr, "%s: input file is output file\n", program_name);
            } else {
                (void)std::fprintf(stderr, "%s: %s: input file is output file\n", program_name,
                                   name);
            }
            return verdict::refused;
        case feedback::unknown:
            if (name == nullptr) {
                report_failure(program_name, "cannot compare standard input and output", errno);
            } else {
                (void)std::fprintf(stderr, "%s: %s: cannot compare it with standard output: %s\n",
                                   program_name, name, std::strerror(errno));
            }
            return verdict::refused;
    }
    return verdict::refused;
}

// Converts one input, standard input where `name` is null or `-`, to
// standard output.
outcome convert_one(const char* program_name, const translation& how, const char* name,
                    const stream_facts& out, std::size_t most) {
    const bool is_standard_input = name == nullptr || std::strcmp(name, "-") == 0;
    const int fd = is_standard_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_input_failure(program_name, name, "", errno);
        return outcome::input_failed;
    }
    stream_facts in;
    verdict judged = verdict::refused;
    if (examine_stream(fd, in)) {
        judged = judge_input(program_name, name, in, out);
    } else {
        report_input_failure(program_name, name, "cannot examine standard input", errno);
    }
    outcome result = judged == verdict::skip ? outcome::converted : outcome::input_failed;
    if (judged == verdict::convert) {
        switch (copy_translated(how, most, in, STDOUT_FILENO)) {
            case copy_result::done:
                result = outcome::converted;
                break;
            case copy_result::read_failed:
                report_input_failure(program_name, name, "read error", errno);
                break;
            case copy_result::write_failed:
                report_failure(program_name, "write error", errno);
                result = outcome::output_failed;
                break;
        }
    }
    if (!is_standard_input) {
        (void)close(fd);
    }
    return result;
}

}  // namespace

int convert_to_standard_output(const char* program_name, const translation& how,
                               const char* const* names, int count) {
    stream_facts out;
    if (!examine_stream(STDOUT_FILENO, out)) {
        report_failure(program_name, "cannot examine standard output", errno);
        return EXIT_FAILURE;
    }
    const std::size_t most = block_size_for(out);
    bool all_converted = true;
    for (int i = 0; i < (count == 0 ? 1 : count); ++i) {
        switch (convert_one(program_name, how, count == 0 ? nullptr : names[i], out, most)) {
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
        report_failure(program_name, "write error", errno);
        return EXIT_FAILURE;
    }
    return all_converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
