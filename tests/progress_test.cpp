// SPDX-License-Identifier: MIT
// --progress as a user sees it on a terminal: a run longer than a second
// shows a line of files done of files known, bytes done and the rate, with
// the time left where it can be told (a single file whose size is known);
// no message or -v line is ever written into that line; and at the end it
// is gone. A shorter run shows nothing, and so does a run whose standard
// error is not a terminal, or whose converted text goes to the terminal.
//
// The terminal is a pseudo-terminal, and what it shows is worked out from
// the bytes the program wrote to it, as a terminal would: a carriage return
// goes back to the line's start, an erase clears the line from there on, a
// newline ends the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "in_place_helpers.hpp"
#include "text_fixtures.hpp"

namespace {

// What a terminal shows after the bytes written to it: the lines ended,
// the line the cursor is on at the end, and every line the program drew and
// then wrote over from its start (each at the moment it was erased past its
// end, which is how a progress line is drawn).
struct screen {
    std::vector<std::string> ended = {};
    std::string last;
    std::vector<std::string> drawn;
};

screen as_shown(const std::string& bytes) {
    screen shown;
    std::string line;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            cursor = 0;
        } else if (c == '\n') {
            shown.ended.push_back(line);
            line.clear();
            cursor = 0;
        } else if (bytes.compare(i, 3, "\033[K") == 0) {
            line.resize(cursor);
            if (!line.empty()) {
                shown.drawn.push_back(line);
            }
            i += 2;
        } else {
            if (cursor < line.size()) {
                line[cursor] = c;
            } else {
                line.push_back(c);
            }
            ++cursor;
        }
    }
    shown.last = line;
    return shown;
}

// Everything that can be read from `fd` until `done` is set and nothing
// more comes for a little while.
std::string drain(int fd, const std::atomic<bool>& done) {
    std::string got;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 300) <= 0) {
            if (done) {
                return got;
            }
            continue;
        }
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return got;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

// How long each piece of a slow standard input waits before it is written.
struct piece {
    int wait_ms;
    std::string bytes;
};

// Standard input given in pieces, each after its wait: a run of well over a
// second, whose blocks come now and then.
const std::vector<piece> slow_input = {
    {0, std::string(4096, 'a')},
    {1200, std::string(4096, 'b')},
    {400, std::string(4096, 'c')},
    {400, std::string(4096, 'd')},
};

// Small pieces that come every 20 ms for a second and a half: far more
// blocks than the line may be drawn for.
std::vector<piece> many_small_pieces() {
    std::vector<piece> pieces;
    for (int i = 0; i < 75; ++i) {
        pieces.push_back({20, std::string(100, 'e')});
    }
    return pieces;
}

struct terminal_case {
    const char* name;
    std::vector<std::string> arguments = {};
    // Standard input: the slow pieces through a pipe, or a file of this
    // many bytes read slowly (a fault), or nothing.
    enum input_type { slow_pipe, slow_file, none } input = slow_pipe;
    std::vector<piece> pieces = slow_input;  // for slow_pipe
    std::size_t file_bytes = 0;
    bool output_on_terminal = false;  // standard output too
    bool error_on_terminal = true;    // standard error
    // Files made in the folder the run starts in, each of the source code
    // page's prose, read slowly (a fault).
    std::vector<std::string> files = {};
    // The files known, as every line drawn counts them: each FILE named,
    // or standard input alone.
    int files_known = 1;
    // What the terminal ends up showing, a line each.
    std::vector<std::string> ended = {};
    bool progress_drawn = true;
    // Whether a line drawn tells the time left: never, where a size is not
    // known; where the sizes are known at the last file alone, it may.
    enum time_left_type { never, told, may_be_told } time_left = never;
    bool text_shown = false;  // the slow input's text is what is left on the line
};

struct terminal_run {
    run_outcome outcome;
    std::string terminal;  // every byte the program wrote to the terminal
    std::string errors;    // its standard error, where that is a pipe
};

