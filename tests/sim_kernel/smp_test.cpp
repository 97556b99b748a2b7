// Several processors on one host thread: tasks on each, the schedule's choice at preemption
// points replayed from the seed, locks waited for across processors, interrupts and timers on
// the processor they belong to, and the watchdog for a processor that spins for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "drivers/serial/kernel/delay.h"
#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/io.h"
#include "drivers/serial/kernel/mutex.h"
#include "drivers/serial/kernel/spinlock.h"
#include "drivers/serial/kernel/timer.h"
#include "sim/kernel/machine.h"
#include "tests/sim_kernel/test_devices.h"

namespace sim::kernel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every caller gets round_points 64, so runs differ only in processor count, seed and explorer;
// pct is the default explorer.
MachineSettings smp(unsigned cpus, std::uint64_t seed, Explorer explorer = Explorer::pct) {
    MachineSettings settings;
    settings.cpus = cpus;
    settings.schedule.seed = seed;
    settings.schedule.explorer = explorer;
    settings.schedule.round_points = 64;
    return settings;
}

// Processor numbers in the order the tasks got through their steps; each step is a lock
// round trip, a preemption point on either side.
std::vector<unsigned> interleaving(MachineSettings settings) {
    // The settings are taken by value and moved in, so each call builds a separate machine from
    // the same starting state.
    Machine machine(std::move(settings));
    spinlock_t lock = spin_lock_unlocked;
    std::vector<unsigned> order;
    // The task captures order and the lock by reference, so every processor appends to one vector,
    // and each append happens while the lock is held.
    const auto task = [&] {
        for (int step = 0; step < 20; ++step) {
            const unsigned long flags = _spin_lock_irqsave(&lock);
            order.push_back(machine.cpu().number());
            _spin_unlock_irqrestore(&lock, flags);
        }
    };
    // Processors 1 and up each get a copy of the task, and processor 0 runs it directly in the
    // caller; run_tasks then lets the others finish, leaving 20 entries per processor.
    for (unsigned cpu = 1; cpu < machine.processors().count(); ++cpu) machine.run_on(cpu, task);
    task();
    EXPECT_TRUE(machine.run_tasks(seconds(1)));
    return order;
}

TEST(Smp, TheSameSeedGivesTheSameRunAndOthersGiveOthers) {
    struct Case {
        unsigned cpus;
        Explorer explorer;
    };
    // pct with 2 and 4 processors and round_robin with 3; only the pct cases go on to compare
    // seeds 1 to 8.
    for (const Case c : {Case{2, Explorer::pct}, Case{4, Explorer::pct}, Case{3, Explorer::round_robin}}) {
        SCOPED_TRACE(::testing::Message() << c.cpus << " processors, " << explorer_name(c.explorer));
        const auto first = interleaving(smp(c.cpus, 7, c.explorer));
        ASSERT_EQ(first.size(), 20u * c.cpus) << "every task ran to its end";
        EXPECT_EQ(interleaving(smp(c.cpus, 7, c.explorer)), first);
        EXPECT_EQ(std::set<unsigned>(first.begin(), first.end()).size(), c.cpus) << "every processor ran";
        if (c.explorer == Explorer::pct) {
            std::set<std::vector<unsigned>> seen;
            // smp's default explorer is pct here, and eight seeds must yield more than two
            // distinct orders.
            for (std::uint64_t seed = 1; seed <= 8; ++seed) seen.insert(interleaving(smp(c.cpus, seed)));
            EXPECT_GT(seen.size(), 2u) << "seeds explore different interleavings";
        }
    }
}

