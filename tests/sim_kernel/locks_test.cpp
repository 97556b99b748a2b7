// Checked locks: the three lock forms keep the interrupt flag right and record their owner;
// every misuse stops the machine with a message that names the locks.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/io.h"
#include "drivers/serial/kernel/list.h"
#include "drivers/serial/kernel/mutex.h"
#include "drivers/serial/kernel/spinlock.h"
#include "sim/kernel/machine.h"
#include "tests/sim_kernel/test_devices.h"

namespace sim::kernel {

// Zero-filled, never initialised; exported so that the message can name it.
extern mutex bad_mutex;
// A definition at namespace scope has static storage, so every field of bad_mutex starts at zero
// without any initialiser. Its magic check therefore fails on first use, and the symbol lets the
// message print the name.
mutex bad_mutex;

namespace {

// The lock word reads 0 while the lock is held and 1 when it is free. owner_context is -1 when
// nobody holds the lock. The flag word is irq_flag_enabled while interrupts are on and 0 while
// they are off.
TEST(LockTest, TheLockFormsKeepTheInterruptFlag) {
    Machine machine;
    spinlock_t outer = spin_lock_unlocked;
    spinlock_t inner = spin_lock_unlocked;
    // Interrupts are on when the machine starts, so the outer irqsave returns irq_flag_enabled and
    // leaves the flag word at 0.
    const unsigned long outer_flags = _spin_lock_irqsave(&outer);
    EXPECT_EQ(outer_flags, irq_flag_enabled);
    EXPECT_EQ(raw_local_save_flags(), 0u);
    EXPECT_EQ(outer.slock, 0u);
    EXPECT_EQ(outer.owner_context, process_context_id);
    // Nested irqsave saves "disabled" and restores it.
    const unsigned long inner_flags = _spin_lock_irqsave(&inner);
    EXPECT_EQ(inner_flags, 0u);
    // Restoring the inner lock puts back the 0 it saved, so interrupts stay off while the outer
    // lock is still held.
    _spin_unlock_irqrestore(&inner, inner_flags);
    EXPECT_EQ(raw_local_save_flags(), 0u);
    _spin_unlock_irqrestore(&outer, outer_flags);
    EXPECT_EQ(raw_local_save_flags(), irq_flag_enabled);
    EXPECT_EQ(outer.slock, 1u);
    EXPECT_EQ(outer.owner_context, -1);

    _spin_lock_irq(&outer);
    EXPECT_EQ(raw_local_save_flags(), 0u);
    // spin_unlock_irq turns interrupts on whatever they were before, unlike irqrestore.
    spin_unlock_irq(&outer);
    EXPECT_EQ(raw_local_save_flags(), irq_flag_enabled);
    // The plain form leaves the flag alone: it stays enabled while the lock is held.
    _spin_lock(&outer);
    EXPECT_EQ(raw_local_save_flags(), irq_flag_enabled);
    _spin_unlock(&outer);
    // Every lock taken above was released, so the registry counts none held.
    EXPECT_EQ(machine.locks().spin_locks_held(), 0u);
}

// Two rounds are run so that the second round meets the first → second order and the
// mutex-before-spin-lock pattern already recorded, and still passes. The mutex is taken only while
// no spin lock is held, so no sleeping check fires.
TEST(LockTest, ConsistentOrderAndMutexUseAreAccepted) {
    Machine machine;
    spinlock_t first = spin_lock_unlocked;
    spinlock_t second = spin_lock_unlocked;
    machine.locks().name_lock(&first, "first_class");
    machine.locks().name_lock(&second, "second_class");
    mutex m = mutex_unlocked;
    for (int round = 0; round < 2; ++round) {
        mutex_lock(&m);
        const unsigned long flags = _spin_lock_irqsave(&first);
        _spin_lock(&second);
        _spin_unlock(&second);
        _spin_unlock_irqrestore(&first, flags);
        mutex_unlock(&m);
    }
    // A balanced lock and unlock leave the mutex count back at 1.
    EXPECT_EQ(m.count, 1);
}

// This is handed to the handler as dev_id. irqsave chooses which lock form the handler uses on
// `lock`.
struct LockingDevice {
    spinlock_t* lock;
    bool irqsave;
};

irqreturn_t locking_handler(int, void* dev_id, pt_regs*) {
    auto* device = static_cast<LockingDevice*>(dev_id);
    if (device->irqsave) {
        // The handler releases the lock before it returns, so after a raise nothing is left held
        // from interrupt context.
        const unsigned long flags = _spin_lock_irqsave(device->lock);
        _spin_unlock_irqrestore(device->lock, flags);
    } else {
        _spin_lock(device->lock);
        _spin_unlock(device->lock);
    }
    // This writes 0 to the port that raise() writes 1 to, once the lock has been used.
    outb(0, 0x300);
    return IRQ_HANDLED;
}

// A machine with a device on irq 5 whose handler takes `lock`.
struct InterruptingMachine {
    // The members are built in the order they are declared: machine first, then pin, which needs
    // machine's interrupt controller, then device. The constructor body can therefore register
    // them.
    explicit InterruptingMachine(spinlock_t* lock, MachineSettings settings = {})
        : machine{std::move(settings)}, device{lock, true} {
        machine.bus().claim_io(0x300, 2, pin, "pin");
        // request_irq passes &device back as dev_id, so device must live as long as the machine
        // can raise irq 5.
        request_irq(5, locking_handler, 0, "pin", &device);
    }
    // The pin raises irq 5 at once, so the handler runs inside this call, in hardirq context.
    void raise() { outb(1, 0x300); }
    Machine machine;
    testing::PinDevice pin{machine.interrupt_controller(), 5};
    LockingDevice device;
};

TEST(LockDeathTest, MisuseStopsTheMachineNamingTheLocks) {
    // Each death block builds its own Machine because the block runs in a child process that needs
    // a current machine. The regex is matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t lock = spin_lock_unlocked;
            _spin_lock(&lock);
            _spin_lock(&lock);
        },
        "spin lock recursion: .* taken again by process context");
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t lock = spin_lock_unlocked;
            _spin_unlock(&lock);
        },
        "spin unlock of .*, which is not held");
    // Initialising a held lock wipes what it knew of its holder: taking it then is caught, also
    // once its class is known.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t other = spin_lock_unlocked;
            spinlock_t lock = spin_lock_unlocked;
            machine.locks().name_lock(&lock, "class_a");
            _spin_lock(&lock);
            _spin_unlock(&lock);
            _spin_lock(&other);
            _spin_lock(&lock);
            spin_lock_init(&lock);
            _spin_lock(&lock);
        },
        "spin lock class_a .* was initialised again while held");
    // `{}` leaves the lock without the magic that spin_lock_unlocked sets, so the check prints the
    // value it found.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t lock{};
            _spin_lock(&lock);
        },
        "bad magic 0x00000000");
    // The message names the mutex through its exported symbol, hence the .*bad_mutex.* pattern.
    EXPECT_DEATH(
        {
            Machine machine;
            mutex_lock(&bad_mutex);
        },
        "mutex_lock of .*bad_mutex.* with bad magic");
    // A second mutex_lock by the same holder could never be granted, so it is reported as a
    // deadlock instead of waiting.
    EXPECT_DEATH(
        {
            Machine machine;
            mutex m = mutex_unlocked;
            mutex_lock(&m);
            mutex_lock(&m);
        },
        "deadlock: mutex .* is already held by process context");
    EXPECT_DEATH(
        {
            Machine machine;
            mutex m = mutex_unlocked;
            mutex_unlock(&m);
        },
        "mutex_unlock of .*, which is not held");
}

