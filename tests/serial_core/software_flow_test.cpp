// Software flow control through the real driver and chips: STOP and START from a far end stop
// and restart output at once through the serial core's stop path, IXANY restarts on any
// character, and IXOFF on one port with IXON on the other moves 64 KiB to a slow reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <ostream>
#include <vector>

#include "sim/hw/line/null_modem.h"
#include "tests/serial_core/far_end_fixture.h"

namespace serial_core_test {
namespace {

using sim::kernel::FileHandle;
using sim::kernel::ReadRequest;
using namespace std::chrono_literals;

constexpr unsigned char stop_char = 0x13;
constexpr unsigned char start_char = 0x11;
// One character at 115200 bit/s 8N1.
constexpr auto char_time = std::chrono::nanoseconds(10'000'000'000 / 115200);

std::vector<unsigned char> pattern(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    // Never a flow-control character: the far end reads them as data.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>('A' + i % 26);
    return bytes;
}

struct StopCase {
    const char* name;
    sim::hw::UartModel model;
    // Characters that may still reach the far end after STOP arrived: what the transmitter
    // already holds (the one being sent, and the holding register or FIFO), and for a FIFO
    // part the receive timeout (4 character times) before the driver sees a lone STOP. On a
    // part without FIFO that is 2: the last character starts within one character time.
    long characters_after_stop;
    friend std::ostream& operator<<(std::ostream& out, const StopCase& c) { return out << c.name; }
};

class StopStartTest : public FarEndFixture, public ::testing::TestWithParam<StopCase> {
protected:
    StopStartTest() : FarEndFixture(GetParam().model) {}
};

TEST_P(StopStartTest, StopHaltsOutputAtOnceAndStartResumesIt) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios& settings) {
        sim::kernel::make_raw(settings);
        settings.c_iflag |= IXON;
    }));
    const std::vector<unsigned char> bytes = pattern(2000);
    ASSERT_EQ(*dm.core().write(file, bytes), bytes.size());
    const auto start = dm.machine.now();
    dm.machine.events().schedule_after(20ms, [this] { far_end.send_byte(stop_char); });
    dm.machine.events().schedule_after(60ms, [this] { far_end.send_byte(start_char); });
    dm.start_trace();
    dm.machine.run_for(100ms);
    dm.machine.bus().set_tracing(false);

    // When the driver took STOP and START from the receiver, and what it wrote in between.
    std::optional<sim::hw::TimePoint> stopped, restarted;
    std::size_t loaded_while_stopped = 0;
    for (const sim::hw::BusAccess& access : dm.machine.bus().trace()) {
        if (access.register_name == "RBR" && access.kind == sim::hw::AccessKind::io_read) {
            if (access.value == stop_char && !stopped) stopped = access.time;
            if (access.value == start_char && stopped && !restarted) restarted = access.time;
        }
        if (access.register_name == "THR" && access.kind == sim::hw::AccessKind::io_write && stopped &&
            !restarted)
            ++loaded_while_stopped;
    }
    ASSERT_TRUE(stopped && restarted);
    EXPECT_EQ(loaded_while_stopped, 0u) << "no character is loaded once STOP is read";

    // The far end's view: STOP's stop bit left it at 20 ms plus one character; after that only
    // what the transmitter already held arrives, then nothing until START.
    const auto stop_arrived = start + 20ms + char_time;
    const auto start_arrived = start + 60ms + char_time;
    long after_stop = 0;
    for (const auto& received : far_end.received()) {
        if (received.time > stop_arrived && received.time < start_arrived) {
            ++after_stop;
            EXPECT_LE(received.time - stop_arrived, char_time * GetParam().characters_after_stop);
        }
    }
    EXPECT_LE(after_stop, GetParam().characters_after_stop);

    ASSERT_TRUE(dm.machine.run_until([&] { return far_end.received().size() >= bytes.size(); }, 1s));
    EXPECT_EQ(far_end.received_bytes(), bytes) << "START resumed output where it stopped";
    const auto read = dm.core().read(file, ReadRequest{.max = 16});
    EXPECT_EQ(read.error().number, -11) << "STOP and START are not read as data";
}

INSTANTIATE_TEST_SUITE_P(Chips, StopStartTest,
                         ::testing::Values(StopCase{"Ns16450", sim::hw::UartModel::ns16450, 2},
                                           StopCase{"Ns16550A", sim::hw::UartModel::ns16550a, 1 + 16 + 4}),
                         [](const auto& info) { return std::string(info.param.name); });

