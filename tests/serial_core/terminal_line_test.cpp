// A terminal on the far end of ttyS0, through the real driver and chip: what it types is echoed
// back and read as edited lines, what a process writes reaches it with CR NL, and losing its
// carrier hangs the port up at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drivers/serial/kernel/errors.h"
#include "tests/serial_core/far_end_fixture.h"

namespace serial_core_test {
namespace {

using sim::kernel::ReadRequest;
using namespace std::chrono_literals;

class TerminalLineTest : public FarEndFixture, public ::testing::Test {};

TEST_F(TerminalLineTest, TypedLineIsEchoedAndReadWholeAfterEditing) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios&) {}));  // the settings a new line has: cooked, echo on
    far_end.send("helo\x7flo wrld\x15hello, world\r");
    ASSERT_TRUE(dm.machine.run_until([&] { return dm.core().tty_of(file)->line_ready(); }, 1s));
    const auto line = dm.core().read(file, ReadRequest{.max = 4096});
    ASSERT_TRUE(line.ok()) << line.error().number;
    EXPECT_EQ(std::string(line->bytes.begin(), line->bytes.end()), "hello, world\n");
    dm.machine.run_for(20ms);
    std::string erased_line;
    for (int i = 0; i < 10; ++i) erased_line += "\b \b";
    EXPECT_EQ(far_end_got(), "helo\b \blo wrld" + erased_line + "hello, world\r\n")
        << "each typed character came back, erasures shown as \\b \\b";
}

TEST_F(TerminalLineTest, PartialLineIsNotReadableUntilItsEnd) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios&) {}));
    far_end.send("no end yet");
    dm.machine.run_for(20ms);
    EXPECT_EQ(dm.core().read(file, ReadRequest{.max = 4096}).error().number, -kerr::again);
    far_end.send("\r");
    dm.machine.run_for(5ms);
    const auto line = dm.core().read(file, ReadRequest{.max = 4096});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line->bytes.size(), 11u);
}

TEST_F(TerminalLineTest, WrittenLinesReachTheTerminalWithCrNl) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios&) {}));
    const std::string text = "line one\nline two\n";
    ASSERT_EQ(*dm.core().write(file, std::vector<unsigned char>(text.begin(), text.end())), text.size());
    ASSERT_EQ(dm.core().drain(file).error().number, 0);
    EXPECT_EQ(far_end_got(), "line one\r\nline two\r\n");
}

TEST_F(TerminalLineTest, CarrierLossHangsUpWithNoProcessSideCall) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios& settings) { settings.c_cflag &= ~CLOCAL; }));
    ASSERT_TRUE(far_end.peer_dtr());
    ASSERT_TRUE(far_end.peer_rts());
    sim::kernel::Tty* tty = dm.core().tty_of(file);

    dm.machine.events().schedule_after(
        1ms, [this] { far_end.set_modem_output(sim::hw::ModemSignal::dcd, false); });
    dm.machine.run_for(2ms);  // the machine runs; no process calls the serial core
    EXPECT_EQ(tty->hangups(), 1u);
    EXPECT_FALSE(far_end.peer_dtr()) << "HUPCL: DTR dropped on the line";
    EXPECT_FALSE(far_end.peer_rts());
    EXPECT_EQ(chip.mcr() & 0x03, 0) << "MCR shows neither DTR nor RTS";

    const auto got = dm.core().read(file, ReadRequest{.max = 16});
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->bytes.empty()) << "the reader sees end of file";
    EXPECT_EQ(dm.core().write(file, std::vector<unsigned char>{'x'}).error().number, -kerr::io);
    EXPECT_TRUE(dm.core().poll(file)->hangup);
}

}  // namespace
}  // namespace serial_core_test
