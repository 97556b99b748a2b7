// Open and close on several processors at once: the chain of a shared line, the backup timer
// against shutdown, and opens on a four-port board's shared edge line. Each case runs under many schedules
// (one per seed); every one of them must leave the line, the chain and the chip as a single processor would.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/board/four_port_board.h"
#include "sim/hw/line/null_modem.h"
#include "startup_machine.h"

namespace driver_test {
namespace {

using sim::hw::UartModel;
using sim::kernel::FaultPoint;

constexpr unsigned line = 4;
constexpr std::uint64_t seeds = 300;

sim::kernel::MachineSettings two_cpus(std::uint64_t seed) {
    sim::kernel::MachineSettings settings;
    settings.cpus = 2;
    settings.schedule.seed = seed;
    // About as many preemption points as one open or close makes, so that the priority changes
    // fall inside them.
    settings.schedule.round_points = 100;
    return settings;
}

// ttyS0 (0x3f8) and ttyS2 (0x3e8) share line 4 in the legacy table.
struct LineFourOnTwoCpus {
    explicit LineFourOnTwoCpus(std::uint64_t seed)
        : dm(two_cpus(seed)),
          com1(dm.place_pc_uart(0x3f8, UartModel::ns16550a, line)),
          com3(dm.place_pc_uart(0x3e8, UartModel::ns16550a, line)) {
        EXPECT_TRUE(dm.load());
    }
    serial8250_uart& ttyS0() { return dm.slot(0); }
    serial8250_uart& ttyS2() { return dm.slot(2); }
    std::vector<const serial8250_uart*> walk() { return chain_walk(dm.chain_entry(line)); }
    std::size_t handlers() { return dm.machine.interrupts().actions(line).size(); }
    // Runs `on_second` on processor 1 and `on_first` here, at once.
    template <typename First, typename Second>
    void at_once(First&& on_first, Second&& on_second) {
        dm.machine.run_on(1, on_second);
        on_first();
        EXPECT_TRUE(dm.machine.run_tasks(std::chrono::seconds(5)));
    }

    DriverMachine dm;
    sim::hw::UartChip& com1;
    sim::hw::UartChip& com3;
};

TEST(ChainsOnTwoCpus, TheLastTwoClosersFreeTheLineExactlyOnce) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LineFourOnTwoCpus rig(seed);
        ASSERT_EQ(start_port(rig.ttyS0()), 0);
        ASSERT_EQ(start_port(rig.ttyS2()), 0);
        ASSERT_EQ(rig.handlers(), 1u);

        rig.at_once([&] { stop_port(rig.ttyS0()); }, [&] { stop_port(rig.ttyS2()); });
        EXPECT_EQ(rig.handlers(), 0u) << "the line goes back with its last port";
        EXPECT_TRUE(rig.walk().empty());
        EXPECT_FALSE(rig.dm.machine.log().contains("already-free"));
        if (HasFailure()) return;
    }
}

TEST(ChainsOnTwoCpus, AnOpenRacingTheLastCloseEndsOnARequestedLine) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LineFourOnTwoCpus rig(seed);
        ASSERT_EQ(start_port(rig.ttyS0()), 0);

        // The open busy-waits for its transmitter before it joins the chain; the close starts
        // a few microseconds later, varied by seed, so that the two meet in the chain.
        const auto head_start = std::chrono::microseconds(1 + seed % 3);
        int opened = -1;
        rig.at_once(
            [&] {
                rig.dm.machine.run_for(head_start);
                stop_port(rig.ttyS0());
            },
            [&] { opened = start_port(rig.ttyS2()); });
        ASSERT_EQ(opened, 0);
        EXPECT_EQ(rig.handlers(), 1u) << "the port that stays open has its line";
        EXPECT_EQ(rig.walk(), (std::vector<const serial8250_uart*>{&rig.ttyS2()}));

        stop_port(rig.ttyS2());
        EXPECT_EQ(rig.handlers(), 0u);
        EXPECT_FALSE(rig.dm.machine.log().contains("already-free")) << "it frees only what it holds";
        if (HasFailure()) return;
    }
}

