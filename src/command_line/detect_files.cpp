// SPDX-License-Identifier: MIT
#include "command_line/detect_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Judges the open input `fd` and prints its line, naming it `shown`.
judged detect_open(int fd, const char* shown) {
    code_page_tally tally = start_tally();
    if (!tally_input(fd, tally)) {
        return judged::input_failed;
    }
    // The verdict in its own words in every locale: scripts read it.
    const message line = says("%s: %s", {quoted(shown), words(verdict_name(judge_tally(tally)))});
    return write_line(STDOUT_FILENO, line) ? judged::told : judged::output_failed;
}

judged detect_one(const char* name) {
    if (std::strcmp(name, "-") == 0) {
        return detect_open(STDIN_FILENO, name);
    }
    const int fd = off_standard_streams(open(name, O_RDONLY | O_CLOEXEC));
    if (fd < 0) {
        return judged::input_failed;
    }
    const judged result = detect_open(fd, name);
    const int reason = errno;
    (void)close(fd);
    errno = reason;
    return result;
}

}  // namespace

int detect_files(const char* const* names, int count) {
    bool all_read = true;
    for (int i = 0; i < (count == 0 ? 1 : count); ++i) {
        const char* name = count == 0 ? "-" : names[i];
        const judged result = detect_one(name);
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
