// What a serial engineer's fingers expect of the prompt: reads that say when they fell short
// or left bytes behind, stty's saved form and speed, and times written with a blank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::Not;

// A host on com1 at the port's own 9600 bit/s and ttyS0 held open, passing bytes unchanged.
class HostSendsToPortTest : public testing::LabTest {
protected:
    void SetUp() override {
        run("host attach com1 baud=9600\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 9600 raw -echo");
    }
    // The host's bytes arrive at ttyS0 and wait there.
    void arrive(std::string_view text) {
        run(fmt::format("host send host0 \"{}\"\nwait ttyS0 bytes {} within 100ms", text, text.size()));
    }
};

TEST_F(HostSendsToPortTest, ShortReadFailsTheLineAndSaysHowShort) {
    arrive("abc");
    captured.output.clear();
    EXPECT_EQ(refusal_of("read ttyS0 5 within 100ms"),
              "bad.lab:1: read: only 3 of 5 bytes arrived within 100.000ms (add 'partial' if fewer will do)");
    // What did arrive is shown all the same.
    EXPECT_EQ(captured.output, "ttyS0: 3 bytes: \"abc\"\n");
}

TEST_F(HostSendsToPortTest, PartialReadTakesFewerBytes) {
    arrive("abc");
    EXPECT_EQ(output_of("read ttyS0 5 within 100ms partial"), "ttyS0: 3 bytes: \"abc\"\n");
    EXPECT_EQ(output_of("read ttyS0 1 within 10ms partial"),
              "ttyS0: 0 bytes (none arrived within 10.000ms)\n");
    // The time ran out; nothing interrupted the read, so no interrupted call is named.
    EXPECT_THAT(refusal_of("read ttyS0 1 within 10ms"),
                ::testing::EndsWith("read: ttyS0: nothing arrived within 10.000ms"));
}

TEST_F(HostSendsToPortTest, AWaitForAHostNamesWhatItLacks) {
    EXPECT_THAT(refusal_of("wait host0 bytes"), ::testing::EndsWith("wait: missing N (wait host0 bytes N)"));
    EXPECT_THAT(refusal_of("wait host0 sent"),
                ::testing::EndsWith("wait: a host endpoint is waited for by its bytes (wait host0 bytes N)"));
    EXPECT_THAT(refusal_of("wait host0 bytes 1 2"), ::testing::EndsWith("wait: unexpected argument '2'"));
}

TEST_F(HostSendsToPortTest, FullReadPassesAndCountsWhatIsLeft) {
    arrive("abcdef");
    EXPECT_EQ(output_of("read ttyS0 2 within 100ms"),
              "ttyS0: 2 bytes: \"ab\"\nttyS0: 4 more bytes waiting\n");
    EXPECT_EQ(output_of("read ttyS0 3"), "ttyS0: 3 bytes: \"cde\"\nttyS0: 1 more byte waiting\n");
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 1 byte: \"f\"\n");
}

// Under icanon, bytes without a newline are no line yet: a read that gets nothing says they are
// there and how to read them, and a read with nothing received at all does not.
TEST_F(HostSendsToPortTest, NothingReadableSaysWhenBytesWaitForANewline) {
    run("stty -F ttyS0 icanon");
    EXPECT_THAT(refusal_of("read ttyS0 3 within 10ms"), Not(HasSubstr("newline")));
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 0 bytes\n");
    run("host send host0 \"abc\"\nrun 20ms");
    const std::string note =
        "(3 bytes wait for a newline: the port is canonical, as a fresh port is; "
        "'stty -F ttyS0 -icanon' or 'open ttyS0 raw' reads bytes as they come)";
    EXPECT_THAT(refusal_of("read ttyS0 3 within 10ms"), HasSubstr("nothing arrived within 10.000ms " + note));
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 0 bytes " + note + "\n");
    EXPECT_THAT(refusal_of("wait ttyS0 bytes 3 within 10ms"), HasSubstr("(0 there " + note + ")"));
    run("stty -F ttyS0 -icanon");
    EXPECT_EQ(output_of("read ttyS0 3 within 10ms"), "ttyS0: 3 bytes: \"abc\"\n");
}

// A fresh port is cooked, as a kernel's is: two of them on a cable echo each other's bytes back
// and forth. 'open ... raw' passes bytes as they come, and stty's short form tells the two apart
// by what differs from sane.
TEST(OpenRaw, RawPortsPassBytesWhereCookedOnesEchoThemBack) {
    const auto arrived_back = [](const std::string& how) {
        CapturedConsole captured;
        Lab lab{captured.console};
        lab.set_module_folders({LAB_MODULE_DIR});
        Session session{lab};
        EXPECT_EQ(session.run_script("cable com1 com2\ninsmod 8250\nopen ttyS0 " + how + "\nopen ttyS1 " +
                                         how + "\nwrite ttyS0 \"hello\\n\"\nrun 50ms\ncounters ttyS0",
                                     "echo.lab"),
                  0)
            << captured.errors;
        return captured.output;
    };
    EXPECT_THAT(arrived_back(""), Not(HasSubstr("ttyS0: rx 0 ")));
    EXPECT_THAT(arrived_back("raw"), HasSubstr("ttyS0: rx 0 "));
}

