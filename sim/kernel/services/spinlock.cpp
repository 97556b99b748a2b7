// Spin locks and the local interrupt flag. Every lock operation goes through the lock checker.
#include "drivers/serial/kernel/spinlock.h"

#include "sim/kernel/machine.h"
#include "sim/kernel/services/call_record.h"

using sim::kernel::CallRecord;
using sim::kernel::Cpu;
using sim::kernel::Machine;

// Taking and releasing a lock are preemption points: with several processors, another may run
// right before the lock is taken and right after it is let go. A machine with one processor has
// no other to switch to, to report on or to wake, so its lock operations skip all of that.

namespace {

// Turning interrupts off delivers nothing and needs no more than the flag.
unsigned long save_and_disable(Cpu& here) {
    const unsigned long flags = here.irqs_enabled() ? irq_flag_enabled : 0;
    here.set_irqs_enabled(false);
    return flags;
}

void restore(Machine& machine, unsigned long flags) {
    if ((flags & irq_flag_enabled) != 0) {
        machine.local_irq_enable();
    } else {
        machine.cpu().set_irqs_enabled(false);
    }
}

[[gnu::noinline]] unsigned long lock_irqsave_among_several(Machine& machine, spinlock_t* lock,
                                                           const void* caller) {
    CallRecord call(machine, "spin_lock_irqsave", caller);
    machine.preemption_point();
    const unsigned long flags = save_and_disable(machine.cpu());
    machine.locks().acquire(lock, caller);
    return flags;
}

[[gnu::noinline]] void lock_irq_among_several(Machine& machine, spinlock_t* lock, const void* caller) {
    CallRecord call(machine, "spin_lock_irq", caller);
    machine.preemption_point();
    machine.cpu().set_irqs_enabled(false);
    machine.locks().acquire(lock, caller);
}

[[gnu::noinline]] void lock_among_several(Machine& machine, spinlock_t* lock, const void* caller) {
    CallRecord call(machine, "spin_lock", caller);
    machine.preemption_point();
    machine.locks().acquire(lock, caller);
}

// After a release: processors waiting for a lock look again, and another may run.
[[gnu::noinline]] void after_release_among_several(Machine& machine) {
    machine.processors().wake_lock_waiters();
    machine.preemption_point();
}

// The long ways of a take and a release, out of line: the common ones make no call but the
// last, so they keep no frame.
[[gnu::noinline]] unsigned long lock_irqsave_the_long_way(Machine& machine, spinlock_t* lock,
                                                          const void* caller, unsigned long flags) {
    machine.locks().acquire_the_long_way(lock, caller);
    return flags;
}

[[gnu::noinline]] void unlock_irqrestore_the_long_way(Machine& machine, spinlock_t* lock, unsigned long flags,
                                                      const void* caller) {
    machine.locks().release(lock, machine.cpu(), caller);
    if (machine.processors().several()) [[unlikely]] {
        machine.processors().wake_lock_waiters();
        restore(machine, flags);
        machine.preemption_point();
        return;
    }
    restore(machine, flags);
}

[[gnu::noinline]] void unlock_the_long_way(Machine& machine, spinlock_t* lock, const void* caller) {
    machine.locks().release(lock, machine.cpu(), caller);
    if (machine.processors().several()) [[unlikely]]
        after_release_among_several(machine);
}

// The ways of a lock operation on a machine with several processors, or with no machine (which
// stops there), out of line: the common ones make one test to find a machine with one processor.
[[gnu::noinline]] unsigned long lock_irqsave_elsewhere(spinlock_t* lock, const void* caller) {
    Machine& machine = Machine::current();
    if (machine.processors().several()) return lock_irqsave_among_several(machine, lock, caller);
    const unsigned long flags = save_and_disable(machine.cpu());
    machine.locks().acquire(lock, caller);
    return flags;
}

[[gnu::noinline]] void unlock_irqrestore_elsewhere(spinlock_t* lock, unsigned long flags,
                                                   const void* caller) {
    unlock_irqrestore_the_long_way(Machine::current(), lock, flags, caller);
}

[[gnu::noinline]] void lock_elsewhere(spinlock_t* lock, const void* caller) {
    Machine& machine = Machine::current();
    if (machine.processors().several()) return lock_among_several(machine, lock, caller);
    machine.locks().acquire(lock, caller);
}

[[gnu::noinline]] void unlock_elsewhere(spinlock_t* lock, const void* caller) {
    unlock_the_long_way(Machine::current(), lock, caller);
}

}  // namespace

extern "C" unsigned long _spin_lock_irqsave(spinlock_t* lock) {
    Machine* const machine = Machine::current_with_one_cpu();
    if (machine == nullptr) [[unlikely]]
        return lock_irqsave_elsewhere(lock, __builtin_return_address(0));
    Cpu& here = machine->cpu();
    const unsigned long flags = save_and_disable(here);
    if (!machine->locks().try_acquire(lock, here, __builtin_return_address(0))) [[unlikely]]
        return lock_irqsave_the_long_way(*machine, lock, __builtin_return_address(0), flags);
    return flags;
}

extern "C" void _spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
    Machine* const machine = Machine::current_with_one_cpu();
    if (machine == nullptr) [[unlikely]]
        return unlock_irqrestore_elsewhere(lock, flags, __builtin_return_address(0));
    if (!machine->locks().try_release(lock, machine->cpu())) [[unlikely]]
        return unlock_irqrestore_the_long_way(*machine, lock, flags, __builtin_return_address(0));
    restore(*machine, flags);
}

extern "C" void _spin_lock_irq(spinlock_t* lock) {
    Machine& machine = Machine::current();
    if (machine.processors().several()) [[unlikely]]
        return lock_irq_among_several(machine, lock, __builtin_return_address(0));
    Cpu& here = machine.cpu();
    here.set_irqs_enabled(false);
    machine.locks().acquire(lock, here, __builtin_return_address(0));
}

extern "C" void _spin_lock(spinlock_t* lock) {
    Machine* const machine = Machine::current_with_one_cpu();
    if (machine == nullptr) [[unlikely]]
        return lock_elsewhere(lock, __builtin_return_address(0));
    if (!machine->locks().try_acquire(lock, machine->cpu(), __builtin_return_address(0))) [[unlikely]]
        machine->locks().acquire_the_long_way(lock, __builtin_return_address(0));
}

extern "C" void _spin_unlock(spinlock_t* lock) {
    Machine* const machine = Machine::current_with_one_cpu();
    if (machine == nullptr) [[unlikely]]
        return unlock_elsewhere(lock, __builtin_return_address(0));
    if (!machine->locks().try_release(lock, machine->cpu())) [[unlikely]]
        unlock_the_long_way(*machine, lock, __builtin_return_address(0));
}

extern "C" void raw_local_irq_enable(void) { Machine::current().local_irq_enable(); }

extern "C" void raw_local_irq_disable(void) { Machine::current().local_irq_disable(); }

extern "C" unsigned long raw_local_save_flags(void) {
    return Machine::current().cpu().irqs_enabled() ? irq_flag_enabled : 0;
}
