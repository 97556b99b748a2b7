// Interrupts: the sharing rule, delivery at each delivery point and only with local interrupts
// enabled, the handler's context, the guard against a stuck line, /proc/interrupts, and line
// autoprobing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "drivers/serial/kernel/delay.h"
#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/io.h"
#include "drivers/serial/kernel/spinlock.h"
#include "sim/kernel/machine.h"
#include "tests/sim_kernel/test_devices.h"

namespace sim::kernel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::PinDevice;

// The device answers at this port and the next one, which the fixture claims together. Writing 1
// raises its pin on device_line and writing 0 lowers it.
constexpr std::uint16_t device_port = 0x300;
constexpr unsigned device_line = 5;

// The handler's dev_id cookie. Each call appends one entry to each vector, so index i describes
// call i. depth and deepest reveal whether the handler was ever entered again while already
// running.
struct HandlerLog {
    int calls = 0;
    int depth = 0;
    int deepest = 0;
    std::vector<std::int32_t> hardirq_counts;
    std::vector<unsigned long> flags;
    std::vector<hw::TimePoint> times;
    Machine* machine = nullptr;
    bool release_pin = true;     // the handler serves the device
    bool enable_inside = false;  // the handler enables interrupts while it runs
    irqreturn_t answer = IRQ_HANDLED;
};

// Records the context the handler runs in and, unless told otherwise, lowers the pin by writing 0.
// depth is decremented before returning, so deepest stays 1 unless a nested call happened.
irqreturn_t recording_handler(int, void* dev_id, pt_regs*) {
    auto* log = static_cast<HandlerLog*>(dev_id);
    ++log->calls;
    log->deepest = std::max(log->deepest, ++log->depth);
    log->hardirq_counts.push_back(in_irq());
    log->flags.push_back(raw_local_save_flags());
    log->times.push_back(log->machine->now());
    if (log->enable_inside) {
        raw_local_irq_enable();
        // The inb gives pending interrupts a chance to be delivered while local interrupts are on.
        // With a level line still high, this is where re-entry would happen if it were allowed.
        inb(device_port);  // a delivery point with interrupts on and the line still asserted
        raw_local_irq_disable();
    }
    if (log->release_pin) outb(0, device_port);
    --log->depth;
    return log->answer;
}

class IrqTest : public ::testing::Test {
protected:
    // Claiming the port range routes the test's outb and inb calls to the device. log.machine is
    // set here because the handler reads the clock through it.
    IrqTest() {
        log.machine = &machine;
        EXPECT_TRUE(machine.bus().claim_io(device_port, 2, device, "pin"));
    }
    // Lines default to edge triggering, as /proc/interrupts shows below. With a level trigger the
    // line stays pending for as long as the pin is high.
    void use_level_trigger() {
        machine.interrupt_controller().set_trigger(static_cast<hw::InterruptLine>(device_line),
                                                   hw::Trigger::level);
    }
    int request(unsigned long flags = 0) {
        return request_irq(device_line, recording_handler, flags, "pin", &log);
    }

    // machine is declared first because device is built on its interrupt controller.
    Machine machine;
    PinDevice device{machine.interrupt_controller(), device_line};
    HandlerLog log;
};

struct SharingCase {
    unsigned long first;
    unsigned long second;
    int expected;
};

class IrqSharingTest : public IrqTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(IrqSharingTest, ShareOnlyWhenEveryHandlerAsks) {
    HandlerLog other;
    other.machine = &machine;
    ASSERT_EQ(request_irq(device_line, recording_handler, GetParam().first, "first", &other), 0);
    EXPECT_EQ(request_irq(device_line, recording_handler, GetParam().second, "second", &log),
              GetParam().expected);
    // A refused second request must leave only the first action on the line.
    EXPECT_EQ(machine.interrupts().actions(device_line).size(), GetParam().expected == 0 ? 2u : 1u);
}

// Sharing succeeds only when both requests carry IRQF_SHARED. Every other mix is refused with
// -busy.
INSTANTIATE_TEST_SUITE_P(Table, IrqSharingTest,
                         ::testing::Values(SharingCase{IRQF_SHARED, IRQF_SHARED, 0},
                                           SharingCase{0, IRQF_SHARED, -kerr::busy},
                                           SharingCase{IRQF_SHARED, 0, -kerr::busy},
                                           SharingCase{0, 0, -kerr::busy}));

