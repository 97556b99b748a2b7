// The data path as it runs for real: a 16550A at 0x100 on line 5, opened by a process, the far
// end of its cable driven by a host. Errors and breaks reach the reader with their flags, and
// CTS flow control holds output back and lets it go again, all under the chip's interrupts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_harness.h"
#include "sim/hw/line/host_endpoint.h"
#include "sim/kernel/tty/raw_mode.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using sim::hw::FrameFault;
using sim::hw::ModemSignal;
using sim::kernel::FileHandle;

// The members are built in declaration order, so dm already exists when the constructor places the
// chip on it and hands its event queue to the host; moving chip or host above dm would use a
// machine not yet built.
class UnderInterrupts : public ::testing::Test {
protected:
    UnderInterrupts()
        : chip(dm.place_pc_uart(0x100, sim::hw::UartModel::ns16550a, 5)), host(dm.machine.events()) {}

    void SetUp() override {
        host.connect(chip);
        ASSERT_TRUE(dm.load("nr_uarts=8"));
        uart_port templ = io_template(0x100, 5);
        line = dm.register_port(templ);
        ASSERT_GE(line, 0);
        auto opened = dm.core().open("ttyS" + std::to_string(line), sim::kernel::OpenMode::nonblocking);
        ASSERT_TRUE(opened.ok()) << opened.error().number;
        file = *opened;
    }
    void TearDown() override {
        // The close only runs when an open succeeded and left a non-negative id.
        if (file.id >= 0) {
            EXPECT_EQ(dm.core().close(file).error().number, 0);
        }
        host.disconnect();
    }

    // Starts from the port's current settings made raw, then replaces c_cflag and c_iflag
    // outright, so only the bits passed here stay on top of 115200 bit/s, 8 bits, receiver on and
    // modem lines ignored.
    void apply(tcflag_t cflag, tcflag_t iflag) {
        ktermios settings = *dm.core().get_termios(file);
        sim::kernel::make_raw(settings);
        settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL | cflag;
        settings.c_iflag = iflag;
        ASSERT_EQ(dm.core().set_termios(file, settings).error().number, 0);
        sim::hw::HostSettings host_settings;
        // The host's framing is given as a 16550 line control value: 0x03 is 8 data bits, no
        // parity, one stop; 0x1b adds even parity, matching PARENB without PARODD.
        host_settings.format = sim::hw::LineFormat::from_lcr((cflag & PARENB) ? 0x1b : 0x03);
        host.set_settings(host_settings);
        // The 10 ms lets the change settle on the line; flushing both queues afterwards discards
        // whatever crossed meanwhile, so reads see only what the test sends.
        dm.machine.run_for(10ms);
        ASSERT_EQ(dm.core().flush(file, sim::kernel::FlushQueues::both).error().number, 0);
    }

    DriverMachine dm;
    sim::hw::UartChip& chip;
    sim::hw::HostEndpoint host;
    int line = -1;
    FileHandle file{};
};

TEST_F(UnderInterrupts, ErrorsAndBreaksReachTheReaderWithTheirFlags) {
    // PARMRK: the line discipline keeps each flagged character, marked 0377 0 before it.
    apply(PARENB, INPCK | PARMRK);
    // Counters only ever grow, so the checks compare differences from this snapshot.
    const uart_icount before = *dm.core().get_counters(file);

    host.send_byte('a');
    host.send_byte('b', FrameFault::parity);
    host.send_break(1ms);
    host.send_byte('c', FrameFault::framing);
    host.send_byte('d');
    // The run lets the chip's interrupts carry every character into the line discipline before the
    // read asks for it.
    dm.machine.run_for(20ms);

    // MIN 11 is 'a', 0377 0 'b', 0377 0 0 for the break, 0377 0 'c' and 'd': 1 + 3 + 3 + 3 + 1.
    auto got = dm.core().read(file, {.max = 16, .min = 11, .limit = 100ms});
    ASSERT_TRUE(got.ok()) << got.error().number;
    EXPECT_EQ(got->bytes, (std::vector<unsigned char>{'a', 0377, 0, 'b', 0377, 0, 0, 0377, 0, 'c', 'd'}));
    constexpr char N = TTY_NORMAL;
    // Only the flagged character itself carries the error flag; the 0377 0 marks before it read as
    // normal.
    EXPECT_EQ(got->flags, (std::vector<char>{N, N, N, TTY_PARITY, N, N, TTY_BREAK, N, N, TTY_FRAME, N}));
    const uart_icount after = *dm.core().get_counters(file);
    // Five received: four bytes and the break, the marks being added later by the line discipline.
    EXPECT_EQ(after.rx_chars - before.rx_chars, 5u);
    EXPECT_EQ(after.parity_errors - before.parity_errors, 1u);
    EXPECT_EQ(after.breaks - before.breaks, 1u);
    EXPECT_EQ(after.frame_errors - before.frame_errors, 1u);
}

