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
#include "detection/other_letters.hpp"
#include "kernels/translate_run.hpp"
#include "streams/close_output.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/filter_input.hpp"
#include "streams/filter_loop.hpp"
#include "streams/message.hpp"
#include "streams/progress.hpp"
#include "streams/read_input.hpp"
#include "streams/report.hpp"
#include "streams/source_message.hpp"
#include "streams/speech.hpp"
#include "streams/thread_count.hpp"
#include "streams/watched_copy.hpp"

namespace {

// Where one input stands: still to be copied, finished (converted, or with
// nothing in it to convert), or failed, on the input's side or on the
// output's, which ends the run.
enum class stage { to_copy, finished, input_failed, output_failed };

// A stream that --guard found mixed only after it had begun to write it
// converted: `found` where it did, and `from` the byte (counting from 0)
// from which it copied the rest as it was.
struct mixed_later {
    bool found = false;
    std::uint64_t from = 0;
};

// An input's stage, and where it failed, what to say (marked for
// translation, and translated where it is said) and the system's reason (an
// errno value, 0 for none). A failure is one line: `NAME: WHAT: REASON`
// for an input, with WHAT left out where the reason says it all, and
// `WHAT: REASON` for the output, which names no input. Standard input given
// by no name keeps the messages it always had, as in `read error: REASON`.
struct input_state {
    stage now;
    const char* what = nullptr;
    int reason = 0;
    guard_decision guarded = {};  // finished: whether --guard left it alone
    mixed_later mixed = {};       // finished: whether --guard stopped converting it
};

// How each input is copied: its translation, the most to take at a time for
// the output, and whether --guard judges it first, looking for `source`,
// and then watches it with the counting form of the translation's kernel.
struct copy_plan {
    const translation& how;
    std::size_t most;
    bool guard;
    code_page_verdict source;
    translate_count_kernel run_counting;
    bool output_shared;  // thread_count.hpp
};

// With --guard, an input to standard output is judged on this much from its
// first byte past 0x7F on, or on all of a shorter rest, before any of that
// is written; the ASCII before it is written as it comes, since a
// conversion leaves ASCII as it is. A multiple of 4096, for an input opened
// with O_DIRECT.
constexpr std::size_t guard_judged_bytes = std::size_t{64} * 1024;

// What --guard reads an input to standard output into, a block at a time:
// the ASCII at its start, then the part judged, then the rest. Room for a
// block, and for the judged part after the ASCII of a block. Page-aligned,
// for O_DIRECT.
alignas(4096) std::uint8_t guarded_block[filter_buffer_size + guard_judged_bytes];

// What --guard writes a block past the judged part from: its translation,
// made as the block is read for the other code page's letters, while the
// block itself stays as it came for the tally and for a rest that is to be
// copied as it is.
alignas(4096) std::uint8_t converted_block[sizeof guarded_block];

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

// How many bytes of data[0, length) come before the first past 0x7F:
// `length` where there is none. A word at a time, so that a long run of
// ASCII costs little more than reading it.
std::size_t ascii_bytes_at_start(const std::uint8_t* data, std::size_t length) {
    constexpr std::uint64_t upper_bits = 0x8080808080808080U;
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        if ((word & upper_bits) != 0) {
            break;
        }
    }
    while (i < length && data[i] < 0x80) {
        ++i;
    }
    return i;
}

// Copies the rest of `in` through `way` to standard output: `state`,
// finished, or where the copy failed.
input_state copy_rest(const translation& way, std::size_t most, const char* read_failure,
                      const stream_facts& in, input_state state) {
    switch (copy_translated(way, most, in, STDOUT_FILENO)) {
        case copy_result::done:
            break;
        case copy_result::read_failed:
            return {stage::input_failed, read_failure, errno};
        case copy_result::write_failed:
            return {stage::output_failed, N_("write error"), errno};
    }
    state.now = stage::finished;
    return state;
}

// Copies the rest of `in` through unchanged, after --guard left it alone,
// or stopped converting it.
input_state copy_rest_unchanged(const copy_plan& plan, const char* read_failure,
                                const stream_facts& in, const input_state& state) {
    const translation unchanged = {&unchanged_prepared, plan.how.run};
    return copy_rest(unchanged, plan.most, read_failure, in, state);
}

// What --guard's look at each block past the judged part makes: the tally
// as it stands after the blocks taken before, the tally after this one, and
// where in it the input came to read as mixed.
struct block_watch {
    code_page_verdict source;
    const code_page_tally* before;
    code_page_tally after;
    mixed_in_block mixed;
};

// A count for each window of a block that the watch looks at
// (other_letters.hpp).
std::uint8_t window_counts[sizeof guarded_block / letter_window_bytes + 1];

