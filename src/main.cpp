// cp866-to-koi8r: copies standard input to standard output, turning CP866
// text into KOI8-R byte for byte. Arguments and environment are ignored.
//
// Input is taken with read(2), which hands back whatever is already waiting
// instead of holding out for a full buffer, so nothing is kept back waiting
// for more input. Output goes through stdio with its default buffering: large
// blocks go straight to the descriptor, a file or pipe gets whole blocks, and
// a terminal, where stdio buffers by line, sees each line as it completes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "translate_run.hpp"

namespace {

// Large enough that the system calls cost little next to the translation,
// small enough to stay in the CPU's own caches between read and write.
constexpr std::size_t buffer_size = std::size_t{128} * 1024;

alignas(64) std::uint8_t buffer[buffer_size];

// One line on standard error, naming what failed and why; errno is the
// reason, saved by the caller before anything else can change it.
void report_failure(const char* what, int reason) {
    std::fprintf(stderr, "cp866-to-koi8r: %s: %s\n", what, std::strerror(reason));
}

// Fills the buffer with what standard input has ready: the byte count, 0 at
// the end of input, or -1 with errno set.
ssize_t read_available() {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, buffer_size);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool write_all(std::size_t length) {
    return std::fwrite(buffer, 1, length, stdout) == length;
}

// Output still buffered is written out and the stream closed, both checked,
// so output cut short at the very end is not taken for success. A standard
// output that was never open is only a failure if something had to go there.
bool finish_output(bool wrote_any) {
    if (std::fflush(stdout) != 0) {
        return false;
    }
    return std::fclose(stdout) == 0 || (errno == EBADF && !wrote_any);
}

}  // namespace

int main() {
    const translate_run_kernel translate_run = choose_translate_run_kernel();
    bool wrote_any = false;
    for (;;) {
        const ssize_t got = read_available();
        if (got == 0) {
            break;
        }
        if (got < 0) {
            report_failure("read error", errno);
            return EXIT_FAILURE;
        }
        const auto length = static_cast<std::size_t>(got);
        translate_run(buffer, buffer, length);
        if (!write_all(length)) {
            report_failure("write error", errno);
            return EXIT_FAILURE;
        }
        wrote_any = true;
    }
    if (!finish_output(wrote_any)) {
        report_failure("write error", errno);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
