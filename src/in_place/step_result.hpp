// SPDX-License-Identifier: MIT
// How one step of converting a file in place went, for the steps whose
// caller reports: where it failed, the message that says why, whole.
#pragma once

#include <cerrno>
#include <initializer_list>

#include "streams/message.hpp"

struct step_result {
    bool done = true;
    message why = {};  // where not done: after `PROGRAM: FILE: `
    // Where not done: whether the exit status says so; a file --guard left
    // as it is because it is converted already does not.
    bool fails_run = true;
};

// A failed step, and the message of `parts`.
inline step_result failed(std::initializer_list<message_part> parts) {
    return {false, says(parts)};
}

// A failed step: `what` failed (left out where null), with `reason`.
inline step_result failed_with(const char* what, int reason) {
    return what != nullptr ? failed({words(what), because(reason)}) : failed({because(reason)});
}

// A failed step, with errno as its reason.
inline step_result failed_because(const char* what) {
    return failed_with(what, errno);
}

// A refusal in words alone, with no reason of the system's.
inline step_result refused(const char* what) {
    return failed({words(what)});
}
