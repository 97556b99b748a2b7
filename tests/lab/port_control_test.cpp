// The Com Port Control commands against a port of the real module: each answer reports what the
// port took, read back through the serial core, and a malformed command changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/serve/port_control.h"

namespace lab {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets a fresh lab with com1 cabled to com2, the module loaded and both ports open in
// raw mode, so no setting carries over from another test.
class PortControlTest : public testing::LabTest {
protected:
    void SetUp() override {
        run("cable com1 com2\ninsmod 8250\nrun 10ms\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\n"
            "stty -F ttyS1 raw -echo");
        // The PortControl is built only after the port is open, since it works through this file
        // handle and the machine's serial core.
        file = *lab.machine().open_file(0);
        control.emplace(lab.machine().serial_core(), file, 0);
    }
    // The answer's bytes, or the error's message as text for a refusal.
    Bytes answer_to(const Bytes& command) {
        // A refusal becomes a test failure and an empty reply, so the comparison that follows
        // fails as well.
        auto outcome = control->handle(command);
        if (!outcome) {
            ADD_FAILURE() << outcome.error().message;
            return {};
        }
        return outcome->reply;
    }
    // The full stty listing is the port's settings read back through the kernel, independent of
    // what the reply claims.
    std::string stty() { return output_of("stty -a -F ttyS0"); }

    sim::kernel::FileHandle file;
    std::optional<serve::PortControl> control;
};

struct Exchange {
    const char* name;
    Bytes command;
    Bytes answer;
    // Checked as a substring of the listing, so one word is enough to show the setting took.
    const char* stty_shows;  // a word `stty -F ttyS0` shows afterwards
};

// Lets gtest print the row by its name rather than its byte vectors.
void PrintTo(const Exchange& exchange, std::ostream* os) { *os << exchange.name; }

class PortControlAnswers : public PortControlTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(PortControlAnswers, WithWhatThePortTook) {
    EXPECT_EQ(answer_to(GetParam().command), GetParam().answer);
    EXPECT_THAT(stty(), ::testing::HasSubstr(GetParam().stty_shows));
}

// In every row the reply's first byte is the command's plus 100, and its value bytes are what the
// port took, not what was asked: a stop size of 3 on eight-bit words comes back as 1, a control
// value of 17 as 1, and 10 as 11. Rows whose setting leaves the rate alone only check that the
// speed is still the port's 9600.
INSTANTIATE_TEST_SUITE_P(
    Settings, PortControlAnswers,
    ::testing::Values(
        Exchange{"RateTaken", {1, 0, 0x01, 0xc2, 0x00}, {101, 0, 0x01, 0xc2, 0x00}, "speed 115200 baud"},
        // A rate with no speed code leaves the port at its own.
        Exchange{"RateWithoutSpeedCode", {1, 0, 0, 0x30, 0x39}, {101, 0, 0, 0x25, 0x80}, "speed 9600 baud"},
        // 921600 bit/s is beyond a 1.8432 MHz UART: the serial core keeps the rate it had.
        Exchange{"RateBeyondTheUart", {1, 0, 0x0e, 0x10, 0x00}, {101, 0, 0, 0x25, 0x80}, "speed 9600 baud"},
        Exchange{"RateAskedFor", {1, 0, 0, 0, 0}, {101, 0, 0, 0x25, 0x80}, "speed 9600 baud"},
        Exchange{"SevenBits", {2, 7}, {102, 7}, "cs7"},
        Exchange{"EvenParity", {3, 3}, {103, 3}, "parenb -parodd"},
        Exchange{"MarkParity", {3, 4}, {103, 4}, "cmspar"},
        Exchange{"TwoStopBits", {4, 2}, {104, 2}, "cstopb"},
        // One and a half stop bits exist only on five-bit words.
        Exchange{"OneAndAHalfOnEightBits", {4, 3}, {104, 1}, "-cstopb"},
        Exchange{"HardwareFlow", {5, 3}, {105, 3}, "crtscts"},
        Exchange{"SoftwareFlow", {5, 2}, {105, 2}, " ixon ixoff"},
        // This kernel has no flow control on DCD: the answer names the one in force.
        Exchange{"DcdFlowRefused", {5, 17}, {105, 1}, "-crtscts"},
        Exchange{"InboundHardwareFlow", {5, 16}, {105, 16}, "crtscts"},
        Exchange{"BreakOn", {5, 5}, {105, 5}, "speed 9600"},
        Exchange{"DtrOff", {5, 9}, {105, 9}, "speed 9600"},
        Exchange{"RtsAskedFor", {5, 10}, {105, 11}, "speed 9600"},
        Exchange{"Signature",
                 {0},
                 {100, 's', 'e', 'r', 'i', 'a', 'l', '-', 'l', 'a', 'b', ' ', 't', 't', 'y', 'S', '0'},
                 "speed 9600"},
        Exchange{"ModemStateMask", {11, 0x30}, {111, 0x30}, "speed 9600"},
        Exchange{"PurgeBoth", {12, 3}, {112, 3}, "speed 9600"}),
    [](const auto& info) { return std::string(info.param.name); });

// The word size is set to five bits first, because the stop-size reply depends on it; in that
// state a request for 2 comes back as 3.
TEST_F(PortControlTest, OneAndAHalfStopBitsOnFiveBitWords) {
    EXPECT_EQ(answer_to({2, 5}), (Bytes{102, 5}));
    EXPECT_EQ(answer_to({4, 3}), (Bytes{104, 3}));
    EXPECT_EQ(answer_to({4, 2}), (Bytes{104, 3})) << "two stop bits are one and a half on five-bit words";
}

// The two listings of ttyS1 differ only on the input side after the bar, where DSR and CD come up
// after the third command, so ttyS0's outputs reach ttyS1's inputs through the cable.
TEST_F(PortControlTest, DtrAndRtsReachTheOtherEndOfTheCable) {
    EXPECT_EQ(answer_to({5, 9}), (Bytes{105, 9}));
    EXPECT_EQ(answer_to({5, 12}), (Bytes{105, 12}));
    EXPECT_EQ(output_of("modem ttyS1"), "ttyS1: DTR RTS -OUT1 OUT2 -LOOP  | -CTS -DSR -CD -RI\n");
    EXPECT_EQ(answer_to({5, 8}), (Bytes{105, 8}));
    EXPECT_EQ(output_of("modem ttyS1"), "ttyS1: DTR RTS -OUT1 OUT2 -LOOP  | -CTS DSR CD -RI\n");
}

// The first call reports the lines as they are and the second reports nothing; after that a report
// comes only when a line inside the mask changes. Clearing RTS on ttyS1 drops ttyS0's CTS.
TEST_F(PortControlTest, ModemStateIsNotifiedOnceAtFirstThenOnlyWhenAMaskedLineChanges) {
    EXPECT_EQ(control->modem_state_notification(), std::optional<std::uint8_t>(0xb0))
        << "CTS DSR CD as they are";
    EXPECT_EQ(control->modem_state_notification(), std::nullopt);
    run("modem ttyS1 clear RTS\nrun 1ms");
    EXPECT_EQ(control->modem_state_notification(), std::optional<std::uint8_t>(0xa1))
        << "CTS down, its delta";
    // Narrows the mask with command 11; the following call takes any report still pending, so the
    // next check sees only the RTS change.
    answer_to({11, 0x20});  // DSR alone
    control->modem_state_notification();
    run("modem ttyS1 set RTS\nrun 1ms");
    EXPECT_EQ(control->modem_state_notification(), std::nullopt) << "CTS is outside the mask";
    run("modem ttyS1 clear DTR\nrun 1ms");
    EXPECT_EQ(control->modem_state_notification(), std::optional<std::uint8_t>(0x00)) << "DSR down";
}

// The line-state mask starts empty, so nothing is reported until command 10 asks for the break
// bit.
TEST_F(PortControlTest, LineStateReportsABreakOnceWhenTheMaskAsksForIt) {
    EXPECT_EQ(control->line_state_notification(), std::nullopt) << "the mask starts empty";
    EXPECT_EQ(answer_to({10, 0x10}), (Bytes{110, 0x10}));
    // The break lasts 10ms but 5ms of run is enough for it to be reported, and it is reported
    // once.
    run("break ttyS1 10ms\nrun 5ms");
    EXPECT_EQ(control->line_state_notification(), std::optional<std::uint8_t>(0x10));
    EXPECT_EQ(control->line_state_notification(), std::nullopt);
}

struct Malformed {
    const char* name;
    Bytes command;
    const char* message;
};

void PrintTo(const Malformed& malformed, std::ostream* os) { *os << malformed.name; }

class PortControlRefuses : public PortControlTest, public ::testing::WithParamInterface<Malformed> {};

// The full listing before and after must match, so a refused command leaves every setting as it
// was.
TEST_P(PortControlRefuses, AMalformedCommandAndChangesNothing) {
    const std::string before = stty();
    auto outcome = control->handle(GetParam().command);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, GetParam().message);
    EXPECT_EQ(stty(), before);
}