std::string source_text(const program& by) {
    const std::string text = text_fixtures::prose + text_fixtures::more_prose;
    return std::string(by.name) == "cp866-to-koi8r" ? text_fixtures::cp866(text)
                                                    : text_fixtures::koi8r_by_position(text);
}

// A read of a file waits this long under the slow_reads fault: long enough
// that a few files or blocks take more than a second.
constexpr int slow_read_ms = 300;

terminal_run run_on_terminal(const program& by, const terminal_case& c,
                             const scratch_directory& folder) {
    const sink terminal = open_terminal();
    int error_pipe[2] = {-1, -1};
    make_pipe(error_pipe);
    int input_pipe[2] = {-1, -1};
    int input = -1;
    child_options options;
    options.arguments = c.arguments;
    options.working_directory = folder.path;
    if (c.input == terminal_case::slow_file || !c.files.empty()) {
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=slow_reads",
                               "FAULT_READ_DELAY_MS=" + std::to_string(slow_read_ms)};
    }
    if (c.input == terminal_case::slow_pipe) {
        make_pipe(input_pipe);
        input = input_pipe[0];
    } else if (c.input == terminal_case::slow_file) {
        write_file(folder / "input", std::string(c.file_bytes, 'x'));
        input = open_or_fail((folder / "input").c_str(), O_RDONLY);
    } else {
        input = open_or_fail("/dev/null", O_RDONLY);
    }
    const int output =
        c.output_on_terminal ? terminal.filter_end : open_or_fail("/dev/null", O_WRONLY);
    const pid_t child = start_filter(
        by.path, input, output, c.error_on_terminal ? terminal.filter_end : error_pipe[1], options);
    close(input);
    if (!c.output_on_terminal) {
        close(output);
    }
    close(error_pipe[1]);
    std::atomic<bool> ended{false};
    std::string shown;
    std::thread reader([&] { shown = drain(terminal.reader_end, ended); });
    if (c.input == terminal_case::slow_pipe) {
        for (const piece& next : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(next.wait_ms));
            EXPECT_EQ(write(input_pipe[1], next.bytes.data(), next.bytes.size()),
                      static_cast<ssize_t>(next.bytes.size()));
        }
        close(input_pipe[1]);
    }
    terminal_run run;
    run.outcome = wait_for(child, 60);
    ended = true;
    reader.join();
    run.terminal = shown;
    run.errors = drain(error_pipe[0], ended);
    close(error_pipe[0]);
    close(terminal.filter_end);
    close(terminal.reader_end);
    return run;
}

// A line of progress as read: files done of those known, bytes done, the
// rate, and perhaps the time left.
struct progress_reading {
    unsigned long done = 0;
    unsigned long known = 0;
    bool time_left = false;
};

bool is_size_unit(const std::string& unit) {
    return unit == "B" || unit == "KiB" || unit == "MiB" || unit == "GiB";
}

// Reads `line` as `D of K files, SIZE UNIT, RATE UNIT/s`, perhaps followed
// by `, M:SS left`; false where it is anything else.
bool read_progress_line(const std::string& line, progress_reading& read) {
    double size = 0;
    double rate = 0;
    char size_unit[8] = {};
    char rate_unit[8] = {};
    int end = 0;
    if (std::sscanf(line.c_str(), "%lu of %lu files, %lf %7[A-Za-z], %lf %7[A-Za-z]/s%n",
                    &read.done, &read.known, &size, size_unit, &rate, rate_unit, &end) != 6 ||
        end == 0 || !is_size_unit(size_unit) || !is_size_unit(rate_unit)) {
        return false;
    }
    const std::string rest = line.substr(static_cast<std::size_t>(end));
    if (rest.empty()) {
        return true;
    }
    unsigned minutes = 0;
    unsigned seconds = 0;
    int rest_end = 0;
    read.time_left =
        std::sscanf(rest.c_str(), ", %u:%2u left%n", &minutes, &seconds, &rest_end) == 2 &&
        static_cast<std::size_t>(rest_end) == rest.size() && seconds < 60;
    return read.time_left;
}

