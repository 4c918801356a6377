// SPDX-License-Identifier: MIT
// How one step of converting a file in place went, for the steps whose
// caller reports: what failed, in words, and the system's reason.
#pragma once

#include <cerrno>

struct step_result {
    bool done = true;
    const char* what = nullptr;
    int reason = 0;  // an errno value, 0 for none
};

// A failed step, with errno as its reason.
inline step_result failed_because(const char* what) {
    return {false, what, errno};
}
