// setserial's speed flags and the serial-info changes that wait for the next settings change,
// through the real driver on a 16550A with its 1,843,200 Hz crystal: the divisor the driver
// programs, on the register trace.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/kernel/serial_core/speed_flags.h"
#include "tests/driver/trace_queries.h"
#include "tests/serial_core/far_end_fixture.h"

namespace serial_core_test {
namespace {

using driver_test::writes_to;
namespace spd = sim::kernel::speed_flags;

// Base for the speed-flag and serial-info tests: adds helpers that open the port at a known rate,
// edit the serial info in place, and capture the register writes of one rate change.
class SerialInfoTest : public FarEndFixture {
protected:
    // Opens raw at 9600, so every later rate change starts from a divisor of 12 on the 115200
    // base; returns whether the open succeeded.
    bool open_at_9600() {
        return open([](ktermios& settings) {
            sim::kernel::make_raw(settings);
            settings.c_cflag = (settings.c_cflag & ~CBAUD) | B9600;
        });
    }
    // Reads the current serial info first and lets `edit` change only some fields, so all other
    // fields are written back as they were; returns the errno-style number, 0 on success.
    int change_info(const std::function<void(requested_settings&)>& edit) {
        requested_settings info = *dm.core().get_serial_info(file);
        edit(info);
        return dm.core().set_serial_info(file, info).error().number;
    }
    // The register accesses of a settings change to `rate`.
    std::vector<driver_test::RegisterAccess> set_rate(tcflag_t rate) {
        // Only the CBAUD bits are replaced, so raw mode and the rest of c_cflag stay as opened; a
        // failing set_termios is reported inside the traced run rather than ending it.
        return dm.traced([&] {
            ktermios settings = *dm.core().get_termios(file);
            settings.c_cflag = (settings.c_cflag & ~CBAUD) | rate;
            EXPECT_EQ(dm.core().set_termios(file, settings).error().number, 0);
        });
    }
};

// One row of the flag table: the spd flag to set, the custom divisor to store, the rate then
// requested, the byte expected last on DLL, and the CBAUD rate get_termios must report afterwards.
struct SpeedFlagCase {
    const char* name;
    std::uint32_t flags;
    std::int32_t custom_divisor;
    tcflag_t rate;
    std::uint8_t dll;
    tcflag_t rate_read_back;
    // Prints only the name, so gtest messages show the case name rather than the struct's bytes.
    friend std::ostream& operator<<(std::ostream& out, const SpeedFlagCase& c) { return out << c.name; }
};

class SpeedFlagTest : public SerialInfoTest, public ::testing::TestWithParam<SpeedFlagCase> {};

// Each case clears every spd bit before setting its own, so exactly one flag, or none, is active
// when the rate is requested.
TEST_P(SpeedFlagTest, ThirtyEightFourHundredStandsForTheFlagsRate) {
    const SpeedFlagCase& c = GetParam();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open_at_9600());
    ASSERT_EQ(change_info([&](requested_settings& info) {
                  // flags is a signed field, so the bit work is done on its unsigned value and the
                  // result is cast back.
                  info.flags = static_cast<std::int32_t>(
                      (static_cast<std::uint32_t>(info.flags) & ~spd::mask) | c.flags);
                  info.custom_divisor = c.custom_divisor;
              }),
              0);
    const auto trace = set_rate(c.rate);
    ASSERT_FALSE(writes_to(trace, "DLL").empty()) << "the divisor was programmed";
    // The 1,843,200 Hz clock gives a base of 115200, and the divisor is base / rate: 57600 gives
    // 2, 115200 gives 1, 19200 gives 6, a plain 38400 gives 3, while cust uses its stored 5.
    EXPECT_EQ(writes_to(trace, "DLL").back(), c.dll);
    // Every expected divisor fits one byte, so the high byte must be zero.
    EXPECT_EQ(writes_to(trace, "DLM").back(), 0);
    // When a flag applies, B38400 is still what reads back; shi asks for 230400, beyond the
    // clock's 115200, so the driver keeps the 9600 from the open, divisor 12, and reports B9600.
    EXPECT_EQ(dm.core().get_termios(file)->c_cflag & CBAUD, c.rate_read_back);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, SpeedFlagTest,
    ::testing::Values(SpeedFlagCase{"SpdHiGives57600", spd::hi, 0, B38400, 2, B38400},
                      SpeedFlagCase{"SpdVhiGives115200", spd::vhi, 0, B38400, 1, B38400},
                      SpeedFlagCase{"SpdShiBeyondTheClockKeepsTheRateBefore", spd::shi, 0, B38400, 12, B9600},
                      SpeedFlagCase{"SpdCustGivesTheCustomDivisor", spd::cust, 5, B38400, 5, B38400},
                      SpeedFlagCase{"OtherRatesAreLeftAlone", spd::vhi, 0, B19200, 6, B19200},
                      SpeedFlagCase{"WithoutAFlag38400IsItself", 0, 5, B38400, 3, B38400}),
    [](const auto& info) { return std::string(info.param.name); });

class SerialInfoChangeTest : public SerialInfoTest, public ::testing::Test {};

// Opened at 38400 first, so setting vhi must reprogram the divisor during set_serial_info itself.
TEST_F(SerialInfoChangeTest, ANewSpeedFlagAppliesAtOnceAndIsNotedAsDeprecatedOnce) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open([](ktermios& settings) {
        sim::kernel::make_raw(settings);
        settings.c_cflag = (settings.c_cflag & ~CBAUD) | B38400;
    }));
    const auto trace = dm.traced([&] {
        ASSERT_EQ(
            change_info([](requested_settings& info) { info.flags |= static_cast<std::int32_t>(spd::vhi); }),
            0);
    });
    ASSERT_FALSE(writes_to(trace, "DLL").empty());
    EXPECT_EQ(writes_to(trace, "DLL").back(), 1) << "38400 now means 115200, at once";
    // Switching from vhi to hi is a second spd change, yet the deprecation must still be logged
    // only once.
    ASSERT_EQ(change_info([](requested_settings& info) {
                  info.flags = static_cast<std::int32_t>(
                      (static_cast<std::uint32_t>(info.flags) & ~spd::mask) | spd::hi);
              }),
              0);
    EXPECT_EQ(dm.machine.log().count_containing("deprecated"), 1u);
    EXPECT_TRUE(dm.machine.log().contains("ttyS0: a custom speed through the spd_* flags is deprecated"));
    // Checks the level of every record that mentions deprecation; 5 is the kernel's notice level.
    for (const auto& record : dm.machine.log().records()) {
        if (record.text.find("deprecated") != std::string::npos) {
            EXPECT_EQ(record.priority, 5) << "a notice";
        }
    }
}

