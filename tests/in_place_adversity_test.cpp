// SPDX-License-Identifier: MIT
// In-place conversion under what a hostile or careless world does to it:
// every signal that ends a process, a closed pipe for its messages, its
// standard streams closed, a system that quietly drops what it was asked to
// keep, another writer, another user swapping a name for a link, paths
// longer than the system takes at once, and a folder that may be written but
// not read. Each time the folder holds each
// file old or new and whole, and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "in_place_helpers.hpp"
#include "program_cases.hpp"

namespace {

using ::PrintTo;

// The user that the tests which need an owner other than root run as.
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

// Waits until the folder holds a hidden name beside its files, the new file
// of a conversion that has begun; false if none came in time.
bool hidden_name_appears(const scratch_directory& folder, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : folder.names()) {
            if (name[0] == '.') {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// --- a signal whose default action ends the process, on a file system
// without unnamed files, where the new file has a hidden name throughout

struct signal_case {
    const char* name;
    int (*signal)();
    bool ignored;  // by the caller, so that it must stay so
    // Queued with the program's own process ID as the sender's, as the
    // kernel's own SIGXFSZ carries it: what another process can forge.
    bool queued_as_its_own = false;
};

// Queues `signal_number` to `child` as sigqueue does, but with the child's
// own process ID where the sender's goes.
void queue_as_its_own(pid_t child, int signal_number) {
    siginfo_t info = {};
    info.si_signo = signal_number;
    info.si_code = SI_QUEUE;
    info.si_pid = child;
    info.si_uid = getuid();
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, child, signal_number, &info), 0) << std::strerror(errno);
}

class fatal_signal : public testing::TestWithParam<std::tuple<program, signal_case>> {};

TEST_P(fatal_signal, removes_the_hidden_file_and_ends_the_process_by_it) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const int signal_number = c.signal();
    if (running_under_emulator() && signal_number == SIGRTMAX) {
        GTEST_SKIP() << "qemu-user keeps the last real-time signals for itself and never "
                        "delivers SIGRTMAX to the program it runs; the native build runs this";
    }
    if (running_under_emulator() && (signal_number == SIGILL || signal_number == SIGFPE)) {
        GTEST_SKIP() << "qemu-user now and then takes a SIGILL or SIGFPE sent to it for a "
                        "fault of its own (about 3 runs in 100), and the program it runs dies "
                        "of SIGSEGV without its handler; the native builds run this";
    }
    // On a busy machine the conversion may end before the signal comes: it
    // is run again on a file twice as long, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const scratch_directory folder;
        const std::size_t length = (running_under_emulator() ? 8U << 20 : 64U << 20) << attempt;
        const std::string original = long_random_text(length);
        write_file(folder / "big", original);
        child_options options;
        options.arguments = {"-i", "big"};
        options.working_directory = folder.path;
        options.preload = FAULT_INJECTION_PATH;
        options.environment = {"FAULT_INJECTION=no_unnamed_files"};
        options.ignore_sigpipe = c.ignored;
        const int null = open_or_fail("/dev/null", O_RDWR);
        const pid_t child = start_filter(by.path, null, null, null, options);
        close(null);
        const bool begun = hidden_name_appears(folder, 30);
        if (c.queued_as_its_own) {
            queue_as_its_own(child, signal_number);
        } else {
            kill(child, signal_number);
        }
        const run_outcome outcome = wait_for(child, 120);
        ASSERT_TRUE(begun) << "no hidden new file was seen";
        ASSERT_FALSE(outcome.timed_out);
        const std::string after = content_of(folder / "big");
        EXPECT_TRUE(after == original || after == translated(by, original))
            << "neither the old content nor the new";
        EXPECT_EQ(everything_under(folder.path), std::vector<std::string>{"big"});
        if (c.ignored) {
            EXPECT_EQ(outcome.signal, 0) << "an ignored signal ended it";
            EXPECT_EQ(outcome.exit_status, 0);
            return;
        }
        if (outcome.signal != 0 || attempt == 2) {
            EXPECT_EQ(outcome.signal, signal_number) << "it did not end by the signal";
            return;
        }
    }
}

template <int number>
int fixed() {
    return number;
}

int first_real_time() {
    return SIGRTMIN;
}

int last_real_time() {
    return SIGRTMAX;
}

