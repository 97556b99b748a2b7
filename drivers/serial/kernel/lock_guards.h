// Scoped holders for the kernel's three spin lock forms and for the sleeping mutex, so that every
// path out of a locked region releases the lock the way it was taken. The driver and the serial
// core both hold port locks through these, so both go through the same lock services and their
// checks.
//
// The constructors are [[nodiscard]]: a guard made and dropped in one statement would release
// its lock at once and leave the region that follows unprotected.
#pragma once

#include "drivers/serial/kernel/mutex.h"
#include "drivers/serial/kernel/spinlock.h"

// spin_lock_irqsave / spin_unlock_irqrestore
class irqsave_lock {
public:
    [[nodiscard]] explicit irqsave_lock(spinlock_t* lock) : lock_(lock), flags_(_spin_lock_irqsave(lock)) {}
    ~irqsave_lock() { _spin_unlock_irqrestore(lock_, flags_); }
    irqsave_lock(const irqsave_lock&) = delete;
    irqsave_lock& operator=(const irqsave_lock&) = delete;

private:
    spinlock_t* lock_;
    unsigned long flags_;
};

// A lock held from construction to the end of the scope, taken and released by the given calls.
template <typename Lock, void (*take)(Lock*), void (*give_back)(Lock*)>
class lock_scope {
public:
    [[nodiscard]] explicit lock_scope(Lock* lock) : lock_(lock) { take(lock); }
    ~lock_scope() { give_back(lock_); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;

private:
    Lock* lock_;
};

// spin_lock_irq / spin_unlock_irq: local interrupts are enabled again at the end.
using irq_lock = lock_scope<spinlock_t, _spin_lock_irq, spin_unlock_irq>;

// spin_lock / spin_unlock: the interrupt state is left as it is.
using plain_lock = lock_scope<spinlock_t, _spin_lock, _spin_unlock>;

// mutex_lock / mutex_unlock: may sleep, so never taken under a spin lock or in interrupt context.
using mutex_guard = lock_scope<mutex, mutex_lock, mutex_unlock>;
