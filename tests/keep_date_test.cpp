// SPDX-License-Identifier: MIT
// --keep-date: a file converted in place keeps its modification and access
// times to the nanosecond, however it is converted, and its backup keeps
// them as the original had them; a file whose times cannot be kept is left
// as it was, with a line that says so; without the option the converted
// file's modification time is the conversion's; and the option is for -i
// alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "in_place_helpers.hpp"
#include "text_fixtures.hpp"

namespace {

// Prose in the code page `by` converts from, which --guard converts.
std::string source_text(const program& by) {
    const std::string text = text_fixtures::prose + text_fixtures::more_prose;
    return std::string(by.name) == "cp866-to-koi8r" ? text_fixtures::cp866(text)
                                                    : text_fixtures::koi8r_by_position(text);
}

// Times that no run of the test can come upon by chance: years back, the
// two apart, each with nanoseconds that no coarser clock keeps.
constexpr timespec old_access = {981173106, 123456789};
constexpr timespec old_change = {949551906, 987654321};

void set_old_times(const std::string& path) {
    const timespec times[2] = {old_access, old_change};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool same_time(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

struct stat status_of(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

struct kept_times_case {
    const char* name;
    std::vector<std::string> options;  // -i among them, before the file's name
    // The file's content: a sparse one's copy ends with a truncation, the
    // last write of all.
    bool sparse = false;
    const char* backup = nullptr;  // the backup's name, where one is made
};

class kept_times : public testing::TestWithParam<std::tuple<program, kept_times_case>> {};

// The file converted keeps both times exactly, and so does its backup.
TEST_P(kept_times, are_the_originals_to_the_nanosecond) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    const std::string path = folder / "notes.txt";
    std::string original = source_text(by);
    if (c.sparse) {
        // Text, then a hole to the end.
        write_file(path, original);
        ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
        original = content_of(path);
    } else {
        write_file(path, original);
    }
    set_old_times(path);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("notes.txt");
    const run_outcome outcome = run_in_folder(by, folder.path, arguments);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    const struct stat converted = status_of(path);  // before the read below sets its access time
    EXPECT_TRUE(content_of(path) == translated(by, original));
    EXPECT_TRUE(same_time(converted.st_mtim, old_change))
        << converted.st_mtim.tv_sec << "." << converted.st_mtim.tv_nsec;
    EXPECT_TRUE(same_time(converted.st_atim, old_access))
        << converted.st_atim.tv_sec << "." << converted.st_atim.tv_nsec;
    if (c.backup != nullptr) {
        const struct stat backup = status_of(folder / c.backup);
        EXPECT_TRUE(same_time(backup.st_mtim, old_change));
        EXPECT_TRUE(content_of(folder / c.backup) == original);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, kept_times,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(kept_times_case{"short", {"-i", "-k"}},
                                     kept_times_case{"long_option", {"--keep-date", "-i"}},
                                     kept_times_case{"sparse", {"-i", "-k"}, true},
                                     kept_times_case{"guarded", {"-i", "-k", "--guard"}},
                                     kept_times_case{
                                         "with_backup", {"-i.bak", "-k"}, false, "notes.txt.bak"},
                                     kept_times_case{"with_backup_and_guard",
                                                     {"--in-place=.bak", "--keep-date", "--guard"},
                                                     false,
                                                     "notes.txt.bak"})),
    case_name<kept_times_case>);

// Without --keep-date the content's change is a change of the file: its
// modification time is the conversion's, as sed -i leaves it, so that tools
// that go by size and time see it.
TEST(times_not_asked_for, are_the_conversions) {
    const scratch_directory folder;
    write_file(folder / "notes.txt", original_of("notes.txt"));
    set_old_times(folder / "notes.txt");
    const run_outcome outcome = run_in_place(forward, folder.path, {"notes.txt"});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.errors;
    const struct stat converted = status_of(folder / "notes.txt");
    EXPECT_GT(converted.st_mtim.tv_sec, old_change.tv_sec);
}

struct times_fault_case {
    const char* name;
    const char* fault;
    const char* reason;  // as the line gives it
};

class times_not_kept : public testing::TestWithParam<std::tuple<program, times_fault_case>> {};

// A file whose times the system refuses, or takes and does not keep, is
// left as it was, with its own line, and the run fails; nothing is left
// beside it.
TEST_P(times_not_kept, leave_the_file_as_it_was) {
    SKIP_UNLESS_PRELOADABLE();
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    const std::string original = original_of("notes.txt");
    write_file(folder / "notes.txt", original);
    set_old_times(folder / "notes.txt");
    const struct stat before = status_of(folder / "notes.txt");
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION="s + c.fault};
    const run_outcome outcome =
        run_in_place(by, folder.path, {"--keep-date", "notes.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    expect_messages(outcome, by,
                    {"notes.txt: cannot keep its modification and access times: "s + c.reason});
    EXPECT_TRUE(content_of(folder / "notes.txt") == original);
    EXPECT_EQ(status_of(folder / "notes.txt").st_ino, before.st_ino);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"notes.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    cases, times_not_kept,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(times_fault_case{"refused", "times_refused", "Operation not permitted"},
                        times_fault_case{"dropped", "times_dropped", "Operation not supported"})),
    case_name<times_fault_case>);

}  // namespace