// Unlike a speed flag, a new baud base and FIFO size change no registers when set; they take
// effect at the next set_termios.
TEST_F(SerialInfoChangeTest, BaudBaseAndFifoSizeWaitForTheNextSettingsChange) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open_at_9600());
    const auto info_trace = dm.traced([&] {
        ASSERT_EQ(change_info([](requested_settings& info) {
                      info.req_baud_base = 57600;
                      info.xmit_fifo_size = 8;
                  }),
                  0);
    });
    EXPECT_TRUE(writes_to(info_trace, "DLL").empty()) << "nothing is reprogrammed yet";
    // With a base of 57600 the divisor for 19200 is 57600 / 19200 = 3, where the 115200 base gives
    // 6.
    EXPECT_EQ(writes_to(set_rate(B19200), "DLL").back(), 3) << "921600 Hz / 16 / 19200";
    EXPECT_EQ(dm.core().get_serial_info(file)->xmit_fifo_size, 8);
}

TEST_F(SerialInfoChangeTest, FifoSizeZeroKeepsTheDepth) {
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(open_at_9600());
    // A FIFO size of 0 is taken as no change: the depth stays at the 16 the port already had.
    ASSERT_EQ(change_info([](requested_settings& info) { info.xmit_fifo_size = 0; }), 0);
    EXPECT_EQ(dm.core().get_serial_info(file)->xmit_fifo_size, 16);
}

}  // namespace
}  // namespace serial_core_test
