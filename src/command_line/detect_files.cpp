// SPDX-License-Identifier: MIT
#include "command_line/detect_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "streams/source_message.hpp"
#include "streams/speech.hpp"
#include "streams/tally_input.hpp"

namespace {

// How judging one input went: told, or why not.
enum class judged { told, input_failed, changed, output_failed };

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
// `parts`, a mixed input's line also gives where its parts are; with
// `null_lines`, the name is as it is and the line ends in a NUL. `opened`
// is the status of a regular file just opened, or null.
judged detect_open(int fd, const char* shown, bool parts, bool null_lines,
                   const struct stat* opened = nullptr) {
    code_page_tally tally = parts ? start_tally_of_parts() : start_tally();
    if (!(opened != nullptr ? tally_opened_file(fd, *opened, tally) : tally_input(fd, tally))) {
        return judged::input_failed;
    }
    const code_page_verdict verdict = judge_tally(tally);
    const char* named = other_code_page_name(other_code_page_of(tally));
    const parts_text ranges = ranges_of(mixed_parts(tally), tally.bytes);
    // The verdict, the code page named and the ranges in their own words in
    // every locale: scripts read them.
    const message line =
        says("%s: %s%s%s%s", {null_lines ? words(shown) : quoted(shown),
                              words(verdict_name(verdict)), words(named != nullptr ? " " : ""),
                              words(named != nullptr ? named : ""), words(ranges.text)});
    return write_record(STDOUT_FILENO, line, null_lines ? '\0' : '\n') ? judged::told
                                                                       : judged::output_failed;
}

// Judges the open `fd` and closes it, errno kept.
judged detect_and_close(int fd, const char* shown, bool parts, bool null_lines,
                        const struct stat* opened = nullptr) {
    const judged result = detect_open(fd, shown, parts, null_lines, opened);
    const int reason = errno;
    (void)close(fd);
    errno = reason;
    return result;
}

judged detect_one(const char* name, bool parts, bool null_lines) {
    if (std::strcmp(name, "-") == 0) {
        return detect_open(STDIN_FILENO, name, parts, null_lines);
    }
    const int fd = off_standard_streams(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return judged::input_failed;
    }
    return detect_and_close(fd, name, parts, null_lines);
}

// Judges a walk's regular file, opened from its folder and never through
// a link, as long as it is still the file listed: a FIFO put in its place
// is not waited on.
judged detect_walked(const source_entry& entry, bool parts, bool null_lines) {
    const int fd = off_standard_streams(openat(
        entry.folder, entry.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0) {
        return errno == ELOOP ? judged::changed : judged::input_failed;
    }
    struct stat status = {};
    const bool examined = fstat(fd, &status) == 0;
    const int reason = errno;
    if (!examined || !S_ISREG(status.st_mode) || status.st_ino != entry.inode) {
        (void)close(fd);
        errno = reason;
        return examined ? judged::changed : judged::input_failed;
    }
    return detect_and_close(fd, entry.shown, parts, null_lines, &status);
}

}  // namespace

int detect_files(name_source& names, bool parts, bool null_lines) {
    bool all_read = true;
    for (source_entry entry;;) {
        next_from_source(names, entry);
        if (entry.step == source_step::done) {
            break;
        }
        if (is_source_problem(entry)) {
            report_source_problem(entry);
            all_read = false;
            continue;
        }
        const judged result = entry.step == source_step::walked
                                  ? detect_walked(entry, parts, null_lines)
                                  : detect_one(entry.shown, parts, null_lines);
        note_file_done();
        switch (result) {
            case judged::told:
                break;
            case judged::input_failed:
                report(entry.shown, nullptr, errno);
                all_read = false;
                break;
            case judged::changed:
                report(entry.shown, _("changed while the tree was walked; not read"), 0);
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
