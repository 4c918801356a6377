// SPDX-License-Identifier: MIT
#include "streams/filter_input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "streams/descriptor_io.hpp"

namespace {

// How much of the file is mapped at a time. Each window is let go before the
// next is mapped, so the file's pages never count for more than this in the
// filter's memory, however long the file.
constexpr std::size_t mapping_window_size = std::size_t{4} << 20;

// Below this much input left, setting up a mapping costs more than the copy
// it saves, and the file is read.
constexpr off_t mapping_threshold = off_t{1} << 20;

// Builds that always read, and that map every long file whatever it costs,
// so that the tests can run every case both ways, whatever state the page
// cache holds their files in.
#ifdef CP866_TO_KOI8R_READ_ONLY_INPUT
constexpr bool files_are_mapped = false;
#else
constexpr bool files_are_mapped = true;
#endif
#ifdef CP866_TO_KOI8R_ALWAYS_MAP
constexpr bool mapping_is_chosen = false;
#else
constexpr bool mapping_is_chosen = true;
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
// unblocked when the handler jumps out of itself. The action before is
// read first, and whole, so that a SIGBUS sent the moment the handler is
// in place finds it.
bool arm_bus_guard() {
    if (bus_guard_armed) {
        return true;
    }
    if (sigaction(SIGBUS, nullptr, &bus_action_before) != 0) {
        return false;
    }
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    (void)sigemptyset(&action.sa_mask);
    bus_guard_armed = sigaction(SIGBUS, &action, nullptr) == 0;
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

// Whether a mapped window's pages look to be in the page cache, so that
// translating it waits for no disk: its first and its last page are. The
// kernel looks a window's pages up one by one, at a cost that can reach a
// third of reading the window; the time each block takes tells the rest.
bool seems_in_page_cache(const void* window, std::size_t length, std::size_t page) {
    const auto* first = static_cast<const std::uint8_t*>(window);
    const std::uint8_t* last = first + (length - 1) / page * page;
    unsigned char resident = 0;
    // NOLINTBEGIN(cppcoreguidelines-pro-type-const-cast): mincore takes a plain pointer
    return mincore(const_cast<std::uint8_t*>(first), 1, &resident) == 0 && (resident & 1) != 0 &&
           mincore(const_cast<std::uint8_t*>(last), 1, &resident) == 0 && (resident & 1) != 0;
    // NOLINTEND(cppcoreguidelines-pro-type-const-cast)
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

// Why no window could be mapped.
enum class mapping_refused { no, at_end, not_cached, failed };

// How far into its window a byte of the file lies. Windows begin at
// multiples of their size in the file, whatever was read before: the page
// cache keeps a file in large folios, which a window that starts inside one
// maps with many more faults.
std::size_t into_window(off_t offset) {
    return static_cast<std::size_t>(offset % static_cast<off_t>(mapping_window_size));
}

// Maps the window that holds input.next, in place of the last one.
mapping_refused map_next_window(filter_input& input) {
    unmap_window(input);
    const long page = sysconf(_SC_PAGESIZE);
    if (input.next >= input.end || page <= 0 ||
        mapping_window_size % static_cast<std::size_t>(page) != 0) {
        return mapping_refused::at_end;
    }
    const off_t start = input.next - static_cast<off_t>(into_window(input.next));
    const off_t left = input.end - start;
    const std::size_t length = left < static_cast<off_t>(mapping_window_size)
                                   ? static_cast<std::size_t>(left)
                                   : mapping_window_size;
    void* window = mmap(nullptr, length, PROT_READ, MAP_SHARED, input.fd, start);
    if (window == MAP_FAILED) {
        return mapping_refused::failed;
    }
    // mincore touches no page, so it needs no guard.
    if (mapping_is_chosen && !seems_in_page_cache(window, length, static_cast<std::size_t>(page))) {
        (void)munmap(window, length);
        return mapping_refused::not_cached;
    }
    if (!arm_bus_guard()) {
        (void)munmap(window, length);
        return mapping_refused::failed;
    }
    (void)madvise(window, length, MADV_SEQUENTIAL);
    input.window = static_cast<const std::uint8_t*>(window);
    input.window_start = start;
    input.window_length = length;
    return mapping_refused::no;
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
    input.mappable = false;
}

// The next block from the mapping: its length; 0 where this block is to be
// read instead (`refused` says why); or -1 with errno set.
ssize_t take_mapped(filter_input& input, const translation& how, std::uint8_t* buffer,
                    std::size_t want, mapping_refused& refused) {
    const bool in_window =
        input.window != nullptr && input.next >= input.window_start &&
        input.next < input.window_start + static_cast<off_t>(input.window_length);
    refused = in_window ? mapping_refused::no : map_next_window(input);
    if (refused != mapping_refused::no) {
        return 0;
    }
    const auto skip = static_cast<std::size_t>(input.next - input.window_start);
    const std::size_t left = input.window_length - skip;
    const std::size_t length = want < left ? want : left;
    const off_t block_end = input.next + static_cast<off_t>(length);
    if (!file_still_holds(input.fd, block_end) ||
        !translate_guarded(how, input.window + skip, buffer, length) ||
        !file_still_holds(input.fd, block_end)) {
        refused = mapping_refused::failed;  // cut short: read(2) sees where it ends
        return 0;
    }
    // The offset moves with each block, as a read's does: a filter stopped
    // half-way (by SIGPIPE, say) leaves a shared input where a script
    // reading on from it expects.
    input.next = block_end;
    if (lseek(input.fd, input.next, SEEK_SET) != input.next) {
        return -1;
    }
    // A window is let go with its last block, so that this block, the
    // mapping's, is timed for it, whichever way the next one takes.
    if (length == left) {
        unmap_window(input);
    }
    return static_cast<ssize_t>(length);
}

// The next block by read(2), translated in the buffer.
ssize_t take_read(filter_input& input, const translation& how, std::uint8_t* buffer,
                  std::size_t want) {
    const ssize_t got = read_available(input.fd, buffer, want);
    if (got > 0) {
        how.run(*how.table, buffer, buffer, static_cast<std::size_t>(got));
        input.next += got;
    }
    return got;
}

std::uint64_t now_in_nanoseconds() {
    timespec now = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The next block by `way`; `way` is then the way it took in the end, which
// is reading where the window could not be mapped.
ssize_t take_by(filter_input& input, const translation& how, std::uint8_t* buffer, std::size_t want,
                way_in& way) {
    if (way == way_in::read) {
        unmap_window(input);  // the guard is armed only while a window is mapped
        return take_read(input, how, buffer, want);
    }
    mapping_refused refused = mapping_refused::no;
    const ssize_t got = take_mapped(input, how, buffer, want, refused);
    if (refused == mapping_refused::no) {
        return got;
    }
    if (refused == mapping_refused::not_cached) {
        pages_not_cached(input.chooser);
    } else {
        stop_mapping(input);
    }
    way = way_in::read;
    return take_read(input, how, buffer, want);
}

// The next block of a file whose first part may be mapped, the way the
// chooser says, timed for it.
ssize_t take_chosen(filter_input& input, const translation& how, std::uint8_t* buffer,
                    std::size_t want) {
    way_in way = way_in::mapped;
    if constexpr (!mapping_is_chosen) {
        return take_by(input, how, buffer, want, way);
    }
    const std::uint64_t started = now_in_nanoseconds();
    way = next_way(input.chooser);
    auto block = static_cast<std::size_t>(next_block_bytes(input.chooser, want));
    // Mapping begins at a window's start: the bytes before it are read,
    // and count for neither way, so that a trial maps whole windows only.
    const std::size_t into = into_window(input.next);
    if (way == way_in::mapped && input.window == nullptr && into != 0) {
        way = way_in::read;
        const std::size_t to_window = mapping_window_size - into;
        block = block < to_window ? block : to_window;
    }
    const ssize_t got = take_by(input, how, buffer, block, way);
    if (got > 0) {
        count_block(input.chooser, way,
                    {static_cast<std::uint64_t>(got), now_in_nanoseconds() - started});
    }
    return got;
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
    input.mappable = true;
    input.next = offset;
    input.end = status->st_size;
    input.chooser =
        start_choosing(static_cast<std::uint64_t>(input.end - offset), mapping_window_size);
}

ssize_t take_translated_input(filter_input& input, const translation& how, std::uint8_t* buffer,
                              std::size_t want) {
    if (input.mappable && input.next < input.end) {
        return take_chosen(input, how, buffer, want);
    }
    unmap_window(input);
    return take_read(input, how, buffer, want);
}

void end_input(filter_input& input) {
    stop_mapping(input);
}
