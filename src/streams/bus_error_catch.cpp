// SPDX-License-Identifier: MIT
#include "streams/bus_error_catch.hpp"

#include <atomic>
#include <csetjmp>
#include <csignal>

namespace {

// A SIGBUS on a caught byte comes back here, and the block is dropped.
sigjmp_buf bus_error_return;
// Lock-free, so the handler may read them.
std::atomic<std::uintptr_t> caught_start{0};
std::atomic<std::uintptr_t> caught_end{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

// What SIGBUS did before it was caught: inherited across exec, so the
// default action or ignored.
struct sigaction bus_action_before = {};
bool bus_errors_caught = false;

// Returns from the caught reading for a fault that the kernel raised
// (si_code > 0) on the bytes it reads. Any other SIGBUS does what it did
// before, be that the default action, the caller's ignoring it, or
// a handler of the program's own: a fault the kernel raised elsewhere is a
// real one and meets that action when the access runs again; a SIGBUS sent
// by a process (kill, sigqueue, whatever address it names) meets it at once.
void on_bus_error(int signal_number, siginfo_t* info, void* /*context*/) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const bool raised_by_kernel = info->si_code > 0;
    if (raised_by_kernel && address >= caught_start.load(std::memory_order_relaxed) &&
        address < caught_end.load(std::memory_order_relaxed)) {
        siglongjmp(bus_error_return, 1);  // NOLINT(cert-err52-cpp): leaves only the work's loops
    }
    if (!raised_by_kernel && bus_action_before.sa_handler == SIG_IGN) {
        return;
    }
    (void)sigaction(signal_number, &bus_action_before, nullptr);
    if (!raised_by_kernel) {
        (void)raise(signal_number);  // SA_NODEFER: delivered here and now
    }
}

// Sets the bytes the handler takes a fault on as ours; the fences keep the
// compiler from moving the reading's accesses across the change.
void catch_on_bytes(std::uintptr_t start, std::uintptr_t end) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    caught_start.store(start, std::memory_order_relaxed);
    caught_end.store(end, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

// SA_NODEFER leaves SIGBUS unblocked when the handler jumps out of itself.
// The action before is read first, and whole, so that a SIGBUS sent the
// moment the handler is in place finds it.
bool catch_bus_errors() {
    if (bus_errors_caught) {
        return true;
    }
    if (sigaction(SIGBUS, nullptr, &bus_action_before) != 0) {
        return false;
    }
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    (void)sigemptyset(&action.sa_mask);
    bus_errors_caught = sigaction(SIGBUS, &action, nullptr) == 0;
    return bus_errors_caught;
}

void stop_catching_bus_errors() {
    if (bus_errors_caught) {
        (void)sigaction(SIGBUS, &bus_action_before, nullptr);
        bus_errors_caught = false;
    }
}

bool read_catching_bus_errors(const std::uint8_t* bytes, std::size_t length,
                              void (*work)(void* context), void* context) {
    // Nothing that changes after this point is read after the jump back.
    if (sigsetjmp(bus_error_return, 0) != 0) {  // NOLINT(cert-err52-cpp)
        catch_on_bytes(0, 0);
        return false;
    }
    catch_on_bytes(reinterpret_cast<std::uintptr_t>(bytes),
                   reinterpret_cast<std::uintptr_t>(bytes + length));
    work(context);
    catch_on_bytes(0, 0);
    return true;
}
