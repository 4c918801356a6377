// SPDX-License-Identifier: MIT
#include "command_line/to_standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "detection/guard_rule.hpp"
#include "streams/close_output.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/filter_loop.hpp"
#include "streams/message.hpp"
#include "streams/report.hpp"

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
    guard_decision guarded = {};  // finished: whether --guard left it alone
};

// How each input is copied: its translation, the most to take at a time for
// the output, and whether --guard judges it first, looking for `source`.
struct copy_plan {
    const translation& how;
    std::size_t most;
    bool guard;
    code_page_verdict source;
};

// The most --guard reads of an input to standard output before it writes
// any of it: its verdict is on this much, or on all of a shorter input. A
// multiple of 4096, for an input opened with O_DIRECT.
constexpr std::size_t guard_judged_bytes = std::size_t{64} * 1024;

// The start of an input --guard judges before writing any of it.
alignas(4096) std::uint8_t judged[guard_judged_bytes];

// Every byte as it is: what --guard copies an input it leaves alone
// through, by the same loop and kernels as a conversion.
constexpr inverse_table unchanged_entries() {
    inverse_table unchanged = {};
    for (int i = 0; i < 128; ++i) {
        unchanged.entries[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return unchanged;
}
constexpr inverse_table unchanged_table = unchanged_entries();
constexpr prepared_table unchanged_prepared = prepare_table(unchanged_table.entries);

// With --guard: reads the start of `in`, judges it, and writes it, converted
// or as it is. `way` is then what the rest is copied through.
input_state guard_start(const copy_plan& plan, const char* read_failure, const stream_facts& in,
                        translation& way) {
    const ssize_t got = read_up_to(in.fd, judged, sizeof judged);
    if (got < 0) {
        return {stage::input_failed, read_failure, errno};
    }
    const auto length = static_cast<std::size_t>(got);
    code_page_tally tally = start_tally();
    tally_bytes(tally, judged, length);
    const guard_decision decision = decide_guard(judge_tally(tally), plan.source);
    if (decision.convert) {
        plan.how.run(*plan.how.table, judged, judged, length);
    } else {
        way = {&unchanged_prepared, plan.how.run};
    }
    if (!write_all(STDOUT_FILENO, judged, length)) {
        return {stage::output_failed, "write error", errno};
    }
    input_state state = {stage::to_copy};
    state.guarded = decision;
    return state;
}

// Whether the output can feed the input, and so whether it is to be copied.
input_state check_feedback(bool named, const stream_facts& in, const stream_facts& out) {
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
input_state convert_open_input(const copy_plan& plan, const char* name, int fd,
                               const stream_facts& out) {
    // A named input's read error is said by the reason alone, after its name.
    const char* const read_failure = name == nullptr ? "read error" : nullptr;
    stream_facts in;
    if (!examine_stream(fd, in)) {
        return {stage::input_failed, name == nullptr ? "cannot examine standard input" : nullptr,
                errno};
    }
    input_state state = check_feedback(name != nullptr, in, out);
    if (state.now != stage::to_copy) {
        return state;
    }
    translation way = plan.how;
    if (plan.guard) {
        state = guard_start(plan, read_failure, in, way);
        if (state.now != stage::to_copy) {
            return state;
        }
    }
    switch (copy_translated(way, plan.most, in, STDOUT_FILENO)) {
        case copy_result::done:
            break;
        case copy_result::read_failed:
            return {stage::input_failed, read_failure, errno};
        case copy_result::write_failed:
            return {stage::output_failed, "write error", errno};
    }
    state.now = stage::finished;
    return state;
}

// Converts one input, standard input where `name` is null or `-`, to
// standard output.
input_state convert_one(const copy_plan& plan, const char* name, const stream_facts& out) {
    if (name == nullptr || std::strcmp(name, "-") == 0) {
        return convert_open_input(plan, name, STDIN_FILENO, out);
    }
    const int fd = off_standard_streams(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return {stage::input_failed, nullptr, errno};
    }
    const input_state result = convert_open_input(plan, name, fd, out);
    (void)close(fd);
    return result;
}

}  // namespace

int convert_to_standard_output(const translation& how, const char* const* names, int count,
                               bool guard, code_page_verdict source) {
    stream_facts out;
    if (!examine_stream(STDOUT_FILENO, out)) {
        report(nullptr, "cannot examine standard output", errno);
        return EXIT_FAILURE;
    }
    const copy_plan plan = {how, block_size_for(out), guard, source};
    bool all_converted = true;
    for (int i = 0; i < (count == 0 ? 1 : count); ++i) {
        const char* name = count == 0 ? nullptr : names[i];
        const input_state state = convert_one(plan, name, out);
        if (state.now == stage::finished && !state.guarded.convert) {
            report(name == nullptr ? "-" : name,
                   says({words(state.guarded.why), words("; left as it is")}));
            all_converted = all_converted && !state.guarded.fails_run;
        }
        if (state.now == stage::input_failed || state.now == stage::output_failed) {
            report(state.now == stage::input_failed ? name : nullptr, state.what, state.reason);
            all_converted = false;
        }
        if (state.now == stage::output_failed) {
            return EXIT_FAILURE;
        }
    }
    // Every write so far went whole: a failed one ended the run above.
    if (!close_standard_output(0)) {
        return EXIT_FAILURE;
    }
    return all_converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