TEST_F(IrqTest, BadRequestsAreRefused) {
    // nr_irq_lines is one past the last valid line. A missing handler, or a shared request without
    // a dev_id, is refused with -inval.
    EXPECT_EQ(request_irq(nr_irq_lines, recording_handler, 0, "x", &log), -kerr::inval);
    EXPECT_EQ(request_irq(3, nullptr, 0, "x", &log), -kerr::inval);
    EXPECT_EQ(request_irq(3, recording_handler, IRQF_SHARED, "x", nullptr), -kerr::inval);
    // The injected fault fails only the next request. The retry succeeds, and freeing twice logs
    // the already-free message.
    machine.faults().fail_next(FaultPoint::request_irq);
    EXPECT_EQ(request(), -kerr::busy);
    EXPECT_EQ(request(), 0);
    free_irq(device_line, &log);
    free_irq(device_line, &log);
    EXPECT_TRUE(machine.log().contains("Trying to free already-free IRQ 5"));
}

TEST_F(IrqTest, DeliveredAfterTheBusAccessInHardIrqContextWithInterruptsOff) {
    ASSERT_EQ(request(), 0);
    // Delivery happens at the bus access itself. Inside the handler in_irq is nonzero and the
    // flags read 0 (interrupts off), and both are restored after it returns.
    outb(1, device_port);
    ASSERT_EQ(log.calls, 1);
    EXPECT_NE(log.hardirq_counts[0], 0);
    EXPECT_EQ(log.flags[0], 0u);
    EXPECT_EQ(in_irq(), 0);
    EXPECT_EQ(raw_local_save_flags(), irq_flag_enabled);
    EXPECT_EQ(machine.interrupts().count(device_line), 1u);
}

TEST_F(IrqTest, HeldBackWhileInterruptsAreDisabledAndTakenOnEnable) {
    ASSERT_EQ(request(), 0);
    spinlock_t lock = spin_lock_unlocked;
    // With interrupts saved off, neither the outb nor the 100 µs busy wait may deliver. Restoring
    // the flags delivers the held interrupt at once.
    const unsigned long flags = _spin_lock_irqsave(&lock);
    outb(1, device_port);
    udelay(100);
    EXPECT_EQ(log.calls, 0);
    _spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(log.calls, 1);
}

TEST_F(IrqTest, TakenDuringABusyWaitWhenTheDeviceRaisesIt) {
    ASSERT_EQ(request(), 0);
    // udelay advances simulated time, so the event at 30 µs fires in the middle of the wait and
    // the handler sees exactly 30 µs on the clock.
    machine.events().schedule_after(microseconds(30), [this] { device.set_pin(true); });
    udelay(100);
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.times[0].time_since_epoch(), microseconds(30));
}

TEST_F(IrqTest, TakenFromTheRunLoop) {
    ASSERT_EQ(request(), 0);
    machine.events().schedule_after(milliseconds(3), [this] { device.set_pin(true); });
    machine.run_for(milliseconds(5));
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.times[0].time_since_epoch(), milliseconds(3));
}

// Two devices raise one edge-triggered line: at the same instant the processor sees one edge
// and one handler call serves both; a nanosecond apart, the first is served before the second
// raises the line again.
TEST_F(IrqTest, DevicesRaisingALineAtOneInstantReachOneHandlerCall) {
    // A second device on the same line at the next port pair. The handler lowers only the first
    // device's pin, so the second stays high until the next pass resets it.
    PinDevice second{machine.interrupt_controller(), device_line};
    const auto claim = machine.bus().claim_io(device_port + 2, 2, second, "pin2");
    ASSERT_TRUE(claim);
    ASSERT_EQ(request(), 0);
    // At 0 ns apart both pins rise at one instant, giving one edge and one call. At 1 ns apart the
    // first is served and lowered before the second makes a new edge, giving two calls, the last
    // at first_at plus 1 ns.
    for (const auto& [apart, calls] :
         {std::pair{std::chrono::nanoseconds(0), 1}, std::pair{std::chrono::nanoseconds(1), 2}}) {
        log.calls = 0;
        second.set_pin(false);
        const hw::TimePoint first_at = machine.now() + milliseconds(3);
        machine.events().schedule_at(first_at, [this] { device.set_pin(true); });
        machine.events().schedule_at(first_at + apart, [&second] { second.set_pin(true); });
        machine.run_for(milliseconds(5));
        EXPECT_EQ(log.calls, calls) << apart.count() << " ns apart";
        EXPECT_EQ(log.times.back(), first_at + apart);
    }
    machine.bus().release(*claim);
}

TEST_F(IrqTest, AHandlerIsNeverEnteredAgainWhileItRuns) {
    // A level line that is still high while the handler has interrupts enabled would re-deliver at
    // once if re-entry were allowed. deepest staying 1 shows it is not.
    use_level_trigger();
    log.enable_inside = true;
    ASSERT_EQ(request(), 0);
    outb(1, device_port);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.deepest, 1);
}