// With one processor, run_on(0, ...) runs the task before returning, and no switch between
// processors is counted.
TEST(Smp, OneProcessorRunsTasksInPlace) {
    Machine machine;
    EXPECT_EQ(machine.processors().count(), 1u);
    bool ran = false;
    machine.run_on(0, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(machine.processors().switches(), 0u);
}

// A read-modify-write spread over a busy-wait, which lets the other processors run in the
// middle of it: only the lock keeps every increment.
int lost_increments(std::uint64_t seed, bool locked) {
    // Two processors do 30 rounds each, so a run that keeps every increment ends at 60 and the
    // return value is the shortfall. If both read 5 and both write 6, one increment is lost.
    Machine machine(smp(2, seed));
    spinlock_t lock = spin_lock_unlocked;
    int counter = 0;
    constexpr int rounds = 30;
    const auto task = [&] {
        for (int i = 0; i < rounds; ++i) {
            unsigned long flags = 0;
            if (locked) flags = _spin_lock_irqsave(&lock);
            const int seen = counter;
            // The busy-wait between the read and the write is where the other processor can run,
            // so without the lock it can overwrite this task's increment.
            udelay(1);
            counter = seen + 1;
            if (locked) _spin_unlock_irqrestore(&lock, flags);
            udelay(1);
        }
    };
    machine.run_on(1, task);
    task();
    EXPECT_TRUE(machine.run_tasks(seconds(1)));
    return 2 * rounds - counter;
}

TEST(Smp, ALockHeldOnAnotherProcessorIsWaitedFor) {
    int lost_without = 0;
    // Each seed must lose nothing when locked, while unlocked losses are summed across seeds,
    // since any single seed may happen to lose none.
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        lost_without += lost_increments(seed, false);
        EXPECT_EQ(lost_increments(seed, true), 0) << "seed " << seed;
    }
    EXPECT_GT(lost_without, 0) << "without the lock the other processor gets in between";
}

TEST(Smp, AMutexHeldOnAnotherProcessorIsSleptOn) {
    Machine machine(smp(2, 3));
    mutex lock = mutex_unlocked;
    std::vector<int> events;
    machine.run_on(1, [&] {
        mutex_lock(&lock);
        events.push_back(1);
        // Processor 1 holds the mutex across 5 ms. Processor 0 first waits 1 ms so processor 1 has
        // taken it, then blocks in mutex_lock until the unlock, which puts 3 after 2.
        machine.run_for(milliseconds(5));
        events.push_back(2);
        mutex_unlock(&lock);
    });
    machine.run_for(milliseconds(1));
    mutex_lock(&lock);
    events.push_back(3);
    mutex_unlock(&lock);
    EXPECT_TRUE(machine.run_tasks(seconds(1)));
    EXPECT_EQ(events, (std::vector<int>{1, 2, 3}));
}

// Handlers and timer callbacks reach the machine through this record to note which processor they
// ran on and, for timers, whether they ran in softirq.
struct Seen {
    Machine* machine = nullptr;
    std::vector<unsigned> cpus;
    std::vector<bool> in_softirq;
};

irqreturn_t note_handler_cpu(int, void* dev_id, pt_regs*) {
    auto* seen = static_cast<Seen*>(dev_id);
    seen->cpus.push_back(seen->machine->cpu().number());
    outb(0, 0x300);  // the device lets go of the line
    return IRQ_HANDLED;
}

TEST(Smp, EachLineIsServedOnTheProcessorItIsGivenTo) {
    for (const unsigned affinity : {0u, 1u, 2u}) {
        Machine machine(smp(3, 5));
        testing::PinDevice device(machine.interrupt_controller(), 5);
        ASSERT_TRUE(machine.bus().claim_io(0x300, 2, device, "pin"));
        Seen seen{&machine, {}, {}};
        machine.interrupts().set_affinity(5, affinity);
        ASSERT_EQ(request_irq(5, note_handler_cpu, 0, "pin", &seen), 0);
        for (int round = 0; round < 3; ++round) {
            device.set_pin(true);
            machine.run_for(milliseconds(1));
        }
        EXPECT_EQ(seen.cpus, std::vector<unsigned>(3, affinity));
        free_irq(5, &seen);
    }
}

TEST(Smp, DefaultAffinitySpreadsLinesOverTheProcessors) {
    Machine machine(smp(4, 1));
    // With four processors each line defaults to its number modulo four: 3 on 3, 4 on 0, 6 on 2.
    EXPECT_EQ(machine.interrupts().affinity(3), 3u);
    EXPECT_EQ(machine.interrupts().affinity(4), 0u);
    EXPECT_EQ(machine.interrupts().affinity(6), 2u);
}

// Timer callbacks receive only an unsigned long, so the test's record is reached through this
// global, which is set for the test and cleared at its end.
Seen* timer_seen = nullptr;
void note_timer_cpu(unsigned long) {
    timer_seen->cpus.push_back(timer_seen->machine->cpu().number());
    timer_seen->in_softirq.push_back(timer_seen->machine->cpu().in_softirq());
}