// Tallies a block, converted by the counting kernel as it was taken, on
// into the tally where it may hold the other code page's text (the watch
// of other_letters.hpp), and where the tally comes to read the input as
// mixed, puts the block's bytes from the end of the stretch where it did
// back in its translation's place, as they came.
void look_at_block(const counted_block& block, void* context) {
    block_watch& watch = *static_cast<block_watch*>(context);
    watch.after = *watch.before;
    watch.mixed =
        watch_block(watch.after, {.source = watch.source, .window_counts = window_counts}, block);
    if (watch.mixed.found) {
        std::memcpy(block.translated + watch.mixed.end, block.original + watch.mixed.end,
                    block.length - watch.mixed.end);
    }
}

// Writes a block that look_at_block saw, `written` bytes into the input,
// and moves the tally on: to_copy where the input is to be watched on.
input_state write_watched(const block_watch& watch, std::size_t length, code_page_tally& tally,
                          std::uint64_t written, input_state state) {
    if (!write_all(STDOUT_FILENO, converted_block, length)) {
        return {stage::output_failed, N_("write error"), errno};
    }
    note_bytes(length);
    tally = watch.after;
    if (watch.mixed.found) {
        state.mixed = {true, written + watch.mixed.end};
        state.now = stage::finished;
    }
    return state;
}

// What the threads made of the first of the rest of an input: not asked
// yet, asked and left to one thread, or taken on them.
enum class threaded_part { not_yet, one_thread, taken };

// Converts the first of the rest of `in` on threads where it takes them,
// `written` bytes into it, once one thread would take `next_block` bytes
// as each thread does, watching it from `tally`. Taken on them, `state` is
// to_copy where the rest is to be taken as before, with `written` moved on
// over what they took; finished where it turned out mixed, the input then
// at the byte from which the rest is to be copied as it is; or failed.
threaded_part watch_threaded_part(const copy_plan& plan, const char* read_failure,
                                  const stream_facts& in, code_page_tally& tally,
                                  std::size_t next_block, std::uint64_t& written,
                                  input_state& state) {
    const watched_on_threads threaded = watch_on_threads({.how = plan.how,
                                                          .run_counting = plan.run_counting,
                                                          .source = plan.source,
                                                          .output_shared = plan.output_shared},
                                                         in, tally, next_block);
    if (threaded.taken.failed) {
        state = threaded.taken.result == copy_result::read_failed
                    ? input_state{stage::input_failed, read_failure, errno}
                    : input_state{stage::output_failed, N_("write error"), errno};
        return threaded_part::taken;
    }
    note_bytes(threaded.taken.bytes);
    if (threaded.mixed) {
        state.mixed = {true, written + threaded.mixed_at};
        state.now = stage::finished;
    }
    written += threaded.taken.bytes;
    return !threaded.asked                              ? threaded_part::not_yet
           : threaded.taken.bytes > 0 || threaded.mixed ? threaded_part::taken
                                                        : threaded_part::one_thread;
}

// Converts the rest of `in` after the judged part, `written` bytes into it,
// the `pending` bytes at `data` first, then each block as the plain filter
// takes it (filter_input.hpp), tallying it on into `tally` block by block:
// where the tally comes to read the input as mixed, the rest, from the end
// of the stretch where it did, is copied as it is.
input_state convert_watching(const copy_plan& plan, const char* read_failure,
                             const stream_facts& in, code_page_tally& tally, std::uint64_t written,
                             input_state state, const std::uint8_t* data, std::size_t pending) {
    block_watch watch = {.source = plan.source, .before = &tally, .after = tally, .mixed = {}};
    const counting_take take = {.table = plan.how.table,
                                .run_counting = plan.run_counting,
                                .counted = &other_letters_in(plan.source),
                                .look = look_at_block,
                                .context = &watch};
    if (pending > 0) {
        const std::size_t counted =
            plan.run_counting(*take.table, *take.counted, data, converted_block, pending);
        look_at_block({.original = data,
                       .translated = converted_block,
                       .length = pending,
                       .counted = counted},
                      &watch);
        state = write_watched(watch, pending, tally, written, state);
        written += pending;
    }
    filter_input input;
    start_input(input, in.fd, &in.status, plan.most);
    threaded_part threads = threaded_part::not_yet;
    while (state.now == stage::to_copy) {
        if (threads == threaded_part::not_yet) {
            threads = watch_threaded_part(plan, read_failure, in, tally,
                                          next_read_bytes(input.reader), written, state);
            if (threads == threaded_part::taken) {
                end_input(input);
                if (state.now != stage::to_copy) {
                    break;
                }
                start_input(input, in.fd, &in.status, plan.most);
            }
        }
        const ssize_t got = take_counted_input(
            input, take, {.read = guarded_block, .translated = converted_block}, plan.most);
        if (got <= 0) {
            if (got < 0) {
                state = {stage::input_failed, read_failure, errno};
            } else {
                state.now = stage::finished;
            }
            break;
        }
        state = write_watched(watch, static_cast<std::size_t>(got), tally, written, state);
        written += static_cast<std::uint64_t>(got);
    }
    const int reason = errno;
    end_input(input);
    errno = reason;
    if (state.mixed.found && state.now == stage::finished) {
        return copy_rest_unchanged(plan, read_failure, in, state);
    }
    return state;
}

