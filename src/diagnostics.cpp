// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char* name_of_program = "";

}  // namespace

void set_program_name(const char* name) {
    name_of_program = name;
}

const char* program_name() {
    return name_of_program;
}

void report(const char* name, const char* what, int reason) {
    // One call, so that the line goes out in one write and never
    // interleaves with another program's on a shared standard error.
    const char* const none = "";
    (void)std::fprintf(stderr, "%s%s%s%s%s%s%s\n", name_of_program, name != nullptr ? ": " : none,
                       name != nullptr ? name : none, what != nullptr ? ": " : none,
                       what != nullptr ? what : none, reason != 0 ? ": " : none,
                       reason != 0 ? std::strerror(reason) : none);
}

void report_usage_error(const char* problem) {
    if (problem != nullptr) {
        report(nullptr, problem, 0);
    }
    (void)std::fprintf(stderr, "Try '%s --help' for more information.\n", name_of_program);
}

step_result failed_because(const char* what) {
    return {false, what, errno};
}