TEST_F(IrqTest, AStuckLineNobodyServesIsDisabled) {
    // The handler neither lowers the pin nor claims the interrupt. The level line fires exactly
    // storm_limit times and is then disabled.
    use_level_trigger();
    log.release_pin = false;
    log.answer = IRQ_NONE;
    ASSERT_EQ(request(), 0);
    outb(1, device_port);
    EXPECT_TRUE(machine.interrupts().disabled(device_line));
    EXPECT_EQ(log.calls, static_cast<int>(machine.settings().irq.storm_limit));
    EXPECT_TRUE(machine.log().contains("irq 5: nobody cared")) << machine.log().dmesg();
    EXPECT_TRUE(machine.log().contains("Disabling IRQ #5"));
    // Disabled: no more deliveries. A fresh request starts the line again.
    inb(device_port);
    EXPECT_EQ(log.calls, static_cast<int>(machine.settings().irq.storm_limit));
    free_irq(device_line, &log);
    log.release_pin = true;
    // Freeing and requesting again re-enables the line. The next access delivers, and this time
    // the handler lowers the pin.
    ASSERT_EQ(request(), 0);
    inb(device_port);
    EXPECT_FALSE(machine.interrupts().disabled(device_line));
    EXPECT_FALSE(device.pin());
}

TEST_F(IrqTest, ALineThatStaysAssertedDespiteItsHandlerIsDisabled) {
    use_level_trigger();
    // Here the handler claims the interrupt but leaves the pin high, which disables the line with
    // a different message.
    log.release_pin = false;
    ASSERT_EQ(request(), 0);
    outb(1, device_port);
    EXPECT_TRUE(machine.interrupts().disabled(device_line));
    EXPECT_TRUE(machine.log().contains("irq 5: still asserted")) << machine.log().dmesg();
}

// Lines far apart in the controller's range, raised while interrupts are off: once they are on
// again each handler runs once, lowest line first, and a lower pending line without handlers
// holds nobody up.
TEST_F(IrqTest, PendingLinesAreServedLowestFirstAcrossTheRange) {
    struct Served {
        std::vector<int> lines;
        std::map<int, PinDevice*> pins;
    } served;
    const auto serve = [](int irq, void* dev_id, pt_regs*) -> irqreturn_t {
        auto* log = static_cast<Served*>(dev_id);
        log->lines.push_back(irq);
        log->pins.at(irq)->set_pin(false);
        return IRQ_HANDLED;
    };
    hw::InterruptController& controller = machine.interrupt_controller();
    PinDevice unserved(controller, 3), low(controller, 9), middle(controller, 70), high(controller, 4000);
    served.pins = {{9, &low}, {70, &middle}, {4000, &high}};
    for (const unsigned line : {4000u, 70u, 9u}) ASSERT_EQ(request_irq(line, serve, 0, "pin", &served), 0);
    spinlock_t lock = spin_lock_unlocked;
    const unsigned long flags = _spin_lock_irqsave(&lock);
    for (PinDevice* pin : {&high, &unserved, &middle, &low}) pin->set_pin(true);
    // An access with interrupts still off delivers nothing.
    inb(device_port);
    EXPECT_TRUE(served.lines.empty());
    _spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(served.lines, (std::vector<int>{9, 70, 4000}));
    inb(device_port);
    EXPECT_EQ(served.lines.size(), 3u) << "each edge is served once";
}

// A handler answering neither IRQ_NONE nor IRQ_HANDLED is reported once per line, and its
// answer still counts as served.
TEST_F(IrqTest, ABogusAnswerIsReportedOnce) {
    // 0x7 is neither IRQ_NONE nor IRQ_HANDLED. Two deliveries give one log line, and the line is
    // not disabled.
    log.answer = 0x7;
    ASSERT_EQ(request(), 0);
    outb(1, device_port);
    outb(1, device_port);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(machine.log().count_containing("irq event 5: bogus return value 7"), 1u);
    EXPECT_FALSE(machine.interrupts().disabled(device_line));
}

TEST_F(IrqTest, ProcInterruptsListsLinesWithHandlers) {
    HandlerLog other;
    other.machine = &machine;
    ASSERT_EQ(request(IRQF_SHARED), 0);
    ASSERT_EQ(request_irq(device_line, recording_handler, IRQF_SHARED, "other", &other), 0);
    outb(1, device_port);
    // One edge counts once on the line even though both shared handlers ran. Their names are
    // listed in request order.
    EXPECT_EQ(machine.files().read("/proc/interrupts").value(),
              "           CPU0       \n"
              "  5:          1    IO-APIC-edge  pin, other\n"
              "NMI:          0\n"
              "ERR:          0\n");
}

