// SPDX-License-Identifier: MIT
// --dry-run: over a folder of every kind of file a user may name, a dry run
// prints the very lines a real run then prints, on both streams, and ends
// with its status, in batches of many and of one, with and without --guard
// and backups, the names given as operands, walked with -r or read from a
// list with --files0-from; and it changes nothing on disk: every name, inode, content
// and time is as it was, and nothing is made beside any file. Without -i it
// is a usage error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "in_place_helpers.hpp"
#include "text_fixtures.hpp"

namespace {

// Times that a run of the test cannot come upon by chance, the access time
// before the modification time, so that any read of a file would set it
// again, whatever the mount's atime rule.
constexpr timespec old_access = {981173106, 123456789};
constexpr timespec old_change = {981259506, 987654321};

// Prose in `by`'s source code page and in its target's.
std::string source_text(const program& by) {
    const std::string text = text_fixtures::prose + text_fixtures::more_prose;
    return std::string(by.name) == "cp866-to-koi8r" ? text_fixtures::cp866(text)
                                                    : text_fixtures::koi8r_by_position(text);
}

std::string target_text(const program& by) {
    return translated(by, source_text(by));
}

// A folder that may not be written: mounted read-only on itself where the
// test may mount (root, who may write any folder whatever its mode), its
// mode without write bits otherwise.
struct locked_folder {
    std::string path;
    bool mounted = false;

    explicit locked_folder(const std::string& where) : path(where) {
        if (geteuid() == 0) {
            mounted = mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (mounted && mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                 nullptr) != 0) {
                umount2(where.c_str(), MNT_DETACH);
                mounted = false;
            }
        } else {
            EXPECT_EQ(chmod(where.c_str(), 0555), 0);
        }
    }
    ~locked_folder() {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        } else {
            chmod(path.c_str(), 0755);
        }
    }
    locked_folder(const locked_folder&) = delete;
    locked_folder& operator=(const locked_folder&) = delete;
};

// The names given to the run, in this order: every kind of file, and each
// way a name may fail to lead to one.
const std::vector<std::string> operands = {
    "source.txt",         // in the code page converted from
    "shortcut",           // a symbolic link to source.txt: the same file again
    "pointer",            // a symbolic link to pointed.txt, named by it alone
    "target.txt",         // in the code page converted to already
    "ascii.txt",          // ASCII alone
    "binary.bin",         // every byte value, zero bytes among them
    "linked.txt",         // one of two hard links
    "fifo",               // a FIFO, which is never opened
    "folder",             // a folder
    "locked/inside.txt",  // in a folder that may not be written
    "missing.txt",        // no such file
    "has-backup.txt",     // whose backup's name is taken already
    "empty.txt",          // empty
};

