// The race detector: a race is judged by the locks and the context of both accesses, so it shows
// whichever processor gets there first; setting up before sharing, read-only sharing, a common
// lock, an order that del_timer_sync gives and an access marked as intended raise nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/io.h"
#include "drivers/serial/kernel/race.h"
#include "drivers/serial/kernel/spinlock.h"
#include "drivers/serial/kernel/timer.h"
#include "sim/hw/board/pc_card.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"

namespace sim::kernel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr std::uint16_t watched_port = 0x2f9;

enum class Guard { none, lock_a, lock_b, irqs_off, intended };

struct Side {
    Guard guard;
    bool write;
};

// Two processors, the detector counting; processor 0 is the caller's.
class RaceDetectorTest : public ::testing::Test {
protected:
    RaceDetectorTest() : machine_(two_cpus()) { machine_.watch_races(RaceMode::count); }

    static MachineSettings two_cpus() {
        MachineSettings settings;
        settings.cpus = 2;
        settings.schedule.seed = 3;
        return settings;
    }

    void access(Side side) {
        const auto touch = [&] {
            if (side.write) {
                outb(0x55, watched_port);
            } else {
                (void)inb(watched_port);
            }
        };
        switch (side.guard) {
        case Guard::none:
            touch();
            break;
        case Guard::lock_a:
        case Guard::lock_b: {
            spinlock_t* lock = side.guard == Guard::lock_a ? &lock_a_ : &lock_b_;
            const unsigned long flags = _spin_lock_irqsave(lock);
            touch();
            _spin_unlock_irqrestore(lock, flags);
            break;
        }
        case Guard::irqs_off:
            raw_local_irq_disable();
            touch();
            raw_local_irq_enable();
            break;
        case Guard::intended: {
            intended_race intended("a status read checked again under the lock");
            touch();
            break;
        }
        }
    }

    void on_cpu1(std::function<void()> task) {
        machine_.run_on(1, std::move(task));
        ASSERT_TRUE(machine_.run_tasks(seconds(1)));
    }

    RaceDetector& races() { return *machine_.races(); }

    Machine machine_;
    spinlock_t lock_a_ = spin_lock_unlocked;
    spinlock_t lock_b_ = spin_lock_unlocked;
};

TEST_F(RaceDetectorTest, JudgesByLocksWhicheverProcessorComesFirst) {
    struct Case {
        const char* what;
        Side cpu0;
        Side cpu1;
        bool race;
    };
    const Case cases[] = {
        {"two writers, no lock", {Guard::none, true}, {Guard::none, true}, true},
        {"two writers, one lock", {Guard::lock_a, true}, {Guard::lock_a, true}, false},
        {"two writers, two locks", {Guard::lock_a, true}, {Guard::lock_b, true}, true},
        {"a writer under a lock, a reader without", {Guard::lock_a, true}, {Guard::none, false}, true},
        {"readers only", {Guard::none, false}, {Guard::none, false}, false},
        {"interrupts off keeps out this processor's handlers only",
         {Guard::irqs_off, true},
         {Guard::irqs_off, true},
         true},
        {"an intended race", {Guard::lock_a, true}, {Guard::intended, false}, false},
    };
    for (const Case& c : cases) {
        // Seeds that interleave the two processors differently: the verdict is the same.
        for (const std::uint64_t seed : {1u, 2u, 5u}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", seed " << seed);
            MachineSettings settings = two_cpus();
            settings.schedule.seed = seed;
            Machine machine(settings);
            machine.watch_races(RaceMode::count);
            // Setting up: CPU0 alone, before the port is shared.
            access({Guard::none, true});
            machine.run_on(1, [&] {
                for (int i = 0; i < 3; ++i) access(c.cpu1);
            });
            for (int i = 0; i < 3; ++i) access(c.cpu0);
            ASSERT_TRUE(machine.run_tasks(seconds(1)));
            EXPECT_EQ(machine.races()->races() != 0, c.race)
                << (machine.races()->reports().empty() ? "" : machine.races()->reports().front());
        }
    }
}

