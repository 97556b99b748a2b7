// Rate choice, divisor rounding and the FIFO timeout.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "drivers/serial/kernel/serial_core.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/serial_core/baud.h"

namespace {

struct RateCase {
    tcflag_t code;
    unsigned int rate;
    friend std::ostream& operator<<(std::ostream& out, const RateCase& c) { return out << 'B' << c.rate; }
};

class SpeedCodeTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(SpeedCodeTest, CodeGivesItsRateWithinRange) {
    ktermios settings{};
    settings.c_cflag = CS8 | CREAD | GetParam().code;
    // The port is null and the range is 0 to 4000000, so every rate in the table lies inside it
    // and none should fall back.
    EXPECT_EQ(uart_get_baud_rate(nullptr, &settings, nullptr, 0, 4000000), GetParam().rate);
    // A rate inside the range must leave the speed bits of c_cflag exactly as they were set.
    EXPECT_EQ(settings.c_cflag & CBAUD, GetParam().code) << "an accepted rate keeps its code";
}

// The table the lab's stty words use as well.
TEST_P(SpeedCodeTest, CodeAndRateLookUpEachOther) {
    // The lookup goes both ways: rate_of ignores the non-speed bits CS8 and CREAD, and code_of
    // maps the rate back to the same code.
    EXPECT_EQ(sim::kernel::baud::rate_of(CS8 | CREAD | GetParam().code), GetParam().rate);
    EXPECT_EQ(sim::kernel::baud::code_of(GetParam().rate), GetParam().code);
}

TEST(SpeedTable, HasNoCodeForANonStandardRate) {
    EXPECT_FALSE(sim::kernel::baud::code_of(12345).has_value());
    // The extension bit on its own selects no rate, so rate_of has nothing to return.
    EXPECT_FALSE(sim::kernel::baud::rate_of(CBAUDEX).has_value());
}

// Optimising at -O3, GCC 12 reports an overlapping memcpy in the std::string concatenation of the
// name generator below that cannot happen (GCC bug 105651, a false positive of -Wrestrict); only
// this instantiation is exempt.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Each case is named "B" followed by its rate, for example B9600.
INSTANTIATE_TEST_SUITE_P(
    StandardTable, SpeedCodeTest,
    ::testing::Values(RateCase{B50, 50}, RateCase{B75, 75}, RateCase{B110, 110}, RateCase{B134, 134},
                      RateCase{B150, 150}, RateCase{B200, 200}, RateCase{B300, 300}, RateCase{B600, 600},
                      RateCase{B1200, 1200}, RateCase{B1800, 1800}, RateCase{B2400, 2400},
                      RateCase{B4800, 4800}, RateCase{B9600, 9600}, RateCase{B19200, 19200},
                      RateCase{B38400, 38400}, RateCase{B57600, 57600}, RateCase{B115200, 115200},
                      RateCase{B230400, 230400}, RateCase{B460800, 460800}, RateCase{B500000, 500000},
                      RateCase{B576000, 576000}, RateCase{B921600, 921600}, RateCase{B1000000, 1000000},
                      RateCase{B1152000, 1152000}, RateCase{B1500000, 1500000}, RateCase{B2000000, 2000000},
                      RateCase{B2500000, 2500000}, RateCase{B3000000, 3000000}, RateCase{B3500000, 3500000},
                      RateCase{B4000000, 4000000}),
    [](const auto& info) { return "B" + std::to_string(info.param.rate); });
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

struct FallbackCase {
    const char* name;
    tcflag_t asked;
    bool has_old;
    tcflag_t old_code;
    unsigned int min;
    unsigned int max;
    unsigned int rate;
    tcflag_t code_after;  // the speed code left in the new settings
    friend std::ostream& operator<<(std::ostream& out, const FallbackCase& c) { return out << c.name; }
};

class RateFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

// Each case checks the rate uart_get_baud_rate returns and the speed code it writes back into the
// new settings.
TEST_P(RateFallbackTest, OutOfRangeFallsBackAndRecordsTheRateInUse) {
    const FallbackCase& c = GetParam();
    ktermios settings{};
    settings.c_cflag = CS8 | CLOCAL | c.asked;
    ktermios old{};
    // The old settings use CS7 rather than CS8, so if any of their non-speed bits leaked into the
    // new settings, the last check would see it.
    old.c_cflag = CS7 | c.old_code;
    // When has_old is false, null is passed, so only the 9600 default and the min and max pinning
    // are left.
    EXPECT_EQ(uart_get_baud_rate(nullptr, &settings, c.has_old ? &old : nullptr, c.min, c.max), c.rate);
    EXPECT_EQ(settings.c_cflag & CBAUD, c.code_after);
    EXPECT_EQ(settings.c_cflag & ~CBAUD, CS8 | CLOCAL) << "only the speed code may change";
}

// The expected values follow this chain: the asked rate if it lies within [min, max], otherwise
// the old rate if it lies within, otherwise 9600, otherwise 9600 pinned to the nearer bound. For
// example, B38400 with max 4800 and no old settings gives 9600, which is still above 4800, so the
// result is 4800. B0 runs at 9600 but keeps B0, and max itself counts as inside the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateFallbackTest,
    ::testing::Values(FallbackCase{"AboveMaxTakesOld", B230400, true, B19200, 0, 115200, 19200, B19200},
                      FallbackCase{"AboveMaxNoOldTakes9600", B230400, false, 0, 0, 115200, 9600, B9600},
                      FallbackCase{"OldAlsoOutTakes9600", B921600, true, B460800, 0, 115200, 9600, B9600},
                      FallbackCase{"BelowMinTakesOld", B50, true, B2400, 1200, 115200, 2400, B2400},
                      FallbackCase{"HangUpRunsAt9600KeepsB0", B0, true, B19200, 0, 115200, 9600, B0},
                      FallbackCase{"ExtensionBitAloneIsNoRate", CBAUDEX, false, 0, 0, 115200, 9600, B9600},
                      FallbackCase{"Even9600OutIsPinnedToMax", B38400, false, 0, 0, 4800, 4800, B4800},
                      FallbackCase{"Even9600OutIsPinnedToMin", B300, false, 0, 19200, 115200, 19200, B19200},
                      FallbackCase{"MaxItselfIsAccepted", B115200, true, B9600, 0, 115200, 115200, B115200}),
    [](const auto& info) { return std::string(info.param.name); });