INSTANTIATE_TEST_SUITE_P(
    cases, fatal_signal,
    testing::Combine(
        testing::ValuesIn(forward_paths),
        testing::Values(
            signal_case{"hup", fixed<SIGHUP>, false}, signal_case{"int", fixed<SIGINT>, false},
            signal_case{"quit", fixed<SIGQUIT>, false}, signal_case{"ill", fixed<SIGILL>, false},
            signal_case{"trap", fixed<SIGTRAP>, false}, signal_case{"abrt", fixed<SIGABRT>, false},
            signal_case{"bus", fixed<SIGBUS>, false}, signal_case{"fpe", fixed<SIGFPE>, false},
            signal_case{"usr1", fixed<SIGUSR1>, false}, signal_case{"segv", fixed<SIGSEGV>, false},
            signal_case{"usr2", fixed<SIGUSR2>, false}, signal_case{"pipe", fixed<SIGPIPE>, false},
            signal_case{"alrm", fixed<SIGALRM>, false}, signal_case{"term", fixed<SIGTERM>, false},
            signal_case{"stkflt", fixed<SIGSTKFLT>, false},
            signal_case{"xcpu", fixed<SIGXCPU>, false},
            signal_case{"xfsz_from_another_process", fixed<SIGXFSZ>, false},
            signal_case{"xfsz_queued_with_its_own_process_id", fixed<SIGXFSZ>, false, true},
            signal_case{"vtalrm", fixed<SIGVTALRM>, false},
            signal_case{"prof", fixed<SIGPROF>, false}, signal_case{"io", fixed<SIGIO>, false},
            signal_case{"pwr", fixed<SIGPWR>, false}, signal_case{"sys", fixed<SIGSYS>, false},
            signal_case{"rtmin", first_real_time, false},
            signal_case{"rtmax", last_real_time, false},
            signal_case{"pipe_ignored_by_the_caller", fixed<SIGPIPE>, true})),
    case_name<signal_case>);

// --- another process puts a file of its own on the name while the file is
// converted: the rename never replaces it, whether the file system can
// exchange two names at once or the name must be checked before a plain
// rename

struct name_taken_case {
    const char* name;
    const char* faults;
};

class name_taken_meanwhile : public testing::TestWithParam<std::tuple<program, name_taken_case>> {};

TEST_P(name_taken_meanwhile, keeps_the_other_file_and_refuses_the_conversion) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "b.txt", original_of("b.txt"));
    write_file(folder / "theirs", "another process's file");
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION="s + c.faults,
                           "FAULT_RENAME_FROM=" + (folder / "theirs"),
                           "FAULT_RENAME_TO=" + (folder / "a.txt")};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt", "b.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(
        outcome.errors,
        by.name + ": a.txt: replaced by another file while it was converted; left as it was\n"s);
    EXPECT_EQ(content_of(folder / "a.txt"), "another process's file");
    EXPECT_TRUE(content_of(folder / "b.txt") == translated(by, original_of("b.txt")));
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, name_taken_meanwhile,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(name_taken_case{"names_exchanged", "rename_before_replace"},
                                     name_taken_case{"no_exchange_of_names",
                                                     "rename_before_replace,no_name_exchange"})),
    case_name<name_taken_case>);

// --- another process puts a file on the name just before the exchange,
// and a second process another just after it: the newer file ends on the
// name, the older one under the one hidden name that the line names, and
// nothing else is left or lost

class name_taken_twice : public testing::TestWithParam<program> {};

TEST_P(name_taken_twice, leaves_the_newer_file_on_the_name_and_names_the_older) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "b.txt", original_of("b.txt"));
    write_file(folder / "first", "the first other process's file");
    write_file(folder / "second", "the second other process's file");
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=rename_before_replace,rename_after_exchange",
                           "FAULT_RENAME_FROM=" + (folder / "first"),
                           "FAULT_RENAME_AGAIN_FROM=" + (folder / "second"),
                           "FAULT_RENAME_TO=" + (folder / "a.txt")};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt", "b.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(content_of(folder / "a.txt"), "the second other process's file");
    EXPECT_TRUE(content_of(folder / "b.txt") == translated(by, original_of("b.txt")));
    const std::vector<std::string> left = everything_under(folder.path);
    ASSERT_EQ(left.size(), 3U) << outcome.errors;
    const std::string& hidden = left[0];
    EXPECT_EQ(hidden.rfind("."s + by.name + ".", 0), 0U) << hidden;
    EXPECT_EQ(content_of(folder / hidden), "the first other process's file");
    EXPECT_EQ(outcome.errors, by.name +
                                  ": a.txt: replaced by other files one after another while it "
                                  "was converted; one that came off its name is left beside it "
                                  "as "s +
                                  hidden + "\n");
}

// A process that renames onto the name after every exchange: the run ends
// all the same, with one line, one hidden name left and nothing else.
TEST_P(name_taken_twice, ends_however_often_the_name_is_taken) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "first", "the first other process's file");
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=rename_before_replace,rename_after_every_exchange",
                           "FAULT_RENAME_FROM=" + (folder / "first"),
                           "FAULT_RENAME_TO=" + (folder / "a.txt")};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt"}, options);
    ASSERT_FALSE(outcome.timed_out) << "the run follows the renames for ever";
    EXPECT_EQ(outcome.exit_status, 1);
    const std::vector<std::string> left = everything_under(folder.path);
    ASSERT_EQ(left.size(), 2U) << outcome.errors;
    EXPECT_EQ(left[0].rfind("."s + by.name + ".", 0), 0U) << left[0];
    EXPECT_EQ(outcome.errors, by.name + ": a.txt: replaced by other files one after another "s +
                                  "while it was converted; one that came off its name is left "
                                  "beside it as " +
                                  left[0] + "\n");
}

