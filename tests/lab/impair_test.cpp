// impair and irq latency through the lab: what the driver makes of a damaged line (a glitch on
// the bus trace, a dropped carrier), a loaded machine's late handlers against a FIFO-less chip,
// the listing, and bad lines refused with the machine left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ImpairTest : public testing::LabTest {};

struct GlitchCase {
    std::string name;
    std::string width;  // at 9600 bit/s a bit lasts 104167 ns
    bool makes_character;
};

void PrintTo(const GlitchCase& row, std::ostream* out) { *out << row.name; }

class GlitchTest : public testing::LabTest, public ::testing::WithParamInterface<GlitchCase> {};

// A pulse still at space in the middle of where a start bit would be begins a character of all
// marks; a shorter one has gone by then. What the driver reads shows on the bus as RBR.
TEST_P(GlitchTest, OnAnIdleLineAt9600OnlyAPulsePastHalfABitReadsAsFF) {
    // The cable goes on after insmod: the driver's interrupt probe sends a byte of its own.
    run("insmod 8250\ncable com1 com2\nopen ttyS1\nstty -F ttyS1 9600 raw -echo\nopen ttyS0\n"
        "stty -F ttyS0 9600 raw -echo\nrun 20ms\ntrace on");
    run("impair com1 glitch " + GetParam().width + "\nrun 10ms");
    const std::string trace = output_of("trace show com2");
    if (GetParam().makes_character) {
        EXPECT_THAT(trace, HasSubstr("RBR   0xff\n"));
        EXPECT_EQ(output_of("read ttyS1"), "ttyS1: 1 byte: \"\\xff\"\n");
    } else {
        EXPECT_THAT(trace, Not(HasSubstr("RBR")));
        EXPECT_EQ(output_of("read ttyS1"), "ttyS1: 0 bytes\n");
    }
    EXPECT_THAT(output_of("counters ttyS1"), HasSubstr("frame 0 parity 0 overrun 0 break 0"));
    EXPECT_THAT(output_of("impair"),
                HasSubstr("com1: no random damage; 0 bits, 0 flipped in 0 bursts, 1 glitch, "
                          "0 drops"));
}

INSTANTIATE_TEST_SUITE_P(Widths, GlitchTest,
                         ::testing::Values(GlitchCase{"four_tenths_of_a_bit", "41667ns", false},
                                           GlitchCase{"six_tenths_of_a_bit", "62500ns", true}),
                         [](const auto& info) { return info.param.name; });

struct LatencyCase {
    std::string name;
    std::string part;
    bool overruns;
};

void PrintTo(const LatencyCase& row, std::ostream* out) { *out << row.name; }

class LatencyTest : public testing::LabTest, public ::testing::WithParamInterface<LatencyCase> {};

