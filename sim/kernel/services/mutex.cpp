/*
 * Mutex lock and unlock for the driver: locking records the call and may switch contexts before
 * the machine's lock tracker takes the mutex; unlocking releases it, wakes lock waiters, then may
 * switch.
 */
#include "drivers/serial/kernel/mutex.h"

#include "sim/kernel/machine.h"

extern "C" void mutex_lock(mutex* lock) {
    sim::kernel::Machine& machine = sim::kernel::Machine::current();
    sim::kernel::KernelCallScope call(machine.cpu(), "mutex_lock", __builtin_return_address(0));
    machine.preemption_point();
    machine.locks().mutex_lock(lock, __builtin_return_address(0));
}

extern "C" void mutex_unlock(mutex* lock) {
    sim::kernel::Machine& machine = sim::kernel::Machine::current();
    machine.locks().mutex_unlock(lock, __builtin_return_address(0));
    // Waiters are woken before the preemption point, so they can take the mutex.
    machine.processors().wake_lock_waiters();
    machine.preemption_point();
}