// Where the ASCII at the start of an input left it: finished, failed or
// left alone, or still to copy, with guarded_block[start, end) from its
// first byte past 0x7F on, `written` bytes before them, and the tally to
// judge them by.
struct after_ascii {
    input_state state;
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint64_t written = 0;
};

// The verdict on the ASCII at the start of an input alone, where the rest
// of it, the `rest` bytes of the block after the ASCII, are written as they
// are, and copied on so, where --guard leaves it; to_copy where it converts.
input_state judge_ascii(const copy_plan& plan, const char* read_failure, const stream_facts& in,
                        const code_page_tally& tally, std::size_t ascii, std::size_t rest) {
    input_state state = {stage::to_copy};
    state.guarded = decide_guard(judge_tally(tally), plan.source);
    if (rest == 0 && ascii == 0) {
        state.now = stage::finished;  // the end of the input
        return state;
    }
    if (state.guarded.convert) {
        return state;
    }
    if (!write_all(STDOUT_FILENO, guarded_block + ascii, rest)) {
        return {stage::output_failed, N_("write error"), errno};
    }
    note_bytes(rest);
    return copy_rest_unchanged(plan, read_failure, in, state);
}

// Writes the ASCII at the start of `in` as it comes, tallying its first
// guard_judged_bytes, which are judged alone where they are all ASCII, as
// is a start that settles the verdict, and an input that is ASCII alone.
after_ascii write_ascii_start(const copy_plan& plan, const char* read_failure,
                              const stream_facts& in, code_page_tally& tally) {
    after_ascii after = {{stage::to_copy}};
    bool judged_alone = false;
    for (;;) {
        const ssize_t got = read_available(in.fd, guarded_block, plan.most);
        if (got < 0) {
            return {{stage::input_failed, read_failure, errno}};
        }
        const auto length = static_cast<std::size_t>(got);
        const std::size_t ascii = ascii_bytes_at_start(guarded_block, length);
        if (!judged_alone) {
            const std::uint64_t room = guard_judged_bytes - tally.bytes;
            tally_bytes(tally, guarded_block,
                        ascii < room ? ascii : static_cast<std::size_t>(room));
        }
        if (!write_all(STDOUT_FILENO, guarded_block, ascii)) {
            return {{stage::output_failed, N_("write error"), errno}};
        }
        note_bytes(ascii);
        after.written += ascii;
        const bool judge_now =
            !judged_alone && (tally.bytes == guard_judged_bytes || tally_settled(tally));
        if (length == 0 || judge_now) {
            judged_alone = true;
            after.state = judge_ascii(plan, read_failure, in, tally, ascii, length - ascii);
            if (after.state.now != stage::to_copy) {
                return after;
            }
        }
        if (ascii < length) {
            after.start = ascii;
            after.end = length;
            if (judged_alone) {
                tally = start_tally();  // its first guard_judged_bytes were ASCII
            }
            return after;
        }
    }
}

// With --guard: writes the ASCII at the start of `in` as it comes, judges
// the next guard_judged_bytes from the first byte past 0x7F on, and writes
// them converted or as they are; then copies the rest the same way, and
// where it converts, stops converting if the input turns out mixed.
input_state copy_guarded(const copy_plan& plan, const char* read_failure, const stream_facts& in) {
    code_page_tally tally = start_tally();
    const after_ascii after = write_ascii_start(plan, read_failure, in, tally);
    if (after.state.now != stage::to_copy) {
        return after.state;
    }
    std::uint8_t* const start = guarded_block + after.start;
    std::size_t held = after.end - after.start;
    if (held < guard_judged_bytes) {
        const ssize_t more = read_up_to(in.fd, start + held, guard_judged_bytes - held);
        if (more < 0) {
            return {stage::input_failed, read_failure, errno};
        }
        held += static_cast<std::size_t>(more);
    }
    const std::size_t length = held < guard_judged_bytes ? held : guard_judged_bytes;
    tally_bytes(tally, start, length);
    input_state state = {stage::to_copy};
    state.guarded = decide_guard(judge_tally(tally), plan.source);
    if (state.guarded.convert) {
        plan.how.run(*plan.how.table, start, start, length);
    }
    // The judged part, and what came with it in the same block.
    const std::size_t rest = held - length;
    if (!write_all(STDOUT_FILENO, start, state.guarded.convert ? length : held)) {
        return {stage::output_failed, N_("write error"), errno};
    }
    note_bytes(state.guarded.convert ? length : held);
    if (!state.guarded.convert) {
        return copy_rest_unchanged(plan, read_failure, in, state);
    }
    return convert_watching(plan, read_failure, in, tally, after.written + length, state,
                            start + length, rest);
}

