// The interrupt-line probe makes a UART raise its interrupt by sending one 0xFF. On a cabled
// pair that byte reaches the far end; it must have arrived there, and be dropped by the far
// end's open, before the load is over. A port opened at once after a load (or a reload, with
// the chips still at the last session's rate) receives nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "sim/hw/line/null_modem.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "sim/kernel/tty/raw_mode.h"
#include "tests/driver/driver_harness.h"
#include "tests/driver/trace_queries.h"

namespace driver_test {
namespace {

using sim::hw::UartModel;
using sim::kernel::FileHandle;
using namespace std::chrono_literals;

// The chips of the legacy ports ttyS0 and ttyS2, sharing edge line 4.
constexpr std::uint16_t near_base = 0x3f8;
constexpr std::uint16_t far_base = 0x3e8;
constexpr std::uint32_t shared_line = 4;

struct ProbeByteCase {
    const char* what;
    // The rate both ports ran at before the module was unloaded and loaded again; 0: no
    // earlier session, the chips are at their power-on settings.
    tcflag_t earlier_rate;
};

void PrintTo(const ProbeByteCase& c, std::ostream* out) { *out << c.what; }

class ProbeByte : public ::testing::TestWithParam<ProbeByteCase> {
protected:
    ProbeByte()
        : near_chip(dm.place_pc_uart(near_base, UartModel::ns16550a, shared_line)),
          far_chip(dm.place_pc_uart(far_base, UartModel::ti16c750, shared_line)),
          cable(near_chip, far_chip) {}

    FileHandle open_raw(const char* device, tcflag_t rate) {
        auto file = dm.core().open(device, sim::kernel::OpenMode::nonblocking);
        EXPECT_TRUE(file.ok()) << device << ": " << file.error().number;
        if (!file.ok()) return FileHandle{};
        ktermios settings = *dm.core().get_termios(*file);
        sim::kernel::make_raw(settings);
        settings.c_cflag = rate | CS8 | CREAD | CLOCAL;
        EXPECT_EQ(dm.core().set_termios(*file, settings).error().number, 0);
        return *file;
    }

    DriverMachine dm;
    sim::hw::UartChip& near_chip;
    sim::hw::UartChip& far_chip;
    sim::hw::NullModemCable cable;
};

TEST_P(ProbeByte, APortOpenedAtOnceAfterTheLoadReceivesNothing) {
    const ProbeByteCase& c = GetParam();
    if (c.earlier_rate != 0) {
        ASSERT_TRUE(dm.load());
        for (const char* device : {"ttyS0", "ttyS2"}) {
            const FileHandle file = open_raw(device, c.earlier_rate);
            EXPECT_EQ(dm.core().close(file).error().number, 0);
        }
        ASSERT_TRUE(dm.unload());
        dm.machine.run_for(100ms);
    }

    dm.start_trace();
    ASSERT_TRUE(dm.load());
    ASSERT_EQ(dm.slot(0).port.uart_type, type_16550a);
    ASSERT_EQ(dm.slot(2).port.uart_type, type_16750);
    ASSERT_EQ(dm.slot(2).port.irq_line, shared_line);
    // The far chip's probe sent its byte, and the load waited until its transmitter was empty
    // (LSR TEMT) before it went on.
    const auto trace = dm.machine.bus().trace();
    const auto sent = std::find_if(trace.begin(), trace.end(), [](const sim::hw::BusAccess& access) {
        return access.address == far_base && access.register_name == "THR" && access.value == 0xff;
    });
    ASSERT_NE(sent, trace.end());
    const auto emptied = std::find_if(sent, trace.end(), [](const sim::hw::BusAccess& access) {
        return access.address == far_base + 5u && access.register_name == "LSR" && (access.value & 0x40) != 0;
    });
    EXPECT_NE(emptied, trace.end()) << "no LSR read with TEMT after the probe's byte";

    const FileHandle near = open_raw("ttyS0", B9600);
    const FileHandle far = open_raw("ttyS2", B9600);
    const uart_icount near_before = *dm.core().get_counters(near);
    const uart_icount far_before = *dm.core().get_counters(far);
    dm.machine.run_for(30ms);
    EXPECT_EQ(dm.core().get_counters(near)->rx_chars - near_before.rx_chars, 0u);
    EXPECT_EQ(dm.core().get_counters(far)->rx_chars - far_before.rx_chars, 0u);
    EXPECT_EQ(dm.core().input_pending(near).value(), 0u);
    EXPECT_EQ(dm.core().input_pending(far).value(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ProbeByte,
                         ::testing::Values(ProbeByteCase{"FirstLoad", 0},
                                           ProbeByteCase{"ReloadAfter9600", B9600},
                                           ProbeByteCase{"ReloadAfter115200", B115200},
                                           ProbeByteCase{"ReloadAfter2400", B2400}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace driver_test
