// SPDX-License-Identifier: MIT
#include "filter_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>

namespace {

// How much of the file is mapped at a time. Each window is let go before the
// next is mapped, so the file's pages never count for more than this in the
// filter's memory, however long the file.
constexpr std::size_t mapping_window_size = std::size_t{4} << 20;

// Below this much input left, setting up a mapping costs more than the copy
// it saves, and the file is read.
constexpr off_t mapping_threshold = off_t{1} << 20;

// The kernel maps a file's pages into the filter one run of them at a time,
// a fault for each: a file that came in from disk by read-ahead is held in
// runs that grow to 2 MiB, and maps for almost nothing, while a file just
// written is held page by page and maps 64 KiB a fault. Measured on an AMD
// EPYC with AVX2, 1 GiB to /dev/null: 1,600 faults took 0.7x the time of
// read(2), 9,200 about 0.95x, 16,400 1.15x, the break-even near 12,000 a
// GiB, or 48 a window. Read-ahead starts with small runs, so a file's first
// windows say little: windows 2 to 16 are the probe (the first also pays
// for touching the buffer), and past 48 faults a window there, the rest of
// the file is read.
constexpr int probe_first_window = 2;
constexpr int probe_last_window = 16;
constexpr long most_faults_per_probe_window = 48;

// A build that always reads, so that the tests can run every case both ways.
#ifdef CP866_TO_KOI8R_READ_ONLY_INPUT
constexpr bool files_are_mapped = false;
#else
constexpr bool files_are_mapped = true;
#endif

// --- read(2)

ssize_t read_available(int fd, std::uint8_t* buffer, std::size_t want) {
    for (;;) {
        const ssize_t got = read(fd, buffer, want);
        if (got >= 0) {
            return got;
        }
        const bool again =
            errno == EINTR || (errno == EINVAL && stop_direct_io(fd)) ||
            ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(fd, POLLIN));
        if (!again) {
            return -1;
        }
    }
}

// --- the mapping

// A file cut short while it is mapped turns an access to a page past its new
// end into SIGBUS. The translation of mapped bytes is guarded: a SIGBUS on
// one of them comes back here, the block is dropped unwritten, and the rest
// of the file is read from where that block started, so that the filter sees
// the file end there just as a read would.
sigjmp_buf bus_error_return;
// Lock-free, so the handler may read them.
std::atomic<std::uintptr_t> guarded_start{0};
std::atomic<std::uintptr_t> guarded_end{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// What SIGBUS did before the guard: inherited across exec, so the default
// action or ignored.
struct sigaction bus_action_before = {};
bool bus_guard_armed = false;

// Returns from the guarded translation for a fault that the kernel raised
// (si_code > 0) on the bytes it guards. A fault the kernel raised anywhere
// else is a real one: the default action comes when the access runs again.
// A SIGBUS sent by a process (kill, sigqueue, whatever address it names)
// does what it would have done to any program, at once: it ends the process,
// unless the caller had it ignored.
void on_bus_error(int signal_number, siginfo_t* info, void* /*context*/) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const bool raised_by_kernel = info->si_code > 0;
    if (raised_by_kernel && address >= guarded_start.load(std::memory_order_relaxed) &&
        address < guarded_end.load(std::memory_order_relaxed)) {
        siglongjmp(bus_error_return, 1);  // NOLINT(cert-err52-cpp): leaves only the kernel's loop
    }
    if (!raised_by_kernel && bus_action_before.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &default_action, nullptr);
    if (!raised_by_kernel) {
        (void)raise(signal_number);  // SA_NODEFER: delivered here and now
    }
}

// Installed only while a window is mapped. SA_NODEFER leaves SIGBUS
// unblocked when the handler jumps out of itself.
bool arm_bus_guard() {
    if (bus_guard_armed) {
        return true;
    }
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    (void)sigemptyset(&action.sa_mask);
    bus_guard_armed = sigaction(SIGBUS, &action, &bus_action_before) == 0;
    return bus_guard_armed;
}

void disarm_bus_guard() {
    if (bus_guard_armed) {
        (void)sigaction(SIGBUS, &bus_action_before, nullptr);
        bus_guard_armed = false;
    }
}

