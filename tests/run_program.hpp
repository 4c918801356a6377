// SPDX-License-Identifier: MIT
// Runs a filter as a child process with chosen standard streams, for the
// tests that check it as its users see it: bytes, exit status, messages.
//
// Where the build runs its programs through an emulator (a cross build under
// qemu), children are started through it too, so nothing depends on the host
// knowing how to run the target's binaries.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How one standard stream of the child is set up.
struct stream_setup {
    enum kind_type { captured, from_fd, closed } kind = captured;
    int fd = -1;  // for from_fd: given to the child as it is
};

// What else the child gets besides its streams.
struct child_options {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // "NAME=value", added to the test's own
    std::string preload;                   // a shared object to load into the child
    std::string working_directory;         // where the child starts, if not here
    bool ignore_sigpipe = false;
    bool ignore_sigbus = false;
    // Run as this user and group, with no others (as root only); 0 stays.
    unsigned user = 0;
    // The largest file the child may write, in bytes (ulimit -f); 0 for none.
    long file_size_limit = 0;
    // Descriptors the child inherits open beyond its standard streams, on
    // /dev/null, as a caller's shell may leave them; and the most it may
    // have open (ulimit -n), 0 to leave the limit as it is.
    int inherited_descriptors = 0;
    long descriptor_limit = 0;
    // The child's address space is not randomised: its resident size then no
    // longer varies from run to run with where the libraries happen to land.
    bool fixed_layout = false;
};

struct run_setup {
    const char* program = nullptr;
    child_options options;
    stream_setup stdin_setup;
    stream_setup stdout_setup;
    std::string input;  // written to standard input when it is captured
    int timeout_seconds = 60;
};

struct run_outcome {
    bool timed_out = false;
    bool exited = false;
    int exit_status = -1;
    int signal = 0;  // set when the child was killed by a signal
    long peak_rss_kib = 0;
    std::string output;  // standard output, when captured
    std::string errors;  // standard error, always captured
};

// True when children run under an emulator, whose own memory and system
// calls are then what a test would see.
bool running_under_emulator();

// Starts the filter, feeds and drains the captured streams, waits for it.
run_outcome run_filter(const run_setup& setup);

// Starts the filter with the given descriptors as its standard streams; the
// caller keeps and closes its own descriptors. A descriptor of -1 leaves that
// stream closed in the child. Should exec fail, the child says why on its
// standard error and exits with status 127.
pid_t start_filter(const char* program, int in_fd, int out_fd, int err_fd,
                   const child_options& options = {});

// Waits for a child, killing it after the timeout.
run_outcome wait_for(pid_t child, int timeout_seconds);

// A pipe whose ends are not inherited across exec.
void make_pipe(int (&ends)[2]);