INSTANTIATE_TEST_SUITE_P(both, name_taken_twice, testing::ValuesIn(programs), program_label);

// --- another process exchanges the file with another between the
// program's lookup of the name and its open of it: the file opened is not
// the one looked up, so neither is converted, and the run says so

class exchanged_before_the_open : public testing::TestWithParam<program> {};

TEST_P(exchanged_before_the_open, converts_neither_file) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "other.txt", original_of("other.txt"));
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=exchange_at_open",
                           "FAULT_EXCHANGE_FIRST=" + (folder / "a.txt"),
                           "FAULT_EXCHANGE_SECOND=" + (folder / "other.txt")};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name + ": a.txt: changed while it was opened; left as it was\n"s);
    EXPECT_TRUE(content_of(folder / "a.txt") == original_of("other.txt"))
        << "the file put on the name was changed";
    EXPECT_TRUE(content_of(folder / "other.txt") == original_of("a.txt"))
        << "the file looked up was changed";
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"a.txt", "other.txt"}));
}

INSTANTIATE_TEST_SUITE_P(both, exchanged_before_the_open, testing::ValuesIn(programs),
                         program_label);

// --- a signal the moment the backup is linked, before the rename: the run
// ends once the rename is done, so the file is converted and its backup is
// the original, with one link each; never the original unconverted under
// two names, which a later run would refuse as a file of two links

class signal_at_the_backup_link : public testing::TestWithParam<program> {};

