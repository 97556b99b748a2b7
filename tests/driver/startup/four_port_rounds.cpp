// Two ports of a four-port board joined by a null-modem cable, opened, used and closed several
// times over. The board takes a port's interrupt only while its OUT1 is off; shutdown sets OUT1
// to keep a closed port off the shared line, so every later open has to clear it again.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/board/four_port_board.h"
#include "sim/hw/line/null_modem.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "sim/kernel/tty/raw_mode.h"
#include "startup_machine.h"

namespace driver_test {
namespace {

using sim::hw::InterruptWiring;
using sim::hw::UartModel;
using sim::kernel::FileHandle;
using sim::kernel::ReadRequest;
using namespace std::chrono_literals;

constexpr std::uint16_t board_base = 0x1a0;
constexpr std::uint32_t board_line = 9;
constexpr unsigned rounds = 3;

struct BoardWiring {
    const char* what;
    InterruptWiring wiring;
};

void PrintTo(const BoardWiring& wiring, std::ostream* out) { *out << wiring.what; }

class FourPortRounds : public ::testing::TestWithParam<BoardWiring> {
protected:
    void SetUp() override {
        std::array<sim::hw::UartChip*, 4> chips{};
        for (auto*& chip : chips) chip = &dm.add_chip(UartModel::ns16550a);
        dm.place<sim::hw::FourPortBoard>(
            dm.machine.bus(), dm.machine.interrupt_controller(),
            std::array<sim::hw::UartRegisters*, 4>{chips[0], chips[1], chips[2], chips[3]}, board_base,
            GetParam().wiring);
        cable.emplace(*chips[0], *chips[1]);
        ASSERT_TRUE(dm.load("nr_uarts=8"));
        for (const std::uint32_t offset : {0u, 8u}) {
            uart_port templ = io_template(board_base + offset, board_line, four_port | irq_shared);
            ASSERT_GE(dm.register_port(templ), 4);
        }
    }

    FileHandle open_raw(const char* device) {
        auto file = dm.core().open(device);
        EXPECT_TRUE(file.ok()) << device << ": " << file.error().number;
        if (!file.ok()) return FileHandle{};
        ktermios settings = *dm.core().get_termios(*file);
        sim::kernel::make_raw(settings);
        settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        EXPECT_EQ(dm.core().set_termios(*file, settings).error().number, 0);
        return *file;
    }

    DriverMachine dm;
    std::optional<sim::hw::NullModemCable> cable;
};

TEST_P(FourPortRounds, EveryRoundArrivesAndEveryOpenTakesTheBoardGateOff) {
    const std::vector<unsigned char> bytes = {'r', 'o', 'u', 'n', 'd', 0x00, 0x7f, 0xff};
    for (unsigned round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        dm.start_trace();
        const FileHandle sender = open_raw("ttyS4");
        const FileHandle receiver = open_raw("ttyS5");
        // The opens leave OUT1 (MCR 0x04) off: with it on, the board keeps the port's
        // interrupt from the line.
        const std::vector<std::uint8_t> opening = writes_to(dm.register_trace(), "MCR");
        ASSERT_FALSE(opening.empty());
        EXPECT_EQ(opening.back() & 0x04, 0) << int{opening.back()};

        dm.machine.run_for(20ms);
        ASSERT_EQ(dm.core().flush(receiver, sim::kernel::FlushQueues::input).error().number, 0);
        const auto written = dm.core().write(sender, bytes, 1s);
        ASSERT_TRUE(written.ok()) << written.error().number;
        ASSERT_EQ(*written, bytes.size());
        const auto got = dm.core().read(receiver, ReadRequest{.max = 64, .min = bytes.size(), .limit = 1s});
        ASSERT_TRUE(got.ok()) << got.error().number;
        EXPECT_EQ(got->bytes, bytes);

        dm.start_trace();
        EXPECT_EQ(dm.core().close(sender).error().number, 0);
        EXPECT_EQ(dm.core().close(receiver).error().number, 0);
        // Closed, each port is kept off the shared line by its OUT1.
        const std::vector<std::uint8_t> closing = writes_to(dm.register_trace(), "MCR");
        ASSERT_FALSE(closing.empty());
        EXPECT_EQ(closing.back() & 0x04, 0x04);
    }
}

INSTANTIATE_TEST_SUITE_P(Wirings, FourPortRounds,
                         ::testing::Values(BoardWiring{"LevelLine", InterruptWiring::level(board_line)},
                                           BoardWiring{"EdgeLine", InterruptWiring::edge(board_line)}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace driver_test
