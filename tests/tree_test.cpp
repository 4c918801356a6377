// SPDX-License-Identifier: MIT
// -r: a folder named stands for every regular file under it, taken by -i
// and --detect one at a time, sorted by name within each folder; links in
// the tree are never followed, the programs' hidden files never taken, and
// what is no regular file gets a line and is never opened. The walk stays in
// the tree whatever is swapped under it, on one file system with -x, and
// goes deeper than a path can name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"
#include "text_fixtures.hpp"

namespace {

using namespace std::string_literals;

// The user that the tests which must not read every folder as root run as.
constexpr unsigned other_user = 1234;

// Whether every folder above `path`, and `path` itself, lets other users in,
// so that a child run as another user can start the program.
bool reachable_by_others(const std::string& path) {
    for (std::size_t end = path.size(); end != std::string::npos && end > 0;
         end = path.rfind('/', end - 1)) {
        struct stat status = {};
        if (stat(path.substr(0, end).c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
            return false;
        }
    }
    return true;
}

// Lines split at `end`, the last one unended kept too.
std::vector<std::string> records_of(const std::string& text, char end) {
    std::vector<std::string> records;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t at = text.find(end, start);
        records.push_back(text.substr(start, at - start));
        start = at == std::string::npos ? text.size() : at + 1;
    }
    return records;
}

// A socket file at `path`, left behind by a listener that has gone.
void make_socket_file(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// A tree with every kind of file, under `top`/t, and one file beside it
// that a link in the tree leads to.
struct every_kind_tree {
    std::string top;
    bool has_device = false;
    // The regular files a walk of t takes, in its order, as paths below top.
    std::vector<std::string> walked;
    // The hidden files of a run, never taken.
    std::vector<std::string> hidden_of_a_run;
};

const std::string newline_name = "t/new\nline";
const std::string not_utf8_name = "t/sub/\xff\xfe.txt";

every_kind_tree make_every_kind_tree(const std::string& top) {
    using namespace text_fixtures;
    every_kind_tree tree;
    tree.top = top;
    const auto at = [&](const std::string& name) { return top + "/" + name; };
    EXPECT_EQ(mkdir(at("t").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(at("t/sub").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(at("t/empty").c_str(), 0755), 0);
    write_file(at("outside.txt"), cp866(prose));
    write_file(at("t/ascii.txt"), ascii_log_line);
    write_file(at("t/binary"), every_byte_value(300));
    write_file(at("t/cp866.txt"), cp866(prose));
    write_file(at("t/koi8r.txt"), koi8r_by_glyph(prose));
    write_file(at(newline_name), cp866(more_prose));
    write_file(at(not_utf8_name), cp866(prose));
    write_file(at("t/.hidden"), cp866(prose));
    write_file(at("t/.cp866-to-koi8r.notarunsown"), cp866(prose));
    write_file(at("t/hard"), cp866(prose));
    EXPECT_EQ(link(at("t/hard").c_str(), at("t/sub/hard.link").c_str()), 0);
    EXPECT_EQ(symlink("cp866.txt", at("t/in_link").c_str()), 0);
    EXPECT_EQ(symlink("../outside.txt", at("t/out_link").c_str()), 0);
    EXPECT_EQ(symlink("..", at("t/sub/up").c_str()), 0);
    EXPECT_EQ(mkfifo(at("t/sub/fifo").c_str(), 0644), 0);
    make_socket_file(at("t/sub/sock"));
    tree.has_device = mknod(at("t/sub/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    tree.hidden_of_a_run = {"t/.cp866-to-koi8r.abcdefghijkl", "t/sub/.koi8r-to-cp866.ABCDEF123456"};
    for (const std::string& hidden : tree.hidden_of_a_run) {
        write_file(at(hidden), cp866(prose));
    }
    tree.walked = {"t/.cp866-to-koi8r.notarunsown",
                   "t/.hidden",
                   "t/ascii.txt",
                   "t/binary",
                   "t/cp866.txt",
                   "t/hard",
                   "t/koi8r.txt",
                   newline_name,
                   "t/sub/hard.link",
                   not_utf8_name};
    return tree;
}

// The lines a walk of the tree gives for what is no regular file, in order.
std::vector<std::string> not_regular_lines(const every_kind_tree& tree) {
    std::vector<std::string> lines = {"t/sub/fifo: not a regular file"};
    if (tree.has_device) {
        lines.push_back("t/sub/null: not a regular file");
    }
    lines.push_back("t/sub/sock: not a regular file");
    return lines;
}

class every_kind : public testing::TestWithParam<program> {};

// --detect -r judges every regular file of the tree, in the order of the
// walk, as each is judged when named, and says of each FIFO, device and
// socket that it is none, without opening it (a FIFO opened would wait for
// a writer for ever); links and the hidden files of a run are not taken.
// With -z each line ends in a NUL, its name as it is.
TEST_P(every_kind, detect_judges_each_regular_file_in_order) {
    const program& by = GetParam();
    const scratch_directory folder;
    const every_kind_tree tree = make_every_kind_tree(folder.path);
    std::vector<std::string> expected;
    for (const std::string& name : tree.walked) {
        const run_outcome alone = run_in_folder(by, folder.path, {"--detect", "-z", name});
        ASSERT_EQ(alone.exit_status, 0) << alone.errors;
        expected.push_back(records_of(alone.output, '\0').at(0));
    }
    const run_outcome outcome = run_in_folder(by, folder.path, {"--detect", "-r", "-z", "t"});
    ASSERT_FALSE(outcome.timed_out) << "a FIFO of the tree was opened";
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(records_of(outcome.output, '\0'), expected);
    EXPECT_EQ(outcome.output.back(), '\0');
    expect_messages(outcome, by, not_regular_lines(tree));
}

// -r -i converts every regular file of the tree once, the file a link in
// the tree leads to as itself and the one outside it not at all; refuses
// what it refuses when named (two hard links, each name) and what is no
// regular file, a line each, in the order of the walk; and leaves the
// hidden files of a run as they are.
TEST_P(every_kind, in_place_converts_each_regular_file_once) {
    const program& by = GetParam();
    const scratch_directory folder;
    const every_kind_tree tree = make_every_kind_tree(folder.path);
    std::vector<std::string> before;
    for (const std::string& name : tree.walked) {
        before.push_back(content_of(folder / name));
    }
    const std::string outside = content_of(folder / "outside.txt");
    const run_outcome outcome = run_in_folder(by, folder.path, {"-r", "-i", "-v", "-z", "t"});
    ASSERT_FALSE(outcome.timed_out) << "a FIFO of the tree was opened";
    EXPECT_EQ(outcome.exit_status, 1);
    std::string told;
    for (std::size_t i = 0; i < tree.walked.size(); ++i) {
        const std::string& name = tree.walked[i];
        const bool hard = name == "t/hard" || name == "t/sub/hard.link";
        EXPECT_EQ(content_of(folder / name), hard ? before[i] : translated(by, before[i])) << name;
        if (!hard) {
            told += "converted " + name + '\0';
        }
    }
    EXPECT_EQ(outcome.output, told);
    EXPECT_EQ(content_of(folder / "outside.txt"), outside);
    for (const std::string& hidden : tree.hidden_of_a_run) {
        EXPECT_EQ(content_of(folder / hidden), text_fixtures::cp866(text_fixtures::prose))
            << hidden;
    }
    struct stat link_status = {};
    EXPECT_EQ(lstat((folder / "t/in_link").c_str(), &link_status), 0);
    EXPECT_TRUE(S_ISLNK(link_status.st_mode));
    const std::string parts = "has 2 hard links, which replacing it would part; convert it with: ";
    std::vector<std::string> lines = {
        "t/hard: " + parts + "PROGRAM < t/hard 1<> t/hard", "t/sub/fifo: not a regular file",
        "t/sub/hard.link: " + parts + "PROGRAM < t/sub/hard.link 1<> t/sub/hard.link"};
    if (tree.has_device) {
        lines.emplace_back("t/sub/null: not a regular file");
    }
    lines.emplace_back("t/sub/sock: not a regular file");
    expect_messages(outcome, by, lines);
}

INSTANTIATE_TEST_SUITE_P(both, every_kind, testing::ValuesIn(programs), program_label);

// --- the order of a walk

// A folder's entries come in the C locale's byte order, whatever order they
// were made in and whatever the locale: capitals before small letters, a
// byte past 0x7F last, and a folder's own files right after its name, before
// a name that only starts with it.
TEST(tree_order, is_by_name_in_byte_order_within_each_folder) {
    const scratch_directory folder;
    const std::string made_in_this_order[] = {"t/\xd0\xaf", "t/b",   "t/a0",  "t/a.txt",
                                              "t/a",        "t/a/z", "t/a/B", "t/_",
                                              "t/Z9",       "t/Z10", "t/B"};
    ASSERT_EQ(mkdir((folder / "t").c_str(), 0755), 0);
    for (const std::string& name : made_in_this_order) {
        if (name == "t/a") {
            ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
        } else {
            write_file(folder / name, "x");
        }
    }
    const std::string walked[] = {"t/B",   "t/Z10",   "t/Z9", "t/_", "t/a/B",
                                  "t/a/z", "t/a.txt", "t/a0", "t/b", "t/\xd0\xaf"};
    std::string expected;
    for (const std::string& name : walked) {
        expected += name + ": ASCII" + '\0';
    }
    for (const char* locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
        child_options options;
        options.environment = {locale};
        const run_outcome outcome =
            run_in_folder(forward, folder.path, {"--detect", "-r", "--null", "t"}, options);
        EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
        EXPECT_EQ(outcome.output, expected) << locale;
    }
}

// A folder whose listing is larger than the walk holds at once (names of
// 240 bytes and more, some 4,000 to a window) is walked whole and in byte
// order all the same, each name once, a folder among its names walked at its
// turn and the walk going on after it where it left off.
TEST(tree_order, a_folder_larger_than_a_window_is_walked_whole_in_order) {
    const scratch_directory folder;
    constexpr int files = 10'000;
    const std::string stem(240, 'n');
    ASSERT_EQ(mkdir((folder / "t").c_str(), 0755), 0);
    std::vector<std::string> walked;
    for (int i = files; i > 0; --i) {  // the names in no order the listing may keep
        const std::string name = stem + std::to_string(i * 7 % files);
        write_file(folder / ("t/" + name), "");
        walked.push_back("t/" + name);
    }
    const std::string inner = stem + "5000a";
    ASSERT_EQ(mkdir((folder / ("t/" + inner)).c_str(), 0755), 0);
    for (const char* name : {"b", "a"}) {
        write_file(folder / ("t/" + inner + "/" + name), "");
        walked.push_back("t/" + inner + "/" + name);
    }
    std::sort(walked.begin(), walked.end());
    std::string expected;
    for (const std::string& name : walked) {
        expected += name + ": ASCII" + '\0';
    }
    const run_outcome outcome =
        run_in_folder(forward, folder.path, {"--detect", "-r", "--null", "t"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_EQ(outcome.output, expected);
}

// --- where the walk may not go

// A folder that cannot be read gets one line and the run fails, and the
// rest of the tree is still walked; as root, it is run as another user, whom
// the folder's permissions stop.
TEST(tree_faults, a_folder_that_cannot_be_read_is_said_and_passed) {
    const scratch_directory folder;
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    for (const char* name : {"t", "t/a", "t/locked"}) {
        ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
    }
    write_file(folder / "t/a/f", "x");
    write_file(folder / "t/locked/f", "x");
    write_file(folder / "t/z", "x");
    child_options options;
    if (geteuid() == 0) {
        if (!reachable_by_others(forward.path) || !reachable_by_others(folder.path)) {
            GTEST_SKIP() << "another user cannot reach the program or the test's folder";
        }
        for (const char* name : {"t", "t/a", "t/a/f", "t/locked", "t/locked/f", "t/z"}) {
            ASSERT_EQ(chown((folder / name).c_str(), other_user, other_user), 0);
        }
        options.user = other_user;
    }
    ASSERT_EQ(chmod((folder / "t/locked").c_str(), 0), 0);
    const run_outcome outcome =
        run_in_folder(forward, folder.path, {"--detect", "-r", "t"}, options);
    ASSERT_EQ(chmod((folder / "t/locked").c_str(), 0755), 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.output, "t/a/f: ASCII\nt/z: ASCII\n");
    expect_messages(outcome, forward, {"t/locked: cannot read the folder: Permission denied"});
}

// Each file is converted once, however many of the names given reach it:
// through a folder named twice, or a file named beside its folder, after
// the room that keeps count of the files converted has grown for a second
// folder's listing.
TEST(tree_faults, a_file_reached_by_two_operands_is_converted_once) {
    const scratch_directory folder;
    for (const char* name : {"t", "t/one", "t/two"}) {
        ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
    }
    const std::string text = text_fixtures::cp866(text_fixtures::prose);
    for (int i = 0; i < 300; ++i) {
        const std::string number = std::to_string(1000 + i);
        write_file(folder / ("t/one/" + number), text);
        write_file(folder / ("t/two/" + number), text);
    }
    const run_outcome outcome =
        run_in_folder(forward, folder.path, {"-r", "-i", "t", "t/one/1000", "t", "./t/two/1299"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    for (const char* name : {"t/one/1000", "t/one/1299", "t/two/1000", "t/two/1299"}) {
        EXPECT_EQ(content_of(folder / name), translated(forward, text)) << name;
    }
}

}  // namespace

namespace {

// --- file systems, swaps and depth

// A bind mount of a folder in the tree, for the length of a test, as root;
// `why_not` says why there is none.
struct bind_mount {
    std::string path;
    std::string why_not;

    bind_mount(const std::string& from, const std::string& where) : path(where) {
        if (geteuid() != 0) {
            why_not = "mounting needs root";
        } else if (mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_not = "cannot bind a folder: "s + std::strerror(errno);
        }
    }
    ~bind_mount() {
        if (why_not.empty()) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    bind_mount(const bind_mount&) = delete;
    bind_mount& operator=(const bind_mount&) = delete;
};

// Without -x the walk goes into a file system mounted in the tree, and into
// a folder bound on one of the tree's, each mount's root taken for the
// folder it is (its inode is not the one its parent lists: that is the
// folder it covers); with -x it passes over the other file system alone. A
// folder bound inside itself is walked once, with a line.
TEST(tree_mounts, one_file_system_stays_on_the_operands) {
    const scratch_directory folder;
    for (const char* name : {"t", "t/b", "t/loop", "bound"}) {
        ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
    }
    write_file(folder / "t/a", "x");
    write_file(folder / "t/z", "x");
    write_file(folder / "bound/f", "x");
    const mounted_tmpfs other(folder / "t/m", "mode=0755");
    if (!other.why_not.empty()) {
        GTEST_SKIP() << other.why_not;
    }
    write_file(folder / "t/m/f", "x");
    const bind_mount bound(folder / "bound", folder / "t/b");
    const bind_mount loop(folder / "t", folder / "t/loop");
    if (!bound.why_not.empty() || !loop.why_not.empty()) {
        GTEST_SKIP() << bound.why_not << loop.why_not;
    }
    const std::string looped =
        "t/loop: holds a folder that the walk is in already; not walked again";
    const struct {
        std::vector<std::string> arguments;
        std::string walked;
    } cases[] = {
        {{"--detect", "-r", "t"}, "t/a: ASCII\nt/b/f: ASCII\nt/m/f: ASCII\nt/z: ASCII\n"},
        {{"--detect", "-r", "-x", "t"}, "t/a: ASCII\nt/b/f: ASCII\nt/z: ASCII\n"},
        {{"--detect", "--recursive", "--one-file-system", "t"},
         "t/a: ASCII\nt/b/f: ASCII\nt/z: ASCII\n"},
    };
    for (const auto& c : cases) {
        const run_outcome outcome = run_in_folder(forward, folder.path, c.arguments);
        EXPECT_FALSE(outcome.timed_out) << "the walk went round the folder bound in itself";
        EXPECT_EQ(outcome.exit_status, 1);
        expect_messages(outcome, forward, {looped});
        EXPECT_EQ(outcome.output, c.walked) << c.arguments[2];
    }
}

// A folder of the tree swapped for a link to a folder outside it, over and
// over while the tree is converted, never leads the walk out: the files
// outside are never touched, and a run that met the swap says so in a line
// of its own.
TEST(tree_swaps, a_folder_swapped_for_a_link_never_leads_out) {
    if (running_under_emulator()) {
        GTEST_SKIP() << "the race is the kernel's and the program's, whatever the architecture";
    }
    const scratch_directory folder;
    for (const char* name : {"outside", "t", "t/sub"}) {
        ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
    }
    const std::string text = text_fixtures::cp866(text_fixtures::prose);
    for (const char* name : {"outside/a", "outside/b", "t/sub/a", "t/sub/b"}) {
        write_file(folder / name, text);
    }
    ASSERT_EQ(symlink("../outside", (folder / "t/sub.swap").c_str()), 0);
    child_options in_tree;
    in_tree.arguments = {"sub", "sub.swap"};
    in_tree.working_directory = folder / "t";
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t swapper = start_filter(SWAP_NAMES_PATH, null, null, null, in_tree);
    close(null);
    const std::string said[] = {"t/sub: changed while the tree was walked; not walked into",
                                "t/sub.swap: changed while the tree was walked; not walked into"};
    int met = 0;
    for (int run = 0; run < 200 && !testing::Test::HasFailure(); ++run) {
        const run_outcome outcome = run_in_folder(forward, folder.path, {"-r", "-i", "t"});
        EXPECT_FALSE(outcome.timed_out);
        for (const std::string& line : records_of(outcome.errors, '\n')) {
            EXPECT_TRUE(line == forward.name + ": "s + said[0] ||
                        line == forward.name + ": "s + said[1])
                << line;
            ++met;
        }
        for (const char* name : {"outside/a", "outside/b"}) {
            EXPECT_EQ(content_of(folder / name), text) << name << " converted in run " << run;
        }
    }
    kill(swapper, SIGKILL);
    const run_outcome swapped = wait_for(swapper, 10);
    EXPECT_EQ(swapped.signal, SIGKILL) << "the swapper stopped: " << swapped.errors;
    RecordProperty("runs_that_met_the_swap", met);
}

// A tree `depth` folders of 200 bytes deep under `top`/t, with a file `a`
// on the way down and `z` on the way back up in each folder, and `bottom`
// at the bottom; its folders stay open in `levels`, top first, and `lines`
// are the -v -z lines of converting it, in the walk's order.
struct deep_tree {
    std::vector<int> levels;
    std::string bottom_path;  // from top
    std::string lines;
    std::string text = text_fixtures::cp866(text_fixtures::prose);

    deep_tree(const std::string& top, int depth) {
        const std::string part(200, 'd');
        EXPECT_EQ(mkdir((top + "/t").c_str(), 0755), 0);
        levels = {open_or_fail((top + "/t").c_str(), O_RDONLY | O_DIRECTORY)};
        std::vector<std::string> paths = {"t"};
        for (int level = 0; level < depth; ++level) {
            put(levels.back(), "a", paths.back() + "/a");
            EXPECT_EQ(mkdirat(levels.back(), part.c_str(), 0755), 0);
            levels.push_back(
                openat(levels.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            paths.push_back(paths.back() + "/" + part);
        }
        bottom_path = paths.back() + "/bottom";
        put(levels.back(), "bottom", bottom_path);
        for (std::size_t level = levels.size() - 1; level-- > 0;) {
            put(levels[level], "z", paths[level] + "/z");
        }
    }
    ~deep_tree() {
        for (int fd : levels) {
            close(fd);
        }
    }
    deep_tree(const deep_tree&) = delete;
    deep_tree& operator=(const deep_tree&) = delete;

    void put(int at, const std::string& name, const std::string& shown) {
        const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        lines += "converted " + shown + '\0';
    }
    // Whether the bottom folder's `name` begins as `content` does.
    bool starts_as(const char* name, const std::string& content) const {
        const int fd = openat(levels.back(), name, O_RDONLY | O_CLOEXEC);
        char first[4] = {};
        const bool read_it = read(fd, first, sizeof first) == 4;
        close(fd);
        return read_it && std::string(first, 4) == content.substr(0, 4);
    }
};

// How many folders deep: 9,000 bytes of path, past PATH_MAX (and past what
// a backup's name beside the path may take), and past the folders the walk
// holds open.
constexpr int deeper_than_a_path = 45;

// A tree deeper than a path can name is walked whole, down and back up past
// every folder the walk let go of on the way down, and converted there; its
// lines name each file by its whole path, however long.
TEST(tree_depth, deeper_than_a_path_can_name) {
    const scratch_directory folder;
    const deep_tree tree(folder.path, deeper_than_a_path);
    const run_outcome outcome = run_in_folder(forward, folder.path, {"-r", "-i", "-v", "-z", "t"});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors.substr(0, 300);
    EXPECT_TRUE(outcome.output == tree.lines)
        << "the walk's lines are not the tree's files in order";
    EXPECT_TRUE(tree.starts_as("bottom", translated(forward, tree.text)));
}

// So deep, each file gets its backup beside it, and a backup there already
// refuses its file, the line naming the backup by its name in the folder
// where the folder's path is longer than a path may be.
TEST(tree_depth, backups_deeper_than_a_path_can_name) {
    const scratch_directory folder;
    deep_tree tree(folder.path, deeper_than_a_path);
    const int taken =
        openat(tree.levels.back(), "bottom.orig", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(taken);
    const std::string bottom_line = "converted " + tree.bottom_path + '\0';
    std::string lines = tree.lines;
    lines.replace(lines.find(bottom_line), bottom_line.size(),
                  "converted " + tree.bottom_path + ".orig" + '\0');
    const run_outcome outcome =
        run_in_folder(forward, folder.path, {"-r", "-i.orig", "-v", "-z", "t"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_TRUE(outcome.output == lines) << "the walk's lines are not the tree's files in order";
    expect_messages(outcome, forward,
                    {tree.bottom_path + ": its backup bottom.orig exists already; left as it was"});
    EXPECT_TRUE(tree.starts_as("bottom", tree.text));
    EXPECT_EQ(faccessat(tree.levels.back(), "bottom.orig.orig", F_OK, 0), 0)
        << "no backup beside the bottom's own";
    const int a = openat(tree.levels[1], "../a.orig", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(a, 0) << "no backup beside t/a";
    close(a);
}

}  // namespace

namespace {

// --- signals during a walk

class tree_signal : public testing::TestWithParam<int> {};

// A signal that ends the process during -r -i leaves every file of the tree
// wholly old or wholly new, and no hidden file in any of its folders, on a
// file system where every new file has a hidden name throughout.
TEST_P(tree_signal, leaves_each_file_whole_and_no_hidden_file) {
    SKIP_UNLESS_PRELOADABLE();
    const int signal_number = GetParam();
    const scratch_directory folder;
    for (const char* name : {"t", "t/a", "t/b"}) {
        ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 20; ++i) {
        files.emplace_back("t/a/" + std::to_string(10 + i),
                           long_random_text(4096 + static_cast<std::size_t>(i)));
    }
    files.emplace_back("t/b/big",
                       long_random_text(running_under_emulator() ? 8U << 20 : 64U << 20));
    files.emplace_back("t/c", long_random_text(100));
    for (const auto& [name, content] : files) {
        write_file(folder / name, content);
    }
    child_options options;
    options.arguments = {"-r", "-i", "t"};
    options.working_directory = folder.path;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=no_unnamed_files"};
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t child = start_filter(forward.path, null, null, null, options);
    close(null);
    bool begun = false;
    for (int wait = 0; wait < 100'000 && !begun; ++wait) {
        const std::vector<std::string> names = names_of(opendir((folder / "t/b").c_str()));
        begun = std::any_of(names.begin(), names.end(),
                            [](const std::string& name) { return name[0] == '.'; });
        if (!begun) {
            usleep(200);
        }
    }
    kill(child, signal_number);
    const run_outcome outcome = wait_for(child, 120);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_TRUE(begun) << "no hidden new file was seen";
    EXPECT_EQ(outcome.signal, signal_number);
    std::vector<std::string> expected = {"t", "t/a", "t/b"};
    for (const auto& [name, content] : files) {
        const std::string after = content_of(folder / name);
        EXPECT_TRUE(after == content || after == translated(forward, content)) << name;
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(everything_under(folder.path), expected);
}

INSTANTIATE_TEST_SUITE_P(signals, tree_signal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
                         });

}  // namespace

namespace {

// --- a tree that changes under the walk

// A file the walk listed that is gone by the time it is taken gets one line,
// its folder's path and its name, and the run fails; the rest of the tree
// is still converted. It is removed while the file listed before it is
// being converted, a long one on a file system where its new file has a
// hidden name throughout, so the moment can be seen.
TEST(tree_changes, a_file_that_vanishes_after_the_listing_is_said) {
    SKIP_UNLESS_PRELOADABLE();
    // On a busy machine the conversion may end before the file is removed:
    // it is run again on a file twice as long, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const scratch_directory folder;
        for (const char* name : {"t", "t/a"}) {
            ASSERT_EQ(mkdir((folder / name).c_str(), 0755), 0);
        }
        const std::string big =
            long_random_text((running_under_emulator() ? 8U << 20 : 64U << 20) << attempt);
        write_file(folder / "t/a/big", big);
        write_file(folder / "t/a/gone", "plain text\n");
        write_file(folder / "t/b", "plain text\n");
        child_options options;
        options.arguments = {"-r", "-i", "t"};
        options.working_directory = folder.path;
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=no_unnamed_files"};
        const int null = open_or_fail("/dev/null", O_RDWR);
        int errors[2];
        make_pipe(errors);
        const pid_t child = start_filter(forward.path, null, null, errors[1], options);
        close(null);
        close(errors[1]);
        bool begun = false;
        for (int wait = 0; wait < 100'000 && !begun; ++wait) {
            const std::vector<std::string> names = names_of(opendir((folder / "t/a").c_str()));
            begun = std::any_of(names.begin(), names.end(),
                                [](const std::string& name) { return name[0] == '.'; });
            if (!begun) {
                usleep(200);
            }
        }
        ASSERT_TRUE(begun) << "no hidden new file was seen";
        ASSERT_EQ(unlink((folder / "t/a/gone").c_str()), 0);
        const std::string said = read_for_a_while(errors[0], 1 << 16, 60);
        close(errors[0]);
        const run_outcome outcome = wait_for(child, 60);
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_TRUE(content_of(folder / "t/b") == translated(forward, "plain text\n"));
        if (said.empty() && attempt < 2) {
            continue;  // converted before the file went: it was taken whole
        }
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(said, forward.name + ": t/a/gone: No such file or directory\n"s);
        EXPECT_TRUE(content_of(folder / "t/a/big") == translated(forward, big));
        return;
    }
}

}  // namespace
