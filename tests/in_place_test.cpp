// SPDX-License-Identifier: MIT
// Files converted in place with -i: each name holds all of the old content or
// all of the new at every moment, keeps what a reader or a backup sees of the
// file but its time, and is refused, alone and in one line, where that
// cannot be had. Every table runs for both programs on both ways in.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"
#include "streams/filter_loop.hpp"
#include "text_fixtures.hpp"

namespace {

// Case listings show each case by its name (see program_cases.hpp).
using ::PrintTo;

// Sets up what a case needs in `folder` beyond its plain files; a reason to
// skip, or "".
using preparation = std::string (*)(const scratch_directory& folder);
// Checks what a case keeps besides the content.
using extra_check = void (*)(const scratch_directory& folder);

struct in_place_case {
    const char* name;
    std::vector<std::string> files;  // plain files made first, by original_of
    preparation prepare = nullptr;   // or nullptr
    std::vector<std::string> options = {"-i"};
    std::vector<std::string> arguments;  // after the options
    int status = 0;
    std::vector<std::string> messages = {};  // after "program: "; a trailing '*' matches the rest
    std::vector<std::pair<std::string, int>> contents;  // each name, and how often converted
    std::vector<std::string> everything;                // all that the folder holds afterwards
    extra_check check = nullptr;
};

// A time long past, so that a kept modification time would show.
constexpr timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01

std::string made_long_ago(const scratch_directory& folder) {
    EXPECT_EQ(utimensat(AT_FDCWD, (folder / "a.txt").c_str(), long_ago, 0), 0);
    return "";
}

void time_is_new(const scratch_directory& folder) {
    struct stat status = {};
    ASSERT_EQ(stat((folder / "a.txt").c_str(), &status), 0);
    EXPECT_GT(status.st_mtim.tv_sec, long_ago[1].tv_sec + 86400) << "the old time was kept";
}

std::string owned_by_another(const scratch_directory& folder) {
    if (geteuid() != 0) {
        return "giving a file to another owner needs root";
    }
    EXPECT_EQ(chown((folder / "a.txt").c_str(), 1234, 5678), 0);
    EXPECT_EQ(chmod((folder / "a.txt").c_str(), 02640), 0);
    return "";
}

void owner_and_mode_kept(const scratch_directory& folder) {
    struct stat status = {};
    ASSERT_EQ(stat((folder / "a.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234U);
    EXPECT_EQ(status.st_gid, 5678U);
    EXPECT_EQ(status.st_mode & 07777, 02640U);
}

// An access ACL that grants user 4321 reading, in the kernel's own format
// for the attribute: little-endian whatever the CPU.
std::string access_acl() {
    std::string bytes;
    auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>(value >> (8 * i) & 0xFF);
        }
    };
    put(2, 4);  // version
    const std::uint32_t nobody = 0xFFFFFFFF;
    const std::uint32_t entries[][3] = {{0x01, 6, nobody},
                                        {0x02, 4, 4321},
                                        {0x04, 4, nobody},
                                        {0x10, 4, nobody},
                                        {0x20, 0, nobody}};
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return bytes;
}

const char* const acl_name = "system.posix_acl_access";

std::string with_attributes(const scratch_directory& folder) {
    const std::string path = folder / "a.txt";
    const std::string acl = access_acl();
    if (setxattr(path.c_str(), "user.origin", "FidoNet 2:5020", 14, 0) != 0 ||
        setxattr(path.c_str(), acl_name, acl.data(), acl.size(), 0) != 0) {
        return "the file system of TMPDIR refuses user attributes or ACLs: "s +
               std::strerror(errno);
    }
    return "";
}

std::string attribute_of(const std::string& path, const char* name) {
    char value[1024];
    const ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
    return length < 0 ? "(none: "s + std::strerror(errno) + ")"
                      : std::string(value, static_cast<std::size_t>(length));
}

void attributes_kept(const scratch_directory& folder) {
    EXPECT_EQ(attribute_of(folder / "a.txt", "user.origin"), "FidoNet 2:5020");
    EXPECT_TRUE(attribute_of(folder / "a.txt", acl_name) == access_acl()) << "the ACL changed";
}

// A default ACL on the folder, which a new file there takes as its own
// access ACL, where a.txt, made before it, has none.
std::string folder_with_default_acl(const scratch_directory& folder) {
    const std::string acl = access_acl();
    if (setxattr(folder.path.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        return "the file system of TMPDIR refuses ACLs: "s + std::strerror(errno);
    }
    return "";
}

void no_acl_of_its_own(const scratch_directory& folder) {
    EXPECT_EQ(attribute_of(folder / "a.txt", acl_name).rfind("(none", 0), 0U)
        << "the new file kept the ACL it took from its folder";
}

std::string hard_linked(const scratch_directory& folder) {
    EXPECT_EQ(link((folder / "a.txt").c_str(), (folder / "b.txt").c_str()), 0);
    return "";
}

void other_name_unchanged(const scratch_directory& folder) {
    struct stat status = {};
    ASSERT_EQ(stat((folder / "b.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 2U) << "the names were parted";
    EXPECT_TRUE(content_of(folder / "b.txt") == original_of("a.txt"));
}

std::string with_symbolic_link(const scratch_directory& folder) {
    EXPECT_EQ(symlink("a.txt", (folder / "link").c_str()), 0);
    return "";
}

void link_stays(const scratch_directory& folder) {
    struct stat status = {};
    ASSERT_EQ(lstat((folder / "link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced by a file";
}

std::string with_fifo_and_directory(const scratch_directory& folder) {
    EXPECT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(mkdir((folder / "dir").c_str(), 0755), 0);
    return "";
}

// A folder no new file can be made in: read-only to a user, immutable to
// root, whom permissions do not stop.
std::string in_unwritable_directory(const scratch_directory& folder) {
    const std::string sub = folder / "sub";
    EXPECT_EQ(mkdir(sub.c_str(), 0755), 0);
    write_file(sub + "/a.txt", original_of("sub/a.txt"));
    if (geteuid() != 0) {
        EXPECT_EQ(chmod(sub.c_str(), 0555), 0);
        return "";
    }
    const int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool immutable = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    const int reason = errno;
    close(fd);
    return immutable
               ? ""
               : "the file system of TMPDIR has no immutable folders: "s + std::strerror(reason);
}

void make_writable_again(const scratch_directory& folder) {
    const std::string sub = folder / "sub";
    chmod(sub.c_str(), 0755);
    const int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
}

// The inode a.txt had before the run, for the backup to be checked against.
ino_t inode_before = 0;

std::string inode_noted(const scratch_directory& folder) {
    struct stat status = {};
    EXPECT_EQ(stat((folder / "a.txt").c_str(), &status), 0);
    inode_before = status.st_ino;
    return made_long_ago(folder);
}

// The backup is the original itself: its inode, with its old time.
void backup_is_the_original(const scratch_directory& folder) {
    struct stat status = {};
    ASSERT_EQ(stat((folder / "a.txt.bak").c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, inode_before) << "the backup is a copy, not the original";
    EXPECT_EQ(status.st_mtim.tv_sec, long_ago[1].tv_sec) << "the backup's time changed";
    EXPECT_EQ(status.st_nlink, 1U);
    EXPECT_TRUE(content_of(folder / "a.txt.bak") == original_of("a.txt"));
}

std::string with_backup_folder(const scratch_directory& folder) {
    EXPECT_EQ(mkdir((folder / "bak").c_str(), 0755), 0);
    return "";
}

std::string in_a_sub_folder(const scratch_directory& folder) {
    EXPECT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
    write_file(folder / "sub/a.txt", original_of("sub/a.txt"));
    return "";
}

// The original linked as its backup already, as a run that SIGKILL ended
// before its rename leaves it.
std::string backup_linked_already(const scratch_directory& folder) {
    EXPECT_EQ(link((folder / "a.txt").c_str(), (folder / "a.txt.bak").c_str()), 0);
    return inode_noted(folder);
}

// So, and with a third name, which converting it would part.
std::string backup_and_another_linked(const scratch_directory& folder) {
    EXPECT_EQ(link((folder / "a.txt").c_str(), (folder / "b.txt").c_str()), 0);
    return backup_linked_already(folder);
}

std::string with_old_backup(const scratch_directory& folder) {
    write_file(folder / "a.txt.bak", original_of("a.txt.bak"));
    return "";
}

// A folder on another file system than the test's: /dev/shm, where it is.
std::string other_file_system(const scratch_directory& folder) {
    struct stat here = {};
    struct stat there = {};
    if (stat("/dev/shm", &there) != 0 || stat(folder.path.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev) {
        return "no /dev/shm on a file system other than TMPDIR's";
    }
    return "";
}

std::string with_spaced_hard_link(const scratch_directory& folder) {
    write_file(folder / "a b.txt", original_of("a b.txt"));
    EXPECT_EQ(link((folder / "a b.txt").c_str(), (folder / "c d.txt").c_str()), 0);
    return "";
}

class in_place : public testing::TestWithParam<std::tuple<program, in_place_case>> {};

TEST_P(in_place, replaces_each_file_whole_or_refuses_it_alone) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    for (const std::string& name : c.files) {
        write_file(folder / name, original_of(name));
    }
    if (c.prepare != nullptr) {
        const std::string why_not = c.prepare(folder);
        if (!why_not.empty()) {
            make_writable_again(folder);
            GTEST_SKIP() << why_not;
        }
    }
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const run_outcome outcome = run_in_folder(by, folder.path, arguments);
    make_writable_again(folder);
    ASSERT_FALSE(outcome.timed_out) << "the filter did not stop";
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_EQ(outcome.output, "") << "in place writes nothing to standard output";
    expect_messages(outcome, by, c.messages);
    for (const auto& [name, times] : c.contents) {
        EXPECT_TRUE(content_of(folder / name) == converted_times(by, original_of(name), times))
            << name << " is not its original converted " << times << " times";
    }
    EXPECT_EQ(everything_under(folder.path), c.everything) << "something left behind";
    if (c.check != nullptr) {
        c.check(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, in_place,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            in_place_case{.name = "time_is_new",
                          .files = {"a.txt"},
                          .prepare = made_long_ago,
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"},
                          .check = time_is_new},
            in_place_case{.name = "owner_group_and_mode_kept",
                          .files = {"a.txt"},
                          .prepare = owned_by_another,
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"},
                          .check = owner_and_mode_kept},
            in_place_case{.name = "attribute_and_acl_kept",
                          .files = {"a.txt"},
                          .prepare = with_attributes,
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"},
                          .check = attributes_kept},
            in_place_case{.name = "acl_from_the_folder_not_taken",
                          .files = {"a.txt"},
                          .prepare = folder_with_default_acl,
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"},
                          .check = no_acl_of_its_own},
            in_place_case{.name = "several_files",
                          .files = {"a.txt", "b.txt", "c.txt"},
                          .arguments = {"c.txt", "a.txt", "b.txt"},
                          .contents = {{"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1}},
                          .everything = {"a.txt", "b.txt", "c.txt"}},
            in_place_case{.name = "hard_link_refused",
                          .files = {"a.txt", "c.txt"},
                          .prepare = hard_linked,
                          .arguments = {"a.txt", "c.txt"},
                          .status = 1,
                          .messages = {"a.txt: has 2 hard links, which replacing it would part; "
                                       "convert it with: PROGRAM < a.txt 1<> a.txt"},
                          .contents = {{"a.txt", 0}, {"c.txt", 1}},
                          .everything = {"a.txt", "b.txt", "c.txt"},
                          .check = other_name_unchanged},
            in_place_case{.name = "hard_link_refused_with_the_name_quoted",
                          .files = {},
                          .prepare = with_spaced_hard_link,
                          .arguments = {"a b.txt"},
                          .status = 1,
                          .messages = {"'a b.txt': has 2 hard links, which replacing it would "
                                       "part; convert it with: PROGRAM < 'a b.txt' 1<> 'a b.txt'"},
                          .contents = {{"a b.txt", 0}},
                          .everything = {"a b.txt", "c d.txt"}},
            in_place_case{.name = "symbolic_link_followed",
                          .files = {"a.txt"},
                          .prepare = with_symbolic_link,
                          .arguments = {"link"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt", "link"},
                          .check = link_stays},
            in_place_case{.name = "one_file_under_three_names_converted_once",
                          .files = {"a.txt"},
                          .prepare = with_symbolic_link,
                          .arguments = {"a.txt", "./a.txt", "link"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt", "link"},
                          .check = link_stays},
            in_place_case{.name = "fifo_and_directory_refused",
                          .files = {"a.txt"},
                          .prepare = with_fifo_and_directory,
                          .arguments = {"fifo", "dir", "a.txt"},
                          .status = 1,
                          .messages = {"fifo: not a regular file", "dir: not a regular file"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt", "dir", "fifo"}},
            in_place_case{.name = "root_directory_refused",
                          .files = {"a.txt"},
                          .arguments = {"/", "a.txt"},
                          .status = 1,
                          .messages = {"/: not a regular file"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"}},
            in_place_case{.name = "missing_file",
                          .files = {"a.txt"},
                          .arguments = {"missing", "a.txt"},
                          .status = 1,
                          .messages = {"missing: No such file or directory"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"}},
            in_place_case{.name = "unwritable_directory",
                          .files = {"a.txt"},
                          .prepare = in_unwritable_directory,
                          .arguments = {"sub/a.txt", "a.txt"},
                          .status = 1,
                          .messages = {"sub/a.txt: cannot create its replacement beside it: *"},
                          .contents = {{"sub/a.txt", 0}, {"a.txt", 1}},
                          .everything = {"a.txt", "sub", "sub/a.txt"}})),
    case_name<in_place_case>);

// -iSUFFIX and --in-place=SUFFIX: the original linked as its backup, or the
// file refused before anything changes.
INSTANTIATE_TEST_SUITE_P(
    backups, in_place,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            in_place_case{.name = "made",
                          .files = {"a.txt"},
                          .prepare = inode_noted,
                          .options = {"-i.bak"},
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt", "a.txt.bak"},
                          .check = backup_is_the_original},
            in_place_case{.name = "long_option",
                          .files = {"a.txt", "b.txt"},
                          .options = {"--in-place=.orig"},
                          .arguments = {"a.txt", "b.txt"},
                          .contents = {{"a.txt", 1}, {"b.txt", 1}},
                          .everything = {"a.txt", "a.txt.orig", "b.txt", "b.txt.orig"}},
            in_place_case{.name = "star_for_the_name_in_a_folder",
                          .files = {"a.txt"},
                          .prepare = with_backup_folder,
                          .options = {"-ibak/old-*"},
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt", "bak", "bak/old-a.txt"}},
            in_place_case{.name = "existing_backup_refused",
                          .files = {"a.txt", "b.txt"},
                          .prepare = with_old_backup,
                          .options = {"-i.bak"},
                          .arguments = {"a.txt", "b.txt"},
                          .status = 1,
                          .messages = {"a.txt: its backup a.txt.bak exists already; left as it "
                                       "was"},
                          .contents = {{"a.txt", 0}, {"a.txt.bak", 0}, {"b.txt", 1}},
                          .everything = {"a.txt", "a.txt.bak", "b.txt", "b.txt.bak"}},
            in_place_case{.name = "backup_linked_already_finished",
                          .files = {"a.txt"},
                          .prepare = backup_linked_already,
                          .options = {"-i.bak"},
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt", "a.txt.bak"},
                          .check = backup_is_the_original},
            in_place_case{.name = "backup_linked_already_with_a_third_name_refused",
                          .files = {"a.txt"},
                          .prepare = backup_and_another_linked,
                          .options = {"-i.bak"},
                          .arguments = {"a.txt"},
                          .status = 1,
                          .messages = {"a.txt: has 3 hard links, which replacing it would part; "
                                       "convert it with: PROGRAM < a.txt 1<> a.txt"},
                          .contents = {{"a.txt", 0}},
                          .everything = {"a.txt", "a.txt.bak", "b.txt"}},
            in_place_case{.name = "missing_backup_folder_refused",
                          .files = {"a.txt"},
                          .options = {"-inone/*"},
                          .arguments = {"a.txt"},
                          .status = 1,
                          .messages = {"a.txt: cannot make its backup none/a.txt: No such file or "
                                       "directory"},
                          .contents = {{"a.txt", 0}},
                          .everything = {"a.txt"}},
            in_place_case{.name = "backup_on_another_file_system_refused",
                          .files = {"a.txt"},
                          .prepare = other_file_system,
                          .options = {"-i/dev/shm/filter-test-backup-*"},
                          .arguments = {"a.txt"},
                          .status = 1,
                          .messages = {"a.txt: cannot make its backup "
                                       "/dev/shm/filter-test-backup-a.txt: Invalid cross-device "
                                       "link"},
                          .contents = {{"a.txt", 0}},
                          .everything = {"a.txt"}},
            in_place_case{.name = "empty_suffix_makes_none",
                          .files = {"a.txt"},
                          .options = {"--in-place="},
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"}},
            // A backup's name in a message is the path from the working
            // folder, as the user would type it.
            in_place_case{.name = "missing_backup_folder_named_from_here",
                          .files = {},
                          .prepare = in_a_sub_folder,
                          .options = {"-ibak/*"},
                          .arguments = {"sub/a.txt"},
                          .status = 1,
                          .messages = {"sub/a.txt: cannot make its backup sub/bak/a.txt: No such "
                                       "file or directory"},
                          .contents = {{"sub/a.txt", 0}},
                          .everything = {"sub", "sub/a.txt"}},
            // A backup name that is the file's own, as sed and perl take it.
            in_place_case{.name = "star_alone_makes_none",
                          .files = {"a.txt", "b.txt"},
                          .options = {"-i*"},
                          .arguments = {"a.txt", "b.txt"},
                          .contents = {{"a.txt", 1}, {"b.txt", 1}},
                          .everything = {"a.txt", "b.txt"}},
            in_place_case{.name = "star_from_its_own_folder_makes_none",
                          .files = {"a.txt"},
                          .options = {"-i./*"},
                          .arguments = {"a.txt"},
                          .contents = {{"a.txt", 1}},
                          .everything = {"a.txt"}})),
    case_name<in_place_case>);

// A file system that cannot take the new file, made for the test: read-only,
// or too small to hold the copy beside the original.
struct cramped_case {
    const char* name;
    const char* mount_options;
    bool read_only;
    std::size_t length;
    const char* message;  // after "program: small/a.txt: "
};

class cramped : public testing::TestWithParam<std::tuple<program, cramped_case>> {};

TEST_P(cramped, leaves_the_file_untouched_and_nothing_beside_it) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    const mounted_tmpfs small(folder / "small", c.mount_options);
    if (!small.why_not.empty()) {
        GTEST_SKIP() << small.why_not;
    }
    const std::string original = random_text(c.length, 41);
    write_file(folder / "small/a.txt", original);
    if (c.read_only) {
        ASSERT_EQ(
            mount("tmpfs", small.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, c.mount_options), 0)
            << std::strerror(errno);
    }
    write_file(folder / "b.txt", original_of("b.txt"));
    const run_outcome outcome = run_in_place(by, folder.path, {"small/a.txt", "b.txt"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name + ": small/a.txt: "s + c.message + "\n");
    EXPECT_TRUE(content_of(folder / "small/a.txt") == original) << "the original was changed";
    EXPECT_TRUE(content_of(folder / "b.txt") == translated(by, original_of("b.txt")));
    EXPECT_EQ(everything_under(folder.path),
              (std::vector<std::string>{"b.txt", "small", "small/a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, cramped,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(cramped_case{"read_only_file_system", "size=4m", true, 100000,
                                     "cannot create its replacement beside it: Read-only file "
                                     "system"},
                        // Mapped from the first byte on, but for the read-only build.
                        cramped_case{"no_room_for_the_copy", "size=2m", false, 1500000,
                                     "write error: No space left on device"})),
    case_name<cramped_case>);

// A small file system where one file of a batch finds no room for its
// copy: that file alone fails, the rest of the batch is converted.
class cramped_batch : public testing::TestWithParam<program> {};

TEST_P(cramped_batch, one_file_without_room_fails_alone_in_its_batch) {
    const program& by = GetParam();
    const scratch_directory folder;
    const mounted_tmpfs small(folder / "small", "size=2m");
    if (!small.why_not.empty()) {
        GTEST_SKIP() << small.why_not;
    }
    const std::string big = random_text(1500000, 43);
    write_file(folder / "small/a.txt", original_of("small/a.txt"));
    write_file(folder / "small/big", big);
    write_file(folder / "small/c.txt", original_of("small/c.txt"));
    const run_outcome outcome =
        run_in_place(by, folder.path, {"small/a.txt", "small/big", "small/c.txt"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name + ": small/big: write error: No space left on device\n"s);
    EXPECT_TRUE(content_of(folder / "small/big") == big) << "the original was changed";
    EXPECT_TRUE(content_of(folder / "small/a.txt") == translated(by, original_of("small/a.txt")));
    EXPECT_TRUE(content_of(folder / "small/c.txt") == translated(by, original_of("small/c.txt")));
    EXPECT_EQ(everything_under(folder.path),
              (std::vector<std::string>{"small", "small/a.txt", "small/big", "small/c.txt"}));
}

INSTANTIATE_TEST_SUITE_P(both, cramped_batch, testing::ValuesIn(programs), program_label);

// A batch holds what a file converted alone does not: the new files of the
// files before it, and their descriptors. Where that room runs out (space,
// inodes, a quota, descriptors of the process or of the system), no file
// fails that a run of its own would convert.
struct short_of_room_case {
    const char* name;
    const char* mount_options;  // the files' own tmpfs, or nullptr for none
    int files;
    std::size_t length;
    int inherited_descriptors;
    long descriptor_limit;
    // Where not 0, the second file's new file cannot be created, for want
    // of this, while the first file's is in the batch.
    int creation_fails_with = 0;
};

class short_of_room : public testing::TestWithParam<std::tuple<program, short_of_room_case>> {};

TEST_P(short_of_room, fails_no_file_that_one_at_a_time_would_convert) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    std::unique_ptr<mounted_tmpfs> small;
    std::string where = folder.path;
    if (c.mount_options != nullptr) {
        small = std::make_unique<mounted_tmpfs>(folder / "small", c.mount_options);
        if (!small->why_not.empty()) {
            GTEST_SKIP() << small->why_not;
        }
        where = small->path;
    }
    std::vector<std::string> names;
    for (int i = 0; i < c.files; ++i) {
        names.push_back("f" + std::to_string(1000 + i));
        write_file(where + "/" + names.back(),
                   random_text(c.length, static_cast<std::uint32_t>(i)));
    }
    child_options options;
    options.inherited_descriptors = c.inherited_descriptors;
    options.descriptor_limit = c.descriptor_limit;
    if (c.creation_fails_with != 0) {
        SKIP_UNLESS_PRELOADABLE();
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=creation_fails", "FAULT_CREATE_CALL=2",
                               "FAULT_CREATE_ERRNO=" + std::to_string(c.creation_fails_with)};
    }
    const run_outcome outcome = run_in_place(by, where, names, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.exit_status, 0);
    for (int i = 0; i < c.files; ++i) {
        EXPECT_TRUE(content_of(where + "/" + names[static_cast<std::size_t>(i)]) ==
                    translated(by, random_text(c.length, static_cast<std::uint32_t>(i))))
            << names[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(everything_under(where), names) << "a new file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    cases, short_of_room,
    testing::Combine(
        testing::ValuesIn(programs),
        // About 1 MB left beside 100 files of 100 KB: room for the new files
        // of nine or ten at a time.
        testing::Values(
            short_of_room_case{"space", "size=11000k", 100, 100000, 0, 0},
            // 20 inodes left beside 60 files.
            short_of_room_case{"inodes", "size=8m,nr_inodes=81", 60, 1000, 0, 0},
            // 80 of 120 descriptors taken before the run begins.
            short_of_room_case{"descriptors", nullptr, 50, 1000, 80, 120},
            short_of_room_case{"space_at_creation", nullptr, 5, 1000, 0, 0, ENOSPC},
            short_of_room_case{"quota_at_creation", nullptr, 5, 1000, 0, 0, EDQUOT},
            short_of_room_case{"descriptors_at_creation", nullptr, 5, 1000, 0, 0, EMFILE},
            short_of_room_case{"system_descriptors_at_creation", nullptr, 5, 1000, 0, 0, ENFILE})),
    case_name<short_of_room_case>);

// With backups on a tmpfs short of inodes, where each link counts as one:
// a run of a batch converts and fails the very files that runs of one file
// each, one after another, would, with the same lines in the same order and
// the same status, however few inodes are left, so that a commit's step
// that fails for want of room is tried again alone.
class short_of_inodes_for_backups : public testing::TestWithParam<program> {};

TEST_P(short_of_inodes_for_backups, fails_what_one_at_a_time_fails) {
    const program& by = GetParam();
    constexpr int files = 4;
    // From too few inodes for any backup to room for every one: the folder,
    // each file, and then one inode for each new file and its backup's link.
    for (int inodes = 1 + files + 1; inodes <= 1 + 2 * files + 2; ++inodes) {
        const std::string options = "size=8m,nr_inodes=" + std::to_string(inodes);
        const scratch_directory folder;
        const mounted_tmpfs batched(folder / "batched", options.c_str());
        const mounted_tmpfs one_by_one(folder / "one_by_one", options.c_str());
        if (!batched.why_not.empty() || !one_by_one.why_not.empty()) {
            GTEST_SKIP() << batched.why_not << one_by_one.why_not;
        }
        std::vector<std::string> names = {"-i.bak"};
        for (int i = 0; i < files; ++i) {
            names.push_back("f" + std::to_string(i));
            for (const std::string& where : {batched.path, one_by_one.path}) {
                write_file(where + "/" + names.back(), original_of(names.back()));
            }
        }
        const run_outcome together = run_in_folder(by, batched.path, names);
        ASSERT_FALSE(together.timed_out);
        std::string errors;
        int status = 0;
        for (std::size_t i = 1; i < names.size(); ++i) {
            const run_outcome alone = run_in_folder(by, one_by_one.path, {"-i.bak", names[i]});
            ASSERT_FALSE(alone.timed_out);
            errors += alone.errors;
            status = std::max(status, alone.exit_status);
        }
        EXPECT_EQ(together.errors, errors) << inodes << " inodes";
        EXPECT_EQ(together.exit_status, status) << inodes << " inodes";
        const std::vector<std::string> left = everything_under(one_by_one.path);
        EXPECT_EQ(everything_under(batched.path), left) << inodes << " inodes";
        for (const std::string& name : left) {
            EXPECT_TRUE(content_of(batched.path + "/" + name) ==
                        content_of(one_by_one.path + "/" + name))
                << name << ", " << inodes << " inodes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(both, short_of_inodes_for_backups, testing::ValuesIn(programs),
                         program_label);

// Where batches end changes nothing a run prints or returns: the same
// command, run where the descriptors allow batches of many files and where
// they allow batches of one, gives the same lines in the same order (on
// standard error, and with -v on standard output), the same status and the
// same files.
struct batch_ends_case {
    const char* name;
    std::vector<std::string> folders;                        // made first
    std::vector<std::pair<std::string, std::string>> files;  // then each, with its content
    std::vector<std::string> arguments;
    // Where not null, a file appended to by another writer while the first
    // file is read, so that the first file fails at the commit.
    const char* appended = nullptr;
};

class batch_ends : public testing::TestWithParam<std::tuple<program, batch_ends_case>> {};

// A small limit, which leaves room for batches of one alone: fewer than the
// 32 descriptors a run keeps free besides its batch and the five each of two
// files would take, whatever few the test's caller leaves open.
constexpr long tiny_descriptor_limit = 40;

TEST_P(batch_ends, change_nothing_a_run_prints) {
    const auto& [by, c] = GetParam();
    const scratch_directory many;
    const scratch_directory one;
    for (const scratch_directory* folder : {&many, &one}) {
        for (const std::string& name : c.folders) {
            ASSERT_EQ(mkdir((*folder / name).c_str(), 0755), 0) << name;
        }
        for (const auto& [name, content] : c.files) {
            write_file(*folder / name, content);
        }
    }
    const auto options_in = [&c = c](const scratch_directory& folder, long limit) {
        child_options options;
        options.descriptor_limit = limit;
        if (c.appended != nullptr) {
            options.preload = FAULT_INJECTION_PATH;
            options.environment = {"FAULT_INJECTION=append_during_read",
                                   "FAULT_APPEND_PATH=" + (folder / c.appended)};
        }
        return options;
    };
    if (c.appended != nullptr) {
        SKIP_UNLESS_PRELOADABLE();
    }
    const run_outcome in_batches = run_in_folder(by, many.path, c.arguments, options_in(many, 0));
    const run_outcome one_at_a_time =
        run_in_folder(by, one.path, c.arguments, options_in(one, tiny_descriptor_limit));
    ASSERT_FALSE(in_batches.timed_out);
    ASSERT_FALSE(one_at_a_time.timed_out);
    EXPECT_EQ(in_batches.errors, one_at_a_time.errors);
    EXPECT_EQ(in_batches.output, one_at_a_time.output);
    EXPECT_EQ(in_batches.exit_status, one_at_a_time.exit_status);
    const std::vector<std::string> left = everything_under(one.path);
    EXPECT_EQ(everything_under(many.path), left);
    for (const std::string& name : left) {
        struct stat status = {};
        if (stat((one / name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            EXPECT_TRUE(content_of(many / name) == content_of(one / name)) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, batch_ends,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            // Two files whose backups take one name: the second finds it taken.
            batch_ends_case{"a_backup_name_shared",
                            {"x", "y", "bak"},
                            {{"x/f", original_of("x/f")}, {"y/f", original_of("y/f")}},
                            {"-i../bak/*", "x/f", "y/f"}},
            // A name that the backup of a file before it makes.
            batch_ends_case{
                "a_backup_named_after_it", {}, {{"f", original_of("f")}}, {"-i.bak", "f", "f.bak"}},
            // A file whose backup's name is a file named after it.
            batch_ends_case{"a_backup_name_that_is_a_file_after_it",
                            {"a"},
                            {{"a/f", original_of("a/f")}, {"a/f.bak", original_of("a/f.bak")}},
                            {"-i.bak", "a/f", "a/f.bak"}},
            // A file that fails at the commit, then one refused as it is
            // taken, then one that fails at the commit for another reason:
            // the lines in the order of the names.
            batch_ends_case{"failures_at_the_commit_and_before",
                            {"folder"},
                            {{"a.txt", original_of("a.txt")}, {"b.txt", original_of("b.txt")}},
                            {"-i.bak", "a.txt", "folder", "missing", "b.txt"},
                            "a.txt"},
            // A file that fails at the commit, converted by its second name,
            // between the names of two others.
            batch_ends_case{"a_second_name_after_a_failure_at_the_commit",
                            {},
                            {{"a.txt", original_of("a.txt")},
                             {"b.txt", original_of("b.txt")},
                             {"c.txt", original_of("c.txt")}},
                            {"-v", "-i", "a.txt", "b.txt", "./a.txt", "c.txt"},
                            "a.txt"})),
    case_name<batch_ends_case>);

// A name that is a bind mount of another file named after it: the mount
// point cannot be renamed over, and the file is converted by its other
// name, in batches of many files and of one alike.
class bind_mounted_name : public testing::TestWithParam<program> {};

TEST_P(bind_mounted_name, leaves_its_file_converted_by_the_other_name) {
    const program& by = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    for (const long limit : {0L, tiny_descriptor_limit}) {
        const scratch_directory folder;
        write_file(folder / "f1", original_of("f1"));
        write_file(folder / "f2", "");
        if (mount((folder / "f1").c_str(), (folder / "f2").c_str(), nullptr, MS_BIND, nullptr) !=
            0) {
            GTEST_SKIP() << "cannot bind-mount a file: " << std::strerror(errno);
        }
        child_options options;
        options.descriptor_limit = limit;
        const run_outcome outcome = run_in_place(by, folder.path, {"f2", "f1"}, options);
        umount2((folder / "f2").c_str(), MNT_DETACH);
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.exit_status, 1) << limit;
        EXPECT_EQ(outcome.errors, by.name + ": f2: cannot replace it: Device or resource busy\n"s)
            << limit;
        EXPECT_TRUE(content_of(folder / "f1") == translated(by, original_of("f1"))) << limit;
    }
}

INSTANTIATE_TEST_SUITE_P(both, bind_mounted_name, testing::ValuesIn(programs), program_label);

// Under --guard, the refusal of a file of two links names a way out that
// keeps --guard: run as it is written, it leaves a file in the target code
// page already as it was, byte for byte, and its two links.
class guarded_way_out : public testing::TestWithParam<program> {};

TEST_P(guarded_way_out, leaves_a_converted_file_as_it_is) {
    const program& by = GetParam();
    if (running_under_emulator()) {
        GTEST_SKIP() << "the shell runs the program itself, which needs the host to run it";
    }
    const std::string converted = by.reference == translate_byte
                                      ? text_fixtures::koi8r_by_position(text_fixtures::prose)
                                      : text_fixtures::cp866(text_fixtures::prose);
    const scratch_directory folder;
    write_file(folder / "f", converted);
    ASSERT_EQ(link((folder / "f").c_str(), (folder / "g").c_str()), 0);
    const run_outcome refused = run_in_place(by, folder.path, {"--guard", "f"});
    ASSERT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_status, 1);
    const std::string way_out = by.name + " --guard < f 1<> f"s;
    ASSERT_EQ(refused.errors, by.name +
                                  ": f: has 2 hard links, which replacing it would part; convert "
                                  "it with: "s +
                                  way_out + "\n");
    run_setup setup;
    setup.program = "/bin/sh";
    setup.options.arguments = {"-c", "exec \"$program\"" + way_out.substr(way_out.find(' '))};
    setup.options.working_directory = folder.path;
    setup.options.environment = {"program="s + by.path};
    setup.timeout_seconds = 30;
    const run_outcome taken = run_filter(setup);
    ASSERT_FALSE(taken.timed_out);
    EXPECT_EQ(taken.exit_status, 0) << taken.errors;
    EXPECT_TRUE(content_of(folder / "f") == converted) << "converted a second time";
    struct stat status = {};
    ASSERT_EQ(stat((folder / "g").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 2U);
}

INSTANTIATE_TEST_SUITE_P(both, guarded_way_out, testing::ValuesIn(programs), program_label);

// A message or a -v line holds the whole name, whatever its length: here a
// path of some 3,800 bytes, three times in one message.
class long_names : public testing::TestWithParam<program> {};

TEST_P(long_names, are_whole_in_messages_and_lines) {
    const program& by = GetParam();
    const scratch_directory folder;
    std::string path;
    for (int i = 0; i < 15; ++i) {
        path += std::string(250, 'd') + "/";
        ASSERT_EQ(mkdir((folder / path).c_str(), 0755), 0);
    }
    write_file(folder / (path + "linked"), original_of("linked"));
    ASSERT_EQ(link((folder / (path + "linked")).c_str(), (folder / (path + "other")).c_str()), 0);
    write_file(folder / (path + "plain"), original_of("plain"));
    const run_outcome outcome =
        run_in_folder(by, folder.path, {"-i", "-v", path + "linked", path + "plain"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_TRUE(outcome.errors == by.name + ": "s + path +
                                      "linked: has 2 hard links, which replacing it would part; "
                                      "convert it with: " +
                                      by.name + " < " + path + "linked 1<> " + path + "linked\n")
        << "the message is not whole";
    EXPECT_TRUE(outcome.output == "converted " + path + "plain\n") << "the -v line is not whole";
}

INSTANTIATE_TEST_SUITE_P(both, long_names, testing::ValuesIn(programs), program_label);

// Every folder a file's conversion changed is flushed, its backup's too
// where that is a folder of its own.
class flushed_folders : public testing::TestWithParam<program> {};

TEST_P(flushed_folders, include_the_backups_own) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    const scratch_directory logs;
    write_file(folder / "a.txt", original_of("a.txt"));
    ASSERT_EQ(mkdir((folder / "bak").c_str(), 0755), 0);
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=log_fsync", "FAULT_IO_LOG=" + (logs / "io")};
    const run_outcome outcome = run_in_place(by, folder.path, {"-ibak/*", "a.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    char real[PATH_MAX];
    ASSERT_NE(realpath(folder.path.c_str(), real), nullptr);
    const std::string log = content_of(logs / "io");
    EXPECT_NE(log.find("fsync "s + real + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fsync "s + real + "/bak\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(both, flushed_folders, testing::ValuesIn(programs), program_label);

// A sparse file's holes stay holes in the new file, so that it converts
// wherever its data fits: here 256 MiB with 2 MiB of data, on a file system
// of 16 MiB.
class sparse : public testing::TestWithParam<program> {};

TEST_P(sparse, keeps_its_holes_and_converts_where_its_data_fits) {
    const program& by = GetParam();
    const scratch_directory folder;
    const mounted_tmpfs small(folder / "small", "size=16m");
    if (!small.why_not.empty()) {
        GTEST_SKIP() << small.why_not;
    }
    const std::string file = small.path + "/sparse";
    const std::string first = random_text(1 << 20, 51);
    const std::string second = random_text(1 << 20, 52);
    const off_t length = off_t{256} << 20;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(pwrite(fd, second.data(), second.size(), off_t{128} << 20),
              static_cast<ssize_t>(second.size()));
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
    const run_outcome outcome = run_in_place(by, small.path, {"sparse"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.exit_status, 0);
    struct stat status = {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, length);
    EXPECT_LE(status.st_blocks * 512, off_t{4} << 20) << "the holes were filled";
    const int converted = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string part(first.size(), '\0');
    ASSERT_EQ(pread(converted, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    EXPECT_TRUE(part == translated(by, first));
    ASSERT_EQ(pread(converted, part.data(), part.size(), off_t{128} << 20),
              static_cast<ssize_t>(part.size()));
    EXPECT_TRUE(part == translated(by, second));
    ASSERT_EQ(pread(converted, part.data(), part.size(), off_t{64} << 20),
              static_cast<ssize_t>(part.size()));
    EXPECT_TRUE(part == std::string(part.size(), '\0')) << "a hole does not read as zeros";
    close(converted);
    EXPECT_EQ(everything_under(small.path), std::vector<std::string>{"sparse"});
}

INSTANTIATE_TEST_SUITE_P(both, sparse, testing::ValuesIn(programs), program_label);

// -v names each file converted, once it is on disk, on standard output, a
// line each and quoted as in messages; a file refused gets no line there.
class verbose : public testing::TestWithParam<program> {};

TEST_P(verbose, names_each_file_converted_and_none_refused) {
    const program& by = GetParam();
    const scratch_directory folder;
    const std::vector<std::string> names = {"a.txt", "b c.txt", "new\nline"};
    for (const std::string& name : names) {
        write_file(folder / name, original_of(name));
    }
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    const run_outcome outcome = run_in_folder(
        by, folder.path, {"-v", "-i", "a.txt", "fifo", "b c.txt", "new\nline", "a.txt"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.output,
              "converted a.txt\nconverted 'b c.txt'\nconverted 'new'$'\\n''line'\n");
    EXPECT_EQ(outcome.errors, by.name + ": fifo: not a regular file\n"s);
    for (const std::string& name : names) {
        EXPECT_TRUE(content_of(folder / name) == translated(by, original_of(name))) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(both, verbose, testing::ValuesIn(programs), program_label);

// A disk that fails to store one new file of a batch: that original stays
// and the rest of the batch is converted; one that fails to store the
// folder after the renames: the files are converted, but that they will stay
// so after a crash cannot be promised, and the run says so for each.
struct flush_case {
    const char* name;
    int failing_call;                   // of fsync: 1-3 the new files of a, b, c, 4 their folder
    std::vector<int> times_converted;   // of a, b, c
    std::vector<std::string> messages;  // after "program: ", each with ": Input/output error"
};

class flush_fails : public testing::TestWithParam<std::tuple<program, flush_case>> {};

TEST_P(flush_fails, is_reported_with_the_file_as_it_stands) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
    for (const std::string& name : names) {
        write_file(folder / name, original_of(name));
    }
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=fsync_fails",
                           "FAULT_FSYNC_CALL=" + std::to_string(c.failing_call)};
    const run_outcome outcome = run_in_place(by, folder.path, names, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    std::string expected;
    for (const std::string& message : c.messages) {
        expected += by.name + ": "s + message + ": Input/output error\n";
    }
    EXPECT_EQ(outcome.errors, expected);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(content_of(folder / names[i]) ==
                    converted_times(by, original_of(names[i]), c.times_converted[i]))
            << names[i] << " is not its original converted " << c.times_converted[i] << " times";
    }
    EXPECT_EQ(everything_under(folder.path), names);
}

INSTANTIATE_TEST_SUITE_P(
    cases, flush_fails,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            flush_case{
                "first_new_file", 1, {0, 1, 1}, {"a.txt: cannot flush its replacement to disk"}},
            flush_case{
                "new_file_midway", 2, {1, 0, 1}, {"b.txt: cannot flush its replacement to disk"}},
            flush_case{"folder",
                       4,
                       {1, 1, 1},
                       {"a.txt: replaced, but its directory cannot be flushed to disk",
                        "b.txt: replaced, but its directory cannot be flushed to disk",
                        "c.txt: replaced, but its directory cannot be flushed to disk"}})),
    case_name<flush_case>);

// A file given twice whose first name fails at the commit is converted
// through its second name, as it would be were the two names in different
// batches: the run says the same either way.
class failed_at_the_commit : public testing::TestWithParam<program> {};

TEST_P(failed_at_the_commit, hides_no_other_name_of_the_file_wherever_the_batches_end) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    // One batch for all, and a batch for each name: 40 descriptors leave
    // room for one file at a time.
    for (const long descriptor_limit : {0L, 40L}) {
        SCOPED_TRACE(descriptor_limit);
        const scratch_directory folder;
        write_file(folder / "a.txt", original_of("a.txt"));
        child_options options;
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=fsync_fails", "FAULT_FSYNC_CALL=1"};
        options.descriptor_limit = descriptor_limit;
        const run_outcome outcome = run_in_place(by, folder.path, {"a.txt", "./a.txt"}, options);
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.errors,
                  by.name + ": a.txt: cannot flush its replacement to disk: Input/output error\n"s);
        EXPECT_TRUE(content_of(folder / "a.txt") == translated(by, original_of("a.txt")));
        EXPECT_EQ(everything_under(folder.path), std::vector<std::string>{"a.txt"});
    }
}

INSTANTIATE_TEST_SUITE_P(both, failed_at_the_commit, testing::ValuesIn(programs), program_label);

class in_place_twice : public testing::TestWithParam<program> {};

// The twin run as often undoes it exactly; a long file takes the mapped way.
TEST_P(in_place_twice, by_the_twin_gives_back_the_file) {
    const program& by = GetParam();
    const program* twin = nullptr;
    // The same build of the other direction: the labels differ only in
    // their first 14 characters, the direction.
    for (const program& other : with_shipped) {
        if (std::string(other.name) != by.name &&
            std::string(other.label).substr(14) == std::string(by.label).substr(14)) {
            twin = &other;
        }
    }
    ASSERT_NE(twin, nullptr);
    const scratch_directory folder;
    const std::string original = random_text(3 * filter_buffer_size + 5, 43);
    write_file(folder / "long", original);
    write_file(folder / "short", original_of("short"));
    for (const program* which : {&by, &by, twin, twin}) {
        const run_outcome outcome = run_in_place(*which, folder.path, {"long", "short"});
        ASSERT_EQ(outcome.exit_status, 0) << outcome.errors;
    }
    EXPECT_TRUE(content_of(folder / "long") == original) << "not given back exactly";
    EXPECT_TRUE(content_of(folder / "short") == original_of("short"));
}

INSTANTIATE_TEST_SUITE_P(both, in_place_twice, testing::ValuesIn(with_shipped), program_label);

// A long conversion in place, killed at some moment: the file is always the
// whole old content or the whole new, and its folder holds nothing else. On
// a file system without unnamed files (made so by the preloaded fault), the
// hidden new file is removed on SIGINT and SIGTERM; nothing can clean up
// after SIGKILL there, which is why unnamed files are used where they can be.
struct interruption_case {
    const char* name;
    int signal;
    bool on_tmpfs;  // else in TMPDIR
    bool unnamed;   // else named from the start
};

// Runs the filter with /dev/null for its three streams, sends it `signal`
// after `delay_ms`, and waits for it to end.
run_outcome run_interrupted(const program& by, const child_options& options, int delay_ms,
                            int signal) {
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t child = start_filter(by.path, null, null, null, options);
    close(null);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, signal);
    return wait_for(child, 120);
}

class interrupted : public testing::TestWithParam<std::tuple<program, interruption_case, int>> {};

std::string interruption_name(
    const testing::TestParamInfo<std::tuple<program, interruption_case, int>>& param_info) {
    const auto& [by, c, delay_ms] = param_info.param;
    return std::string(c.name) + "_" + by.label + "_after_" + std::to_string(delay_ms) + "_ms";
}

TEST_P(interrupted, leaves_the_old_content_or_the_new_and_nothing_else) {
    const auto& [by, c, delay_ms] = GetParam();
    std::string parent;
    if (c.on_tmpfs) {
        struct statfs status = {};
        if (statfs("/dev/shm", &status) != 0 || status.f_type != 0x01021994) {
            GTEST_SKIP() << "no tmpfs at /dev/shm";
        }
        parent = "/dev/shm";
    }
    const scratch_directory folder(parent);
    // Under an emulator everything is slower; a shorter file still takes long
    // enough to be caught in the middle.
    const std::size_t length = running_under_emulator() ? 24U << 20 : 200U << 20;
    const std::string original = long_random_text(length);
    write_file(folder / "big", original);
    child_options options;
    options.arguments = {"-i", "big"};
    options.working_directory = folder.path;
    if (!c.unnamed) {
        SKIP_UNLESS_PRELOADABLE();
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=no_unnamed_files"};
    }
    const run_outcome outcome = run_interrupted(by, options, delay_ms, c.signal);
    ASSERT_FALSE(outcome.timed_out);
    if (outcome.signal == 0) {
        EXPECT_EQ(outcome.exit_status, 0) << "it ended early, but not by finishing";
    } else {
        EXPECT_EQ(outcome.signal, c.signal);
    }
    const std::string after = content_of(folder / "big");
    const bool old_content = after == original;
    EXPECT_TRUE(old_content || after == translated(by, original))
        << "neither the old content nor the new, " << after.size() << " bytes, after " << delay_ms
        << " ms";
    EXPECT_EQ(everything_under(folder.path), std::vector<std::string>{"big"});
    RecordProperty("replaced", old_content ? "no" : "yes");
}

// Many files at once, killed in the middle of a batch: each file is old or
// new and whole, and no hidden file is left, but for SIGKILL between a new
// file's link and its rename (SIGKILL on a file system without unnamed
// files, which can leave a part of one, is not run).
class batch_interrupted
    : public testing::TestWithParam<std::tuple<program, interruption_case, int>> {};

TEST_P(batch_interrupted, leaves_each_file_old_or_new_and_nothing_else) {
    const auto& [by, c, delay_ms] = GetParam();
    const scratch_directory folder;
    const std::size_t files = running_under_emulator() ? 24 : 192;  // two batches or more
    const std::string original = long_random_text(std::size_t{512} << 10);
    child_options options;
    options.arguments = {"-i"};
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files; ++i) {
        names.push_back("f" + std::to_string(100 + i));
        write_file(folder / names.back(), original);
        options.arguments.push_back(names.back());
    }
    options.working_directory = folder.path;
    if (!c.unnamed) {
        SKIP_UNLESS_PRELOADABLE();
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=no_unnamed_files"};
    }
    const run_outcome outcome = run_interrupted(by, options, delay_ms, c.signal);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_TRUE(outcome.signal == c.signal || (outcome.signal == 0 && outcome.exit_status == 0))
        << "ended by signal " << outcome.signal << ", status " << outcome.exit_status;
    const std::string converted = translated(by, original);
    std::size_t replaced = 0;
    for (const std::string& name : names) {
        const std::string after = content_of(folder / name);
        EXPECT_TRUE(after == original || after == converted) << name << " is neither old nor new";
        replaced += after == converted ? 1U : 0U;
    }
    // SIGKILL can land in the moment between naming one new file and
    // putting it in its original's place, or between exchanging the two
    // names and removing the original's, which nothing can clean up after:
    // that one whole copy, new or old, may stay under its hidden name, and
    // nothing else.
    std::vector<std::string> left = everything_under(folder.path);
    if (c.signal == SIGKILL && !left.empty() && left[0][0] == '.') {
        const std::string hidden = content_of(folder / left[0]);
        EXPECT_TRUE(hidden == converted || hidden == original) << "a part of a file was left";
        left.erase(left.begin());
    }
    EXPECT_EQ(left, names) << "something left behind";
    RecordProperty("replaced", static_cast<int>(replaced));
}

INSTANTIATE_TEST_SUITE_P(
    batch, batch_interrupted,
    testing::Combine(testing::ValuesIn(forward_paths),
                     testing::Values(interruption_case{"sigkill", SIGKILL, false, true},
                                     interruption_case{"sigint", SIGINT, false, true},
                                     interruption_case{"sigterm", SIGTERM, false, true},
                                     interruption_case{"sigint_named", SIGINT, false, false},
                                     interruption_case{"sigterm_named", SIGTERM, false, false}),
                     testing::Values(50, 90, 130)),
    interruption_name);

INSTANTIATE_TEST_SUITE_P(
    unnamed, interrupted,
    testing::Combine(testing::ValuesIn(forward_paths),
                     testing::Values(interruption_case{"sigkill_tmpdir", SIGKILL, false, true},
                                     interruption_case{"sigint_tmpdir", SIGINT, false, true},
                                     interruption_case{"sigterm_tmpdir", SIGTERM, false, true},
                                     interruption_case{"sigkill_tmpfs", SIGKILL, true, true},
                                     interruption_case{"sigint_tmpfs", SIGINT, true, true},
                                     interruption_case{"sigterm_tmpfs", SIGTERM, true, true}),
                     testing::Values(10, 150, 600)),
    interruption_name);

INSTANTIATE_TEST_SUITE_P(
    named, interrupted,
    testing::Combine(testing::ValuesIn(forward_paths),
                     testing::Values(interruption_case{"sigint_tmpdir", SIGINT, false, false},
                                     interruption_case{"sigterm_tmpdir", SIGTERM, false, false},
                                     interruption_case{"sigint_tmpfs", SIGINT, true, false}),
                     testing::Values(10, 150, 600)),
    interruption_name);

}  // namespace