// Whether the output can feed the input, and so whether it is to be copied.
input_state check_feedback(bool named, const stream_facts& in, const stream_facts& out) {
    switch (output_feeds_input(in, out)) {
        case feedback::none:
            return {stage::to_copy};
        case feedback::input_at_end:
            return {stage::finished};
        case feedback::loops:
            return {stage::input_failed, N_("input file is output file")};
        case feedback::unknown:
            return {stage::input_failed,
                    named ? N_("cannot compare it with standard output")
                          : N_("cannot compare standard input and output"),
                    errno};
    }
    return {stage::input_failed, N_("cannot compare it with standard output"), EINVAL};
}

// Converts the open input `fd`, named `name` (null for standard input given
// by no name), to standard output.
input_state convert_open_input(const copy_plan& plan, const char* name, int fd,
                               const stream_facts& out) {
    // A named input's read error is said by the reason alone, after its name.
    const char* const read_failure = name == nullptr ? N_("read error") : nullptr;
    stream_facts in;
    if (!examine_stream(fd, in)) {
        return {stage::input_failed,
                name == nullptr ? N_("cannot examine standard input") : nullptr, errno};
    }
    input_state state = check_feedback(name != nullptr, in, out);
    if (state.now != stage::to_copy) {
        return state;
    }
    if (S_ISREG(in.status.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        tell_file_size(static_cast<std::uint64_t>(
            at >= 0 && at < in.status.st_size ? in.status.st_size - at : in.status.st_size));
    }
    if (plan.guard) {
        return copy_guarded(plan, read_failure, in);
    }
    return copy_rest(plan.how, plan.most, read_failure, in, state);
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

// Says what --guard did with the input `name`, finished in `state`, where
// it did not convert all of it; false where that makes the run fail.
bool report_guard(const char* name, const input_state& state) {
    const char* const shown = name == nullptr ? "-" : name;
    if (!state.guarded.convert) {
        report(shown, says(_("%s; left as it is"), {words(_(state.guarded.why))}));
        return !state.guarded.fails_run;
    }
    if (state.mixed.found) {
        // What was written converted cannot be taken back; a person should
        // look at the rest.
        report(shown, says(_("CP866 and KOI8-R mixed from byte %llu on; the rest copied as it is"),
                           {figure(state.mixed.from)}));
        return false;
    }
    return true;
}

// Converts `name` (null for standard input when no FILE is named) and says
// what failed; false where the output failed, which ends the run.
bool convert_named(const copy_plan& plan, const char* name, const stream_facts& out,
                   bool& all_converted) {
    const input_state state = convert_one(plan, name, out);
    note_file_done();
    if (state.now == stage::finished && !report_guard(name, state)) {
        all_converted = false;
    }
    if (state.now == stage::input_failed || state.now == stage::output_failed) {
        report(state.now == stage::input_failed ? name : nullptr,
               state.what != nullptr ? _(state.what) : nullptr, state.reason);
        all_converted = false;
    }
    return state.now != stage::output_failed;
}

}  // namespace

int convert_to_standard_output(const translation& how, name_source& names, bool guard,
                               code_page_verdict source) {
    stream_facts out;
    if (!examine_stream(STDOUT_FILENO, out)) {
        report(nullptr, _("cannot examine standard output"), errno);
        return EXIT_FAILURE;
    }
    const copy_plan plan = {how,
                            block_size_for(out),
                            guard,
                            source,
                            guard ? choose_translate_count_kernel() : nullptr,
                            output_may_be_shared(out)};
    bool all_converted = true;
    if (names.settings.list == nullptr && names.settings.operand_count == 0) {
        if (!convert_named(plan, nullptr, out, all_converted)) {
            return EXIT_FAILURE;
        }
    }
    for (source_entry next; names.settings.list != nullptr || names.settings.operand_count > 0;) {
        next_from_source(names, next);
        if (next.step == source_step::done) {
            break;
        }
        if (is_source_problem(next)) {
            report_source_problem(next);
            all_converted = false;
        } else if (!convert_named(plan, next.shown, out, all_converted)) {
            return EXIT_FAILURE;
        }
    }
    // Every write so far went whole: a failed one ended the run above.
    if (!close_standard_output(0)) {
        return EXIT_FAILURE;
    }
    return all_converted ? EXIT_SUCCESS : EXIT_FAILURE;
}
