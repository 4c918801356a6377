// SPDX-License-Identifier: MIT
#include "in_place/fatal_signals.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "in_place/hidden_names.hpp"

namespace {

// Whether a signal's default action ends the process: all but those that
// are ignored or stop it by default, and the two that cannot be caught.
bool ends_the_process(int signal_number) {
    switch (signal_number) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return false;
        default:
            return true;
    }
}

// The signals caught, and held back while a name changes.
sigset_t fatal_signals;

void on_fatal_signal(int signal_number) {
    remove_hidden_names();
    // The handler was reset on entry: the signal, held until the handler
    // returns, then ends the process as it would have without one.
    (void)raise(signal_number);
}

// SIGXFSZ from the kernel, for a write past the caller's file size limit:
// that write fails with EFBIG instead, and so does that file alone. Sent by
// another process, it ends the run as every other such signal does. The
// kernel sends it as if the writer itself had sent it by kill(2): SI_USER,
// with the writer's own process ID. Another process can queue a signal
// with any process ID it likes (rt_sigqueueinfo), but never with SI_USER
// or any other code of 0 and above, which the kernel keeps to itself; and
// kill(2) from another process carries that process's ID. So only SI_USER
// with the program's own ID, or SI_KERNEL, is the kernel's.
void on_file_size_signal(int signal_number, siginfo_t* info, void* /*context*/) {
    const bool from_the_kernel =
        (info->si_code == SI_USER && info->si_pid == getpid()) || info->si_code == SI_KERNEL;
    if (!from_the_kernel) {
        struct sigaction by_default = {};
        by_default.sa_handler = SIG_DFL;
        (void)sigaction(signal_number, &by_default, nullptr);
        on_fatal_signal(signal_number);
    }
}

}  // namespace

void remove_hidden_names_on_fatal_signals() {
    (void)sigemptyset(&fatal_signals);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction old_action = {};
        // The C library keeps a few signals for itself and refuses them here.
        if (ends_the_process(signal_number) &&
            sigaction(signal_number, nullptr, &old_action) == 0 &&
            old_action.sa_handler != SIG_IGN) {  // nohup's SIGHUP, say, stays ignored
            (void)sigaddset(&fatal_signals, signal_number);
        }
    }
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    action.sa_mask = fatal_signals;  // one handler at a time
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        if (signal_number != SIGXFSZ && sigismember(&fatal_signals, signal_number) == 1) {
            (void)sigaction(signal_number, &action, nullptr);
        }
    }
    if (sigismember(&fatal_signals, SIGXFSZ) == 1) {
        struct sigaction file_size = {};
        file_size.sa_sigaction = on_file_size_signal;
        file_size.sa_flags = SA_SIGINFO;
        file_size.sa_mask = fatal_signals;
        (void)sigaction(SIGXFSZ, &file_size, nullptr);
    }
}

held_signals hold_fatal_signals() {
    held_signals held = {};
    (void)sigprocmask(SIG_BLOCK, &fatal_signals, &held.previous);
    return held;
}

void release_fatal_signals(const held_signals& held) {
    const int reason = errno;
    (void)sigprocmask(SIG_SETMASK, &held.previous, nullptr);
    errno = reason;
}