class FarEndFlowTest : public FarEndFixture, public ::testing::Test {};

TEST_F(FarEndFlowTest, IxanyRestartsOnAnyCharacterWhichIsReadToo) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios& settings) {
        sim::kernel::make_raw(settings);
        settings.c_iflag |= IXON | IXANY;
    }));
    far_end.send_byte(stop_char);
    dm.machine.run_for(5ms);
    EXPECT_NE(dm.core().tty_of(file)->stopped_bits() & output_stopped, 0);
    const std::vector<unsigned char> bytes = pattern(100);
    ASSERT_EQ(*dm.core().write(file, bytes), bytes.size());
    dm.machine.run_for(20ms);
    EXPECT_TRUE(far_end.received().empty()) << "held by STOP";
    far_end.send("x");
    ASSERT_TRUE(dm.machine.run_until([&] { return far_end.received().size() >= bytes.size(); }, 1s));
    EXPECT_EQ(far_end.received_bytes(), bytes);
    const auto read = dm.core().read(file, ReadRequest{.max = 16});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes, std::vector<unsigned char>{'x'});
}

// Two ports joined by a null-modem cable without RTS/CTS: the receiver's tty sends STOP when its
// reader falls behind (IXOFF) and START when it catches up; the sender obeys them (IXON).
TEST(SoftwareFlowBetweenPorts, SixtyFourKibibytesReachASlowReaderWithoutLoss) {
    driver_test::DriverMachine dm;
    sim::hw::UartChip& first = dm.place_pc_uart(0x3f8, sim::hw::UartModel::ns16550a, 4);
    sim::hw::UartChip& second = dm.place_pc_uart(0x2f8, sim::hw::UartModel::ns16550a, 3);
    sim::hw::NullModemCable cable(first, second);
    ASSERT_EQ(dm.load().error().number, 0);
    const auto open = [&](const char* device, tcflag_t flow) {
        const FileHandle file = *dm.core().open(device, sim::kernel::OpenMode::nonblocking);
        ktermios settings = *dm.core().get_termios(file);
        sim::kernel::make_raw(settings);
        settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        settings.c_iflag |= flow;
        EXPECT_EQ(dm.core().set_termios(file, settings).error().number, 0);
        return file;
    };
    const FileHandle sender = open("ttyS0", IXON);
    const FileHandle receiver = open("ttyS1", IXOFF);
    dm.machine.run_for(100ms);
    ASSERT_EQ(dm.core().flush(sender, sim::kernel::FlushQueues::both).error().number, 0);
    ASSERT_EQ(dm.core().flush(receiver, sim::kernel::FlushQueues::both).error().number, 0);

    std::vector<unsigned char> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 256);
    // Binary data: the receiver reads STOP and START bytes as data (it has no IXON), and the
    // sender never reads at all.
    std::vector<unsigned char> got;
    std::size_t queued = 0;
    std::size_t most_held = 0;
    const auto deadline = dm.machine.now() + 60s;
    while (got.size() < bytes.size() && dm.machine.now() < deadline) {
        if (queued < bytes.size()) {
            const auto more = dm.core().write(sender, std::span(bytes).subspan(queued), 0ns);
            if (more.ok()) queued += *more;
        }
        // A reader of 256 bytes every 50 ms: 5 KiB/s against the line's 11.5 KiB/s.
        dm.machine.run_for(50ms);
        most_held = std::max(most_held, dm.core().tty_of(receiver)->held_in_flip_buffers());
        const auto part = dm.core().read(receiver, ReadRequest{.max = 256});
        if (part.ok()) got.insert(got.end(), part->bytes.begin(), part->bytes.end());
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(dm.core().get_counters(receiver)->overruns, 0u);
    EXPECT_EQ(dm.core().tty_of(receiver)->dropped(), 0u);
    EXPECT_EQ(most_held, 0u) << "the sender stopped before the read queue was full";
    const auto events = dm.core().tty_of(receiver)->events();
    EXPECT_GE(std::count(events.begin(), events.end(), sim::kernel::TtyEvent::throttle), 2)
        << "the reader held the sender back again and again";
    EXPECT_EQ(dm.core().close(sender).error().number, 0);
    EXPECT_EQ(dm.core().close(receiver).error().number, 0);
}

}  // namespace
}  // namespace serial_core_test