// Sets the bytes the handler takes a fault on as ours; the fences keep the
// compiler from moving the translation's accesses across the change.
void guard_bytes(std::uintptr_t start, std::uintptr_t end) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guarded_start.store(start, std::memory_order_relaxed);
    guarded_end.store(end, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// False when the file was cut short under the translation.
bool translate_guarded(const translation& how, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t length) {
    // Nothing that changes after this point is read after the jump back.
    if (sigsetjmp(bus_error_return, 0) != 0) {  // NOLINT(cert-err52-cpp)
        guard_bytes(0, 0);
        return false;
    }
    guard_bytes(reinterpret_cast<std::uintptr_t>(in),
                reinterpret_cast<std::uintptr_t>(in + length));
    how.run(*how.table, in, out, length);
    guard_bytes(0, 0);
    return true;
}

// The page faults the process has taken so far that needed no disk.
long minor_faults() {
    struct rusage usage = {};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

void unmap_window(filter_input& input) {
    if (input.window != nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes a plain pointer
        (void)munmap(const_cast<std::uint8_t*>(input.window), input.window_length);
        input.window = nullptr;
        input.window_length = 0;
    }
    disarm_bus_guard();
}

// Maps the window that holds input.next, in place of the last one; false at
// the end of the mapped part, or where the system will not map it.
bool map_next_window(filter_input& input) {
    if (input.windows_mapped == probe_last_window &&
        minor_faults() - input.faults_before_probe >
            most_faults_per_probe_window * (probe_last_window - probe_first_window + 1)) {
        return false;
    }
    unmap_window(input);
    const long page = sysconf(_SC_PAGESIZE);
    if (input.next >= input.end || page <= 0) {
        return false;
    }
    const off_t start = input.next - input.next % page;
    const off_t left = input.end - start;
    const std::size_t length = left < static_cast<off_t>(mapping_window_size)
                                   ? static_cast<std::size_t>(left)
                                   : mapping_window_size;
    void* window = mmap(nullptr, length, PROT_READ, MAP_SHARED, input.fd, start);
    if (window == MAP_FAILED) {
        return false;
    }
    if (!arm_bus_guard()) {
        (void)munmap(window, length);
        return false;
    }
    (void)madvise(window, length, MADV_SEQUENTIAL);
    if (++input.windows_mapped == probe_first_window) {
        input.faults_before_probe = minor_faults();
    }
    input.window = static_cast<const std::uint8_t*>(window);
    input.window_start = start;
    input.window_length = length;
    return true;
}

// Before each block, the file must still hold it: a file cut short between
// blocks, the usual case, then never faults at all. After the block too: a
// page that a shorter file only partly covers reads as zeros past the new
// end instead of faulting.
bool file_still_holds(int fd, off_t end) {
    struct stat status = {};
    return fstat(fd, &status) == 0 && status.st_size >= end;
}

// Hands the rest of the input to read(2), from the first byte not yet taken:
// true, or false with errno set when the offset cannot be moved there.
bool stop_mapping(filter_input& input) {
    unmap_window(input);
    input.mapping = false;
    return lseek(input.fd, input.next, SEEK_SET) == input.next;
}

// The next block from the mapping: its length, 0 where the mapping is over
// (read(2) takes it from there), or -1 with errno set.
ssize_t take_mapped(filter_input& input, const translation& how, std::uint8_t* buffer,
                    std::size_t want) {
    const bool in_window =
        input.window != nullptr && input.next >= input.window_start &&
        input.next < input.window_start + static_cast<off_t>(input.window_length);
    if (in_window || map_next_window(input)) {
        const auto skip = static_cast<std::size_t>(input.next - input.window_start);
        const std::size_t left = input.window_length - skip;
        const std::size_t length = want < left ? want : left;
        const off_t block_end = input.next + static_cast<off_t>(length);
        if (file_still_holds(input.fd, block_end) &&
            translate_guarded(how, input.window + skip, buffer, length) &&
            file_still_holds(input.fd, block_end)) {
            // The offset moves with each block, as a read's does: a filter
            // stopped half-way (by SIGPIPE, say) leaves a shared input where
            // a script reading on from it expects.
            input.next = block_end;
            if (lseek(input.fd, input.next, SEEK_SET) != input.next) {
                return -1;
            }
            return static_cast<ssize_t>(length);
        }
    }
    return stop_mapping(input) ? 0 : -1;
}

}  // namespace

bool wait_until_ready(int fd, short events) {
    for (;;) {
        pollfd ready = {fd, events, 0};
        if (poll(&ready, 1, -1) >= 0) {
            return true;  // ready, or an error or hang-up the next call reports
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool stop_direct_io(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_DIRECT) != 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

void start_input(filter_input& input, int fd, const struct stat* status) {
    input = filter_input{};
    input.fd = fd;
    // Files that report no size (as in /proc) and everything that is not a
    // regular file are read; so is an input opened for direct I/O, whose
    // caller asked to keep it out of the page cache.
    if (!files_are_mapped || status == nullptr || !S_ISREG(status->st_mode)) {
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (flags == -1 || (flags & O_DIRECT) != 0 || offset < 0 ||
        status->st_size - offset < mapping_threshold) {
        return;
    }
    input.mapping = true;
    input.next = offset;
    input.end = status->st_size;
}

ssize_t take_translated_input(filter_input& input, const translation& how, std::uint8_t* buffer,
                              std::size_t want) {
    if (input.mapping) {
        const ssize_t got = take_mapped(input, how, buffer, want);
        if (got != 0) {
            return got;
        }
    }
    const ssize_t got = read_available(input.fd, buffer, want);
    if (got > 0) {
        how.run(*how.table, buffer, buffer, static_cast<std::size_t>(got));
    }
    return got;
}

void end_input(filter_input& input) {
    unmap_window(input);
    input.mapping = false;
}
