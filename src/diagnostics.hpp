// SPDX-License-Identifier: MIT
// The one voice of both programs: every message is one line on standard
// error that starts with the program's name, set once at start-up.
#pragma once

// Names the program in every message from now on.
void set_program_name(const char* name);

// The name set, for the messages that other code prints (getopt's).
const char* program_name();

// One line, `PROGRAM: NAME: WHAT: REASON`, leaving out NAME where it is
// null, WHAT where it is null and REASON (an errno value) where it is 0.
void report(const char* name, const char* what, int reason);

// A usage error in two lines: `PROGRAM: PROBLEM` (left out where PROBLEM is
// null, as after getopt's own message), then where to find help.
void report_usage_error(const char* problem);

// How one step went, for the steps whose caller reports: what failed, in
// words, and the system's reason (0 for none).
struct step_result {
    bool done = true;
    const char* what = nullptr;
    int reason = 0;
};

// A failed step, with errno as its reason.
step_result failed_because(const char* what);
