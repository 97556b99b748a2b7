/*
 * One process-wide flag carries Ctrl-C from the SIGINT handler to the lab's loops:
 * catch_interrupts installs the handler that raises it, loops poll it, and take_interrupt consumes
 * it.
 */
#include "tools/serial-lab/interruption.h"

#include <signal.h>

#include <fmt/format.h>

#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

std::atomic<bool> interrupted{false};
// The handler may touch only a lock-free atomic, so the build stops if this one is not.
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_interrupt(int /*signal*/) { interrupted.store(true, std::memory_order_relaxed); }

}  // namespace

const std::atomic<bool>& interrupt_flag() { return interrupted; }

void raise_interrupt() { interrupted.store(true, std::memory_order_relaxed); }

// Reading and lowering in one exchange means a Ctrl-C landing between them cannot be lost.
bool take_interrupt() { return interrupted.exchange(false, std::memory_order_relaxed); }

bool interrupt_pending() { return interrupted.load(std::memory_order_relaxed); }

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
}

std::string interrupted_at(sim::hw::Duration reached, sim::hw::Duration asked) {
    return fmt::format("interrupted at {} of {}", format_duration(reached), format_duration(asked));
}

}  // namespace lab