TEST(LockDeathTest, OrderInversionsStopTheMachine) {
    // The first pass records class_a before class_b. The reversed second pass closes a cycle
    // between the two classes.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t a = spin_lock_unlocked;
            spinlock_t b = spin_lock_unlocked;
            machine.locks().name_lock(&a, "class_a");
            machine.locks().name_lock(&b, "class_b");
            _spin_lock(&a);
            _spin_lock(&b);
            _spin_unlock(&b);
            _spin_unlock(&a);
            _spin_lock(&b);
            _spin_lock(&a);
        },
        "possible circular locking dependency: class_a .* taken while holding class_b");
    // An order the machine was given holds from the first time: no chain lock under a port lock.
    EXPECT_DEATH(
        {
            MachineSettings settings;
            settings.lock_order.push_back({"chain_class", "port_class"});
            Machine machine{settings};
            spinlock_t chain = spin_lock_unlocked;
            spinlock_t port = spin_lock_unlocked;
            machine.locks().name_lock(&chain, "chain_class");
            machine.locks().name_lock(&port, "port_class");
            const unsigned long flags = _spin_lock_irqsave(&port);
            _spin_lock(&chain);
            _spin_unlock_irqrestore(&port, flags);
        },
        "lock order violated: chain_class .* taken while holding port_class");
    // An order declared later holds for pairs already seen in the other order.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t chain = spin_lock_unlocked;
            spinlock_t port = spin_lock_unlocked;
            machine.locks().name_lock(&chain, "chain_class");
            machine.locks().name_lock(&port, "port_class");
            for (int round = 0; round < 2; ++round) {
                // The rule is added only before round 1. Round 0 takes the locks in the forbidden
                // order without complaint, and the identical round 1 is the pass that is stopped.
                if (round == 1) machine.locks().add_order_rule({"chain_class", "port_class"});
                _spin_lock(&port);
                _spin_lock(&chain);
                _spin_unlock(&chain);
                _spin_unlock(&port);
            }
        },
        "lock order violated: chain_class .* taken while holding port_class");
    // Locks taken before they were named belong to their names' classes from then on.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t a = spin_lock_unlocked;
            spinlock_t b = spin_lock_unlocked;
            for (spinlock_t* lock : {&a, &b}) {
                // These passes happen while the locks have no class name. Naming them afterwards
                // must not let the inversion below go unseen.
                _spin_lock(lock);
                _spin_unlock(lock);
            }
            machine.locks().name_lock(&a, "class_a");
            machine.locks().name_lock(&b, "class_b");
            _spin_lock(&a);
            _spin_lock(&b);
            _spin_unlock(&b);
            _spin_unlock(&a);
            _spin_lock(&b);
            _spin_lock(&a);
        },
        "possible circular locking dependency: class_a .* taken while holding class_b");
}

