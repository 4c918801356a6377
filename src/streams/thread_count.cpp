// SPDX-License-Identifier: MIT
#include "streams/thread_count.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace thread_rules;

// CP866_TO_KOI8R_THREADS as a count from 1 to most_threads, or 0.
int asked_threads() {
    const char* value = std::getenv("CP866_TO_KOI8R_THREADS");
    // Unset and empty both give 0, which choose_threads takes as nothing asked.
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    char* end = nullptr;
    const long asked = std::strtol(value, &end, 10);
    // The whole value must be a number in range: "4" gives 4, while "4x" stops at the x and "9" is
    // past most_threads, so both give 0. A number too big for a long comes back as LONG_MAX and
    // fails the same test.
    return *end == '\0' && asked >= 1 && asked <= most_threads ? static_cast<int>(asked) : 0;
}

// Counts the CPUs in the calling thread's affinity mask; where the mask cannot be had the answer
// is 1, which leads to one thread unless the environment asks for more.
int allowed_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? count : 1;
}

bool direct_io(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // A failed fcntl gives -1, which has every bit set, so without the sign test it would pass for
    // O_DIRECT.
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

threaded_output output_kind(const stream_facts& out) {
    if (!out.open) {
        return threaded_output::stream;  // nothing known: as a pipe would be
    }
    const mode_t mode = out.status.st_mode;
    if (S_ISREG(mode)) {
        return threaded_output::regular_file;
    }
    // A terminal is a character device just as /dev/null is, so the mode cannot tell them apart
    // and isatty has to.
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || isatty(out.fd) != 0) {
        return threaded_output::stream;
    }
    return threaded_output::device;
}

}  // namespace

// The order of the tests is the order of the rules. With nothing asked and 6 CPUs, a regular file
// gets 2 threads and /dev/null gets 6.
int choose_threads(const thread_facts& facts) {
    if (!facts.input_may_be_threaded || facts.bytes_left < threaded_least_bytes) {
        return 1;
    }
    if (facts.asked > 0) {
        return facts.asked;
    }
    if (facts.cpus <= 1) {
        return 1;
    }
    int most = threads_to_tally;
    switch (facts.output) {
        case threaded_output::none:
            break;
        case threaded_output::stream:
            return 1;
        case threaded_output::regular_file:
            if (facts.watched && facts.output_shared) {
                return 1;
            }
            most = threads_to_a_file;
            break;
        case threaded_output::device:
            most = threads_to_a_device;
            break;
    }
    return facts.cpus < most ? facts.cpus : most;
}

thread_facts thread_facts_for(const stream_facts& in, const stream_facts* out,
                              std::uint64_t bytes_left) {
    thread_facts facts;
    facts.bytes_left = bytes_left;
    // Only a long input asks the system anything more.
    if (!in.open || !S_ISREG(in.status.st_mode) || bytes_left < threaded_least_bytes) {
        // input_may_be_threaded is still false here, so choose_threads answers 1 whatever the
        // other fields hold.
        return facts;
    }
    facts.input_may_be_threaded = !direct_io(in.fd) && (out == nullptr || !direct_io(out->fd));
    facts.asked = asked_threads();
    facts.cpus = allowed_cpus();
    facts.output = out == nullptr ? threaded_output::none : output_kind(*out);
    return facts;
}

bool output_may_be_shared(const stream_facts& out) {
    if (!out.open || !S_ISREG(out.status.st_mode)) {
        return false;
    }
    // Only offset 0 without O_APPEND gives 0; a negative answer counts as shared too.
    return write_offset_unless_appended(out.fd) != 0;
}
