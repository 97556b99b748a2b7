// The serial core with the real 8250 module on simulated 16550A chips: the process side end to
// end, so that the serial core's calls, locks and waits hold up against the driver they serve.
#include <gtest/gtest.h>

#include <numeric>
#include <ostream>

#include "drivers/serial/kernel/errors.h"
#include "sim/hw/line/null_modem.h"
#include "sim/kernel/tty/raw_mode.h"
#include "tests/driver/driver_harness.h"

namespace {

using sim::kernel::FileHandle;
using sim::kernel::OpenMode;
using sim::kernel::ReadRequest;
using namespace std::chrono_literals;

// Two simulated 16550A chips, at 0x3f8 irq 4 and 0x2f8 irq 3, are joined by a null modem cable, so
// ttyS0 and ttyS1 reach each other through the real driver. The members are built in declaration
// order, so dm exists before the chips are placed and both chips exist before the cable.
class RealDriverTest : public ::testing::Test {
protected:
    RealDriverTest()
        : first(dm.place_pc_uart(0x3f8, sim::hw::UartModel::ns16550a, 4)),
          second(dm.place_pc_uart(0x2f8, sim::hw::UartModel::ns16550a, 3)),
          cable(first, second) {}

    // On failure the test is marked failed and a default FileHandle is returned, so the caller
    // carries on instead of reading an error result.
    FileHandle open_ok(const char* device) {
        auto file = dm.core().open(device);
        EXPECT_TRUE(file.ok()) << device << ": " << file.error().number;
        return file.ok() ? *file : FileHandle{};
    }
    // make_raw sets the raw flags, then cflag is overwritten: the given speed, 8 bits, receiver on
    // and modem lines ignored, plus extra such as CRTSCTS.
    void set_raw(FileHandle file, tcflag_t speed, tcflag_t extra = 0) {
        ktermios settings = *dm.core().get_termios(file);
        sim::kernel::make_raw(settings);
        settings.c_cflag = speed | CS8 | CREAD | CLOCAL | extra;
        ASSERT_EQ(dm.core().set_termios(file, settings).error().number, 0);
    }
    // The interrupt probe at load sends a byte at whatever rate the chip came up with; let it
    // arrive and drop it, as a program does with TCSAFLUSH.
    void settle(std::initializer_list<FileHandle> files) {
        dm.machine.run_for(100ms);
        for (FileHandle file : files)
            ASSERT_EQ(dm.core().flush(file, sim::kernel::FlushQueues::both).error().number, 0);
    }

    driver_test::DriverMachine dm;
    sim::hw::UartChip& first;
    sim::hw::UartChip& second;
    sim::hw::NullModemCable cable;
};

TEST_F(RealDriverTest, OpeningTtyS0LoadsTheModuleByItsAlias) {
    // Pointing the loader at the folder that holds the built module lets the first open of ttyS0
    // load it. Unload then stays busy until the file is closed.
    dm.machine.modules().set_module_dirs({std::filesystem::path(SERIAL_8250_MODULE_PATH).parent_path()});
    ASSERT_FALSE(dm.loaded());
    const FileHandle file = open_ok("ttyS0");
    EXPECT_TRUE(dm.loaded());
    EXPECT_TRUE(dm.machine.log().contains("ttyS0 at I/O 0x3f8 (irq = 4) is a 16550A"));
    EXPECT_EQ(dm.unload().error().number, -kerr::busy) << "an open port pins its module";
    EXPECT_EQ(dm.core().close(file).error().number, 0);
    EXPECT_EQ(dm.unload().error().number, 0);
}

TEST_F(RealDriverTest, BytesCrossTheCableBothWays) {
    ASSERT_TRUE(dm.load());
    const FileHandle a = open_ok("ttyS0");
    const FileHandle b = open_ok("ttyS1");
    set_raw(a, B115200, CRTSCTS);
    set_raw(b, B115200, CRTSCTS);
    settle({a, b});
    // The snapshot is taken after settle, so the later difference counts only the two bytes 'o'
    // and 'k'.
    const auto received_before = dm.core().get_counters(a)->rx_chars;

    std::vector<unsigned char> bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13);
    ASSERT_EQ(*dm.core().write(a, bytes), bytes.size());
    std::vector<unsigned char> got;
    // Each read takes up to 4096 bytes within 1 s. A stall fails the assert and reports how many
    // bytes had arrived.
    while (got.size() < bytes.size()) {
        const auto part = dm.core().read(b, ReadRequest{.max = 4096, .limit = 1s});
        ASSERT_TRUE(part.ok()) << part.error().number << " after " << got.size();
        got.insert(got.end(), part->bytes.begin(), part->bytes.end());
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(dm.core().drain(a).error().number, 0);
    EXPECT_EQ(dm.core().get_counters(a)->tx_chars, 3000u);
    EXPECT_EQ(dm.core().get_counters(b)->rx_chars, 3000u);

    ASSERT_EQ(*dm.core().write(b, std::vector<unsigned char>{'o', 'k'}), 2u);
    const auto back = dm.core().read(a, ReadRequest{.max = 10, .min = 2, .limit = 1s});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->bytes, (std::vector<unsigned char>{'o', 'k'}));

