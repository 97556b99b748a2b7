// The timers startup arms: the poll timer of a port without a line, the backup timer of a port
// whose UART does not raise the transmit interrupt again, and what shutdown leaves of them.
#include <gtest/gtest.h>

#include <string>

#include "startup_machine.h"

namespace driver_test {
namespace {

using sim::hw::InterruptWiring;
using sim::hw::UartModel;

// A fifo_timeout written into the port before startup, and the number of jiffies after which the
// poll timer is expected to expire.
struct PollPeriodCase {
    std::uint32_t fifo_timeout;
    unsigned long ticks;
};

class PollTimer : public ::testing::TestWithParam<PollPeriodCase> {};

TEST_P(PollTimer, FiresAfterThePeriodOfTheFifoTimeoutAndKeepsRunningUntilShutdown) {
    const PollPeriodCase c = GetParam();
    DriverMachine dm;
    dm.place_pc_uart(0x2f8, UartModel::ns16550a, InterruptWiring::none());
    ASSERT_TRUE(dm.load());
    // The port placed at 0x2f8 is taken from slot 1, and it has no interrupt line, so startup has
    // to poll it.
    serial8250_uart& up = dm.slot(1);
    ASSERT_EQ(up.port.irq_line, 0u);
    // Set after load but before start_port, so the period startup computes comes from this value.
    up.port.fifo_timeout = c.fifo_timeout;

    // Expected expiries are counted from the jiffies value read just before start_port.
    const unsigned long armed_at = dm.machine.jiffies();
    ASSERT_EQ(start_port(up), 0);
    ASSERT_TRUE(dm.machine.timers().pending(&up.poll_timer));
    EXPECT_EQ(up.poll_timer.expires, armed_at + c.ticks);
    EXPECT_EQ(callback_of(up), timer_callback(dm, "serial8250_timeout"));
    // The timer's data is the address of the uart record, which is how the callback finds its
    // port.
    EXPECT_EQ(up.poll_timer.data, reinterpret_cast<unsigned long>(&up));

    // It fires at that tick and arms itself again one period on.
    const std::chrono::nanoseconds tick = std::chrono::nanoseconds(std::chrono::seconds(1)) / dm.machine.hz();
    // Stops at the expiry jiffy, with the run bounded at one jiffy past it. The extra half tick
    // below lets the callback for that jiffy run without reaching the next jiffy.
    dm.machine.run_until([&] { return dm.machine.jiffies() == armed_at + c.ticks; }, tick * (c.ticks + 1));
    dm.machine.run_for(tick / 2);
    // Re-armed exactly one period after its first expiry. For fifo_timeout 20 that is armed_at +
    // 16.
    EXPECT_EQ(up.poll_timer.expires, armed_at + 2 * c.ticks);
    EXPECT_TRUE(dm.machine.timers().pending(&up.poll_timer));

    // Shutdown must delete the pending timer and put back the polling callback, whichever callback
    // was armed.
    stop_port(up);
    EXPECT_FALSE(dm.machine.timers().pending(&up.poll_timer));
    EXPECT_EQ(callback_of(up), timer_callback(dm, "serial8250_timeout"));
}

INSTANTIATE_TEST_SUITE_P(FifoTimeouts, PollTimer,
                         ::testing::Values(PollPeriodCase{0, 1}, PollPeriodCase{1, 1}, PollPeriodCase{2, 1},
                                           PollPeriodCase{3, 1}, PollPeriodCase{4, 1}, PollPeriodCase{5, 1},
                                           PollPeriodCase{6, 1}, PollPeriodCase{7, 1}, PollPeriodCase{8, 2},
                                           PollPeriodCase{20, 8}),
                         [](const auto& info) {
                             // Each fifo_timeout value appears once in the table, so the names are
                             // unique.
                             return "fifo_timeout_" + std::to_string(info.param.fifo_timeout);
                         });

// thre_not_reasserted injects the chip fault after load; backup_timer says whether a timer should
// be pending once startup is done.
struct BackupCase {
    const char* what;
    bool thre_not_reasserted;
    bool backup_timer;
};

class BackupTimer : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupTimer, IsArmedOnlyForAUartThatDoesNotRaiseTheTransmitInterruptAgain) {
    const BackupCase c = GetParam();
    DriverMachine dm;
    auto& chip = dm.place_pc_uart(0x3f8, UartModel::ns16550a, 4);
    ASSERT_TRUE(dm.load());
    // The faults are set after load, so the detection at load time saw a chip without them and
    // only startup meets them.
    sim::hw::UartFaults faults;
    faults.thre_not_reasserted = c.thre_not_reasserted;
    chip.set_faults(faults);
    serial8250_uart& up = dm.slot(0);
    // The expiry of 58 jiffies checked below is for this fifo_timeout.
    up.port.fifo_timeout = 20;

    const unsigned long started_at = dm.machine.jiffies();
    ASSERT_EQ(start_port(up), 0);
    ASSERT_EQ(dm.machine.timers().pending(&up.poll_timer), c.backup_timer);
    if (c.backup_timer) {
        EXPECT_EQ(up.poll_timer.expires, started_at + 58);
        EXPECT_EQ(callback_of(up), timer_callback(dm, "serial8250_backup_timeout"));
        EXPECT_EQ(up.poll_timer.data, reinterpret_cast<unsigned long>(&up));
        // After 236 ms the backup timer must have fired once and armed itself one more period
        // ahead.
        dm.machine.run_for(std::chrono::milliseconds(4 * 59));
        EXPECT_EQ(up.poll_timer.expires, started_at + 2 * 58) << "it re-arms itself";
    }
    // The backup timer comes in addition to the interrupt line, not in its place.
    EXPECT_EQ(chain_walk(dm.chain_entry(4)).size(), 1u) << "the port has its line either way";

    stop_port(up);
    EXPECT_FALSE(dm.machine.timers().pending(&up.poll_timer));
    // Whatever startup armed, shutdown leaves the callback reset to serial8250_timeout.
    EXPECT_EQ(callback_of(up), timer_callback(dm, "serial8250_timeout"));
    dm.machine.run_for(std::chrono::seconds(1));
    // A further second of run time shows that no callback re-arms the timer after shutdown.
    EXPECT_FALSE(dm.machine.timers().pending(&up.poll_timer)) << "nothing arms it again";
}

// One row with the fault and one without. Only the faulty UART gets a backup timer.
INSTANTIATE_TEST_SUITE_P(Uarts, BackupTimer,
                         ::testing::Values(BackupCase{"SoundUart", false, false},
                                           BackupCase{"ThreNotReasserted", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace driver_test