TEST_F(HostSendsToPortTest, SttyShortFormTellsRawFromCooked) {
    run("open ttyS1 raw");
    EXPECT_EQ(output_of("stty -F ttyS1"),
              "speed 9600 baud; line = 0;\nmin = 1; time = 0;\n-brkint -icrnl -imaxbel\n-opost\n"
              "-isig -icanon -iexten -echo\n");
    run("stty -F ttyS1 sane");
    EXPECT_EQ(output_of("stty -F ttyS1"), "speed 9600 baud; line = 0;\n");
    run("stty -F ttyS1 -brkint -imaxbel icanon");
    EXPECT_EQ(output_of("stty -F ttyS1"), "speed 9600 baud; line = 0;\n-brkint -imaxbel\n");
    EXPECT_EQ(refusal_of("open ttyS2 rare"), "bad.lab:1: open: unexpected argument 'rare' (nonblock, raw)");
}

// A time is "10ms" or "10 ms" wherever a time is taken.
struct SpacedTime {
    std::string line;
    std::chrono::nanoseconds at_least;  // the virtual time the line lets pass
};

void PrintTo(const SpacedTime& row, std::ostream* out) { *out << row.line; }

class SpacedTimeTest : public testing::LabTest, public ::testing::WithParamInterface<SpacedTime> {
protected:
    void SetUp() override { run("insmod 8250\nopen ttyS0"); }
    std::chrono::nanoseconds now() { return lab.machine().kernel_machine().now().time_since_epoch(); }
};

TEST_P(SpacedTimeTest, TakesTheNumberAndItsUnitApart) {
    const auto before = now();
    run(GetParam().line);
    const auto passed = now() - before;
    EXPECT_GE(passed, GetParam().at_least);
    EXPECT_LT(passed, 2 * GetParam().at_least) << "the unit was not the one written";
}

INSTANTIATE_TEST_SUITE_P(Lines, SpacedTimeTest,
                         ::testing::Values(SpacedTime{"run 10 ms", 10ms}, SpacedTime{"run 2 s", 2s},
                                           SpacedTime{"run 150 us", 150us},
                                           SpacedTime{"break ttyS0 20 ms", 20ms},
                                           SpacedTime{"read ttyS0 1 within 7 ms partial", 7ms}));

TEST_F(SpacedTimeTest, SettingsTakeTheirUnitApartToo) {
    run("open ttyS1");
    EXPECT_THAT(refusal_of("transfer ttyS0 ttyS1 size=4K within=3 ms"),
                HasSubstr("only 0 of 4096 bytes arrived within 3.000ms"));
}

TEST_F(SpacedTimeTest, WaitTakesItsLimitApartToo) {
    EXPECT_THAT(refusal_of("wait ttyS0 bytes 1 within 3 ms"), HasSubstr("ttyS0 bytes 1: not within 3.000ms"));
}

class SttySavedFormTest : public testing::LabTest {
protected:
    void SetUp() override { run("insmod 8250\nopen ttyS0"); }
};

// What -g prints, given back, restores every setting: speed, framing, flags, control
// characters, min and time.
TEST_F(SttySavedFormTest, RestoresWhatItSaved) {
    run("stty -F ttyS0 1200 cs7 parenb parodd cstopb crtscts -icanon -echo ixoff intr ^X min 5 time 3 tab3");
    const std::string all_before = output_of("stty -F ttyS0 -a");
    const std::string saved = output_of("stty -F ttyS0 -g");
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(saved.back(), '\n');
    EXPECT_EQ(saved.find(' '), std::string::npos) << "one word: " << saved;

    run("stty -F ttyS0 sane 115200 cs8 -parenb -cstopb -crtscts");
    ASSERT_NE(output_of("stty -F ttyS0 -a"), all_before);
    run("stty -F ttyS0 " + saved.substr(0, saved.size() - 1));
    EXPECT_EQ(output_of("stty -F ttyS0 -a"), all_before);
    EXPECT_EQ(output_of("stty -F ttyS0 -g"), saved);
}

// The saved form of a port nobody holds open, given to another port, makes it the same.
TEST_F(SttySavedFormTest, CarriesSettingsFromOnePortToAnother) {
    run("stty -F ttyS0 19200 cs7 parenb");
    const std::string saved = output_of("stty -F ttyS0 -g");
    run("stty -F ttyS1 " + saved.substr(0, saved.size() - 1));
    EXPECT_EQ(output_of("stty -F ttyS1"), output_of("stty -F ttyS0"));
}

TEST_F(SttySavedFormTest, SpeedShowsTheSpeedAlone) {
    run("stty -F ttyS0 57600");
    EXPECT_EQ(output_of("stty -F ttyS0 speed"), "57600\n");
    EXPECT_EQ(output_of("stty ttyS0 speed"), "57600\n");
    // As stty does, the speed shown is the one before the change on the same line.
    EXPECT_EQ(output_of("stty -F ttyS0 speed 9600"), "57600\n");
    EXPECT_EQ(output_of("stty -F ttyS0 speed"), "9600\n");
}

}  // namespace
}  // namespace lab
