// SPDX-License-Identifier: MIT
#include "filter_input.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>

#include "descriptor_io.hpp"

namespace {

// How much of the file is mapped at a time. Each window is let go before the
// next is mapped, so the file's pages never count for more than this in the
// filter's memory, however long the file.
constexpr std::size_t mapping_window_size = std::size_t{4} << 20;

// Below this much input left, setting up a mapping costs more than the copy
// it saves, and the file is read.
constexpr off_t mapping_threshold = off_t{1} << 20;

// When a mapping pays. The kernel maps a file's pages into the filter one
// run of them at a time, a fault for each, and how long the runs are depends
// on how the file came into the page cache (the README's performance section
// has the measurements). So:
// - a window whose pages are not all in the page cache when it is mapped
//   (mincore tells, without a fault) is coming from disk, where reading
//   costs no more and the faults only add: it is read instead, and so is the
//   rest after a fault that had to wait for the disk;
// - faults denser than one per 16 KiB never pay, and hand the rest of the
//   file to read(2) at the first block;
// - elsewhere than on a tmpfs, whose faults cost less than the copy they
//   save, a window past 48 faults and no better than the one before hands
//   the rest to read(2).
// The output buffer's first touches are not counted: reading pays for them
// too.
constexpr std::size_t bytes_per_fault_at_break_even = (std::size_t{4} << 20) / 48;
constexpr std::size_t bytes_per_fault_page_by_page = std::size_t{16} << 10;

// Builds that always read, and that map every long file whatever it costs,
// so that the tests can run every case both ways, whatever state the page
// cache holds their files in.
#ifdef CP866_TO_KOI8R_READ_ONLY_INPUT
constexpr bool files_are_mapped = false;
#else
constexpr bool files_are_mapped = true;
#endif
#ifdef CP866_TO_KOI8R_ALWAYS_MAP
constexpr bool mapping_is_judged = false;
#else
constexpr bool mapping_is_judged = true;
#endif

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
// (si_code > 0) on the bytes it guards. Any other SIGBUS does what it did
// before the guard, be that the default action, the caller's ignoring it, or
// a handler of the program's own: a fault the kernel raised elsewhere is a
// real one and meets that action when the access runs again; a SIGBUS sent
// by a process (kill, sigqueue, whatever address it names) meets it at once.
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
    (void)sigaction(signal_number, &bus_action_before, nullptr);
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

// The page faults the process has taken so far, and those of them that
// waited for the disk.
struct fault_count {
    long all = 0;
    long from_disk = 0;
};

fault_count page_faults() {
    struct rusage usage = {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return {};
    }
    return {usage.ru_minflt + usage.ru_majflt, usage.ru_majflt};
}

// How much of the output buffer has been written to so far, by a read or a
// translation: a first write to each of its pages faults whichever way the
// input comes in.
std::size_t buffer_touched = 0;

// The pages of the buffer that a block of `length` touches for the first
// time; afterwards they are counted as touched.
long first_touches(std::size_t length) {
    const long page = sysconf(_SC_PAGESIZE);
    if (length <= buffer_touched || page <= 0) {
        return 0;
    }
    const auto pages = [page](std::size_t bytes) {
        return static_cast<long>((bytes + static_cast<std::size_t>(page) - 1) /
                                 static_cast<std::size_t>(page));
    };
    const long fresh = pages(length) - pages(buffer_touched);
    buffer_touched = length;
    return fresh;
}

// The faults of `faults` over `taken` bytes, as for a whole window.
std::size_t faults_per_window(long faults, std::size_t taken) {
    return taken == 0 ? 0 : static_cast<std::size_t>(faults) * mapping_window_size / taken;
}

// Whether the window, by what it has taken so far, maps page by page.
bool maps_page_by_page(const filter_input& input) {
    return static_cast<std::size_t>(input.window_faults) * bytes_per_fault_page_by_page >
           input.window_taken;
}

// Whether the window just finished mapped worse than reading would have
// cost, and no better than the one before it.
bool window_did_not_pay(const filter_input& input) {
    const std::size_t faults = faults_per_window(input.window_faults, input.window_taken);
    return !input.on_tmpfs && faults * bytes_per_fault_at_break_even > mapping_window_size &&
           faults >= input.faults_in_window_before;
}

// Whether every page of a mapped window is in the page cache, so that
// translating it waits for no disk.
bool all_in_page_cache(void* window, std::size_t length, std::size_t page) {
    static unsigned char resident[mapping_window_size / 4096];
    const std::size_t pages = (length + page - 1) / page;
    if (pages > sizeof resident || mincore(window, length, resident) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < pages; ++i) {
        if ((resident[i] & 1) == 0) {
            return false;
        }
    }
    return true;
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
    if (input.window != nullptr) {
        if (mapping_is_judged && window_did_not_pay(input)) {
            return false;
        }
        input.faults_in_window_before = faults_per_window(input.window_faults, input.window_taken);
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
    // mincore touches no page, so it needs no guard.
    if ((mapping_is_judged && !all_in_page_cache(window, length, static_cast<std::size_t>(page))) ||
        !arm_bus_guard()) {
        (void)munmap(window, length);
        return false;
    }
    (void)madvise(window, length, MADV_SEQUENTIAL);
    input.window_faults = 0;
    input.window_taken = 0;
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

// Hands the rest of the input to read(2). The offset is already at the
// first byte not yet taken: it is moved on with every block.
void stop_mapping(filter_input& input) {
    unmap_window(input);
    input.mapping = false;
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
        const fault_count before = page_faults();
        if (file_still_holds(input.fd, block_end) &&
            translate_guarded(how, input.window + skip, buffer, length) &&
            file_still_holds(input.fd, block_end)) {
            const fault_count after = page_faults();
            const long faults = after.all - before.all - first_touches(length);
            input.window_faults += faults > 0 ? faults : 0;
            input.window_taken += length;
            input.mapping = !(mapping_is_judged &&
                              (maps_page_by_page(input) || after.from_disk > before.from_disk));
            // The offset moves with each block, as a read's does: a filter
            // stopped half-way (by SIGPIPE, say) leaves a shared input where
            // a script reading on from it expects.
            input.next = block_end;
            if (lseek(input.fd, input.next, SEEK_SET) != input.next) {
                return -1;
            }
            if (!input.mapping) {
                unmap_window(input);  // read(2) takes the next block
            }
            return static_cast<ssize_t>(length);
        }
    }
    stop_mapping(input);
    return 0;
}

}  // namespace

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
    struct statfs file_system = {};
    input.on_tmpfs = fstatfs(fd, &file_system) == 0 && file_system.f_type == TMPFS_MAGIC;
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
        (void)first_touches(static_cast<std::size_t>(got));
        how.run(*how.table, buffer, buffer, static_cast<std::size_t>(got));
    }
    return got;
}

void end_input(filter_input& input) {
    stop_mapping(input);
}
