// The serial core with the real 8250 module and a chip on a PC card at 0x3f8 (ttyS0, irq 4),
// a far end on its line: a terminal or another machine that types, answers with flow-control
// characters and drives the modem lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/hw/line/host_endpoint.h"
#include "sim/kernel/tty/raw_mode.h"
#include "tests/driver/driver_harness.h"

namespace serial_core_test {

class FarEndFixture {
public:
    explicit FarEndFixture(sim::hw::UartModel model = sim::hw::UartModel::ns16550a)
        : chip(dm.place_pc_uart(0x3f8, model, 4)), far_end(dm.machine.events()) {
        far_end.connect(chip);
        far_end.set_modem_output(sim::hw::ModemSignal::dcd, true);
        far_end.set_modem_output(sim::hw::ModemSignal::dsr, true);
        far_end.set_modem_output(sim::hw::ModemSignal::cts, true);
        loaded = dm.load().error().number == 0;
        EXPECT_TRUE(loaded);
    }
    ~FarEndFixture() {
        if (file.id >= 0) {
            EXPECT_EQ(dm.core().close(file).error().number, 0);
        }
        far_end.disconnect();
    }
    FarEndFixture(const FarEndFixture&) = delete;
    FarEndFixture& operator=(const FarEndFixture&) = delete;

    // Opens ttyS0 at 115200 bit/s with the settings `edit` makes of the cooked defaults, and
    // lets the byte the interrupt probe sent at load go by.
    bool open(const std::function<void(ktermios&)>& edit) {
        auto opened = dm.core().open("ttyS0", sim::kernel::OpenMode::nonblocking);
        EXPECT_TRUE(opened.ok()) << opened.error().number;
        if (!opened.ok()) return false;
        file = *opened;
        ktermios settings = *dm.core().get_termios(file);
        settings.c_cflag = (settings.c_cflag & ~CBAUD) | B115200;
        edit(settings);
        EXPECT_EQ(dm.core().set_termios(file, settings).error().number, 0);
        dm.machine.run_for(std::chrono::milliseconds(20));
        EXPECT_EQ(dm.core().flush(file, sim::kernel::FlushQueues::both).error().number, 0);
        far_end.clear_received();
        return true;
    }
    std::string far_end_got() const {
        const auto bytes = far_end.received_bytes();
        return {bytes.begin(), bytes.end()};
    }

    driver_test::DriverMachine dm;
    sim::hw::UartChip& chip;
    sim::hw::HostEndpoint far_end;
    sim::kernel::FileHandle file{};
    bool loaded = false;
};

}  // namespace serial_core_test
