// Kernel timers and the tick counter.
#include "drivers/serial/kernel/timer.h"

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"
#include "sim/kernel/services/call_record.h"

using sim::kernel::Machine;

namespace {

bool running_elsewhere(Machine& machine, const timer_list* timer) {
    sim::kernel::Processors& cpus = machine.processors();
    for (unsigned i = 0; i < cpus.count(); ++i) {
        if (i != cpus.current_index() && cpus.at(i).running_timer() == timer) return true;
    }
    return false;
}

}  // namespace

extern "C" {
volatile unsigned long jiffies = 0;
}

extern "C" void init_timer(timer_list* timer) {
    Machine::current().timers().init(timer, __builtin_return_address(0));
}

extern "C" int mod_timer(timer_list* timer, unsigned long expires) {
    Machine& machine = Machine::current();
    sim::kernel::CallRecord call(machine, "mod_timer", __builtin_return_address(0));
    machine.preemption_point();
    // The callback runs on the processor that armed the timer last.
    machine.note_timer_armed(timer);
    if (auto* races = machine.races()) races->timer_armed(timer);
    // jiffies() is the same tick counted from the machine's initial jiffies: read it once.
    const std::uint64_t tick = machine.ticks();
    return machine.timers().modify(timer, expires, tick, machine.settings().initial_jiffies + tick,
                                   __builtin_return_address(0));
}

extern "C" int del_timer_sync(timer_list* timer) {
    Machine& machine = Machine::current();
    const void* caller = __builtin_return_address(0);
    // The wait for a running callback is what makes these deadlocks: a callback waiting for
    // itself, or for a callback that needs the lock or the processor the caller holds.
    sim::kernel::KernelCallScope call(machine.cpu(), "del_timer_sync", caller);
    machine.preemption_point();
    if (timer != nullptr && machine.cpu().running_timer() == timer) {
        sim::kernel::kernel_panic(
            fmt::format("del_timer_sync of timer {} from its own callback would wait forever; called from {}",
                        sim::kernel::describe_address(timer), sim::kernel::describe_address(caller)));
    }
    if (machine.cpu().in_hardirq()) {
        sim::kernel::kernel_panic(fmt::format("del_timer_sync called from {}; called from {}",
                                              sim::kernel::describe_context(machine.cpu().context()),
                                              sim::kernel::describe_address(caller)));
    }
    if (machine.locks().spin_locks_held() != 0) {
        machine.locks().might_sleep("del_timer_sync", caller);
    }
    int was_pending = machine.timers().remove(timer, caller);
    // A callback running on another processor returns before this does; it may have armed the
    // timer again meanwhile.
    while (timer != nullptr && running_elsewhere(machine, timer)) {
        machine.wait_for_other_cpu("a timer callback to return (del_timer_sync)");
        was_pending |= machine.timers().remove(timer, caller);
    }
    // What the callback did is done before the caller goes on.
    if (auto* races = machine.races()) races->timer_synced(timer);
    return was_pending;
}
