// A module that is unloaded and loaded again finds every part where it left it: the same type,
// the same line in /proc. The first load leaves the parts that can sleep asleep, which the
// second load's detection has to see through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tests/driver/driver_harness.h"
#include "tests/driver/trace_queries.h"

namespace driver_test {
namespace {

using sim::hw::UartPreset;

// The first legacy port: the load itself detects what sits there.
constexpr std::uint16_t legacy_base = 0x3f8;
constexpr std::uint32_t legacy_irq = 4;

// Enhanced functions on, IER cleared, enhanced functions off again.
const std::vector<RegisterAccess> efr_wake = {wr("LCR", 0xbf), wr("EFR", 0x10), wr("LCR", 0x00),
                                              wr("IER", 0x00), wr("LCR", 0xbf), wr("EFR", 0x00)};

std::string proc_serial(DriverMachine& dm) {
    return dm.machine.files().read("/proc/tty/driver/serial").value();
}

class ReloadedDetection : public ::testing::TestWithParam<UartPreset> {
protected:
    void SetUp() override { chip = &dm.place_pc_uart(legacy_base, GetParam().model, legacy_irq); }
    DriverMachine dm;
    sim::hw::UartChip* chip = nullptr;
};

TEST_P(ReloadedDetection, FindsThePartAgainAsTheFirstLoadDid) {
    const UartPreset& preset = GetParam();
    ASSERT_TRUE(dm.load("nr_uarts=1"));
    ASSERT_EQ(dm.slot(0).port.uart_type, preset.type);
    const std::string first = proc_serial(dm);
    const bool enhanced = (dm.type_info(preset.type).type_caps & cap_efr) != 0;
    ASSERT_TRUE(dm.unload());
    // Its sleep bit set in IER: what the serial core's power state left after the first load.
    const bool slept = (chip->ier() & 0x10) != 0;
    if (enhanced) {
        ASSERT_TRUE(slept) << "the case this test is for: an enhanced part left asleep";
    }

    dm.start_trace();
    ASSERT_TRUE(dm.load("nr_uarts=1"));
    const std::vector<RegisterAccess> trace = dm.register_trace();

    EXPECT_EQ(dm.slot(0).port.uart_type, preset.type);
    EXPECT_EQ(proc_serial(dm), first);
    // Before the detection goes past its presence test (its first MCR read), a part left
    // asleep is woken as the power state wakes it; a part that was awake sees no wake-up.
    const auto mcr_read = std::find(trace.begin(), trace.end(), rd("MCR"));
    const std::vector<RegisterAccess> presence(trace.begin(), mcr_read);
    EXPECT_EQ(contains_run(presence, efr_wake), slept && enhanced)
        << "asleep after the unload: " << slept << ", enhanced part: " << enhanced;
}

INSTANTIATE_TEST_SUITE_P(Presets, ReloadedDetection,
                         ::testing::ValuesIn(sim::hw::uart_presets().begin(), sim::hw::uart_presets().end()),
                         [](const auto& info) {
                             std::string name(info.param.key);
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace driver_test
