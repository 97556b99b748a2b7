// The modem status side on its own: which changes of the lines set which MSR change bits, and
// where the lines come from in loopback.
#include <gtest/gtest.h>

#include "sim/hw/uart/modem_lines.h"

namespace sim::hw {
namespace {

struct ChangeCase {
    const char* what;
    ModemSignal signal;
    bool first;   // the far end's level first sampled
    bool second;  // then sampled again at this level
    std::uint8_t deltas;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

class ModemLineChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ModemLineChanges, SetOnlyTheirOwnChangeBit) {
    const ChangeCase& c = GetParam();
    ModemLines lines;
    lines.set_input(c.signal, c.first);
    lines.sample(0, false, false);
    lines.clear_deltas();
    lines.set_input(c.signal, c.second);
    lines.sample(0, false, false);
    EXPECT_EQ(lines.deltas(), c.deltas);
    EXPECT_EQ(lines.input(c.signal), c.second);
    // Reading MSR clears them, and says whether there were any.
    EXPECT_EQ(lines.clear_deltas(), c.deltas != 0);
    EXPECT_EQ(lines.deltas(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachLine, ModemLineChanges,
    ::testing::Values(ChangeCase{"CTS rises", ModemSignal::cts, false, true, msr_bits::dcts},
                      ChangeCase{"CTS falls", ModemSignal::cts, true, false, msr_bits::dcts},
                      ChangeCase{"DSR rises", ModemSignal::dsr, false, true, msr_bits::ddsr},
                      ChangeCase{"DCD falls", ModemSignal::dcd, true, false, msr_bits::ddcd},
                      // TERI marks the end of a ring only.
                      ChangeCase{"RI rises", ModemSignal::ri, false, true, 0},
                      ChangeCase{"RI falls", ModemSignal::ri, true, false, msr_bits::teri},
                      ChangeCase{"CTS stays", ModemSignal::cts, true, true, 0}));

TEST(ModemLinesLoopback, WiresTheOutputsToTheInputsAndIgnoresTheFarEnd) {
    ModemLines lines;
    lines.set_input(ModemSignal::dcd, true);  // the far end's DCD does not reach MSR in loopback
    lines.sample(mcr_bits::rts | mcr_bits::out1, true, false);
    EXPECT_EQ(lines.lines(), msr_bits::cts | msr_bits::ri);
    EXPECT_TRUE(lines.cts());
    lines.sample(mcr_bits::dtr | mcr_bits::out2, true, false);
    EXPECT_EQ(lines.lines(), msr_bits::dsr | msr_bits::dcd);
    EXPECT_EQ(lines.msr() & msr_bits::deltas,
              msr_bits::dcts | msr_bits::ddsr | msr_bits::teri | msr_bits::ddcd);
}

TEST(ModemLinesLoopback, BrokenLoopbackConnectsNothing) {
    ModemLines lines;
    lines.set_input(ModemSignal::cts, true);
    lines.sample(mcr_bits::rts | mcr_bits::dtr | mcr_bits::out1 | mcr_bits::out2, true, true);
    EXPECT_EQ(lines.lines(), 0);
}

}  // namespace
}  // namespace sim::hw
