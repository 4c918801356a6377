// SPDX-License-Identifier: MIT
#include "streams/progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "streams/descriptor_io.hpp"
#include "streams/speech.hpp"

namespace {

// Nothing is drawn before a run has taken this long, so that a run that
// ends sooner prints nothing at all.
constexpr std::int64_t quiet_nanoseconds = 1'000'000'000;

// The line is drawn again at most this often: four times a second reads
// as moving, and costs a terminal next to nothing.
constexpr std::int64_t redraw_nanoseconds = 250'000'000;

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
constexpr std::uint64_t seconds_per_minute = 60;
constexpr std::uint64_t seconds_per_hour = 3600;

// Sizes in binary units, as file sizes are told on Linux: each 1024 times
// the one before.
constexpr const char* size_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
constexpr double unit_step = 1024.0;

// A carriage return and an erase to the end of the line: what clears the
// line. The line itself is drawn between the two, so that it is written
// over from its start, and nothing of a longer one before it stays.
constexpr char erase_line[] = "\r\033[K";

struct progress_state {
    bool on = false;
    bool drawn = false;  // the line is on the terminal now
    timespec started = {};
    std::int64_t last_drawn = 0;  // nanoseconds since the start
    std::uint64_t files_known = 0;
    std::uint64_t files_done = 0;
    // Files whose size is told, or done without it: where they are all the
    // files known, how many bytes are left can be told.
    std::uint64_t files_sized = 0;
    bool current_sized = false;
    std::uint64_t current_bytes = 0;  // the size told of the file worked on
    std::uint64_t bytes_known = 0;    // the sizes of the files done
    std::uint64_t bytes_done = 0;
};

progress_state state;

std::int64_t nanoseconds_since(const timespec& start) {
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec - start.tv_sec) * nanoseconds_per_second +
           static_cast<std::int64_t>(now.tv_nsec - start.tv_nsec);
}

// Writes `length` bytes of `text` to standard error; where that fails, the
// line is given up for the rest of the run.
void put(const char* text, std::size_t length) {
    if (!write_all(STDERR_FILENO, reinterpret_cast<const std::uint8_t*>(text), length)) {
        state.on = false;
    }
}

// `bytes` in the largest binary unit under which it is at least 1, to a
// tenth: `12.3 MiB`; bytes alone below 1 KiB.
void format_size(char (&out)[32], double bytes) {
    std::size_t unit = 0;
    while (bytes >= unit_step && unit + 1 < sizeof size_units / sizeof size_units[0]) {
        bytes /= unit_step;
        ++unit;
    }
    if (unit == 0) {
        (void)std::snprintf(out, sizeof out, "%.0f %s", bytes, size_units[unit]);
    } else {
        (void)std::snprintf(out, sizeof out, "%.1f %s", bytes, size_units[unit]);
    }
}

// `seconds` as a clock shows them: `m:ss`, or `h:mm:ss` from an hour on.
void format_duration(char (&out)[32], std::uint64_t seconds) {
    const auto hours = static_cast<unsigned long long>(seconds / seconds_per_hour);
    const auto minutes =
        static_cast<unsigned long long>((seconds % seconds_per_hour) / seconds_per_minute);
    const auto rest = static_cast<unsigned long long>(seconds % seconds_per_minute);
    if (hours > 0) {
        (void)std::snprintf(out, sizeof out, "%llu:%02llu:%02llu", hours, minutes, rest);
    } else {
        (void)std::snprintf(out, sizeof out, "%llu:%02llu", minutes, rest);
    }
}

// Draws the line as things stand, `elapsed` nanoseconds into the run.
void draw(std::int64_t elapsed) {
    const double seconds = static_cast<double>(elapsed) / nanoseconds_per_second;
    const double rate = static_cast<double>(state.bytes_done) / seconds;
    const std::uint64_t known =
        state.files_known > state.files_done ? state.files_known : state.files_done;
    const std::uint64_t bytes_known = state.bytes_known + state.current_bytes;
    const bool all_sized = state.files_sized + (state.current_sized ? 1 : 0) >= known && known > 0;
    char done[32];
    char per_second[32];
    format_size(done, static_cast<double>(state.bytes_done));
    format_size(per_second, rate);
    // The words, in the user's language; then the line, written whole, from
    // its start, and erased past its end, with one write, so that nothing
    // else comes between.
    char words[160];
    int length = 0;
    if (all_sized && rate > 0 && bytes_known >= state.bytes_done) {
        char left[32];
        format_duration(left, static_cast<std::uint64_t>(
                                  static_cast<double>(bytes_known - state.bytes_done) / rate));
        length = std::snprintf(words, sizeof words, _("%llu of %llu files, %s, %s/s, %s left"),
                               static_cast<unsigned long long>(state.files_done),
                               static_cast<unsigned long long>(known), done, per_second, left);
    } else {
        length = std::snprintf(words, sizeof words, _("%llu of %llu files, %s, %s/s"),
                               static_cast<unsigned long long>(state.files_done),
                               static_cast<unsigned long long>(known), done, per_second);
    }
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof words) {
        return;
    }
    char line[sizeof words + sizeof erase_line];
    length = std::snprintf(line, sizeof line, "\r%s\033[K", words);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) {
        return;
    }
    put(line, static_cast<std::size_t>(length));
    state.drawn = state.on;
    state.last_drawn = elapsed;
}

// A step: the one reading of the clock, and the line drawn where it is due;
// errno as it was.
void step() {
    const int reason = errno;
    const std::int64_t elapsed = nanoseconds_since(state.started);
    if (elapsed >= quiet_nanoseconds && elapsed - state.last_drawn >= redraw_nanoseconds) {
        draw(elapsed);
    }
    errno = reason;
}

}  // namespace

void start_progress(std::uint64_t files) {
    state = {};
    state.on = isatty(STDERR_FILENO) == 1;
    state.files_known = files;
    (void)clock_gettime(CLOCK_MONOTONIC, &state.started);
}

void add_files_known(std::uint64_t files) {
    state.files_known += files;
}

void tell_file_size(std::uint64_t bytes) {
    state.current_bytes = bytes;
    state.current_sized = true;
}

void note_bytes(std::uint64_t bytes) {
    if (state.on) {
        state.bytes_done += bytes;
        step();
    }
}

void note_file_done() {
    if (state.on) {
        ++state.files_done;
        ++state.files_sized;
        state.bytes_known += state.current_bytes;
        state.current_bytes = 0;
        state.current_sized = false;
        step();
    }
}

void clear_progress() {
    if (state.drawn) {
        const int reason = errno;
        state.drawn = false;
        put(erase_line, sizeof erase_line - 1);
        errno = reason;
    }
}

void end_progress() {
    clear_progress();
    state.on = false;
}