// Each message names the command and what was wrong with it: the count of value bytes against
// those expected, or the value itself.
INSTANTIATE_TEST_SUITE_P(
    Commands, PortControlRefuses,
    ::testing::Values(
        Malformed{"Empty", {}, "empty COM-PORT-OPTION subnegotiation"},
        Malformed{"UnknownCommand", {13}, "unknown COM-PORT-OPTION command 13"},
        Malformed{"ShortRate", {1, 0, 0x25}, "malformed SET-BAUDRATE (2 value bytes, 4 expected)"},
        Malformed{"NineBits", {2, 9}, "malformed SET-DATASIZE (9 data bits)"},
        Malformed{"FourBits", {2, 4}, "malformed SET-DATASIZE (4 data bits)"},
        Malformed{"NoParityValue", {3}, "malformed SET-PARITY (0 value bytes, 1 expected)"},
        Malformed{"ParitySix", {3, 6}, "malformed SET-PARITY (parity 6)"},
        Malformed{"StopSizeFour", {4, 4}, "malformed SET-STOPSIZE (stop size 4)"},
        Malformed{"ControlTwenty", {5, 20}, "malformed SET-CONTROL (value 20)"},
        Malformed{"PurgeZero", {12, 0}, "malformed PURGE-DATA (value 0)"},
        Malformed{"SuspendWithValue", {8, 1}, "malformed FLOWCONTROL-SUSPEND (a value where none belongs)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lab