TEST(ChainsOnTwoCpus, AnOpenBesideAFailedFirstRequestGetsTheLineItself) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LineFourOnTwoCpus rig(seed);
        rig.dm.machine.faults().fail_next(FaultPoint::request_irq);

        int first = -1;
        int second = -1;
        rig.at_once([&] { first = start_port(rig.ttyS0()); }, [&] { second = start_port(rig.ttyS2()); });
        ASSERT_NE(first == 0, second == 0) << "exactly one request failed";
        serial8250_uart& open_one = first == 0 ? rig.ttyS0() : rig.ttyS2();
        EXPECT_EQ(rig.handlers(), 1u) << "the open port's line is requested";
        EXPECT_EQ(rig.walk(), (std::vector<const serial8250_uart*>{&open_one}));

        stop_port(open_one);
        EXPECT_EQ(rig.handlers(), 0u);
        EXPECT_TRUE(rig.walk().empty());
        EXPECT_FALSE(rig.dm.machine.log().contains("already-free"));
        if (HasFailure()) return;
    }
}

// Opens ttyS0 on processor 1 on a UART that never re-raises THRE, so the port lives on the
// backup timer, and runs until that timer is due: what comes next starts while it may run there.
void open_on_backup_timer_until_due(LineFourOnTwoCpus& rig, serial8250_uart& up) {
    sim::hw::UartFaults faults;
    faults.thre_not_reasserted = true;
    rig.com1.set_faults(faults);
    up.port.fifo_timeout = 20;

    int opened = -1;
    rig.dm.machine.run_on(1, [&] { opened = start_port(up); });
    ASSERT_TRUE(rig.dm.machine.run_tasks(std::chrono::seconds(1)));
    ASSERT_EQ(opened, 0);
    ASSERT_TRUE(rig.dm.machine.timers().pending(&up.poll_timer));
    const unsigned long fires_at = up.poll_timer.expires;
    ASSERT_TRUE(
        rig.dm.machine.run_until([&] { return static_cast<long>(rig.dm.machine.jiffies() - fires_at) >= 0; },
                                 std::chrono::seconds(1)));
}

// A UART that raises no transmit interrupt when it is enabled with its holding register empty
// gets the backup timer; it fires on the processor that opened the port.
TEST(BackupTimerOnTwoCpus, AClosedPortKeepsItsInterruptsOffWhateverTheTimerWasDoing) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LineFourOnTwoCpus rig(seed);
        serial8250_uart& up = rig.ttyS0();
        open_on_backup_timer_until_due(rig, up);
        if (HasFatalFailure()) return;

        const auto trace = rig.dm.traced([&] { stop_port(up); });
        EXPECT_EQ(rig.com1.ier(), 0) << "no interrupt source stays on after close";
        const auto ier_writes = writes_to(trace, "IER");
        ASSERT_FALSE(ier_writes.empty());
        EXPECT_EQ(ier_writes.back(), 0);
        if (HasFailure()) return;
    }
}

// The backup timer saves IER, clears it and writes the saved value back. A settings change on the
// other processor opens the divisor latch meanwhile, where IER's address is the divisor's high
// byte: whatever the timer writes there must not end up in the divisor or in IER.
TEST(BackupTimerOnTwoCpus, ASettingsChangeKeepsItsDivisorAndInterruptsWhateverTheTimerWasDoing) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        LineFourOnTwoCpus rig(seed);
        serial8250_uart& up = rig.ttyS0();
        open_on_backup_timer_until_due(rig, up);
        if (HasFatalFailure()) return;

        ktermios settings{};
        settings.c_cflag = B19200 | CS8 | CREAD | CLOCAL;
        up.port.port_ops->set_termios(&up.port, &settings, nullptr);
        // The timer's callback may still be running on processor 1: let it return.
        rig.dm.machine.run_for(std::chrono::microseconds(10));
        EXPECT_EQ(rig.com1.divisor(), 6) << "1.8432 MHz / 16 / 19200";
        EXPECT_EQ(rig.com1.ier(), up.ier_shadow) << "the interrupts the driver asked for";
        stop_port(up);
        if (HasFailure()) return;
    }
}