// 200 us before each handler starts: more than two characters' time at 115200. A 16450 holds
// one character and loses the next; a 16550A interrupts at 8 of its 16 and keeps up.
TEST_P(LatencyTest, At115200AFifolessChipOverrunsWhileATriggerOf8KeepsUp) {
    run("chip remove com1\nchip add " + GetParam().part +
        " io=0x3f8 irq=4 name=com1\ninsmod 8250\ncable com1 com2\n"
        "open ttyS0\nopen ttyS1\nstty -F ttyS0 115200 raw -echo\nstty -F ttyS1 115200 raw -echo\nrun 10ms\n"
        "irq 4 latency=200us");
    EXPECT_THAT(output_of("irq"), HasSubstr("  latency:   200us\n"));
    captured.errors.clear();
    // The transfer fails when bytes were lost; the counters say why.
    session.run_script("transfer ttyS1 ttyS0 size=4K within=5s", "transfer.lab");
    const std::string counters = output_of("counters ttyS0");
    if (GetParam().overruns) {
        EXPECT_THAT(counters, Not(HasSubstr("overrun 0 "))) << counters;
    } else {
        EXPECT_THAT(counters, HasSubstr("rx 4096 ")) << counters;
        EXPECT_THAT(counters, HasSubstr("overrun 0 ")) << counters;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, LatencyTest,
                         ::testing::Values(LatencyCase{"fifoless_16450", "16450", true},
                                           LatencyCase{"fifo_16550A", "16550A", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImpairTest, WithoutLatencyA16450KeepsUpAt115200) {
    run("chip remove com1\nchip add 16450 io=0x3f8 irq=4 name=com1\ninsmod 8250\ncable com1 com2\n"
        "open ttyS0\nopen ttyS1\nstty -F ttyS0 115200 raw -echo\nstty -F ttyS1 115200 raw -echo\nrun 10ms\n"
        "transfer ttyS1 ttyS0 size=4K within=5s");
    EXPECT_THAT(output_of("counters ttyS0"), HasSubstr("overrun 0 "));
}

struct DropCase {
    std::string name;
    std::string setting;
    std::string read;
};

void PrintTo(const DropCase& row, std::ostream* out) { *out << row.name; }

class DropTest : public testing::LabTest, public ::testing::WithParamInterface<DropCase> {};

// A drop is a pulled cable: the far end sees its carrier go, and a port that watches carrier
// hangs up its reader as it would for a real one.
TEST_P(DropTest, APortWatchingCarrierHangsUpItsReader) {
    run("insmod 8250\ncable com1 com2\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\nstty -F ttyS1 raw "
        "-echo " +
        GetParam().setting + "\nrun 10ms\nimpair com1 drop 50ms\nrun 100ms");
    EXPECT_EQ(output_of("read ttyS1"), GetParam().read);
    EXPECT_THAT(output_of("impair"), HasSubstr("0 glitches, 1 drop"));
}

INSTANTIATE_TEST_SUITE_P(Settings, DropTest,
                         ::testing::Values(DropCase{"without_clocal", "-clocal",
                                                    "ttyS1: 0 bytes (end of file: hung up)\n"},
                                           DropCase{"with_clocal", "clocal", "ttyS1: 0 bytes\n"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImpairTest, ListsWhatEachLineDidAndClearsBackToAPerfectLine) {
    run("insmod 8250\ncable com1 com2\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 115200 raw -echo\n"
        "stty -F ttyS1 115200 raw -echo\nimpair com1 ber=1e-3 burst=4 seed=9\nimpair com1 delay=1ms");
    captured.errors.clear();
    session.run_script("transfer ttyS0 ttyS1 size=8K within=5s", "transfer.lab");
    const std::string listing = output_of("impair");
    EXPECT_THAT(listing, HasSubstr("com1: ber=0.001 burst=4 delay=1ms seed=9; 81920 bits, ")) << listing;
    EXPECT_THAT(output_of("hardware"), HasSubstr("com1  impaired line: ber=0.001"));
    const std::string json = output_of("impair json");
    EXPECT_THAT(json, HasSubstr(R"({"command":"impair","lines":[{"chip":"com1","ber":0.001,"burst":4.0,)"));
    EXPECT_THAT(output_of("hardware json"), HasSubstr(R"("impairments":[{"chip":"com1")"));
    run("impair com1 clear\ncounters ttyS1");
    EXPECT_EQ(output_of("impair"), "no line is impaired\n");
    run("transfer ttyS0 ttyS1 size=8K within=5s");
}

TEST_F(ImpairTest, TheLineGoesWithItsCable) {
    run("cable com1 com2\nimpair com1 ber=1e-4\ncable remove com1");
    EXPECT_EQ(output_of("impair"), "no line is impaired\n");
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\ntransfer ttyS0 ttyS1 size=1K within=5s");
}

constexpr std::string_view every_damage = "ber=1e-3 burst=3 glitches=200 width=3us jitter=20us";

// The waveform and what the lab printed while `script` ran, in a lab of its own, with the
// waveform saved at the end.
std::string recorded_run(const std::string& script, const std::string& name) {
    const auto file =
        std::filesystem::temp_directory_path() / ("impair-" + std::to_string(getpid()) + "-" + name + ".vcd");
    CapturedConsole captured;
    Lab lab{captured.console};
    lab.set_module_folders({LAB_MODULE_DIR});
    Session session{lab};
    EXPECT_EQ(session.run_script(script + "\nwave save " + file.string(), "wave.lab"), 0) << captured.errors;
    std::ifstream saved(file);
    std::string wave((std::istreambuf_iterator<char>(saved)), {});
    std::filesystem::remove(file);
    const auto path = captured.output.find(file.string());
    return wave + captured.output.substr(0, path);
}

// Both chips while com1 sends 2 KiB at 115200 over a line damaged from `seed`.
std::string damaged_waveform(std::uint64_t seed) {
    return recorded_run(
        "insmod 8250\ncable com1 com2\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 115200 raw -echo\n"
        "stty -F ttyS1 115200 raw -echo\nimpair com1 " +
            std::string(every_damage) + " seed=" + std::to_string(seed) +
            "\nwave on com1 com2\nwrite ttyS0 -f " + std::string(LAB_TEST_SOURCE_DIR) +
            "/lrzsz_transfer.py\nrun 400ms\nimpair",
        "chip-" + std::to_string(seed));
}

// com1 while a host endpoint sends it 2000 characters at 115200 over a line damaged from `seed`,
// and what the port counted.
std::string damaged_host_waveform(std::uint64_t seed) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += static_cast<char>('a' + (i * 7) % 26);
    return recorded_run(
        "insmod 8250\nhost attach com1 baud=115200 name=modem\nopen ttyS0\n"
        "stty -F ttyS0 115200 raw -echo\nimpair modem " +
            std::string(every_damage) + " seed=" + std::to_string(seed) + "\nwave on com1\nhost send modem " +
            text + "\nrun 400ms\nimpair\ncounters ttyS0",
        "host-" + std::to_string(seed));
}

struct SeedCase {
    std::string name;
    std::string (*run)(std::uint64_t seed);
};

void PrintTo(const SeedCase& row, std::ostream* out) { *out << row.name; }

class ImpairSeed : public ::testing::TestWithParam<SeedCase> {};

TEST_P(ImpairSeed, TheSameSeedGivesTheSameWaveformAndCountersAnotherSeedOthers) {
    const std::string first = GetParam().run(21);
    ASSERT_THAT(first, HasSubstr("$enddefinitions"));
    ASSERT_THAT(first, Not(HasSubstr(" 0 flipped")));
    EXPECT_TRUE(first == GetParam().run(21)) << "the same seed damaged the line differently";
    EXPECT_FALSE(first == GetParam().run(22)) << "another seed damaged it the same";
}

INSTANTIATE_TEST_SUITE_P(Senders, ImpairSeed,
                         ::testing::Values(SeedCase{"chip", damaged_waveform},
                                           SeedCase{"host_endpoint", damaged_host_waveform}),
                         [](const auto& info) { return info.param.name; });

// A host endpoint at 9600 8E1 sends to com1 (ttyS0), a port at the same framing.
class ImpairedHostTest : public testing::LabTest {
protected:
    void SetUp() override {
        run("insmod 8250\nhost attach com1 baud=9600 format=8E1 name=modem\nhost lines modem cts=1 dsr=1 "
            "dcd=1\nopen ttyS0\nstty -F ttyS0 9600 cs8 parenb -parodd raw -echo\nrun 20ms");
    }
};

// Every bit inverted from 8.5 bit times into the character to 9.5: the next bit to begin is
// the parity slot, and the one after it, the stop bit, is sent perfect again. (The line is in
// place before the character: one made in the middle of it damages from the next character.)
TEST_F(ImpairedHostTest, AParityBitFlippedOnTheHostsLineIsAParityErrorThePortCounts) {
    run("impair modem ber=0\nhost send modem A\nrun 885us\nimpair modem ber=1\nrun 104us\nimpair modem "
        "ber=0\n"
        "run 10ms");
    EXPECT_THAT(output_of("counters ttyS0"), HasSubstr("rx 1 "));
    EXPECT_THAT(output_of("counters ttyS0"), HasSubstr("frame 0 parity 1 overrun 0 break 0"));
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 1 byte: \"A\"\n");
    EXPECT_THAT(output_of("impair"), HasSubstr("modem: no random damage; 11 bits, 1 flipped in 1 burst, "));
}

class HostDropTest : public ImpairedHostTest, public ::testing::WithParamInterface<DropCase> {};

// A host endpoint dropped is a modem pulled off its port: nothing arrives, and a port that
// watches carrier hangs up its reader.
TEST_P(HostDropTest, NothingArrivesAndAPortWatchingCarrierHangsUpItsReader) {
    run("stty -F ttyS0 " + GetParam().setting + "\nrun 1ms\nimpair modem drop 50ms\nhost send modem lost");
    EXPECT_THAT(output_of("modem ttyS0"), HasSubstr("| -CTS -DSR -CD -RI"));
    EXPECT_THAT(output_of("impair modem"), HasSubstr(" (dropped now); "));
    run("run 100ms");
    EXPECT_EQ(output_of("read ttyS0"), GetParam().read);
    EXPECT_THAT(output_of("impair modem"), HasSubstr("; 0 bits, 0 flipped in 0 bursts, 0 glitches, 1 drop"));
}

INSTANTIATE_TEST_SUITE_P(Settings, HostDropTest,
                         ::testing::Values(DropCase{"without_clocal", "-clocal",
                                                    "ttyS0: 0 bytes (end of file: hung up)\n"},
                                           DropCase{"with_clocal", "clocal", "ttyS0: 0 bytes\n"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImpairedHostTest, ListedByNameAndGoneWithTheHost) {
    run("stty -F ttyS0 clocal\nimpair modem ber=1e-3 seed=9\nhost send modem hello\nrun 10ms");
    EXPECT_THAT(output_of("impair"), HasSubstr("modem: ber=0.001 seed=9; 55 bits, "));
    EXPECT_THAT(output_of("hardware"), HasSubstr("modem  impaired line: ber=0.001"));
    EXPECT_THAT(output_of("impair json"),
                HasSubstr(R"({"command":"impair","lines":[{"host":"modem","ber":0.001,)"));
    EXPECT_THAT(output_of("hardware json"), HasSubstr(R"("impairments":[{"host":"modem")"));
    run("host detach modem");
    EXPECT_EQ(output_of("impair"), "no line is impaired\n");
    run("host attach com1 baud=9600 format=8E1 name=modem\nhost send modem again\nrun 20ms");
    EXPECT_THAT(output_of("read ttyS0"), HasSubstr("again\"\n")) << "a perfect line again";
}

struct BadLine {
    std::string line;
    std::string error;  // after "bad.lab:1: "
};

void PrintTo(const BadLine& row, std::ostream* out) { *out << row.line; }

class ImpairRefusalTest : public testing::LabTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(ImpairRefusalTest, NamesTheWordAndLeavesTheLineAsItWas) {
    run("chip add 16550A io=0x3e8 irq=none name=spare\nchip add 16550A io=0x2e8 irq=none name=spare2\n"
        "host attach spare2 name=modem\ncable com1 com2\nimpair com1 ber=1e-4 seed=3\nimpair modem ber=1e-4 "
        "seed=5");
    const std::string before = snapshot() + output_of("impair");
    EXPECT_EQ(refusal_of(GetParam().line), "bad.lab:1: " + GetParam().error);
    EXPECT_EQ(snapshot() + output_of("impair"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ImpairRefusalTest,
    ::testing::Values(
        BadLine{"impair com1 ber=2", "impair: ber=2 is out of range (0 to 1)"},
        BadLine{"impair com1 ber=often", "impair: bad ber 'often' (a number such as 0.001 or 1e-5)"},
        BadLine{"impair com1 seed=5 ber=-0.1", "impair: ber=-0.1 is out of range (0 to 1)"},
        BadLine{"impair com1 burst=0.5", "impair: burst=0.5 is out of range (1 to 1000000)"},
        BadLine{"impair com1 glitches=5 width=2s", "impair: width=2s is too long (at most 1s)"},
        BadLine{"impair com1 glitches=5",
                "impair: glitches= needs width=DURATION (how long each pulse to space lasts)"},
        BadLine{"impair com1 delay=10", "impair: time '10' needs a unit (ns, us, ms, s, min), as in 10ms"},
        BadLine{"impair com1 delay=2min", "impair: delay=2min is too long (at most 60s)"},
        BadLine{"impair com1 colour=red",
                "impair: unknown setting 'colour' (known: ber, burst, glitches, width, delay, "
                "jitter, seed)"},
        BadLine{"impair com1 sometimes",
                "impair: unknown word 'sometimes' (impair com1 [ber=RATE] [burst=LENGTH] "
                "[glitches=PER_SECOND width=DURATION] [delay=DURATION] [jitter=DURATION] "
                "[seed=N], glitch DURATION, drop DURATION or clear)"},
        BadLine{"impair com1 glitch 2s", "impair: a glitch of 2s is no glitch (at most 1s; use drop)"},
        BadLine{"impair com1 drop", "impair: drop needs a time (impair com1 drop 20us)"},
        BadLine{"impair spare ber=1e-5",
                "impair: spare has no line to impair (connect a cable or a host first: cable spare CHIP)"},
        BadLine{"impair nowhere ber=1e-5", "impair: no chip or host endpoint 'nowhere' (see 'hardware')"},
        BadLine{"impair modem ber=1.5", "impair: ber=1.5 is out of range (0 to 1)"},
        BadLine{"impair modem glitches=5 width=2s", "impair: width=2s is too long (at most 1s)"},
        BadLine{"impair modem drop", "impair: drop needs a time (impair modem drop 20us)"},
        BadLine{"impair modem sometimes",
                "impair: unknown word 'sometimes' (impair modem [ber=RATE] [burst=LENGTH] "
                "[glitches=PER_SECOND width=DURATION] [delay=DURATION] [jitter=DURATION] "
                "[seed=N], glitch DURATION, drop DURATION or clear)"},
        BadLine{"irq 4 latency=2s", "irq: latency=2s is too long (at most 1s)"},
        BadLine{"irq 4 latency=50us colour=red",
                "irq: unknown setting 'colour' (known: latency, jitter, seed)"}),
    [](const auto& info) { return "line_" + std::to_string(info.index); });

}  // namespace
}  // namespace lab