TEST_F(RaceDetectorTest, ReportsBothAccessesOncePerPairOfPlaces) {
    // The same reads again later are the same pair of places: no second report.
    const auto reads = [] {
        for (int i = 0; i < 3; ++i) (void)inb(watched_port);
    };
    machine_.run_on(1, reads);
    for (int i = 0; i < 3; ++i) {
        const unsigned long flags = _spin_lock_irqsave(&lock_a_);
        outb(1, watched_port);
        _spin_unlock_irqrestore(&lock_a_, flags);
    }
    ASSERT_TRUE(machine_.run_tasks(seconds(1)));
    const std::size_t found = races().races();
    ASSERT_GE(found, 1u);
    on_cpu1(reads);
    EXPECT_EQ(races().races(), found) << races().reports().back();
    EXPECT_THAT(
        races().reports().front(),
        AllOf(HasSubstr("data race on port 0x02f9"), HasSubstr("write to port 0x02f9"),
              HasSubstr("read of port 0x02f9"), HasSubstr("CPU0, process context, interrupts disabled"),
              HasSubstr("CPU1, process context, interrupts enabled, holding no locks"),
              HasSubstr("call chain:")));
}

// A timer callback's unlocked write and the process side's after del_timer_sync are ordered;
// without the sync they race.
TEST_F(RaceDetectorTest, DelTimerSyncOrdersTheCallbackBeforeTheCaller) {
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "synced" : "not synced");
        Machine machine(two_cpus());
        machine.watch_races(RaceMode::count);
        timer_list timer{};
        init_timer(&timer);
        timer.function = [](unsigned long) { outb(2, watched_port); };
        outb(1, watched_port);
        mod_timer(&timer, jiffies + 1);
        machine.run_for(milliseconds(20));
        if (synced) {
            del_timer_sync(&timer);
        }
        outb(3, watched_port);
        EXPECT_EQ(machine.races()->races(), synced ? 0u : 1u);
        del_timer_sync(&timer);
    }
}