// Makes the files the operands name in `folder`.
void make_every_kind(const program& by, const scratch_directory& folder) {
    write_file(folder / "source.txt", source_text(by));
    ASSERT_EQ(symlink("source.txt", (folder / "shortcut").c_str()), 0);
    write_file(folder / "pointed.txt", source_text(by));
    ASSERT_EQ(symlink("pointed.txt", (folder / "pointer").c_str()), 0);
    write_file(folder / "target.txt", target_text(by));
    write_file(folder / "ascii.txt", text_fixtures::ascii_log_line);
    write_file(folder / "binary.bin", every_byte_value(4096));
    write_file(folder / "linked.txt", source_text(by));
    ASSERT_EQ(link((folder / "linked.txt").c_str(), (folder / "linked-too.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((folder / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder / "locked").c_str(), 0755), 0);
    write_file(folder / "locked/inside.txt", source_text(by));
    write_file(folder / "has-backup.txt", source_text(by));
    write_file(folder / "has-backup.txt.bak", "an older backup\n");
    write_file(folder / "empty.txt", "");
}

// What a name under the folder is, as far as a run could change it.
struct entry_state {
    ino_t inode;
    mode_t mode;
    off_t size;
    timespec accessed;
    timespec modified;
    timespec changed;
    std::string content;  // a regular file's
};

bool operator==(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

bool operator==(const entry_state& one, const entry_state& other) {
    return one.inode == other.inode && one.mode == other.mode && one.size == other.size &&
           one.accessed == other.accessed && one.modified == other.modified &&
           one.changed == other.changed && one.content == other.content;
}

// Every name under `folder`, with its state, read without following a
// link, and the folder's own. Each regular file's content is read after
// every state is; where `set_old_times`, before, and every regular file's
// times are then set to the old ones, so that no read counts.
std::map<std::string, entry_state> state_under(const scratch_directory& folder,
                                               bool set_old_times) {
    std::vector<std::string> names = everything_under(folder.path);
    names.emplace_back(".");  // the folder itself, whose times a name made and gone would set
    std::map<std::string, std::string> contents;
    const auto read_contents = [&] {
        for (const std::string& name : names) {
            struct stat status = {};
            if (lstat((folder / name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
                contents[name] = content_of(folder / name);
            }
        }
    };
    if (set_old_times) {
        read_contents();
        for (const auto& [name, content] : contents) {
            const timespec times[2] = {old_access, old_change};
            (void)utimensat(AT_FDCWD, (folder / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    std::map<std::string, entry_state> states;
    for (const std::string& name : names) {
        struct stat status = {};
        EXPECT_EQ(lstat((folder / name).c_str(), &status), 0) << name;
        if (S_ISLNK(status.st_mode)) {
            // Every lookup through a link sets its access time, the
            // kernel's, whoever looks.
            status.st_atim = {};
        }
        states[name] = {status.st_ino,
                        status.st_mode,
                        status.st_size,
                        status.st_atim,
                        status.st_mtim,
                        status.st_ctim,
                        ""};
    }
    if (!set_old_times) {
        read_contents();
    }
    for (const auto& [name, content] : contents) {
        states[name].content = content;
    }
    return states;
}

// How the run is given its files.
enum class names_given {
    as_operands,  // the operands, in their order
    walked,       // -r over the whole folder, every kind of file in it
    listed,       // the operands in a NUL-ended list, read with --files0-from
};

struct dry_run_case {
    const char* name;
    std::vector<std::string> options;  // the dry run's; the real run's leave out the first
    long descriptor_limit = 0;         // a small one makes batches of one
    names_given names = names_given::as_operands;
};

// Where `c` gives its files, the arguments that give them; a list is made
// in `elsewhere` for it, out of the folder compared, as reading the list
// sets its access time.
std::vector<std::string> name_arguments(const dry_run_case& c, const scratch_directory& elsewhere) {
    switch (c.names) {
        case names_given::walked:
            return {"-r", "."};
        case names_given::listed: {
            std::string list;
            for (const std::string& name : operands) {
                list += name + '\0';
            }
            write_file(elsewhere / "names.list", list);
            return {"--files0-from=" + (elsewhere / "names.list")};
        }
        case names_given::as_operands:
            break;
    }
    return operands;
}

// A small limit, which leaves room for batches of one alone (as in
// in_place_test.cpp's batch tests).
constexpr long tiny_descriptor_limit = 40;

class dry_run : public testing::TestWithParam<std::tuple<program, dry_run_case>> {};

TEST_P(dry_run, says_what_a_real_run_does_and_changes_nothing) {
    const auto& [by, c] = GetParam();
    const scratch_directory folder;
    make_every_kind(by, folder);
    const scratch_directory list_folder;
    const std::vector<std::string> names = name_arguments(c, list_folder);
    const locked_folder locked(folder / "locked");
    const std::map<std::string, entry_state> before = state_under(folder, true);
    child_options options;
    options.descriptor_limit = c.descriptor_limit;
    std::vector<std::string> dry_arguments = c.options;
    dry_arguments.insert(dry_arguments.end(), names.begin(), names.end());
    const run_outcome dry = run_in_folder(by, folder.path, dry_arguments, options);
    ASSERT_FALSE(dry.timed_out);
    // Nothing changed, and nothing made: not a time of a file read.
    const std::map<std::string, entry_state> after = state_under(folder, false);
    EXPECT_EQ(before.size(), after.size());
    for (const auto& [name, state] : before) {
        const auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name << " is gone";
        EXPECT_TRUE(found->second == state) << name << " changed";
    }
    for (const auto& [name, state] : after) {
        EXPECT_EQ(before.count(name), 1U) << name << " was made";
    }
    // The real run: the same command without the dry run's option.
    const std::vector<std::string> real_arguments(dry_arguments.begin() + 1, dry_arguments.end());
    const run_outcome real = run_in_folder(by, folder.path, real_arguments, options);
    ASSERT_FALSE(real.timed_out);
    EXPECT_EQ(dry.output, real.output);
    EXPECT_EQ(dry.errors, real.errors);
    EXPECT_EQ(dry.exit_status, real.exit_status);
    // The real run converted something, so that the lines compared say so.
    EXPECT_NE(content_of(folder / "source.txt"), source_text(by));
}

INSTANTIATE_TEST_SUITE_P(
    cases, dry_run,
    testing::Combine(
        testing::ValuesIn(programs),
        testing::Values(
            dry_run_case{"plain", {"-n", "-i", "-v"}},
            dry_run_case{"guarded", {"--dry-run", "-i", "-v", "--guard"}},
            dry_run_case{"backups_and_times", {"-n", "-i.bak", "-v", "--guard", "--keep-date"}},
            dry_run_case{"in_batches_of_one", {"-n", "-i.bak", "-v"}, tiny_descriptor_limit},
            dry_run_case{
                "guarded_in_batches_of_one", {"-n", "-i", "-v", "--guard"}, tiny_descriptor_limit},
            dry_run_case{"walked", {"-n", "-i", "-v"}, 0, names_given::walked},
            dry_run_case{"walked_with_backups_and_times",
                         {"-n", "-i.bak", "-v", "--guard", "--keep-date"},
                         0,
                         names_given::walked},
            dry_run_case{"walked_in_batches_of_one",
                         {"-n", "-i", "-v", "--guard"},
                         tiny_descriptor_limit,
                         names_given::walked},
            dry_run_case{"listed", {"-n", "-i", "-v", "-z"}, 0, names_given::listed},
            dry_run_case{"listed_in_batches_of_one",
                         {"-n", "-i.bak", "-v", "--guard"},
                         tiny_descriptor_limit,
                         names_given::listed})),
    case_name<dry_run_case>);

}  // namespace