// A four-port board on edge line 9, its first two chips cabled to each other, on three
// processors: the line is served on the third, which has nothing else to do. The board's ports
// have never been opened, so none has OUT1 set yet.
struct FourPortOnThreeCpus {
    static constexpr std::uint16_t base = 0x1a0;
    static constexpr unsigned board_line = 9;

    static sim::kernel::MachineSettings three_cpus(std::uint64_t seed) {
        sim::kernel::MachineSettings settings = two_cpus(seed);
        settings.cpus = 3;
        return settings;
    }

    explicit FourPortOnThreeCpus(std::uint64_t seed) : dm(three_cpus(seed)) {
        std::array<sim::hw::UartRegisters*, 4> registers{};
        for (unsigned i = 0; i < 4; ++i) registers[i] = chips[i] = &dm.add_chip(UartModel::ns16550a);
        dm.place<sim::hw::FourPortBoard>(dm.machine.bus(), dm.machine.interrupt_controller(), registers, base,
                                         sim::hw::InterruptWiring::edge(board_line));
        cable.emplace(*chips[0], *chips[1]);
        dm.machine.interrupts().set_affinity(board_line, 2);
        EXPECT_TRUE(dm.load("nr_uarts=8"));
        for (unsigned i = 0; i < 4; ++i) {
            uart_port templ = io_template(base + 8 * i, board_line, four_port | irq_shared);
            EXPECT_EQ(dm.register_port(templ), static_cast<int>(4 + i));
        }
    }
    serial8250_uart& port(unsigned i) { return dm.slot(4 + i); }

    DriverMachine dm;
    std::array<sim::hw::UartChip*, 4> chips{};
    std::optional<sim::hw::NullModemCable> cable;
};

// Port 0 is open and watches its modem lines. Port 1 opens on processor 1 with DTR and RTS up,
// which port 0 sees through the cable; port 2 opens here a few microseconds later, varied by
// seed. Port 2's transmit-interrupt test runs outside the chain: if it reached the line, port 0
// rising meanwhile would make no edge, and once the test is over port 0 would hold the line up,
// unserved, for good.
TEST(FourPortOnThreeCpus, OpensBesideAnOpenPortLeaveItsInterruptServed) {
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FourPortOnThreeCpus rig(seed);
        serial8250_uart& watching = rig.port(0);
        ASSERT_EQ(start_port(watching), 0);
        const unsigned long flags = _spin_lock_irqsave(&watching.port.port_lock);
        watching.port.port_ops->enable_ms(&watching.port);
        _spin_unlock_irqrestore(&watching.port.port_lock, flags);
        rig.port(1).port.modem_ctrl = TIOCM_DTR | TIOCM_RTS;

        int raising = -1;
        int other = -1;
        rig.dm.machine.run_on(1, [&] { raising = start_port(rig.port(1)); });
        rig.dm.machine.run_for(std::chrono::microseconds(seed % 5));
        other = start_port(rig.port(2));
        ASSERT_TRUE(rig.dm.machine.run_tasks(std::chrono::seconds(5)));
        ASSERT_EQ(raising, 0);
        ASSERT_EQ(other, 0);
        rig.dm.machine.run_for(std::chrono::microseconds(100));

        EXPECT_FALSE(rig.chips[0]->interrupt_output())
            << "port 0's modem-status interrupt is never served (IIR " << int{rig.chips[0]->peek(2)} << ")";
        EXPECT_FALSE(rig.dm.machine.interrupt_controller().level(sim::hw::InterruptLine{rig.board_line}));
        for (unsigned i = 0; i < 3; ++i) stop_port(rig.port(i));
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace driver_test
