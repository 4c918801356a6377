// SPDX-License-Identifier: MIT
// What the process tests share: both programs on both ways in, the
// references their output is judged by, inputs, scratch files, and ways to
// run a filter on given descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/cp866_to_koi8r_table.hpp"
#include "run_program.hpp"

using namespace std::string_literals;

// Faults are preloaded into a filter, which a statically linked one never
// loads: a test that needs them is skipped there, and the dynamic build runs
// it.
#ifdef STATIC_PROGRAMS
#define SKIP_UNLESS_PRELOADABLE()                                                   \
    GTEST_SKIP() << "a static program loads nothing, so no fault can be preloaded " \
                    "into it; the dynamic build runs this"
#else
#define SKIP_UNLESS_PRELOADABLE() static_cast<void>(0)
#endif

// Each program twice: built to map every long regular file as its input,
// and built to read every input with read(2); every table of cases runs on
// all four. The programs as shipped, which map a long file only for as long
// as that pays and so take either way in, or first one and then the other,
// by the state of the page cache, run the tables of conversions, operands
// and file input besides (`with_shipped`).
struct program {
    const char* name;   // as the program calls itself
    const char* label;  // in test names
    const char* path;
    std::uint8_t (*reference)(std::uint8_t);
    bool maps_files;  // maps every long regular file, so its faults can be told
};

inline const program programs[] = {
    {"cp866-to-koi8r", "cp866_to_koi8r", CP866_TO_KOI8R_MAPPED_PATH, translate_byte, true},
    {"koi8r-to-cp866", "koi8r_to_cp866", KOI8R_TO_CP866_MAPPED_PATH, translate_byte_back, true},
    {"cp866-to-koi8r", "cp866_to_koi8r_read", CP866_TO_KOI8R_READ_PATH, translate_byte, false},
    {"koi8r-to-cp866", "koi8r_to_cp866_read", KOI8R_TO_CP866_READ_PATH, translate_byte_back, false},
};

inline const program with_shipped[] = {
    programs[0],
    programs[1],
    programs[2],
    programs[3],
    {"cp866-to-koi8r", "cp866_to_koi8r_shipped", CP866_TO_KOI8R_PATH, translate_byte, false},
    {"koi8r-to-cp866", "koi8r_to_cp866_shipped", KOI8R_TO_CP866_PATH, translate_byte_back, false},
};

// Both programs as shipped, for the tables of what happens before any
// input is read.
inline const program as_shipped[] = {with_shipped[4], with_shipped[5]};

// One of each way in, for the tests of one program's input handling.
inline const program forward_paths[] = {programs[0], programs[2]};

// Test listings show a case by its name and its program instead of bytes.
template <class named>
requires requires(const named& c) {
    c.name;
}
void PrintTo(const named& c, std::ostream* out) {
    *out << c.name;
}

template <class case_type>
inline std::string case_name(
    const testing::TestParamInfo<std::tuple<program, case_type>>& param_info) {
    return std::string(std::get<1>(param_info.param).name) + "_" +
           std::get<0>(param_info.param).label;
}

// As shipped, for the tests of what does not depend on the way in.
inline const program& forward = with_shipped[4];
inline const program& back = with_shipped[5];

inline std::string translated(const program& by, const std::string& in) {
    std::string out = in;
    for (char& c : out) {
        c = static_cast<char>(by.reference(static_cast<std::uint8_t>(c)));
    }
    return out;
}

