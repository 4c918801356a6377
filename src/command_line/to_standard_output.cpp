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

// Where one input stands: still to be copied, finished (converted, or with
// nothing in it to convert), or failed, on the input's side or on the
// output's, which ends the run.
enum class stage { to_copy, finished, input_failed, output_failed };

// An input's stage, and where it failed, what to say and the system's reason
// (an errno value, 0 for none). A failure is one line: `NAME: WHAT: REASON`
// for an input, with WHAT left out where the reason says it all, and
// `WHAT: REASON` for the output, which names no input. Standard input given
// by no name keeps the messages it always had, as in `read error: REASON`.
struct input_state {
    stage now;
    const char* what = nullptr;
    int reason = 0;
};

// Whether the output can feed the input, and so whether it is to be copied.
input_state judge_input(bool named, const stream_facts& in, const stream_facts& out) {
    switch (output_feeds_input(in, out)) {
        case feedback::none:
            return {stage::to_copy};
        case feedback::input_at_end:
            return {stage::finished};
        case feedback::loops:
            return {stage::input_failed, "input file is output file"};
        case feedback::unknown:
            return {stage::input_failed,
                    named ? "cannot compare it with standard output"
                          : "cannot compare standard input and output",
                    errno};
    }
    return {stage::input_failed, "cannot compare it with standard output", EINVAL};
}

// Converts the open input `fd`, named `name` (null for standard input given
// by no name), to standard output.
input_state convert_open_input(const translation& how, const char* name, int fd,
                               const stream_facts& out, std::size_t most) {
    // A named input's read error is said by the reason alone, after its name.
    const char* const read_failure = name == nullptr ? "read error" : nullptr;
    stream_facts in;
    if (!examine_stream(fd, in)) {
        return {stage::input_failed, name == nullptr ? "cannot examine standard input" : nullptr,
                errno};
    }
    const input_state judged = judge_input(name != nullptr, in, out);
    if (judged.now != stage::to_copy) {
        return judged;
    }
    switch (copy_translated(how, most, in, STDOUT_FILENO)) {
        case copy_result::done:
            break;
        case copy_result::read_failed:
            return {stage::input_failed, read_failure, errno};
        case copy_result::write_failed:
            return {stage::output_failed, "write error", errno};
    }
    return {stage::finished};
}

// Converts one input, standard input where `name` is null or `-`, to
// standard output.
input_state convert_one(const translation& how, const char* name, const stream_facts& out,
                        std::size_t most) {
    if (name == nullptr || std::strcmp(name, "-") == 0) {
        return convert_open_input(how, name, STDIN_FILENO, out, most);
    }
    const int fd = off_standard_streams(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return {stage::input_failed, nullptr, errno};
    }
    const input_state result = convert_open_input(how, name, fd, out, most);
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
        const char* name = count == 0 ? nullptr : names[i];
        const input_state state = convert_one(how, name, out, most);
        if (state.now == stage::input_failed || state.now == stage::output_failed) {
            report(state.now == stage::input_failed ? name : nullptr, state.what, state.reason);
            all_converted = false;
        }
        if (state.now == stage::output_failed) {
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