struct DivisorCase {
    std::uint32_t clock;
    unsigned int rate;
    unsigned int divisor;
    friend std::ostream& operator<<(std::ostream& out, const DivisorCase& c) {
        return out << c.rate << " bit/s at " << c.clock << " Hz";
    }
};

class DivisorTest : public ::testing::TestWithParam<DivisorCase> {};

// The expected divisors match clock / (16 × rate) rounded to nearest. At 1843200 Hz, 134 bit/s
// gives 859.7, so 860. A result of exactly 1.5 at 76800 bit/s rounds up to 2, 0.5 at 230400 bit/s
// rounds up to 1, and 0.25 at 460800 bit/s gives 0.
TEST_P(DivisorTest, RoundsToNearest) {
    uart_port port{};
    port.uart_clock_hz = GetParam().clock;
    EXPECT_EQ(uart_get_divisor(&port, GetParam().rate), GetParam().divisor);
}

// The 4000000000 Hz case checks a clock near the top of 32 bits, where 4000000000 / 800 must come
// out as exactly 5000000. Rate 0 must return 0.
INSTANTIATE_TEST_SUITE_P(Clocks, DivisorTest,
                         ::testing::Values(DivisorCase{1843200, 115200, 1}, DivisorCase{1843200, 9600, 12},
                                           DivisorCase{1843200, 50, 2304}, DivisorCase{1843200, 134, 860},
                                           DivisorCase{1843200, 110, 1047}, DivisorCase{1843200, 76800, 2},
                                           DivisorCase{1843200, 230400, 1}, DivisorCase{1843200, 460800, 0},
                                           DivisorCase{14745600, 921600, 1}, DivisorCase{14745600, 57600, 16},
                                           DivisorCase{4000000000u, 50, 5000000}, DivisorCase{1843200, 0, 0}),
                         [](const auto& info) {
                             return "Rate" + std::to_string(info.param.rate) + "Clock" +
                                    std::to_string(info.param.clock);
                         });

struct TimeoutCase {
    const char* name;
    unsigned int hz;
    tcflag_t cflag;
    std::uint32_t fifo_depth;
    unsigned int rate;
    std::uint32_t ticks;
    friend std::ostream& operator<<(std::ostream& out, const TimeoutCase& c) { return out << c.name; }
};

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// The Machine is built with hz set before the call, and the expected ticks depend on that hz.
TEST_P(TimeoutTest, FifoDrainTimePlusMargin) {
    const TimeoutCase& c = GetParam();
    sim::kernel::MachineSettings settings;
    settings.hz = c.hz;
    sim::kernel::Machine machine(settings);
    uart_port port{};
    port.fifo_depth = c.fifo_depth;
    // 12345 is not one of the expected values, so a call that left fifo_timeout untouched would
    // fail the check.
    port.fifo_timeout = 12345;
    uart_update_timeout(&port, c.cflag, c.rate);
    EXPECT_EQ(port.fifo_timeout, c.ticks);
}

// The expected ticks match hz × frame bits × fifo_depth / rate, truncated, plus hz / 50. A frame
// has one start bit, the data bits, one parity bit if PARENB is set, and one or two stop bits. For
// Cs8Fifo16At9600: 10 bits × 16 = 160, 250 × 160 / 9600 = 4, and 4 + 5 = 9. For Cs6Fifo128Fast the
// first term truncates to 0, which leaves only the margin, 5.
INSTANTIATE_TEST_SUITE_P(Framings, TimeoutTest,
                         ::testing::Values(TimeoutCase{"Cs8Fifo16At9600", 250, CS8, 16, 9600, 9},
                                           TimeoutCase{"Cs5SingleAt50", 100, CS5, 1, 50, 16},
                                           TimeoutCase{"Cs7ParityTwoStops", 1000, CS7 | PARENB | CSTOPB, 64,
                                                       115200, 26},
                                           TimeoutCase{"Cs6Fifo128Fast", 250, CS6, 128, 4000000, 5},
                                           TimeoutCase{"Cs8ParityAt300", 250, CS8 | PARENB, 16, 300, 151}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeoutTest, RateZeroLeavesTheTimeoutAlone) {
    sim::kernel::Machine machine;
    uart_port port{};
    port.fifo_depth = 16;
    port.fifo_timeout = 77;
    // At rate 0 the call must not divide by the rate, and the timeout keeps its earlier value.
    uart_update_timeout(&port, CS8, 0);
    EXPECT_EQ(port.fifo_timeout, 77u);
}

}  // namespace
