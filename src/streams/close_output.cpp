// SPDX-License-Identifier: MIT
#include "streams/close_output.hpp"

#include <unistd.h>

#include <cerrno>

#include "streams/report.hpp"
#include "streams/speech.hpp"

// The close is tried even where a write failed before it, and both failures together still give
// one report, with the write's reason.
bool close_standard_output(int unsaid_error) {
    const bool closed = close(STDOUT_FILENO) == 0 || errno == EBADF;  // EBADF: never open
    const int reason = unsaid_error != 0 ? unsaid_error : errno;
    if (unsaid_error != 0 || !closed) {
        report(nullptr, _("write error"), reason);
        return false;
    }
    return true;
}