class ProbeTest : public IrqTest {
protected:
    // Claims ports 0x310 and 0x311 for an extra pin device on `line`. The returned pointer keeps
    // it alive for the test.
    std::unique_ptr<PinDevice> second_device(unsigned line) {
        auto extra = std::make_unique<PinDevice>(machine.interrupt_controller(), line);
        EXPECT_TRUE(machine.bus().claim_io(0x310, 2, *extra, "second"));
        return extra;
    }
};

TEST_F(ProbeTest, FindsTheOneLineThatFired) {
    const unsigned long mask = probe_irq_on();
    EXPECT_NE(mask & (1ul << device_line), 0u);
    outb(1, device_port);
    outb(0, device_port);
    EXPECT_EQ(probe_irq_off(mask), static_cast<int>(device_line));
}

TEST_F(ProbeTest, AnswersZeroWhenNothingFired) { EXPECT_EQ(probe_irq_off(probe_irq_on()), 0); }

TEST_F(ProbeTest, AnswersNegativeWhenSeveralFired) {
    auto extra = second_device(9);
    const unsigned long mask = probe_irq_on();
    outb(1, 0x310);
    outb(1, device_port);
    EXPECT_EQ(probe_irq_off(mask), -static_cast<int>(device_line));
}

TEST_F(ProbeTest, IgnoresLinesWithHandlersAndLinesAlreadyAsserted) {
    auto extra = second_device(9);
    ASSERT_EQ(request(), 0);
    machine.interrupt_controller().set_trigger(static_cast<hw::InterruptLine>(9), hw::Trigger::level);
    extra->set_pin(true);
    const unsigned long mask = probe_irq_on();
    EXPECT_EQ(mask & (1ul << device_line), 0u);
    EXPECT_EQ(mask & (1ul << 9), 0u);
    outb(1, device_port);
    EXPECT_EQ(probe_irq_off(mask), 0);
}

TEST_F(ProbeTest, AnOldEdgeIsForgottenByAnEmptyProbe) {
    outb(1, device_port);  // no handler: the edge stays latched
    outb(0, device_port);
    // An empty probe clears the edge latched earlier. Only a new edge after the next probe_irq_on
    // is reported.
    EXPECT_EQ(probe_irq_off(probe_irq_on()), 0);
    const unsigned long mask = probe_irq_on();
    EXPECT_NE(mask & (1ul << device_line), 0u);
    outb(1, device_port);
    EXPECT_EQ(probe_irq_off(mask), static_cast<int>(device_line));
}

// Calls request_irq from inside a hard interrupt, which must stop the machine. The static cookie
// gives it a non-null dev_id.
irqreturn_t requesting_handler(int, void*, pt_regs*) {
    static int cookie;
    request_irq(7, requesting_handler, 0, "again", &cookie);
    return IRQ_HANDLED;
}

// A machine whose device raises its line once, with `handler` to serve it.
void raise_once_for(irq_handler_t handler) {
    Machine machine;
    PinDevice device(machine.interrupt_controller(), device_line);
    machine.bus().claim_io(device_port, 2, device, "pin");
    request_irq(device_line, handler, 0, "pin", nullptr);
    outb(1, device_port);
}

TEST(IrqDeathTest, SleepingCallsInTheWrongContextStopTheMachine) {
    EXPECT_DEATH(raise_once_for(requesting_handler), "sleeping function request_irq called from hardirq 5");
    // The two checks for sleeping calls report which context they were in, either hardirq and the
    // line or spin locks held. A second probe_irq_on before probe_irq_off also stops the machine.
    EXPECT_DEATH(
        {
            Machine machine;
            HandlerLog log;
            spinlock_t lock = spin_lock_unlocked;
            _spin_lock(&lock);
            request_irq(3, recording_handler, 0, "x", &log);
        },
        "sleeping function request_irq called with spin locks held");
    EXPECT_DEATH(
        {
            Machine machine;
            probe_irq_on();
            probe_irq_on();
        },
        "probe_irq_on while an earlier probe is still running");
}

// Returns with preempt_count one higher than on entry. The death message shows the count before
// and after the handler.
irqreturn_t preempting_handler(int, void*, pt_regs*) {
    current_thread_info()->preempt_count += 1;
    return IRQ_HANDLED;
}

TEST(IrqDeathTest, AHandlerThatLeavesThePreemptionCountChangedStopsTheMachine) {
    EXPECT_DEATH(raise_once_for(preempting_handler),
                 "\\(handle\\): the handler of irq 5 changed the preemption count from 0x0 to 0x1");
}

}  // namespace
}  // namespace sim::kernel