TEST_P(signal_at_the_backup_link, comes_after_the_rename) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "b.txt", original_of("b.txt"));
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=term_after_backup_link"};
    const run_outcome outcome =
        run_in_place(by, folder.path, {"-i.bak", "a.txt", "b.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_TRUE(content_of(folder / "a.txt") == translated(by, original_of("a.txt")));
    EXPECT_TRUE(content_of(folder / "a.txt.bak") == original_of("a.txt"));
    for (const char* name : {"a.txt", "a.txt.bak", "b.txt"}) {
        struct stat status = {};
        ASSERT_EQ(stat((folder / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_nlink, 1U) << name;
    }
    EXPECT_TRUE(content_of(folder / "b.txt") == original_of("b.txt"));
    EXPECT_EQ(everything_under(folder.path),
              (std::vector<std::string>{"a.txt", "a.txt.bak", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(both, signal_at_the_backup_link, testing::ValuesIn(programs),
                         program_label);

// --- SIGKILL, which nothing can catch or hold, at each step of a backed-up
// commit: whatever it leaves is a state the manual page names (each name
// whole, old or new, the backup the original, and at most a hidden name that
// holds a whole old or new content), and a second run finishes the
// conversion, or, where it is done, refuses for the backup that exists

struct killed_at_case {
    const char* name;
    const char* faults;
};

class killed_at_a_step_of_the_commit
    : public testing::TestWithParam<std::tuple<program, killed_at_case>> {};

TEST_P(killed_at_a_step_of_the_commit, leaves_what_a_second_run_finishes) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    const std::string old_content = original_of("a.txt");
    const std::string new_content = translated(by, old_content);
    write_file(folder / "a.txt", old_content);
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION="s + c.faults};
    const run_outcome killed = run_in_place(by, folder.path, {"-i.bak", "a.txt"}, options);
    ASSERT_FALSE(killed.timed_out);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.errors;
    const std::string hidden_start = "."s + by.name + ".";
    const auto check_left = [&](const char* when) {
        for (const std::string& name : everything_under(folder.path)) {
            const std::string content = content_of(folder / name);
            if (name == "a.txt") {
                EXPECT_TRUE(content == old_content || content == new_content)
                    << when << ": a.txt holds neither the old content nor the new";
            } else if (name == "a.txt.bak") {
                EXPECT_TRUE(content == old_content) << when << ": the backup is not the original";
            } else {
                EXPECT_EQ(name.rfind(hidden_start, 0), 0U) << when << ": " << name << " left";
                EXPECT_TRUE(content == old_content || content == new_content)
                    << when << ": " << name << " holds neither the old content nor the new";
            }
        }
    };
    check_left("after the kill");
    const run_outcome again = run_in_place(by, folder.path, {"-i.bak", "a.txt"});
    ASSERT_FALSE(again.timed_out);
    if (again.exit_status != 0) {
        EXPECT_EQ(again.exit_status, 1);
        EXPECT_EQ(again.errors,
                  by.name + ": a.txt: its backup a.txt.bak exists already; left as it was\n"s);
    } else {
        EXPECT_EQ(again.errors, "");
    }
    EXPECT_TRUE(content_of(folder / "a.txt") == new_content) << "not converted, once";
    EXPECT_TRUE(content_of(folder / "a.txt.bak") == old_content)
        << "the backup is not the original";
    check_left("after the second run");
    struct stat status = {};
    ASSERT_EQ(stat((folder / "a.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    steps, killed_at_a_step_of_the_commit,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(killed_at_case{"at_the_backup_link", "kill_after_backup_link"},
                                     killed_at_case{"at_the_hidden_link", "kill_after_hidden_link"},
                                     killed_at_case{"at_the_exchange", "kill_after_rename"},
                                     killed_at_case{"at_the_backup_link_with_no_exchange",
                                                    "kill_after_backup_link,no_name_exchange"},
                                     killed_at_case{"at_the_hidden_link_with_no_exchange",
                                                    "kill_after_hidden_link,no_name_exchange"},
                                     killed_at_case{"at_the_rename_with_no_exchange",
                                                    "kill_after_rename,no_name_exchange"})),
    case_name<killed_at_case>);

// --- a signal the moment the new file is linked under its hidden name, or
// renamed over the original: the run ends once the rename is done, so the
// folder holds each file old or new and whole under its own name, and no
// hidden name

struct signal_at_rename_case {
    const char* name;
    const char* fault;
};

class signal_at_the_rename
    : public testing::TestWithParam<std::tuple<program, signal_at_rename_case>> {};

TEST_P(signal_at_the_rename, leaves_no_hidden_name_and_no_file_half_replaced) {
    const auto& [by, c] = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    const int unnamed = open(folder.path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed < 0) {
        GTEST_SKIP() << "the file system of TMPDIR has no unnamed files, to be linked";
    }
    close(unnamed);
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "b.txt", original_of("b.txt"));
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION="s + c.fault};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt", "b.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, SIGTERM);
    for (const char* name : {"a.txt", "b.txt"}) {
        const std::string after = content_of(folder / name);
        EXPECT_TRUE(after == original_of(name) || after == translated(by, original_of(name)))
            << name << " holds neither the old content nor the new";
    }
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, signal_at_the_rename,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(signal_at_rename_case{"at_the_hidden_link",
                                                           "term_after_hidden_link"},
                                     signal_at_rename_case{"at_the_rename", "term_after_rename"})),
    case_name<signal_at_rename_case>);

// --- the caller's file size limit: the kernel's SIGXFSZ fails the one file
// that outgrows it, where one sent by another process ends the run (above)

class file_size_limit : public testing::TestWithParam<program> {};

TEST_P(file_size_limit, fails_the_file_that_outgrows_it_alone) {
    const program& by = GetParam();
    const scratch_directory folder;
    const std::string big = random_text(300000, 9);
    write_file(folder / "big", big);
    write_file(folder / "small.txt", original_of("small.txt"));
    child_options options;
    options.file_size_limit = 100 * 1024;
    const run_outcome outcome = run_in_place(by, folder.path, {"big", "small.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name + ": big: write error: File too large\n"s);
    EXPECT_TRUE(content_of(folder / "big") == big);
    EXPECT_TRUE(content_of(folder / "small.txt") == translated(by, original_of("small.txt")));
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"big", "small.txt"}));
}

INSTANTIATE_TEST_SUITE_P(both, file_size_limit, testing::ValuesIn(programs), program_label);

// --- a failure reported into a pipe nobody reads: SIGPIPE ends the run
// while it reports, and the new file is gone by then

class reporting_into_a_closed_pipe : public testing::TestWithParam<program> {};

TEST_P(reporting_into_a_closed_pipe, leaves_no_part_of_the_new_file) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    const std::string original = random_text(300000, 7);
    write_file(folder / "big1", original);
    write_file(folder / "big2", original);
    int ends[2];
    make_pipe(ends);
    close(ends[0]);
    child_options options;
    options.arguments = {"-i", "big1", "big2"};
    options.working_directory = folder.path;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=no_unnamed_files"};
    options.file_size_limit = 100 * 1024;
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t child = start_filter(by.path, null, null, ends[1], options);
    close(null);
    close(ends[1]);
    const run_outcome outcome = wait_for(child, 60);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_TRUE(content_of(folder / "big1") == original);
    EXPECT_TRUE(content_of(folder / "big2") == original);
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"big1", "big2"}));
}

INSTANTIATE_TEST_SUITE_P(both, reporting_into_a_closed_pipe, testing::ValuesIn(programs),
                         program_label);

// --- standard input, output and error closed: no file the program opens
// takes their place, so no message lands in a file

