// SPDX-License-Identifier: MIT
// What the in-place tests share: the files of a case, a tmpfs of a test's
// own, running `-i` in a folder, and what a folder holds afterwards.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "program_cases.hpp"

// What each file of a case holds before the run.
inline std::string original_of(const std::string& name) {
    return "\x8f\xe0\xa8\xa2\xa5\xe2 " + name + "\n" + every_byte_value(300);
}

// A tmpfs mounted in a test's folder for the length of the test, as root,
// with the mount's `flags` (MS_*); `why_not` says why there is none.
struct mounted_tmpfs {
    std::string path;
    std::string why_not;

    mounted_tmpfs(const std::string& where, const char* options, unsigned long flags = 0)
        : path(where) {
        if (geteuid() != 0) {
            why_not = "mounting needs root";
        } else if (mkdir(where.c_str(), 0755) != 0 ||
                   mount("tmpfs", where.c_str(), "tmpfs", flags, options) != 0) {
            why_not = "cannot mount a tmpfs: "s + std::strerror(errno);
        }
    }
    ~mounted_tmpfs() {
        if (why_not.empty()) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    mounted_tmpfs(const mounted_tmpfs&) = delete;
    mounted_tmpfs& operator=(const mounted_tmpfs&) = delete;
};

// Everything under a folder, as paths relative to it, sorted.
inline std::vector<std::string> everything_under(const std::string& folder) {
    static std::vector<std::string>* found = nullptr;
    static std::size_t prefix = 0;
    std::vector<std::string> names;
    found = &names;
    prefix = folder.size() + 1;
    nftw(
        folder.c_str(),
        [](const char* path, const struct stat*, int, FTW*) {
            if (std::strlen(path) > prefix) {
                found->emplace_back(path + prefix);
            }
            return 0;
        },
        16, FTW_PHYS);
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `by arguments...` in `folder`, with an empty standard input.
inline run_outcome run_in_folder(const program& by, const std::string& folder,
                                 std::vector<std::string> arguments, child_options options = {}) {
    run_setup setup;
    setup.program = by.path;
    setup.options = std::move(options);
    setup.options.arguments = std::move(arguments);
    setup.options.working_directory = folder;
    setup.timeout_seconds = 30;
    return run_filter(setup);
}

// Runs `by -i arguments...` in `folder`, with an empty standard input.
inline run_outcome run_in_place(const program& by, const std::string& folder,
                                const std::vector<std::string>& arguments,
                                child_options options = {}) {
    std::vector<std::string> all = {"-i"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_in_folder(by, folder, std::move(all), std::move(options));
}

inline std::string converted_times(const program& by, std::string content, int times) {
    for (int i = 0; i < times; ++i) {
        content = translated(by, content);
    }
    return content;
}

inline void expect_messages(const run_outcome& outcome, const program& by,
                            const std::vector<std::string>& messages) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < outcome.errors.size();) {
        const std::size_t end = outcome.errors.find('\n', start);
        lines.push_back(outcome.errors.substr(start, end - start));
        start = end == std::string::npos ? outcome.errors.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), messages.size()) << outcome.errors;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string expected = by.name + ": "s + messages[i];
        std::size_t at = 0;
        while ((at = expected.find("PROGRAM", at)) != std::string::npos) {
            expected.replace(at, 7, by.name);
        }
        if (!expected.empty() && expected.back() == '*') {
            expected.pop_back();
            EXPECT_EQ(lines[i].substr(0, expected.size()), expected);
        } else {
            EXPECT_EQ(lines[i], expected);
        }
    }
}

// Random bytes, fast: what the test sets out to show does not need a good
// generator, only a long file.
inline std::string long_random_text(std::size_t length) {
    std::string bytes(length, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
        bytes[i] = static_cast<char>(state >> (i % 8 * 8));
    }
    return bytes;
}