class on_a_terminal : public testing::TestWithParam<std::tuple<program, terminal_case>> {};

TEST_P(on_a_terminal, progress_is_drawn_and_erased_and_never_mixed_into_a_line) {
    const auto& [by, c] = GetParam();
    if (c.input == terminal_case::slow_file || !c.files.empty()) {
        SKIP_UNLESS_PRELOADABLE();
    }
    const scratch_directory folder;
    for (const std::string& name : c.files) {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            (void)mkdir((folder / name.substr(0, slash)).c_str(), 0755);  // made once, then there
        }
        write_file(folder / name, source_text(by));
    }
    const auto started = std::chrono::steady_clock::now();
    const terminal_run run = run_on_terminal(by, c, folder);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run.outcome.timed_out);
    std::vector<std::string> ended = c.ended;
    const std::string source_name = std::string(by.name) == "cp866-to-koi8r" ? "CP866" : "KOI8-R";
    for (std::string& line : ended) {
        if (line.rfind("PROGRAM", 0) == 0) {
            line.replace(0, 7, by.name);
        }
        const std::size_t at = line.find("SOURCE");
        if (at != std::string::npos) {
            line.replace(at, 6, source_name);
        }
    }
    const screen shown = as_shown(run.terminal);
    // Every line left on the terminal is a message or a -v line, whole, and
    // the progress line is gone.
    EXPECT_EQ(shown.ended, ended) << testing::PrintToString(run.terminal);
    std::string text;
    for (const piece& next : c.pieces) {
        text += c.text_shown ? next.bytes : "";
    }
    EXPECT_TRUE(shown.last == text) << testing::PrintToString(run.terminal);
    EXPECT_EQ(run.errors, "");
    if (!c.progress_drawn) {
        EXPECT_EQ(shown.drawn, std::vector<std::string>{}) << testing::PrintToString(run.terminal);
        return;
    }
    ASSERT_FALSE(shown.drawn.empty()) << testing::PrintToString(run.terminal);
    // At most four times a second, however many blocks come.
    EXPECT_LE(static_cast<double>(shown.drawn.size()), 4 * took.count())
        << testing::PrintToString(shown.drawn);
    bool told_time_left = false;
    unsigned long files_done = 0;
    for (const std::string& line : shown.drawn) {
        progress_reading read;
        ASSERT_TRUE(read_progress_line(line, read)) << line;
        // The files done only ever grow, and the files known are all named.
        EXPECT_GE(read.done, files_done) << line;
        files_done = read.done;
        EXPECT_EQ(read.known, static_cast<unsigned long>(c.files_known)) << line;
        // The time left is told only where the size of all that is left is
        // known: at the last file, once it is open.
        if (read.time_left) {
            told_time_left = true;
            EXPECT_GE(files_done + 1, static_cast<unsigned long>(c.files_known)) << line;
        }
    }
    // Files taken one after another are counted as each is done: the run
    // is a second in before the line is drawn, and a file takes less.
    if (!c.files.empty()) {
        EXPECT_GT(files_done, 0U) << testing::PrintToString(shown.drawn);
    }
    if (c.time_left != terminal_case::may_be_told) {
        EXPECT_EQ(told_time_left, c.time_left == terminal_case::told)
            << testing::PrintToString(shown.drawn);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, on_a_terminal,
    testing::Combine(
        testing::Values(programs[2], programs[3]),
        testing::Values(
            terminal_case{.name = "slow_standard_input", .arguments = {"--progress"}},
            terminal_case{
                .name = "many_blocks", .arguments = {"--progress"}, .pieces = many_small_pieces()},
            terminal_case{.name = "guarded_slow_standard_input",
                          .arguments = {"--progress", "--guard"}},
            terminal_case{.name = "message_after_a_slow_input",
                          .arguments = {"--progress", "-", "missing.txt"},
                          .files_known = 2,
                          .ended = {"PROGRAM: missing.txt: No such file or directory"}},
            terminal_case{.name = "large_file_to_standard_output",
                          .arguments = {"--progress"},
                          .input = terminal_case::slow_file,
                          .file_bytes = std::size_t{6} << 20,
                          .time_left = terminal_case::told},
            terminal_case{.name = "files_in_place_named_on_the_terminal",
                          .arguments = {"--progress", "-i", "-v", "a.txt", "b.txt", "c.txt",
                                        "d.txt", "e.txt", "f.txt"},
                          .input = terminal_case::none,
                          .output_on_terminal = true,
                          .files = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"},
                          .files_known = 6,
                          .ended = {"converted a.txt", "converted b.txt", "converted c.txt",
                                    "converted d.txt", "converted e.txt", "converted f.txt"},
                          .time_left = terminal_case::may_be_told},
            terminal_case{.name = "detect_on_the_terminal",
                          .arguments = {"--progress", "--detect", "a.txt", "b.txt", "c.txt",
                                        "d.txt", "e.txt"},
                          .input = terminal_case::none,
                          .output_on_terminal = true,
                          .files = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"},
                          .files_known = 5,
                          .ended = {"a.txt: SOURCE", "b.txt: SOURCE", "c.txt: SOURCE",
                                    "d.txt: SOURCE", "e.txt: SOURCE"}},
            // A walk counts the files it lists as known, and each as it is
            // done; the folder it stands for is no file.
            terminal_case{
                .name = "files_in_place_walked",
                .arguments = {"--progress", "-i", "-v", "-r", "tree"},
                .input = terminal_case::none,
                .output_on_terminal = true,
                .files = {"tree/a.txt", "tree/b.txt", "tree/c.txt", "tree/d.txt", "tree/e.txt",
                          "tree/f.txt"},
                .files_known = 6,
                .ended = {"converted tree/a.txt", "converted tree/b.txt", "converted tree/c.txt",
                          "converted tree/d.txt", "converted tree/e.txt", "converted tree/f.txt"},
                .time_left = terminal_case::may_be_told},
            terminal_case{
                .name = "detect_walked",
                .arguments = {"--progress", "--detect", "-r", "tree"},
                .input = terminal_case::none,
                .output_on_terminal = true,
                .files = {"tree/a.txt", "tree/b.txt", "tree/c.txt", "tree/d.txt", "tree/e.txt"},
                .files_known = 5,
                .ended = {"tree/a.txt: SOURCE", "tree/b.txt: SOURCE", "tree/c.txt: SOURCE",
                          "tree/d.txt: SOURCE", "tree/e.txt: SOURCE"}},
            terminal_case{.name = "under_a_second",
                          .arguments = {"--progress"},
                          .pieces = {{0, std::string(4096, 'a')},
                                     {300, std::string(4096, 'b')},
                                     {300, std::string(4096, 'c')}},
                          .progress_drawn = false},
            terminal_case{.name = "short_run",
                          .arguments = {"--progress", "a.txt"},
                          .input = terminal_case::none,
                          .ended = {"PROGRAM: a.txt: No such file or directory"},
                          .progress_drawn = false},
            terminal_case{.name = "converted_text_on_the_terminal",
                          .arguments = {"--progress"},
                          .output_on_terminal = true,
                          .progress_drawn = false,
                          .text_shown = true},
            terminal_case{.name = "not_asked_for", .progress_drawn = false})),
    case_name<terminal_case>);

// Where standard error is not a terminal, --progress prints nothing there,
// however long the run: its messages alone.
TEST(not_on_a_terminal, progress_prints_nothing) {
    const scratch_directory folder;
    const terminal_case c{.name = "piped",
                          .arguments = {"--progress", "-", "missing.txt"},
                          .error_on_terminal = false};
    const terminal_run run = run_on_terminal(forward, c, folder);
    ASSERT_FALSE(run.outcome.timed_out);
    EXPECT_EQ(run.errors, "cp866-to-koi8r: missing.txt: No such file or directory\n");
    EXPECT_EQ(run.terminal, "");
}

}  // namespace
