// SPDX-License-Identifier: MIT
// The whole process's signal policy while it converts in place: which
// signals end the process, the handlers that remove every hidden name
// (hidden_names.hpp) before the process ends by the signal as it would have,
// and holding them back while a name and its slot change together.
#pragma once

#include <signal.h>

// Catches every signal whose default action ends the process, for the rest
// of the run, so that each removes every hidden name before the process
// ends by it, as it would have. A signal the caller ignores stays ignored.
// SIGXFSZ that the kernel sends for a write past the file size limit is let
// pass, so that the write fails and that file alone with it; sent by another
// process, it ends the run like the rest. Signals 32 and 33, which the C
// library keeps for its own use, cannot be caught: like SIGKILL, they can
// leave a hidden name behind. Call once, before any new file.
void remove_hidden_names_on_fatal_signals();

// The signals caught held back, for steps that must be done together or not
// at all, the way back given to release_fatal_signals. A signal that comes
// meanwhile ends the run once they are released.
struct held_signals {
    sigset_t previous;
};
held_signals hold_fatal_signals();

// Puts the signal mask back, keeping errno for the caller.
void release_fatal_signals(const held_signals& held);
