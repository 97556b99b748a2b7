// A chip in a socket on its board: pulled, the bus floats and the board's interrupt line drops;
// put back, the board sees the chip again; answering noise, the same seed gives the same bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sim::hw