// raise() runs the handler synchronously, so the interrupted process is still holding whatever
// lock it took.
TEST(LockDeathTest, InterruptsMeetingHeldLocksStopTheMachine) {
    // The process holds the lock with interrupts on; the handler wants it: a deadlock.
    EXPECT_DEATH(
        {
            spinlock_t lock = spin_lock_unlocked;
            InterruptingMachine m(&lock);
            _spin_lock(&lock);
            m.raise();
        },
        "deadlock: hardirq 5 wants spin lock .* held by the interrupted process context .*"
        "interrupts enabled");
    // Without the race: taken in the handler, and elsewhere with interrupts on.
    EXPECT_DEATH(
        {
            spinlock_t lock = spin_lock_unlocked;
            InterruptingMachine m(&lock);
            m.machine.locks().name_lock(&lock, "port_class");
            m.raise();
            _spin_lock(&lock);
        },
        "inconsistent lock state: port_class locks are taken in hard-interrupt context");
}

TEST(LockDeathTest, SleepingInAtomicContextStopsTheMachine) {
    // A spin lock held by the process makes the context atomic, so mutex_lock, which may sleep, is
    // refused.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t lock = spin_lock_unlocked;
            mutex m = mutex_unlocked;
            _spin_lock(&lock);
            mutex_lock(&m);
        },
        "sleeping function mutex_lock called with spin locks held: .* held by process context");
    EXPECT_DEATH(
        {
            Machine machine;
            mutex m = mutex_unlocked;
            raw_local_irq_disable();
            mutex_lock(&m);
        },
        "sleeping function mutex_lock called with local interrupts disabled");
    // run_for advances virtual time as a process sleep, so holding a spin lock across it is
    // reported like mutex_lock. The parentheses are escaped because the pattern is a regex.
    EXPECT_DEATH(
        {
            Machine machine;
            spinlock_t lock = spin_lock_unlocked;
            _spin_lock(&lock);
            machine.run_for(std::chrono::milliseconds(1));
        },
        "run_for \\(the process sleeps\\) with spin lock");
}

// Misuse that a machine without checks lets run on: each stops a checked machine.
struct UncheckedMisuse {
    // This is the label given to SCOPED_TRACE, so a failure names the case.
    const char* name;
    // The case body is run once with checked settings and once with checks off.
    void (*run)(const MachineSettings&);
    // This is a regex fragment searched for in the checked run's dying output.
    const char* stop;  // what a checked machine says
};

// Round 0 takes a then b and round 1 takes b then a, which is the same inversion the death test
// above stops.
void order_inversion(const MachineSettings& settings) {
    Machine machine{settings};
    spinlock_t a = spin_lock_unlocked;
    spinlock_t b = spin_lock_unlocked;
    machine.locks().name_lock(&a, "class_a");
    machine.locks().name_lock(&b, "class_b");
    for (int round = 0; round < 2; ++round) {
        spinlock_t& first = round == 0 ? a : b;
        spinlock_t& second = round == 0 ? b : a;
        _spin_lock(&first);
        _spin_lock(&second);
        _spin_unlock(&second);
        _spin_unlock(&first);
    }
    // Reached only when checks are off. Every lock is released, so none may remain counted.
    EXPECT_EQ(machine.locks().spin_locks_held(), 0u);
}