    EXPECT_EQ(dm.core().get_counters(a)->rx_chars - received_before, 2u);
    const std::string proc = dm.machine.files().read("/proc/tty/driver/serial").value();
    // The proc text shows port 0 sending 3000 bytes with all five modem signals up, and port 1
    // sending 2 and receiving 3000. Once both files are closed, no serial interrupt is listed.
    EXPECT_NE(proc.find("0: uart:16550A port:000003F8 irq:4 tx:3000 rx:"), std::string::npos) << proc;
    EXPECT_NE(proc.find(" RTS|CTS|DTR|DSR|CD\n1: uart:16550A port:000002F8 irq:3 tx:2 rx:3000"),
              std::string::npos)
        << proc;
    EXPECT_EQ(dm.core().close(a).error().number, 0);
    EXPECT_EQ(dm.core().close(b).error().number, 0);
    EXPECT_EQ(dm.machine.files().read("/proc/interrupts").value().find("serial"), std::string::npos);
}

// b does not read while a writes 12000 bytes for 3 s. The write returns only part, and b is
// throttled. The loop then mixes writes of the remainder with reads of up to 512 bytes, and in the
// end the chip counts no overrun and the tty drops nothing.
TEST_F(RealDriverTest, ReaderThatStopsReadingHoldsTheSenderBackWithRts) {
    ASSERT_TRUE(dm.load());
    const FileHandle a = open_ok("ttyS0");
    const FileHandle b = open_ok("ttyS1");
    set_raw(a, B115200, CRTSCTS);
    set_raw(b, B115200, CRTSCTS);
    settle({a, b});

    std::vector<unsigned char> bytes(12000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    const auto written = dm.core().write(a, bytes, 3s);  // the reader is not reading
    ASSERT_TRUE(written.ok());
    EXPECT_LT(*written, bytes.size()) << "the sender was held back";
    EXPECT_TRUE(dm.core().tty_of(b)->throttled());

    std::vector<unsigned char> got;
    std::size_t queued = *written;
    while (got.size() < bytes.size()) {
        if (queued < bytes.size()) {
            // With a 0 ns limit the write queues what fits and returns at once, so the loop never
            // blocks on the writing side. A write that finds no room is simply tried again next
            // round.
            const auto more = dm.core().write(a, std::span(bytes).subspan(queued), 0ns);
            if (more.ok()) queued += *more;
        }
        const auto part = dm.core().read(b, ReadRequest{.max = 512, .limit = 1s});
        ASSERT_TRUE(part.ok()) << part.error().number << " after " << got.size();
        got.insert(got.end(), part->bytes.begin(), part->bytes.end());
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(dm.core().get_counters(b)->overruns, 0u);
    EXPECT_EQ(dm.core().tty_of(b)->dropped(), 0u);
    EXPECT_EQ(dm.core().close(a).error().number, 0);
    EXPECT_EQ(dm.core().close(b).error().number, 0);
}

TEST_F(RealDriverTest, ModemLinesAndBreakReachTheChip) {
    ASSERT_TRUE(dm.load());
    const FileHandle a = open_ok("ttyS0");
    const FileHandle b = open_ok("ttyS1");
    settle({a, b});
    ASSERT_EQ(dm.core().lower_modem_lines(a, TIOCM_RTS).error().number, 0);
    // The null modem joins one end's RTS to the other end's CTS, so lowering a's RTS is seen as
    // b's CTS.
    EXPECT_EQ(*dm.core().get_modem_lines(b) & TIOCM_CTS, 0u) << "RTS of one end is CTS of the other";
    ASSERT_EQ(dm.core().raise_modem_lines(a, TIOCM_RTS).error().number, 0);
    EXPECT_NE(*dm.core().get_modem_lines(b) & TIOCM_CTS, 0u);

    EXPECT_EQ(dm.core().close(a).error().number, 0);
    EXPECT_EQ(dm.core().close(b).error().number, 0);
}

// A break from the far end as the receiving settings have it: the driver reports it only when
// BRKINT or PARMRK asks (otherwise the UART's 0 arrives as a plain character), ignores it under
// IGNBRK, and the line discipline turns it into SIGINT, a marked 0, or a 0.
struct BreakCase {
    const char* name;
    tcflag_t iflag;
    std::vector<unsigned char> bytes;  // empty: nothing to read
    std::vector<char> flags;
    std::vector<int> signals;
    friend std::ostream& operator<<(std::ostream& out, const BreakCase& c) { return out << c.name; }
};

// This fixture adds a BreakCase row to the two-chip fixture.
class BreakTest : public RealDriverTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(BreakTest, ReachesTheReaderAsTheSettingsAsk) {
    const BreakCase& c = GetParam();
    ASSERT_TRUE(dm.load());
    const FileHandle a = open_ok("ttyS0");
    const FileHandle b = open_ok("ttyS1");
    set_raw(a, B38400);
    set_raw(b, B38400);
    ktermios settings = *dm.core().get_termios(b);
    settings.c_iflag |= c.iflag;
    ASSERT_EQ(dm.core().set_termios(b, settings).error().number, 0);
    settle({a, b});
    // Signals raised during open and settle are taken here, so the final comparison sees only
    // those caused by the break.
    ASSERT_TRUE(dm.core().take_signals(b).ok());

    // A 100 ms break is sent at 38400, and after 10 ms b has counted it. The read asks for 16
    // bytes within 50 ms, so it returns whatever arrived, or intr when the settings left nothing
    // to read.
    ASSERT_EQ(dm.core().send_break(a, 100ms).error().number, 0);
    dm.machine.run_for(10ms);
    EXPECT_GE(dm.core().get_counters(b)->breaks, 1u);
    const auto got = dm.core().read(b, ReadRequest{.max = 16, .min = 16, .limit = 50ms});
    if (c.bytes.empty()) {
        EXPECT_EQ(got.error().number, -kerr::intr) << "nothing to read";
    } else {
        ASSERT_TRUE(got.ok()) << got.error().number;
        EXPECT_EQ(got->bytes, c.bytes);
        EXPECT_EQ(got->flags, c.flags);
    }
    EXPECT_EQ(*dm.core().take_signals(b), c.signals);
    EXPECT_EQ(dm.core().close(a).error().number, 0);
    EXPECT_EQ(dm.core().close(b).error().number, 0);
}

// Under PARMRK the break arrives as the three bytes 0377, 0, 0, with the break flag on the last
// byte. IGNBRK wins over BRKINT, so nothing is read and no signal is raised.
INSTANTIATE_TEST_SUITE_P(
    Settings, BreakTest,
    ::testing::Values(BreakCase{"PlainZero", 0, {0}, {TTY_NORMAL}, {}},
                      BreakCase{"BrkintInterrupts", BRKINT, {}, {}, {sim::kernel::signal_interrupt}},
                      BreakCase{"ParmrkMarks", PARMRK, {0377, 0, 0}, {TTY_NORMAL, TTY_NORMAL, TTY_BREAK}, {}},
                      BreakCase{"IgnbrkDrops", IGNBRK | BRKINT, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