struct closed_streams_case {
    const char* name;
    std::vector<std::string> environment;  // the fault, if any
    int status;
};

class standard_streams_closed
    : public testing::TestWithParam<std::tuple<program, closed_streams_case>> {};

TEST_P(standard_streams_closed, leave_every_file_its_exact_conversion) {
    const auto& [by, c] = GetParam();
    if (!c.environment.empty()) {
        SKIP_UNLESS_PRELOADABLE();
    }
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "b.txt", original_of("b.txt"));
    child_options options;
    options.arguments = {"-i", "a.txt", "b.txt"};
    options.working_directory = folder.path;
    options.environment = c.environment;
    if (!c.environment.empty()) {
        options.preload = FAULT_INJECTION_PATH;
    }
    const run_outcome outcome = wait_for(start_filter(by.path, -1, -1, -1, options), 60);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, c.status);
    EXPECT_TRUE(content_of(folder / "a.txt") == translated(by, original_of("a.txt")))
        << "a.txt is not its exact conversion";
    EXPECT_TRUE(content_of(folder / "b.txt") == translated(by, original_of("b.txt")));
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, standard_streams_closed,
    testing::Combine(testing::ValuesIn(programs),
                     testing::Values(closed_streams_case{"no_failure", {}, 0},
                                     // Reported after the rename: the folder's flush.
                                     closed_streams_case{"failure_after_the_rename",
                                                         {"FAULT_INJECTION=folder_fsync_fails"},
                                                         1})),
    case_name<closed_streams_case>);

// --- what the system quietly does not keep is refused, never dropped

class not_kept : public testing::TestWithParam<program> {};

// The owner of a set-group-ID file who is not in its group: the kernel
// clears the bit when the new file's mode is set, and says nothing.
TEST_P(not_kept, set_group_id_bit_cleared_by_the_system_is_refused) {
    const program& by = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another group and a user outside it need root";
    }
    if (!reachable_by_others(by.path)) {
        GTEST_SKIP() << "another user cannot reach " << by.path;
    }
    const scratch_directory folder;
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    const std::string shared = folder / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chown(shared.c_str(), other_user, 5678), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02777), 0);
    write_file(shared + "/a.txt", original_of("shared/a.txt"));
    ASSERT_EQ(chown((shared + "/a.txt").c_str(), other_user, 5678), 0);
    ASSERT_EQ(chmod((shared + "/a.txt").c_str(), 02755), 0);
    child_options options;
    options.user = other_user;
    const run_outcome outcome = run_in_place(by, folder.path, {"shared/a.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors, by.name +
                                  ": shared/a.txt: cannot keep its permissions: the system "
                                  "made them 0755, not 2755\n"s);
    EXPECT_TRUE(content_of(shared + "/a.txt") == original_of("shared/a.txt"));
    struct stat status = {};
    ASSERT_EQ(stat((shared + "/a.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 02755U);
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"shared", "shared/a.txt"}));
}

// Whether `path` is on ext2, ext3 or ext4, which keep every flag an owner
// may set.
bool on_ext4(const std::string& path) {
    struct statfs status = {};
    return statfs(path.c_str(), &status) == 0 && status.f_type == 0xEF53;
}

// An ext4 file system of the test's own: TMPDIR where it is one, else an
// image mounted in the test's folder, as root; `why_not` says why there is
// none.
// A folder on a file system of its own, made in an image and mounted for
// the length of the test (as root): `mkfs` is run with the image's path
// last. `why_not` says why there is none.
struct image_folder {
    scratch_directory scratch;
    std::string path;
    std::string why_not;
    bool mounted = false;

    image_folder(const char* kind, const std::string& mkfs, off_t size)
        : path(scratch / "mounted") {
        const std::string image = scratch / "image";
        if (geteuid() != 0) {
            why_not = "mounting an image of "s + kind + " needs root";
            return;
        }
        write_file(image, "");
        if (truncate(image.c_str(), size) != 0 ||
            std::system((mkfs + " " + image + " >/dev/null 2>&1").c_str()) != 0 ||
            mkdir(path.c_str(), 0755) != 0 ||
            std::system(("mount -o loop " + image + " " + path + " 2>/dev/null").c_str()) != 0) {
            why_not = "no image of "s + kind + " could be made and mounted";
            return;
        }
        mounted = true;
    }
    ~image_folder() {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    image_folder(const image_folder&) = delete;
    image_folder& operator=(const image_folder&) = delete;
};

// A folder on ext4: TMPDIR's own where it is on ext4, else an image's.
struct ext4_folder {
    scratch_directory scratch;
    std::unique_ptr<image_folder> image;
    std::string path;
    std::string why_not;

    ext4_folder() : path(scratch.path) {
        if (!on_ext4(path)) {
            image = std::make_unique<image_folder>("ext4", "mkfs.ext4 -q -F", off_t{16} << 20);
            path = image->path;
            why_not = image->why_not;
        }
    }
};

int inode_flags_of(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        flags = -1;
    }
    close(fd);
    return flags;
}