TEST(Smp, ATimerRunsOnTheProcessorThatArmedIt) {
    Machine machine(smp(3, 9));
    Seen seen{&machine, {}, {}};
    timer_seen = &seen;
    timer_list timers[3]{};
    for (unsigned cpu = 0; cpu < 3; ++cpu) {
        machine.run_on(cpu, [&timers, cpu] {
            init_timer(&timers[cpu]);
            timers[cpu].function = note_timer_cpu;
            // Each processor arms its own timer one jiffy later than the one before, so they fire
            // in the order 0, 1, 2, each expected on the processor that armed it.
            mod_timer(&timers[cpu], jiffies + 1 + cpu);
        });
    }
    ASSERT_TRUE(machine.run_tasks(seconds(1)));
    // run_tasks only completes the arming; the 40 ms that follow let all three timers expire.
    machine.run_for(milliseconds(40));
    EXPECT_EQ(seen.cpus, (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(seen.in_softirq, std::vector<bool>(3, true));
    timer_seen = nullptr;
}

// A callback that busy-waits, so that it is still running when the other processor stops it.
Machine* slow_machine = nullptr;
// These globals carry the test's machine and event list into a callback that receives only an
// unsigned long.
std::vector<int>* slow_events = nullptr;
void slow_callback(unsigned long) {
    slow_events->push_back(1);
    // The 2000 us busy-wait keeps the callback between its two events long enough for processor 0
    // to call del_timer_sync in the middle.
    udelay(2000);
    slow_events->push_back(2);
}

TEST(Smp, DelTimerSyncWaitsForTheCallbackRunningOnAnotherProcessor) {
    Machine machine(smp(2, 4));
    std::vector<int> events;
    slow_machine = &machine;
    slow_events = &events;
    timer_list timer{};
    machine.run_on(1, [&] {
        init_timer(&timer);
        timer.function = slow_callback;
        mod_timer(&timer, jiffies + 1);
    });
    ASSERT_TRUE(machine.run_tasks(seconds(1)));
    // Runs until the callback has pushed 1, so it is known to be running on processor 1;
    // del_timer_sync must then wait for 2 before 3 is pushed.
    ASSERT_TRUE(machine.run_until([&] { return !events.empty(); }, seconds(1)));
    del_timer_sync(&timer);
    events.push_back(3);
    EXPECT_EQ(events, (std::vector<int>{1, 2, 3}));
}

// The lock is global because the timer callback cannot be handed it, and the death test names it
// so the message can refer to it.
spinlock_t softirq_lock = spin_lock_unlocked;
void takes_lock_in_timer(unsigned long) {
    _spin_lock(&softirq_lock);
    _spin_unlock(&softirq_lock);
}

// The callback takes the plain lock in a timer; taking the same lock afterwards in process context
// with interrupts on is the mixed use that stops the machine.
TEST(SmpDeathTest, ALockTakenInATimerAndWithInterruptsOnStopsTheMachine) {
    EXPECT_DEATH(
        {
            Machine machine;
            machine.locks().name_lock(&softirq_lock, "softirq_lock");
            timer_list timer{};
            init_timer(&timer);
            timer.function = takes_lock_in_timer;
            mod_timer(&timer, jiffies + 1);
            machine.run_for(milliseconds(10));
            _spin_lock(&softirq_lock);
            _spin_unlock(&softirq_lock);
        },
        "inconsistent lock state: softirq_lock locks are taken in a timer callback");
}

// Processor 1 takes the lock with interrupts off and never releases it; after 1 ms processor 0
// asks for it too. The stop message must give how long CPU0 spun, who holds the lock, and each
// processor's state and held locks.
TEST(SmpDeathTest, AProcessorSpinningTooLongStopsWithEveryProcessorsLocks) {
    EXPECT_DEATH(
        {
            Machine machine(smp(2, 2));
            spinlock_t lock = spin_lock_unlocked;
            machine.locks().name_lock(&lock, "stuck_lock");
            machine.run_on(1, [&] {
                _spin_lock_irqsave(&lock);
                for (;;) udelay(1000);  // never lets go
            });
            machine.run_for(milliseconds(1));
            _spin_lock_irqsave(&lock);
        },
        "CPU0 spun [0-9]+ ms on stuck_lock .* held by CPU1 process context(.|\n)*CPU1: process "
        "context, interrupts disabled(.|\n)*holds spin lock stuck_lock");
}

}  // namespace
}  // namespace sim::kernel
