// SPDX-License-Identifier: MIT
#include "run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool built_with_address_sanitizer = true;
#else
constexpr bool built_with_address_sanitizer = false;
#endif
#else
constexpr bool built_with_address_sanitizer = false;
#endif

// The test process writes into pipes whose reader may be gone on purpose.
void ignore_sigpipe_here() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// The emulator's command words, empty when programs run natively.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    const std::string emulator = TEST_EMULATOR;
    std::size_t start = 0;
    while (start < emulator.size()) {
        std::size_t end = emulator.find(' ', start);
        end = end == std::string::npos ? emulator.size() : end;
        if (end > start) {
            words.push_back(emulator.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

// Whether one of the additions sets the variable `name` (with its `=`).
bool adds(const child_options& options, const std::string& name) {
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [&name](const std::string& added) { return added.rfind(name, 0) == 0; });
}

// The child's whole environment: the test's own, the additions, and what
// loading `preload` takes. Under an emulator the preload is passed to the
// emulated program only, not to the emulator itself. The programs run in
// the C locale unless a test names another, so that the system's reasons
// in their messages are in the words the tests expect, whatever language
// the suite is run in.
std::vector<std::string> child_environment(const child_options& options) {
    std::vector<std::string> environment;
    std::string asan_options;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An addition takes the place of the test's own variable of its name.
        const std::string name = text.substr(0, text.find('=') + 1);
        if (adds(options, name) || name == "LC_ALL=") {
            continue;
        }
        if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan_options = text;
        } else {
            environment.push_back(text);
        }
    }
    if (!options.preload.empty()) {
        // A sanitized filter wants its runtime loaded first; the preloaded
        // object only wraps read and write, which is harmless to it.
        asan_options += asan_options.empty() ? "ASAN_OPTIONS=" : ":";
        asan_options += "verify_asan_link_order=0";
        environment.push_back(
            (running_under_emulator() ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") +
            options.preload);
    }
    // A sanitized filter would otherwise meet SIGBUS with the sanitizer's own
    // handler, installed over whatever the caller chose, which reports and
    // aborts: the tests check what the program does with it. The filters are
    // built as this test is, so it knows they are sanitized whatever the
    // caller's environment says.
    if (!asan_options.empty() || built_with_address_sanitizer) {
        environment.push_back((asan_options.empty() ? "ASAN_OPTIONS=" : asan_options + ":") +
                              "handle_sigbus=0");
    }
    if (!adds(options, "LC_ALL=")) {
        environment.emplace_back("LC_ALL=C");
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Enters `path`, one part at a time where it is longer than the system
// takes at once. Async-signal-safe.
bool enter_directory(const std::string& path) {
    if (chdir(path.c_str()) == 0) {
        return true;
    }
    if (errno != ENAMETOOLONG) {
        return false;
    }
    char part[NAME_MAX + 1];
    std::size_t start = 0;
    if (path[0] == '/') {
        if (chdir("/") != 0) {
            return false;
        }
        start = 1;
    }
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        if (end - start > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(part, path.data() + start, end - start);
        part[end - start] = '\0';
        if (end > start && chdir(part) != 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Runs in the child between fork and exec: only async-signal-safe calls, but
// for the message after a failed exec, when nothing else is left to go wrong.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, int in_fd, int out_fd,
                             int err_fd, const child_options& options) {
    if (options.fixed_layout) {
        personality(ADDR_NO_RANDOMIZE);
    }
    if (!options.working_directory.empty() && !enter_directory(options.working_directory)) {
        const int reason = errno;
        dprintf(err_fd, "cannot enter %s: %s\n", options.working_directory.c_str(),
                strerror(reason));
        _exit(127);
    }
    // No core dump: it would land in the folder a test checks.
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.file_size_limit > 0) {
        const auto bytes = static_cast<rlim_t>(options.file_size_limit);
        const rlimit limit = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.user != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0)) {
        const int reason = errno;
        dprintf(err_fd, "cannot become user %u: %s\n", options.user, strerror(reason));
        _exit(127);
    }
    const int wanted[3] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
        if (wanted[target] < 0) {
            close(target);
        } else if (wanted[target] != target) {
            dup2(wanted[target], target);
        } else {
            // Already in place; make sure it survives exec.
            fcntl(target, F_SETFD, 0);
        }
    }
    for (int i = 0; i < options.inherited_descriptors; ++i) {
        (void)open("/dev/null", O_RDONLY);
    }
    if (options.descriptor_limit > 0) {
        const auto most = static_cast<rlim_t>(options.descriptor_limit);
        const rlimit limit = {most, most};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    struct sigaction action = {};
    action.sa_handler = options.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &action, nullptr);
    action.sa_handler = options.ignore_sigbus ? SIG_IGN : SIG_DFL;
    sigaction(SIGBUS, &action, nullptr);
    execvpe(argv[0], argv, envp);
    const int reason = errno;
    dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], strerror(reason));
    _exit(127);
}