// An attribute the system says it set, and did not: found when the new
// file is read back, and refused.
TEST_P(not_kept, attribute_dropped_without_an_error_is_refused) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    if (setxattr((folder / "a.txt").c_str(), "user.origin", "FidoNet 2:5020", 14, 0) != 0) {
        GTEST_SKIP() << "the file system of TMPDIR refuses user attributes";
    }
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=xattr_set_dropped"};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt"}, options);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors,
              by.name + ": a.txt: cannot keep its extended attributes: Operation not supported\n"s);
    EXPECT_EQ(content_of(folder / "a.txt"), original_of("a.txt"));
    EXPECT_EQ(everything_under(folder.path), std::vector<std::string>{"a.txt"});
}

TEST_P(not_kept, inode_flags_are_kept_on_ext4) {
    const program& by = GetParam();
    const ext4_folder folder;
    if (!folder.why_not.empty()) {
        GTEST_SKIP() << folder.why_not;
    }
    const std::string file = folder.path + "/a.txt";
    write_file(file, original_of("a.txt"));
    // chattr +d +A +S +s +u
    const int wanted = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= wanted;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    close(fd);
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_TRUE(content_of(file) == translated(by, original_of("a.txt")));
    EXPECT_EQ(inode_flags_of(file) & wanted, wanted) << "the inode flags were dropped";
}

TEST_P(not_kept, project_id_and_extended_flags_are_kept_on_xfs) {
    const program& by = GetParam();
    // The smallest file system mkfs.xfs makes, in a sparse image.
    const image_folder folder("xfs", "mkfs.xfs -q -f", off_t{320} << 20);
    if (!folder.why_not.empty()) {
        GTEST_SKIP() << folder.why_not;
    }
    const std::string file = folder.path + "/a.txt";
    write_file(file, original_of("a.txt"));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    fsxattr wanted = {};
    if (ioctl(fd, FS_IOC_FSGETXATTR, &wanted) != 0 && running_under_emulator()) {
        close(fd);
        GTEST_SKIP() << "qemu-user passes no FS_IOC_FSGETXATTR through; native builds run this";
    }
    wanted.fsx_projid = 42;
    wanted.fsx_xflags |= FS_XFLAG_NODEFRAG;
    ASSERT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, &wanted), 0) << std::strerror(errno);
    close(fd);
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt"});
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_TRUE(content_of(file) == translated(by, original_of("a.txt")));
    const int converted = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    fsxattr kept = {};
    ASSERT_EQ(ioctl(converted, FS_IOC_FSGETXATTR, &kept), 0);
    close(converted);
    EXPECT_EQ(kept.fsx_projid, 42U) << "the file left its project";
    EXPECT_NE(kept.fsx_xflags & FS_XFLAG_NODEFRAG, 0U) << "the extended flags were dropped";
}

// A file whose project ID is not the one its folder passes on to every file
// in it: the file system would refuse to link its new file or its backup
// there, so it is refused before anything is made, with both IDs named.
TEST_P(not_kept, project_id_other_than_the_folders_is_refused_with_both_named) {
    const program& by = GetParam();
    const image_folder folder("xfs", "mkfs.xfs -q -f", off_t{320} << 20);
    if (!folder.why_not.empty()) {
        GTEST_SKIP() << folder.why_not;
    }
    const std::string sub = folder.path + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const int directory = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsxattr passed_on = {};
    if (ioctl(directory, FS_IOC_FSGETXATTR, &passed_on) != 0 && running_under_emulator()) {
        close(directory);
        GTEST_SKIP() << "qemu-user passes no FS_IOC_FSGETXATTR through; native builds run this";
    }
    passed_on.fsx_projid = 7;
    passed_on.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    ASSERT_EQ(ioctl(directory, FS_IOC_FSSETXATTR, &passed_on), 0) << std::strerror(errno);
    close(directory);
    const std::string file = sub + "/a.txt";
    write_file(file, original_of("a.txt"));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    fsxattr own = {};
    ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &own), 0);
    own.fsx_projid = 42;
    ASSERT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, &own), 0) << std::strerror(errno);
    close(fd);
    for (const char* backup : {"-i", "-i.bak"}) {
        const run_outcome outcome = run_in_folder(by, folder.path, {backup, "sub/a.txt"});
        ASSERT_FALSE(outcome.timed_out);
        EXPECT_EQ(outcome.exit_status, 1) << backup;
        EXPECT_EQ(outcome.errors, by.name +
                                      ": sub/a.txt: its project ID 42 is not its "
                                      "folder's, 7, which the folder gives every file in "
                                      "it; left as it was\n"s)
            << backup;
        EXPECT_EQ(content_of(file), original_of("a.txt")) << backup;
        EXPECT_EQ(everything_under(sub), std::vector<std::string>{"a.txt"}) << backup;
    }
}