inline std::string every_byte_value(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

inline std::string random_text(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

inline int open_or_fail(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
    }
    return fd;
}

// Everything a file or a device holds.
inline std::string content_of(const std::string& path) {
    std::string bytes;
    const int fd = open_or_fail(path.c_str(), O_RDONLY);
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

// A file of the test's own, removed when the test ends.
struct scratch_file {
    std::string path;

    explicit scratch_file(const std::string& content) {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder != nullptr ? folder : "/tmp") + "/filter-test-XXXXXX";
        const int fd = mkstemp(name.data());
        path = name;
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    ~scratch_file() {
        unlink(path.c_str());
    }
    std::string content() const {
        return content_of(path);
    }
};

inline run_outcome run_on(const program& by, const std::string& input) {
    run_setup setup;
    setup.program = by.path;
    setup.input = input;
    return run_filter(setup);
}

inline std::string program_label(const testing::TestParamInfo<program>& param_info) {
    return param_info.param.label;
}

// Runs the filter with these as its standard input and output (possibly one
// descriptor), and closes them once it has ended.
inline run_outcome run_on_and_close(const program& by, int in_fd, int out_fd) {
    run_setup setup;
    setup.program = by.path;
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    setup.stdout_setup = {stream_setup::from_fd, out_fd};
    setup.timeout_seconds = 30;
    run_outcome outcome = run_filter(setup);
    close(in_fd);
    if (out_fd != in_fd) {
        close(out_fd);
    }
    return outcome;
}

// Runs `by` with `arguments` on the file at `path`, which holds `original`,
// as its standard input, the file cut to `cut` bytes just after the
// filter's fourth look at its size (its first look at standard input, then
// one before and one after its first block, then the one before the
// second), and checks that it ends as the plain filter does, with nothing
// said: mapped, the file as it was cut is converted; read, the file was
// looked at once, and is converted whole.
inline void expect_converted_as_cut(const program& by, const std::string& path,
                                    const std::string& original, std::size_t cut,
                                    const std::vector<std::string>& arguments) {
    SKIP_UNLESS_PRELOADABLE();
    const int in_fd = open_or_fail(path.c_str(), O_RDONLY);
    run_setup setup;
    setup.program = by.path;
    setup.options.arguments = arguments;
    setup.options.preload = FAULT_INJECTION_PATH;
    setup.options.environment = {"FAULT_INJECTION=cut_after_fstat", "FAULT_CUT_AFTER=4",
                                 "FAULT_CUT_PATH=" + path, "FAULT_CUT_SIZE=" + std::to_string(cut)};
    setup.stdin_setup = {stream_setup::from_fd, in_fd};
    const run_outcome outcome = run_filter(setup);
    close(in_fd);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0) << "killed by a signal";
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.errors, "");
    const std::string expected = by.maps_files ? original.substr(0, cut) : original;
    EXPECT_EQ(outcome.output.size(), expected.size());
    EXPECT_TRUE(outcome.output == translated(by, expected)) << "not an exact conversion";
}

// Reads from `fd` until `wanted` bytes have come or the time is up.
inline std::string read_for_a_while(int fd, std::size_t wanted, int seconds) {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (shown.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char chunk[256];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            shown.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return shown;
}

// Where the output goes, with the descriptor given to the filter and the one
// its output is read back from.
struct sink {
    int filter_end = -1;
    int reader_end = -1;
};

inline sink open_terminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const int terminal = open_or_fail(ptsname(master), O_RDWR | O_NOCTTY);
    termios mode = {};
    EXPECT_EQ(tcgetattr(terminal, &mode), 0);
    cfmakeraw(&mode);  // bytes as they are, no newline mapping
    EXPECT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    return {terminal, master};
}

inline sink open_pipe() {
    int ends[2];
    make_pipe(ends);
    return {ends[1], ends[0]};
}

// Writes `content` to `path`, replacing what was there.
inline void write_file(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "cannot create " << path;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// A folder of the test's own, removed with all it holds when the test ends.
struct scratch_directory {
    std::string path;

    explicit scratch_directory(const std::string& parent = "") {
        const char* folder = std::getenv("TMPDIR");
        std::string name =
            (parent.empty() ? std::string(folder != nullptr ? folder : "/tmp") : parent) +
            "/filter-test-XXXXXX";
        EXPECT_NE(mkdtemp(name.data()), nullptr) << "cannot make a folder in " << name;
        path = name;
    }
    ~scratch_directory() {
        nftw(
            path.c_str(),
            [](const char* name, const struct stat*, int, FTW*) { return remove(name); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    std::string operator/(const std::string& name) const {
        return path + "/" + name;
    }
    // The names in it, sorted.
    std::vector<std::string> names() const;
};

// The names an open folder holds, sorted; the folder is closed.
inline std::vector<std::string> names_of(DIR* folder) {
    std::vector<std::string> found;
    if (folder == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            found.push_back(name);
        }
    }
    closedir(folder);
    std::sort(found.begin(), found.end());
    return found;
}

inline std::vector<std::string> scratch_directory::names() const {
    return names_of(opendir(path.c_str()));
}