void close_if_open(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Feeds `input` to in_fd and drains out_fd and err_fd until both are closed
// or the deadline passes. Returns false on timeout.
bool pump(const std::string& input, int& in_fd, int& out_fd, int& err_fd, std::string& output,
          std::string& errors, std::chrono::steady_clock::time_point deadline) {
    std::size_t written = 0;
    if (in_fd >= 0 && input.empty()) {
        close_if_open(in_fd);
    }
    // A blocking write of a large input would wait for the child, while the
    // child waits for us to drain its output.
    if (in_fd >= 0) {
        fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    }
    char chunk[65536];
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (poll(fds, 3, static_cast<int>(ms) + 1) < 0 && errno != EINTR) {
            return false;
        }
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            const bool stopped_reading = n < 0 && errno != EAGAIN && errno != EINTR;
            if (stopped_reading || written == input.size()) {
                close_if_open(in_fd);  // done, or the child stopped reading
            }
        }
        int* readers[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&output, &errors};
        for (int i = 0; i < 2; ++i) {
            if (*readers[i] >= 0 && fds[i + 1].revents != 0) {
                const ssize_t n = read(*readers[i], chunk, sizeof chunk);
                if (n > 0) {
                    sinks[i]->append(chunk, static_cast<std::size_t>(n));
                } else {
                    close_if_open(*readers[i]);
                }
            }
        }
    }
    return true;
}

}  // namespace

void make_pipe(int (&ends)[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

bool running_under_emulator() {
    return !emulator_words().empty();
}

pid_t start_filter(const char* program, int in_fd, int out_fd, int err_fd,
                   const child_options& options) {
    ignore_sigpipe_here();
    // Everything the child needs is made before fork.
    std::vector<std::string> words = emulator_words();
    words.emplace_back(program);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = child_environment(options);
    const std::vector<char*> argv = pointers_to(words);
    const std::vector<char*> envp = pointers_to(environment);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        exec_child(argv.data(), envp.data(), in_fd, out_fd, err_fd, options);
    }
    return child;
}

run_outcome wait_for(pid_t child, int timeout_seconds) {
    run_outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    rusage usage = {};
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.peak_rss_kib = usage.ru_maxrss;
    return outcome;
}

namespace {

// The descriptor the child gets for one stream. A captured stream gets a new
// pipe, of which the child takes end `child_end` (0 to read, 1 to write).
int child_descriptor(const stream_setup& stream, int (&pipe_ends)[2], int child_end) {
    switch (stream.kind) {
        case stream_setup::captured:
            make_pipe(pipe_ends);
            return pipe_ends[child_end];
        case stream_setup::from_fd:
            return stream.fd;
        case stream_setup::closed:
            break;
    }
    return -1;
}

}  // namespace

run_outcome run_filter(const run_setup& setup) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    make_pipe(err_pipe);
    const int child_in = child_descriptor(setup.stdin_setup, in_pipe, 0);
    const int child_out = child_descriptor(setup.stdout_setup, out_pipe, 1);
    const pid_t child =
        start_filter(setup.program, child_in, child_out, err_pipe[1], setup.options);
    close_if_open(in_pipe[0]);
    close_if_open(out_pipe[1]);
    close_if_open(err_pipe[1]);

    std::string output;
    std::string errors;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(setup.timeout_seconds);
    const bool finished =
        pump(setup.input, in_pipe[1], out_pipe[0], err_pipe[0], output, errors, deadline);
    close_if_open(in_pipe[1]);
    close_if_open(out_pipe[0]);
    close_if_open(err_pipe[0]);
    run_outcome outcome = wait_for(child, finished ? setup.timeout_seconds : 0);
    outcome.timed_out = outcome.timed_out || !finished;
    outcome.output = std::move(output);
    outcome.errors = std::move(errors);
    return outcome;
}
