// SPDX-License-Identifier: MIT
#include "command_line/detect_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detection/code_page_tally.hpp"
#include "streams/close_output.hpp"
#include "streams/descriptor_io.hpp"
#include "streams/message.hpp"
#include "streams/progress.hpp"
#include "streams/report.hpp"
#include "streams/speech.hpp"
#include "streams/tally_input.hpp"

namespace {

// How judging one input went.
enum class judged { told, input_failed, output_failed };

// The ranges of a mixed text's parts, as -v adds them to its line: each
// part's code page and its first and last byte, counting from 0, one after
// another, and "and more" where there are more than the tally keeps.
struct parts_text {
    // The longest a part can take, a code page and two 20-digit numbers
    // with the spaces and the dash, for each part the tally keeps, and the
    // words after them.
    static constexpr std::size_t part_room = 48;
    char text[part_room * code_page_parts::most_parts + part_room] = {};
};

parts_text ranges_of(const code_page_parts& found, std::uint64_t bytes) {
    parts_text out;
    std::size_t used = 0;
    for (int i = 0; i < found.count; ++i) {
        const std::uint64_t first = i == 0 ? 0 : found.parts[i].start;
        const std::uint64_t next = i + 1 < found.count ? found.parts[i + 1].start
                                   : found.more        ? found.more_from
                                                       : bytes;
        const int written =
            std::snprintf(out.text + used, sizeof out.text - used, " %s %" PRIu64 "-%" PRIu64,
                          verdict_name(found.parts[i].page == as_cp866 ? code_page_verdict::cp866
                                                                       : code_page_verdict::koi8r),
                          first, next - 1);
        used += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    if (found.more) {
        (void)std::snprintf(out.text + used, sizeof out.text - used, " %s", "and more");
    }
    return out;
}

// Judges the open input `fd` and prints its line, naming it `shown`; with
// `parts`, a mixed input's line also gives where its parts are.
judged detect_open(int fd, const char* shown, bool parts) {
    code_page_tally tally = parts ? start_tally_of_parts() : start_tally();
    if (!tally_input(fd, tally)) {
        return judged::input_failed;
    }
    const code_page_verdict verdict = judge_tally(tally);
    const char* named = other_code_page_name(other_code_page_of(tally));
    const parts_text ranges = ranges_of(mixed_parts(tally), tally.bytes);
    // The verdict, the code page named and the ranges in their own words in
    // every locale: scripts read them.
    const message line =
        says("%s: %s%s%s%s",
             {quoted(shown), words(verdict_name(verdict)), words(named != nullptr ? " " : ""),
              words(named != nullptr ? named : ""), words(ranges.text)});
    return write_line(STDOUT_FILENO, line) ? judged::told : judged::output_failed;
}

judged detect_one(const char* name, bool parts) {
    if (std::strcmp(name, "-") == 0) {
        return detect_open(STDIN_FILENO, name, parts);
    }
    const int fd = off_standard_streams(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return judged::input_failed;
    }
    const judged result = detect_open(fd, name, parts);
    const int reason = errno;
    (void)close(fd);
    errno = reason;
    return result;
}

}  // namespace

int detect_files(const char* const* names, int count, bool parts) {
    bool all_read = true;
    for (int i = 0; i < (count == 0 ? 1 : count); ++i) {
        const char* name = count == 0 ? "-" : names[i];
        const judged result = detect_one(name, parts);
        note_file_done();
        switch (result) {
            case judged::told:
                break;
            case judged::input_failed:
                report(name, nullptr, errno);
                all_read = false;
                break;
            case judged::output_failed: {
                const int reason = errno;
                report(nullptr, _("write error"), reason);
                return EXIT_FAILURE;
            }
        }
    }
    // Every line so far went whole: a failed one ended the run above.
    if (!close_standard_output(0)) {
        return EXIT_FAILURE;
    }
    return all_read ? EXIT_SUCCESS : EXIT_FAILURE;
}