INSTANTIATE_TEST_SUITE_P(both, not_kept, testing::ValuesIn(programs), program_label);

// --- another process appends while the file is converted

class changed_while_converted : public testing::TestWithParam<program> {};

TEST_P(changed_while_converted, is_refused_and_left_with_what_was_appended) {
    const program& by = GetParam();
    SKIP_UNLESS_PRELOADABLE();
    const scratch_directory folder;
    write_file(folder / "a.txt", original_of("a.txt"));
    write_file(folder / "b.txt", original_of("b.txt"));
    const scratch_directory logs;
    child_options options;
    options.preload = FAULT_INJECTION_PATH;
    options.environment = {"FAULT_INJECTION=append_during_read,log_io",
                           "FAULT_APPEND_PATH=" + (folder / "a.txt"),
                           "FAULT_IO_LOG=" + (logs / "io")};
    const run_outcome outcome = run_in_place(by, folder.path, {"a.txt", "b.txt"}, options);
    // What was appended is never read: a file that grew for ever would be
    // read until the disk was full.
    std::size_t bytes_read = 0;
    std::istringstream log(content_of(logs / "io"));
    for (std::string kind; log >> kind;) {
        long count = 0;
        log >> count;
        bytes_read += kind == "read" && count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    EXPECT_EQ(bytes_read, original_of("a.txt").size() + original_of("b.txt").size());
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.errors,
              by.name + ": a.txt: changed while it was converted; left as it was\n"s);
    EXPECT_TRUE(content_of(folder / "a.txt") == original_of("a.txt") + std::string(1000, '\x8f'))
        << "the original or what was appended to it was lost";
    EXPECT_TRUE(content_of(folder / "b.txt") == translated(by, original_of("b.txt")));
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(both, changed_while_converted, testing::ValuesIn(programs), program_label);

// --- another user swaps the name for a symbolic link, over and over

// The file converted is the one the kernel's own lookup of the name reaches,
// with every rule the kernel applies to following a symbolic link: among
// them fs.protected_symlinks, under which root follows no link of another
// user's in a sticky folder that everyone may write, as /tmp, and a mount's
// nosymfollow, under which no one follows a link on it. Another user swaps a
// plain file of theirs with a link to root's file, over and over, while root
// converts the name: whatever the program reaches must be what the kernel's
// lookup reached, so root's file is never touched.
//
// The rule that refuses the link here is nosymfollow, on a tmpfs of the
// test's own, sticky and open to all as /tmp is. fs.protected_symlinks would
// test the program no differently (the program obeys whichever rule the
// kernel applies), but it is the whole machine's: another test run beside
// this one, or anything else, may turn it off midway, and root's file is
// then converted through the link as the kernel itself would allow.
// One program's runs while the names are swapped.
void convert_while_swapped(const program& by) {
    const scratch_directory folder;
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    const std::string roots = folder / "roots.txt";
    write_file(roots, original_of("roots.txt"));
    const mounted_tmpfs no_links_followed(folder / "shared", "mode=1777", MS_NOSYMFOLLOW);
    if (!no_links_followed.why_not.empty()) {
        GTEST_SKIP() << no_links_followed.why_not << " with nosymfollow (Linux 5.10 and later)";
    }
    const std::string& shared = no_links_followed.path;
    const std::string plain = shared + "/evil";
    const std::string link = shared + "/evil.swap";
    write_file(plain, original_of("evil"));
    ASSERT_EQ(chown(plain.c_str(), other_user, other_user), 0);
    ASSERT_EQ(symlink(roots.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), other_user, other_user), 0);
    child_options as_other;
    as_other.arguments = {"evil", "evil.swap"};
    as_other.working_directory = shared;
    as_other.user = other_user;
    const int null = open_or_fail("/dev/null", O_RDWR);
    const pid_t swapper = start_filter(SWAP_NAMES_PATH, null, null, null, as_other);
    close(null);
    int refused = 0;
    for (int run = 0; run < 300 && !testing::Test::HasFailure(); ++run) {
        const run_outcome outcome = run_in_place(by, shared, {"evil"});
        EXPECT_FALSE(outcome.timed_out);
        if (outcome.exit_status != 0) {
            ++refused;
            // The kernel's lookup met the link (refused by nosymfollow, or
            // by fs.protected_symlinks where the machine has it on); the
            // walk met it; the rename of the name changed the file's change
            // time; or the swap came between the check and the rename,
            // which then changed nothing; or the swaps came both before the
            // exchange and between it and the exchange back, and whatever
            // came off the name the second time is left beside it, named.
            const std::string left_beside = std::string(by.name) +
                                            ": evil: replaced by other files one after another "
                                            "while it was converted; one that came off its "
                                            "name is left beside it as ." +
                                            by.name + ".";
            const bool named_beside = outcome.errors.rfind(left_beside, 0) == 0;
            const std::string refusals[] = {
                "evil: Too many levels of symbolic links",
                "evil: Permission denied",
                "evil: changed while it was opened; left as it was",
                "evil: changed while it was converted; left as it was",
                "evil: replaced by another file while it was converted; left as it was",
            };
            EXPECT_TRUE(named_beside || std::any_of(std::begin(refusals), std::end(refusals),
                                                    [&](const std::string& refusal) {
                                                        return outcome.errors ==
                                                               by.name + ": "s + refusal + "\n";
                                                    }))
                << outcome.errors;
        }
        EXPECT_TRUE(content_of(roots) == original_of("roots.txt"))
            << "root's file was converted through another user's link, in run " << run;
    }
    kill(swapper, SIGKILL);
    const run_outcome swapped = wait_for(swapper, 10);
    EXPECT_EQ(swapped.signal, SIGKILL) << "the swapper stopped: " << swapped.errors;
    EXPECT_GT(refused, 0) << "the names were never caught swapped";
}