void sleeping_under_a_spin_lock(const MachineSettings& settings) {
    Machine machine{settings};
    spinlock_t lock = spin_lock_unlocked;
    mutex m = mutex_unlocked;
    _spin_lock(&lock);
    mutex_lock(&m);
    mutex_unlock(&m);
    _spin_unlock(&lock);
    EXPECT_EQ(m.count, 1);
}

// The handler takes the lock in hardirq context, then the process takes it with interrupts on.
// There is no actual overlap, only an inconsistent pattern.
void taken_in_the_handler_and_with_interrupts_on(const MachineSettings& settings) {
    spinlock_t lock = spin_lock_unlocked;
    InterruptingMachine m(&lock, settings);
    m.machine.locks().name_lock(&lock, "port_class");
    m.raise();
    _spin_lock(&lock);
    _spin_unlock(&lock);
    // The handler ran exactly once, so the unchecked machine really went through the interrupt
    // path.
    EXPECT_EQ(m.machine.interrupts().count(5), 1u);
}

MachineSettings without_checks() {
    MachineSettings settings;
    settings.checks = false;
    return settings;
}

// The checked run happens inside EXPECT_DEATH, in a child process. The unchecked run happens in
// this process and must return normally.
TEST(LockChecksOffDeathTest, MisuseRunsOnOnlyWhereChecksWereTurnedOff) {
    const UncheckedMisuse cases[] = {
        {"order inversion", order_inversion, "possible circular locking dependency"},
        {"sleeping under a spin lock", sleeping_under_a_spin_lock,
         "sleeping function mutex_lock called with spin"},
        {"hard-interrupt and interrupts-on use", taken_in_the_handler_and_with_interrupts_on,
         "inconsistent lock state"},
    };
    for (const UncheckedMisuse& misuse : cases) {
        SCOPED_TRACE(misuse.name);
        // Default settings keep checks on, as the expected death shows.
        EXPECT_DEATH(misuse.run(MachineSettings{}), misuse.stop);
        misuse.run(without_checks());
    }
}

// Unlike the misuse cases, recursion is fatal even with checks off.
TEST(LockChecksOffDeathTest, ALockTakenAgainByItsHolderStillStops) {
    // It could never be released: without the stop the machine would hang.
    EXPECT_DEATH(
        {
            Machine machine{without_checks()};
            spinlock_t lock = spin_lock_unlocked;
            _spin_lock(&lock);
            _spin_lock(&lock);
        },
        "spin lock recursion");
}

// list_add inserts right after the head, so the last node added comes first.
TEST(ListTest, AddsAfterTheNodeAndPoisonsRemovedLinks) {
    Machine machine;
    list_head a{}, b{}, c{};
    INIT_LIST_HEAD(&a);
    list_add(&b, &a);
    list_add(&c, &a);  // a, c, b
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.next, &b);
    EXPECT_EQ(b.next, &a);
    EXPECT_EQ(a.prev, &b);
    // Removing c relinks its neighbours and fills its own links with poison values instead of
    // leaving them dangling.
    list_del(&c);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.prev, &a);
    EXPECT_EQ(reinterpret_cast<unsigned long>(c.next), list_poison_next);
    EXPECT_EQ(reinterpret_cast<unsigned long>(c.prev), list_poison_prev);
}

TEST(ListDeathTest, CorruptionStopsTheMachine) {
    // The first list_del leaves poison in b. The second one sees it and stops instead of following
    // the poison pointers.
    EXPECT_DEATH(
        {
            Machine machine;
            list_head a{};
            list_head b{};
            INIT_LIST_HEAD(&a);
            list_add(&b, &a);
            list_del(&b);
            list_del(&b);
        },
        "list_del of .*, which was already removed");
    // Pointing b.prev elsewhere makes b.prev->next differ from b, which list_del detects before
    // unlinking.
    EXPECT_DEATH(
        {
            Machine machine;
            list_head a{};
            list_head b{};
            list_head stray{};
            INIT_LIST_HEAD(&a);
            list_add(&b, &a);
            b.prev = &stray;
            list_del(&b);
        },
        "list_del corruption");
}

}  // namespace
}  // namespace sim::kernel
