// A chip in a socket on its board: pulled, the bus floats and the board's interrupt line drops;
// put back, the board sees the chip again; answering noise, the same seed gives the same bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/hw/board/four_port_board.h"
#include "sim/hw/board/pc_card.h"
#include "sim/hw/board/rsa_board.h"
#include "sim/hw/bus.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {
namespace {

constexpr std::uint16_t uart_base = 0x108;
constexpr InterruptLine line{5};

// A board that reaches its chip through a socket.
struct SocketBoard {
    const char* name;
    std::function<std::shared_ptr<void>(Bus&, InterruptController&, UartChip&, UartSocket&)> place;
};

void PrintTo(const SocketBoard& board, std::ostream* out) { *out << board.name; }

class UartSocketTest : public ::testing::TestWithParam<SocketBoard> {
protected:
    UartSocketTest() { board = GetParam().place(bus, irqs, chip, socket); }

    // The last access the bus recorded.
    BusAccess last() const { return bus.trace().back(); }

    EventQueue events;
    Bus bus{events};
    InterruptController irqs;
    UartChip chip{events, UartModel::ns16550a};
    UartSocket socket{chip};
    std::shared_ptr<void> board;
};

TEST_P(UartSocketTest, PulledChipFloatsTheBusDropsTheLineAndComesBack) {
    bus.set_tracing(true);
    bus.outb(uart_base + 4, 0x08);  // MCR: OUT2 lets INTR through
    bus.outb(uart_base + 1, 0x02);  // IER: THR empty raises INTR at once
    ASSERT_TRUE(irqs.level(line));

    socket.unplug();
    EXPECT_FALSE(irqs.level(line)) << "nothing drives the line";
    EXPECT_EQ(bus.inb(uart_base + 5), 0xff);
    EXPECT_EQ(last().register_name, "LSR");
    bus.outb(uart_base + 3, 0x83);
    EXPECT_EQ(last().register_name, "LCR");
    EXPECT_EQ(chip.lcr(), 0x00) << "the write went nowhere";

    socket.plug();
    EXPECT_TRUE(irqs.level(line)) << "the chip still asserts INTR";
    EXPECT_EQ(bus.inb(uart_base + 5), 0x60);
    EXPECT_EQ(last().register_name, "LSR");
}

TEST_P(UartSocketTest, NoiseRepeatsForItsSeedAndWritesStillReachTheChip) {
    const auto noise = [&](std::uint32_t seed) {
        socket.answer_noise(seed);
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 8; ++i) bytes.push_back(bus.inb(uart_base + 5));
        return bytes;
    };
    const auto first = noise(3);
    EXPECT_EQ(noise(3), first);
    EXPECT_NE(noise(4), first);
    bus.outb(uart_base + 3, 0x03);
    EXPECT_EQ(chip.lcr(), 0x03);
    socket.stop_noise();
    EXPECT_EQ(bus.inb(uart_base + 3), 0x03);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UartSocketTest,
    ::testing::Values(SocketBoard{"pc",
                                  [](Bus& bus, InterruptController& irqs, UartChip&, UartSocket& socket) {
                                      return std::make_shared<PcSerialCard>(bus, irqs, socket, uart_base,
                                                                            InterruptWiring::edge(5));
                                  }},
                      SocketBoard{
                          "rsa",
                          [](Bus& bus, InterruptController& irqs, UartChip& chip, UartSocket& socket) {
                              return std::make_shared<RsaBoard>(bus, irqs, chip, uart_base,
                                                                InterruptWiring::edge(5), "serial-rsa",
                                                                &socket);
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

// Four chips in sockets on one four-port board: untraced accesses to a window go straight to its
// chip only while that chip is plugged and quiet; noise or a pulled chip shows on that window
// alone, and putting things right brings the chip back.
TEST(UartSocketWindows, NoiseAndPullingShowOnTheirOwnWindowOnly) {
    EventQueue events;
    Bus bus{events};
    InterruptController irqs;
    UartChip c0(events, UartModel::ns16550a), c1(events, UartModel::ns16550a),
        c2(events, UartModel::ns16550a), c3(events, UartModel::ns16550a);
    UartSocket s0(c0), s1(c1), s2(c2), s3(c3);
    FourPortBoard board(bus, irqs, {&s0, &s1, &s2, &s3}, 0x100, InterruptWiring::edge(5));
    const auto lcr_port = [](unsigned window) { return static_cast<std::uint16_t>(0x103 + 8 * window); };
    for (unsigned window = 0; window < 4; ++window)
        bus.outb(lcr_port(window), static_cast<std::uint8_t>(window + 1));
    const auto lcrs = [&] {
        std::array<std::uint8_t, 4> seen{};
        for (unsigned window = 0; window < 4; ++window) seen[window] = bus.inb(lcr_port(window));
        return seen;
    };
    const auto noise = [&](std::uint32_t seed) {
        s1.answer_noise(seed);
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 8; ++i) bytes.push_back(bus.inb(lcr_port(1)));
        return bytes;
    };
    const auto first = noise(5);
    EXPECT_EQ(noise(5), first) << "the socket answers, not the chip";
    EXPECT_EQ(bus.inb(lcr_port(0)), 0x01);
    EXPECT_EQ(bus.inb(lcr_port(2)), 0x03);
    bus.outb(lcr_port(1), 0x07);
    EXPECT_EQ(c1.lcr(), 0x07) << "writes still reach the noisy chip";
    s1.stop_noise();
    EXPECT_EQ(lcrs(), (std::array<std::uint8_t, 4>{0x01, 0x07, 0x03, 0x04}));

    s2.unplug();
    EXPECT_EQ(lcrs(), (std::array<std::uint8_t, 4>{0x01, 0x07, 0xff, 0x04}));
    bus.outb(lcr_port(2), 0x1b);
    EXPECT_EQ(c2.lcr(), 0x03) << "a write to a pulled chip goes nowhere";
    s2.plug();
    EXPECT_EQ(lcrs(), (std::array<std::uint8_t, 4>{0x01, 0x07, 0x03, 0x04}));
}

// A board taken away leaves its socket behind: pulling, plugging or noise afterwards reach
// nothing of the board, and the next board the socket goes on hears it as the first did.
TEST(UartSocketWindows, SocketOutlivesItsBoard) {
    EventQueue events;
    Bus bus{events};
    InterruptController irqs;
    UartChip chip{events, UartModel::ns16550a};
    UartSocket socket{chip};
    { PcSerialCard card(bus, irqs, socket, uart_base, InterruptWiring::edge(5)); }
    socket.unplug();
    socket.plug();
    socket.answer_noise(1);
    socket.stop_noise();
    EXPECT_EQ(bus.inb(uart_base + 3), 0xff) << "the card's ports went with it";

    PcSerialCard card(bus, irqs, socket, uart_base, InterruptWiring::edge(5));
    bus.outb(uart_base + 3, 0x03);
    EXPECT_EQ(bus.inb(uart_base + 3), 0x03);
    socket.unplug();
    EXPECT_EQ(bus.inb(uart_base + 3), 0xff);
    socket.plug();
    EXPECT_EQ(bus.inb(uart_base + 3), 0x03);
}

}  // namespace
}  // namespace sim::hw