TEST_F(UnderInterrupts, IgnoredErrorsNeverReachTheReader) {
    // A break is dropped only when it is reported at all (BRKINT) and then ignored.
    apply(PARENB, INPCK | BRKINT | IGNPAR | IGNBRK);
    // With IGNPAR 'b' is dropped and with IGNBRK the break, so MIN 2 is just 'a' and 'd'.
    host.send_byte('a');
    host.send_byte('b', FrameFault::parity);
    host.send_break(1ms);
    host.send_byte('d');
    dm.machine.run_for(20ms);

    auto got = dm.core().read(file, {.max = 16, .min = 2, .limit = 100ms});
    ASSERT_TRUE(got.ok()) << got.error().number;
    EXPECT_EQ(got->bytes, (std::vector<unsigned char>{'a', 'd'}));
    EXPECT_EQ(got->flags, (std::vector<char>{TTY_NORMAL, TTY_NORMAL}));
}

TEST_F(UnderInterrupts, UnreportedBreakArrivesAsAPlainZeroEvenUnderIgnbrk) {
    apply(0, IGNBRK);
    host.send_byte('a');
    host.send_break(1ms);
    host.send_byte('d');
    dm.machine.run_for(20ms);
    auto got = dm.core().read(file, {.max = 16, .min = 3, .limit = 100ms});
    ASSERT_TRUE(got.ok()) << got.error().number;
    EXPECT_EQ(got->bytes, (std::vector<unsigned char>{'a', 0, 'd'}));
    EXPECT_EQ(got->flags, (std::vector<char>{TTY_NORMAL, TTY_NORMAL, TTY_NORMAL}));
}

TEST_F(UnderInterrupts, CtsFlowHoldsOutputBackAndLetsItGo) {
    // CTS is raised before CRTSCTS goes on, so setup is not held back, and what the host received
    // during setup is then cleared.
    host.set_modem_output(ModemSignal::cts, true);
    apply(CRTSCTS, 0);
    serial8250_uart& up = dm.slot(static_cast<unsigned>(line));
    host.clear_received();

    host.set_modem_output(ModemSignal::cts, false);
    // The millisecond lets the chip report the CTS change before output is queued.
    dm.machine.run_for(1ms);
    const std::string text(200, 'x');
    auto written =
        dm.core().write(file, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    ASSERT_TRUE(written.ok()) << written.error().number;
    dm.machine.run_for(50ms);
    EXPECT_TRUE(host.received().empty()) << "nothing goes out while CTS is low";
    // Bit 0x02 of the driver's shadow of the interrupt enable register is the transmit interrupt.
    EXPECT_EQ(up.ier_shadow & 0x02, 0) << "the transmit interrupt stays off";
    EXPECT_EQ(*dm.core().output_pending(file), 200u);

    host.set_modem_output(ModemSignal::cts, true);
    // Raising CTS again must let all 200 held characters out within a second.
    dm.machine.run_until([&] { return host.received().size() == 200; }, 1s);
    EXPECT_EQ(host.received_bytes(), std::vector<std::uint8_t>(200, 'x'));
    EXPECT_EQ(*dm.core().output_pending(file), 0u);
}

}  // namespace
}  // namespace driver_test