class swapped_for_a_link : public testing::TestWithParam<program> {};

TEST_P(swapped_for_a_link, never_reaches_a_file_the_kernel_would_not_follow_to) {
    const program& by = GetParam();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to convert as root while another user swaps the names";
    }
    if (running_under_emulator()) {
        GTEST_SKIP() << "the race is the kernel's and the program's, whatever the architecture";
    }
    if (!reachable_by_others(SWAP_NAMES_PATH)) {
        GTEST_SKIP() << "another user cannot reach " << SWAP_NAMES_PATH;
    }
    convert_while_swapped(by);
}

// The race is in finding the file, before any of it is read: the programs
// as shipped run it, whichever way in they take.
INSTANTIATE_TEST_SUITE_P(both, swapped_for_a_link, testing::ValuesIn(as_shipped), program_label);

// --- where the file is: deeper than an absolute path can name, or in a
// folder that may be written and searched but not read

class file_place : public testing::TestWithParam<program> {};

// Everything `fd`'s folder holds, sorted.
std::vector<std::string> names_in(int fd) {
    return names_of(fdopendir(dup(fd)));
}

std::string content_at(int folder, const char* name) {
    std::string bytes;
    const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
    char chunk[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return bytes;
}

TEST_P(file_place, deeper_than_an_absolute_path_can_name) {
    const program& by = GetParam();
    const scratch_directory folder;
    const std::string part(250, 'd');
    std::vector<int> levels = {open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::string deep = folder.path;
    while (deep.size() < 5000) {
        ASSERT_EQ(mkdirat(levels.back(), part.c_str(), 0755), 0);
        levels.push_back(openat(levels.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        deep += "/" + part;
    }
    const int bottom = levels.back();
    const int fd = openat(bottom, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string original = original_of("f");
    ASSERT_EQ(write(fd, original.data(), original.size()), static_cast<ssize_t>(original.size()));
    close(fd);
    const run_outcome outcome = run_in_place(by, deep, {"f"});
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_TRUE(content_at(bottom, "f") == translated(by, original));
    EXPECT_EQ(names_in(bottom), std::vector<std::string>{"f"});
    // Taken down from the bottom, as nothing can name the deep folders whole.
    (void)unlinkat(bottom, "f", 0);
    for (std::size_t i = levels.size() - 1; i > 0; --i) {
        close(levels[i]);
        (void)unlinkat(levels[i - 1], part.c_str(), AT_REMOVEDIR);
    }
    close(levels[0]);
}

TEST_P(file_place, folder_that_may_be_written_but_not_read) {
    const program& by = GetParam();
    child_options options;
    const scratch_directory folder;
    const std::string locked = folder / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/a.txt", original_of("a.txt"));
    if (geteuid() == 0) {
        // Root reads every folder: the conversion is run as another user.
        if (!reachable_by_others(by.path)) {
            GTEST_SKIP() << "another user cannot reach " << by.path;
        }
        ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
        ASSERT_EQ(chown(locked.c_str(), other_user, other_user), 0);
        ASSERT_EQ(chown((locked + "/a.txt").c_str(), other_user, other_user), 0);
        options.user = other_user;
    }
    ASSERT_EQ(chmod(locked.c_str(), 0333), 0);
    const run_outcome outcome = run_in_place(by, locked, {"a.txt"}, options);
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.errors;
    EXPECT_TRUE(content_of(locked + "/a.txt") == translated(by, original_of("a.txt")));
    EXPECT_EQ(everything_under(folder.path), (std::vector<std::string>{"locked", "locked/a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(both, file_place, testing::ValuesIn(programs), program_label);

}  // namespace