// An access at an offset that LCR banks depends on LCR: an LCR write that changes what the
// offset reaches, under a lock the access does not hold, races with it, whichever register it
// reaches then. Which offsets a part banks is its own: a 16550A banks only the divisor latch's
// two, a 654 most of them at LCR 0xbf.
TEST(RegisterBankTest, AnAccessThroughABankRacesWithItsSwitch) {
    constexpr std::uint16_t base = 0x2f8;
    constexpr std::uint16_t lcr = base + 3;
    struct Case {
        const char* what;
        hw::UartModel model;
        unsigned offset;    // of the unlocked read
        std::uint8_t bank;  // the value LCR is switched to and back from, under a lock
        bool race;
    };
    const Case cases[] = {
        {"RBR under the divisor latch", hw::UartModel::ns16550a, 0, 0x80, true},
        {"IIR, where a 16550A has no bank", hw::UartModel::ns16550a, 2, 0xbf, false},
        {"IIR, where a 654 has EFR", hw::UartModel::st16c654, 2, 0xbf, true},
        {"MSR, where a 654 has XOFF1", hw::UartModel::st16c654, 6, 0xbf, true},
        {"a framing change switches no bank", hw::UartModel::st16c654, 2, 0x1b, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MachineSettings settings;
        settings.cpus = 2;
        Machine machine(settings);
        hw::UartChip chip(machine.events(), c.model);
        hw::PcSerialCard card(machine.bus(), machine.interrupt_controller(), chip, base,
                              hw::InterruptWiring::none());
        machine.watch_races(RaceMode::count);
        spinlock_t lock = spin_lock_unlocked;
        const auto switch_and_back = [&] {
            const unsigned long flags = _spin_lock_irqsave(&lock);
            outb(c.bank, lcr);
            outb(0x03, lcr);
            _spin_unlock_irqrestore(&lock, flags);
        };
        outb(0x03, lcr);
        switch_and_back();
        machine.run_on(1, [&] {
            for (int i = 0; i < 3; ++i) (void)inb(static_cast<std::uint16_t>(base + c.offset));
        });
        for (int i = 0; i < 3; ++i) switch_and_back();
        ASSERT_TRUE(machine.run_tasks(seconds(1)));
        EXPECT_EQ(machine.races()->races() != 0, c.race)
            << (machine.races()->reports().empty() ? "" : machine.races()->reports().front());
        if (c.race && machine.races()->races() != 0) {
            EXPECT_THAT(machine.races()->reports().front(),
                        AllOf(HasSubstr("data race on the register bank of port 0x02fb (serial LCR)"),
                              HasSubstr("switching it"), HasSubstr("holding no locks")));
        }
    }
}

// A source that raises a shared edge line must be looked at by a handler run begun after it
// rose: one the handlers never look at would hold the line up, and a rise of the others would
// then make no edge. A source whose port is closed before any run came is out of service.
struct EdgeLineUsers {
    bool look_at_second = false;
};

irqreturn_t look_at_sources(int, void* dev_id, pt_regs*) {
    (void)inb(0x2fa);  // the first card's IIR: its THRE interrupt is taken
    if (static_cast<EdgeLineUsers*>(dev_id)->look_at_second) (void)inb(0x2ea);
    return IRQ_HANDLED;
}

TEST(UnservedSourceTest, ASourceRisingOnASharedEdgeLineMustBeLookedAt) {
    constexpr unsigned line = 9;
    struct Case {
        const char* what;
        bool look_at_second;
        bool closed_first;
        bool reported;
    };
    const Case cases[] = {
        {"the handler looks at the first card only", false, false, true},
        {"the handler looks at both", true, false, false},
        {"the second's port closed before the run", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine;
        hw::UartChip first_chip(machine.events(), hw::UartModel::ns16550a);
        hw::UartChip second_chip(machine.events(), hw::UartModel::ns16550a);
        hw::PcSerialCard first(machine.bus(), machine.interrupt_controller(), first_chip, 0x2f8,
                               hw::InterruptWiring::edge(line), "first");
        hw::PcSerialCard second(machine.bus(), machine.interrupt_controller(), second_chip, 0x2e8,
                                hw::InterruptWiring::edge(line), "second");
        machine.watch_races(RaceMode::count);
        EdgeLineUsers users{c.look_at_second};
        ASSERT_EQ(request_irq(line, look_at_sources, IRQF_SHARED, "sources", &users), 0);
        machine.races()->source_rises(line, 0x2eb, "second", [] { return std::string("look_at_sources"); });
        if (c.closed_first) machine.races()->source_retired(line, 0x2eb);
        outb(0x08, 0x2fc);  // OUT2: the first card's interrupt reaches the line
        outb(0x02, 0x2f9);  // its transmitter is empty: the line rises
        machine.run_for(milliseconds(1));
        EXPECT_EQ(machine.races()->races(), c.reported ? 1u : 0u);
        if (c.reported && machine.races()->races() != 0) {
            EXPECT_THAT(machine.races()->reports().front(),
                        AllOf(HasSubstr("unserved interrupt source on shared edge line 9: second"),
                              HasSubstr("the line's handlers look_at_sources"),
                              HasSubstr("looked at the UART with LCR at 0x02fb")));
        }
        free_irq(line, &users);
    }
}

TEST(RaceDetectorDeathTest, StopsTheMachineAtTheFirstRace) {
    EXPECT_DEATH(
        {
            MachineSettings settings;
            settings.cpus = 2;
            Machine machine(settings);
            machine.watch_races(RaceMode::stop);
            machine.run_on(1, [] {
                for (int i = 0; i < 3; ++i) outb(2, watched_port);
            });
            for (int i = 0; i < 3; ++i) outb(1, watched_port);
            machine.run_tasks(seconds(1));
        },
        "data race on port 0x02f9");
}

}  // namespace
}  // namespace sim::kernel
