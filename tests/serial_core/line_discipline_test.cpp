// The line discipline as a process and the far end of the line see it: what the port receives
// (through the stub driver's receive path), what a read returns, what goes back out (echo) and
// what a write sends, under the settings stty shows.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/serial/kernel/errors.h"
#include "tests/serial_core/serial_core_fixture.h"

namespace serial_core_test {
namespace {

using sim::kernel::FileHandle;
using sim::kernel::OpenMode;
using sim::kernel::ReadRequest;
using namespace std::chrono_literals;

// Copies each byte as it is, with no conversion of any encoding.
std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// A port opened with the settings a new line has (cooked, echo on), and a far end that types.
class DisciplineTest : public SerialCoreFixture {
protected:
    // Nonblocking by default, so a read with nothing ready returns -kerr::again at once instead of
    // waiting.
    explicit DisciplineTest(OpenMode mode = OpenMode::nonblocking)
        : stub(add_port(0)), file(open_ok("ttyS0", mode)) {}

    // Reads the current settings, lets edit change them, and writes them back. Because ASSERT_EQ
    // is inside a void helper, a failure ends only the helper, not the calling test.
    void change(const std::function<void(ktermios&)>& edit) {
        ktermios settings = *core.get_termios(file);
        edit(settings);
        ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    }
    // make_raw is followed by an explicit clear of ECHO, and then the given input and local flags
    // are added, for example raw_with(BRKINT).
    void raw_with(tcflag_t iflag, tcflag_t lflag = 0) {
        change([&](ktermios& settings) {
            sim::kernel::make_raw(settings);
            settings.c_lflag &= ~ECHO;
            settings.c_iflag |= iflag;
            settings.c_lflag |= lflag;
        });
    }
    // Every byte of text goes through the stub's receive path with the same flag.
    void type(std::string_view text, char flag = TTY_NORMAL) { stub.receive(bytes_of(text), flag); }
    // One read(2).
    sim::kernel::Result<sim::kernel::ReadResult> read_once() {
        // Returns at most 4096 bytes, needs at least 1, and waits at most one second.
        return core.read(file, ReadRequest{.max = 4096, .min = 1, .limit = 1s});
    }
    std::string read_text() {
        auto got = read_once();
        // On failure, logs the error number and returns "<error>", so the comparison that follows
        // fails visibly.
        EXPECT_TRUE(got.ok()) << got.error().number;
        return got.ok() ? text_of(got->bytes) : std::string("<error>");
    }
    // What went out of the port since the last look.
    std::string sent() {
        // Runs the simulated machine for 50 ms so that queued output goes out first; clearing sent
        // makes the next call see only new bytes.
        machine.run_for(50ms);
        std::string out = text_of(stub.sent);
        stub.sent.clear();
        return out;
    }

    StubUart& stub;
    FileHandle file;
};

// ---- Canonical input: line editing and its echo ----

struct EditingCase {
    const char* name;
    // Bits cleared from c_lflag before lflag_set is added; iflag_set is ORed into c_iflag.
    tcflag_t lflag_set;
    tcflag_t lflag_clear;
    tcflag_t iflag_set;
    std::string typed;
    std::string line;  // what one read returns
    std::string echo;  // what went back out to the far end
    friend std::ostream& operator<<(std::ostream& out, const EditingCase& c) { return out << c.name; }
};

class LineEditingTest : public DisciplineTest, public ::testing::WithParamInterface<EditingCase> {};

TEST_P(LineEditingTest, ReadReturnsTheEditedLineAndTheFarEndSawTheEditing) {
    const EditingCase& c = GetParam();
    change([&](ktermios& settings) {
        // Clears first and then sets, so a flag named in both ends up set.
        settings.c_lflag = (settings.c_lflag & ~c.lflag_clear) | c.lflag_set;
        settings.c_iflag |= c.iflag_set;
    });
    type(c.typed);
    EXPECT_EQ(read_text(), c.line);
    EXPECT_EQ(sent(), c.echo);
}

// Backspace, space, backspace wipes one column; erase(3) is nine bytes.
const std::string erase_one = "\b \b";
std::string erase(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += erase_one;
    return out;
}

// In the tab case, "a" leaves the cursor at column 1 and the tab moves it to 8, so erasing the tab
// takes seven backspaces. Under ECHOPRT the erased "c" and "b" are shown between a backslash and a
// slash. In the second WERASE case, erase(5) covers "two" and the two blanks after it.
INSTANTIATE_TEST_SUITE_P(
    Keys, LineEditingTest,
    ::testing::Values(
        EditingCase{"EraseTakesTheLastCharacter", 0, 0, 0,
                    "ab\x7f"
                    "c\r",
                    "ac\n", "ab" + erase(1) + "c\r\n"},
        EditingCase{"KillTakesTheLineVisibly", 0, 0, 0, "xyz\x15ok\r", "ok\n", "xyz" + erase(3) + "ok\r\n"},
        EditingCase{"KillWithoutEchokeShowsKillAndANewLine", 0, ECHOKE, 0, "xyz\x15ok\r", "ok\n",
                    "xyz^U\r\nok\r\n"},
        EditingCase{"WeraseTakesTheLastWord", 0, 0, 0, "one two\x17three\r", "one three\n",
                    "one two" + erase(3) + "three\r\n"},
        EditingCase{"WeraseTakesTheBlanksAfterTheWordToo", 0, 0, 0, "one two  \x17x\r", "one x\n",
                    "one two  " + erase(5) + "x\r\n"},
        EditingCase{"ControlCharactersShowAsCaretAndEraseTwoColumns", 0, 0, 0, "a\x01\x7f\r", "a\n",
                    "a^A" + erase(2) + "\r\n"},
        EditingCase{"EchoprtShowsWhatIsErased", ECHOPRT, 0, 0,
                    "abc\x7f\x7f"
                    "d\r",
                    "ad\n", "abc\\cb/d\r\n"},
        EditingCase{"WithoutEchoeEraseIsShownAsItIs", 0, ECHOE, 0, "ab\x7f\r", "a\n", "ab^?\r\n"},
        EditingCase{"TabIsErasedBackToWhereItBegan", 0, 0, 0,
                    "a\t\x7f"
                    "b\r",
                    "ab\n", "a\t\b\b\b\b\b\b\bb\r\n"},
        EditingCase{"LnextTakesTheNextCharacterAsItIs", 0, 0, 0, "\x16\x7f\r", "\x7f\n", "^\b^?\r\n"},
        EditingCase{"ReprintShowsTheLineAgain", 0, 0, 0,
                    "ab\x12"
                    "c\r",
                    "abc\n", "ab^R\r\nabc\r\n"},
        EditingCase{"Utf8CharactersAreErasedWhole", 0, 0, IUTF8, "x\xc3\xa9\x7f\r", "x\n",
                    "x\xc3\xa9" + erase(1) + "\r\n"},
        EditingCase{"WithoutEchoNothingGoesBack", 0, ECHO, 0,
                    "ab\x7f"
                    "c\r",
                    "ac\n", ""},
        EditingCase{"EchonlEchoesOnlyTheNewLine", ECHONL, ECHO, 0, "hi\r", "hi\n", "\r\n"},
        EditingCase{"WithoutIextenWeraseIsAnOrdinaryCharacter", 0, IEXTEN, 0, "a\x17\r", "a\x17\n",
                    "a^W\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// "abc" has no line end, so it is neither readable nor counted as pending. After "\rtwo\r", 8
// bytes are pending: "abc\n" and "two\n", four each.
TEST_F(DisciplineTest, OnlyFinishedLinesAreReadableOneLinePerRead) {
    type("abc");
    EXPECT_EQ(read_once().error().number, -kerr::again) << "a partial line is not readable";
    EXPECT_FALSE(core.poll(file)->readable);
    EXPECT_EQ(*core.input_pending(file), 0u);
    type("\rtwo\r");
    EXPECT_TRUE(core.poll(file)->readable);
    EXPECT_EQ(*core.input_pending(file), 8u);
    EXPECT_EQ(read_text(), "abc\n");
    EXPECT_EQ(read_text(), "two\n");
    EXPECT_EQ(read_once().error().number, -kerr::again);
}

// EOF ends the line but is not stored. On its own, EOF gives a zero-length read, and it is never
// echoed.
TEST_F(DisciplineTest, EofEndsALineWithoutItselfAndAloneReadsAsEndOfFile) {
    type("abc\x04");
    EXPECT_EQ(read_text(), "abc");
    type("\x04");
    EXPECT_TRUE(core.poll(file)->readable);
    const auto end = read_once();
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(end->bytes.empty()) << "end of file";
    EXPECT_EQ(sent(), "abc") << "EOF is not echoed";
}

TEST_F(DisciplineTest, EolAndEol2EndLinesAndStayInThem) {
    change([](ktermios& settings) {
        // ';' and '|' now end lines as well and stay in them; "cd" has no end yet, so the last
        // read finds nothing.
        settings.c_cc[VEOL] = ';';
        settings.c_cc[VEOL2] = '|';
    });
    type("ls;pwd|cd");
    EXPECT_EQ(read_text(), "ls;");
    EXPECT_EQ(read_text(), "pwd|");
    EXPECT_EQ(read_once().error().number, -kerr::again);
}

TEST_F(DisciplineTest, ALongerLineThanTheReadTakesIsReadInPieces) {
    type("abcdef\r");
    // A read of at most 4 bytes takes "abcd", and the rest of the line, "ef\n", is left for the
    // next read.
    const auto first = core.read(file, ReadRequest{.max = 4, .min = 1, .limit = 1s});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(text_of(first->bytes), "abcd");
    EXPECT_EQ(read_text(), "ef\n");
}

TEST_F(DisciplineTest, AFullLineDropsWhatComesButItsEnd) {
    change([](ktermios& settings) { settings.c_lflag &= ~ECHO; });
    // Echo is off and 5000 'x' are typed. The line keeps 4095 of them, and the CR, mapped to '\n'
    // by the default ICRNL, still gets the last place: 4096 in all. dropped() counts only losses
    // in the buffers, so it stays 0.
    type(std::string(5000, 'x'));
    type("\r");
    const std::string line = read_text();
    EXPECT_EQ(line.size(), 4096u) << "4095 characters and the new line";
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(core.tty_of(file)->dropped(), 0u) << "dropped by the discipline, not lost in the buffers";
}

TEST_F(DisciplineTest, SwitchingToLinesMakesWhatIsThereALine) {
    raw_with(0);
    type("raw");
    // Turning ICANON on makes the raw bytes that are waiting into a line, even with no line end;
    // turning it off makes a partial line readable.
    change([](ktermios& settings) { settings.c_lflag |= ICANON; });
    EXPECT_EQ(read_text(), "raw");
    type("partial");
    change([](ktermios& settings) { settings.c_lflag &= ~ICANON; });
    EXPECT_EQ(read_text(), "partial") << "without ICANON everything is readable";
}

// ---- Non-canonical reads: MIN and TIME ----

struct Arrival {
    // Delay from when the schedule is made, which is just before the read starts.
    std::chrono::milliseconds at;
    char character;
};

struct MinTimeCase {
    const char* name;
    cc_t min;
    // In tenths of a second: 1 means 100 ms and 2 means 200 ms.
    cc_t time;  // tenths of a second
    std::vector<Arrival> arrivals;
    std::string read;
    std::chrono::milliseconds returns_after;
    friend std::ostream& operator<<(std::ostream& out, const MinTimeCase& c) { return out << c.name; }
};

class MinTimeTest : public DisciplineTest, public ::testing::WithParamInterface<MinTimeCase> {
protected:
    // Blocking, so the read waits for what VMIN and VTIME ask for.
    MinTimeTest() : DisciplineTest(OpenMode::blocking) {}
};

TEST_P(MinTimeTest, ReadReturnsWhenMinAndTimeSay) {
    const MinTimeCase& c = GetParam();
    raw_with(0);
    change([&](ktermios& settings) {
        settings.c_cc[VMIN] = c.min;
        settings.c_cc[VTIME] = c.time;
    });
    for (const Arrival& arrival : c.arrivals)
        machine.events().schedule_after(arrival.at,
                                        [this, arrival] { type(std::string(1, arrival.character)); });
    const auto start = machine.now();
    const auto got = core.read(file, ReadRequest{.max = 10, .min = 1, .limit = 10s});
    ASSERT_TRUE(got.ok()) << got.error().number;
    EXPECT_EQ(text_of(got->bytes), c.read);
    EXPECT_EQ(machine.now() - start, c.returns_after);
}

// In MinAndTimeEndAfterAGap, VMIN is 5 and VTIME is 1, so 100 ms after 'b' at 20 ms the read
// returns "ab" at 120 ms. In MinAndTimeEndAtMin, VMIN is 2, so the read is done when 'b' arrives
// at 20 ms. With VMIN and VTIME both 0, the read returns at once with nothing.
INSTANTIATE_TEST_SUITE_P(
    Settings, MinTimeTest,
    ::testing::Values(
        MinTimeCase{
            "MinWaitsForThatMany", 3, 0, {{1ms, 'a'}, {2ms, 'b'}, {5ms, 'c'}, {6ms, 'd'}}, "abc", 5ms},
        MinTimeCase{"TimeAloneGivesUpWithNothing", 0, 2, {}, "", 200ms},
        MinTimeCase{"TimeAloneReturnsTheFirstCharacter", 0, 2, {{30ms, 'a'}, {40ms, 'b'}}, "a", 30ms},
        MinTimeCase{"MinAndTimeEndAfterAGap", 5, 1, {{10ms, 'a'}, {20ms, 'b'}}, "ab", 120ms},
        MinTimeCase{"MinAndTimeEndAtMin", 2, 1, {{10ms, 'a'}, {20ms, 'b'}, {30ms, 'c'}}, "ab", 20ms},
        MinTimeCase{"NeitherMeansNoWait", 0, 0, {{10ms, 'a'}}, "", 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Input mapping ----

struct MappingCase {
    const char* name;
    tcflag_t iflag;
    tcflag_t lflag;
    std::string received;
    std::string read;
    friend std::ostream& operator<<(std::ostream& out, const MappingCase& c) { return out << c.name; }
};

class InputMappingTest : public DisciplineTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(InputMappingTest, CharactersAreMappedAsTheFlagsSay) {
    raw_with(GetParam().iflag, GetParam().lflag);
    type(GetParam().received);
    EXPECT_EQ(read_text(), GetParam().read);
}

// ISTRIP keeps the low 7 bits: 0xc1 & 0x7f is 0x41 'A' and 0xe2 & 0x7f is 0x62 'b'. In the IGNCR
// case the CR is dropped before ICRNL could map it.
INSTANTIATE_TEST_SUITE_P(Flags, InputMappingTest,
                         ::testing::Values(MappingCase{"IcrnlMapsCrToNl", ICRNL, 0, "a\rb", "a\nb"},
                                           MappingCase{"InlcrMapsNlToCr", INLCR, 0, "a\nb", "a\rb"},
                                           MappingCase{"IgncrDropsCr", IGNCR | ICRNL, 0, "a\r\nb", "a\nb"},
                                           MappingCase{"IstripKeepsSevenBits", ISTRIP, 0, "\xc1\xe2", "Ab"},
                                           MappingCase{"IuclcLowersWithIexten", IUCLC, IEXTEN, "AbC", "abc"},
                                           MappingCase{"IuclcNeedsIexten", IUCLC, 0, "AbC", "AbC"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Error flags from the driver ----

struct ErrorCase {
    const char* name;
    tcflag_t iflag;
    // The single character the stub receives with flag; bytes and flags are what the reader should
    // get before the trailing 'z'.
    unsigned char character;
    char flag;
    std::vector<unsigned char> bytes;
    std::vector<char> flags;
    friend std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.name; }
};

class ErrorFlagTest : public DisciplineTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorFlagTest, FlaggedCharactersReachTheReaderAsTheSettingsAsk) {
    const ErrorCase& c = GetParam();
    raw_with(c.iflag);
    stub.receive({c.character}, c.flag);
    // 'z' gives the read something even when the flagged character is dropped; without it, a
    // nonblocking read would fail with again.
    type("z");
    const auto got = read_once();
    ASSERT_TRUE(got.ok());
    std::vector<unsigned char> bytes = c.bytes;
    std::vector<char> flags = c.flags;
    bytes.push_back('z');
    flags.push_back(TTY_NORMAL);
    EXPECT_EQ(got->bytes, bytes);
    EXPECT_EQ(got->flags, flags);
}

// Short name used in the expected flag lists below.
constexpr char N = TTY_NORMAL;
// Under PARMRK an error arrives as 0377 0 and the character. A real 0377 is doubled so that it
// cannot be read as the start of a mark.
INSTANTIATE_TEST_SUITE_P(
    Settings, ErrorFlagTest,
    ::testing::Values(
        ErrorCase{
            "ParityUnderParmrkIsMarked", INPCK | PARMRK, 'c', TTY_PARITY, {0377, 0, 'c'}, {N, N, TTY_PARITY}},
        ErrorCase{"ParityWithoutParmrkReadsAsZero", INPCK, 'c', TTY_PARITY, {0}, {TTY_PARITY}},
        ErrorCase{"IgnparDropsParityErrors", INPCK | IGNPAR | PARMRK, 'c', TTY_PARITY, {}, {}},
        ErrorCase{"WithoutInpckTheCharacterPasses", ISTRIP, 'c', TTY_PARITY, {'c'}, {TTY_PARITY}},
        ErrorCase{
            "FramingErrorsAreMarkedToo", INPCK | PARMRK, 'f', TTY_FRAME, {0377, 0, 'f'}, {N, N, TTY_FRAME}},
        ErrorCase{"BreakUnderParmrkIsMarked", PARMRK, 0, TTY_BREAK, {0377, 0, 0}, {N, N, TTY_BREAK}},
        ErrorCase{"BreakReadsAsZero", ISTRIP, 0, TTY_BREAK, {0}, {TTY_BREAK}},
        ErrorCase{"IgnbrkDropsBreaks", IGNBRK | BRKINT, 0, TTY_BREAK, {}, {}},
        ErrorCase{"OverrunPlaceHolderIsNotRead", INPCK, 0, TTY_OVERRUN, {}, {}},
        ErrorCase{"ARealFfIsDoubledUnderParmrk", PARMRK, 0377, TTY_NORMAL, {0377, 0377}, {N, N}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Signals ----

struct SignalCase {
    const char* name;
    char character;
    int signal;
    const char* echo;
    friend std::ostream& operator<<(std::ostream& out, const SignalCase& c) { return out << c.name; }
};

class SignalTest : public DisciplineTest, public ::testing::WithParamInterface<SignalCase> {};

// The partial line is echoed first. After the signal character, the test expects the signal to be
// reported exactly once, the partial line to be discarded, and the character's caret form to be
// echoed before the CR NL.
TEST_P(SignalTest, SignalCharacterReachesTheReaderAndFlushesTheLine) {
    type("half a line");
    EXPECT_EQ(sent(), "half a line");
    type(std::string(1, GetParam().character));
    EXPECT_EQ(*core.take_signals(file), std::vector<int>{GetParam().signal});
    EXPECT_EQ(*core.take_signals(file), std::vector<int>{}) << "told once";
    type("\r");
    EXPECT_EQ(read_text(), "\n") << "what was typed before the signal is gone";
    EXPECT_EQ(sent(), std::string(GetParam().echo) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Characters, SignalTest,
                         ::testing::Values(SignalCase{"IntrIsSigint", 3, sim::kernel::signal_interrupt, "^C"},
                                           SignalCase{"QuitIsSigquit", 28, sim::kernel::signal_quit, "^\\"},
                                           SignalCase{"SuspIsSigtstp", 26, sim::kernel::signal_stop, "^Z"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisciplineTest, NoflshKeepsTheLineAndWithoutIsigIntrIsData) {
    // With NOFLSH, "kept" survives the ^C and the signal is still reported. Once ISIG is off, ^C
    // is read as an ordinary byte.
    change([](ktermios& settings) { settings.c_lflag |= NOFLSH; });
    type("kept\x03\r");
    EXPECT_EQ(read_text(), "kept\n");
    EXPECT_EQ(core.take_signals(file)->size(), 1u);
    change([](ktermios& settings) { settings.c_lflag &= ~ISIG; });
    type("\x03\r");
    EXPECT_EQ(read_text(), "\x03\n");
    EXPECT_TRUE(core.take_signals(file)->empty());
}

class BlockingDisciplineTest : public DisciplineTest {
protected:
    BlockingDisciplineTest() : DisciplineTest(OpenMode::blocking) {}
};

// The ^C at 5 ms must end the blocked read with intr at exactly 5 ms, and the signal must be left
// for take_signals.
TEST_F(BlockingDisciplineTest, ASignalInterruptsAWaitingRead) {
    machine.events().schedule_after(5ms, [this] { type("\x03"); });
    const auto start = machine.now();
    EXPECT_EQ(core.read(file, ReadRequest{.limit = 1s}).error().number, -kerr::intr);
    EXPECT_EQ(machine.now() - start, 5ms);
    EXPECT_EQ(*core.take_signals(file), std::vector<int>{sim::kernel::signal_interrupt});
}

TEST_F(BlockingDisciplineTest, BrkintRaisesSigintForABreak) {
    // With BRKINT, a byte flagged as a break raises SIGINT and interrupts the waiting read.
    raw_with(BRKINT);
    machine.events().schedule_after(5ms, [this] { stub.receive({0}, TTY_BREAK); });
    EXPECT_EQ(core.read(file, ReadRequest{.limit = 1s}).error().number, -kerr::intr);
    EXPECT_EQ(*core.take_signals(file), std::vector<int>{sim::kernel::signal_interrupt});
}

// ---- Output processing ----

struct OutputCase {
    const char* name;
    tcflag_t oflag;
    std::string written;
    std::string sent;
    friend std::ostream& operator<<(std::ostream& out, const OutputCase& c) { return out << c.name; }
};

class OutputProcessingTest : public DisciplineTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputProcessingTest, WhatIsWrittenGoesOutAsTheFlagsSay) {
    change([&](ktermios& settings) { settings.c_oflag = GetParam().oflag; });
    const auto written = core.write(file, bytes_of(GetParam().written));
    ASSERT_TRUE(written.ok());
    // The count returned is the bytes the process gave, not the bytes sent after expansion.
    EXPECT_EQ(*written, GetParam().written.size()) << "a write counts what the process gave";
    EXPECT_EQ(sent(), GetParam().sent);
}

// Under ONOCR a CR at column 0 is not sent, so "\rab\r\r" sends only the CR after "ab". ONLRET
// makes NL return to column 0, so the CR that follows it is dropped. TAB3 pads "ab" to column 8
// with 6 spaces and "c" to column 16 with 7.
INSTANTIATE_TEST_SUITE_P(
    Flags, OutputProcessingTest,
    ::testing::Values(OutputCase{"OnlcrSendsCrNl", OPOST | ONLCR, "a\nb\n", "a\r\nb\r\n"},
                      OutputCase{"OcrnlSendsCrAsNl", OPOST | OCRNL, "a\rb", "a\nb"},
                      OutputCase{"OnocrSendsNoCrAtColumnZero", OPOST | ONOCR, "\rab\r\r", "ab\r"},
                      OutputCase{"OnlretTakesNlToColumnZero", OPOST | ONOCR | ONLRET, "ab\n\r", "ab\n"},
                      OutputCase{"OlcucSendsUpperCase", OPOST | OLCUC, "Hi there!", "HI THERE!"},
                      OutputCase{"Tab3ExpandsTabsToSpaces", OPOST | TAB3, "ab\tc\t", "ab      c       "},
                      OutputCase{"WithoutOpostNothingChanges", ONLCR | OLCUC | TAB3, "a\n\tb", "a\n\tb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisciplineTest, ExpansionThatDoesNotFitWaitsForRoomInsteadOfBeingCut) {
    // Output is stopped, so nothing drains. The first "\n" would become CR NL, which needs two
    // places; the write stops in front of it rather than send half a pair, and returns 4094.
    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
    const auto written = core.write(file, bytes_of(std::string(4094, 'x') + "\n\n"));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, 4094u) << "CR NL needs two places, one is left";
    EXPECT_EQ(*core.output_pending(file), 4094u);
}

// ---- Software flow control ----

TEST_F(DisciplineTest, StopAndStartStopAndRestartOutputAndAreNotRead) {
    // \x13 is ^S and \x11 is ^Q, the default STOP and START characters. Both act only on output,
    // and neither reaches the input.
    type("\x13");
    EXPECT_NE(stub.port()->core_state->tty->stopped_bits & output_stopped, 0);
    const StubCall* stop = stub.last("stop_tx");
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->port_lock_held);
    ASSERT_EQ(*core.write(file, bytes_of("held")), 4u);
    EXPECT_EQ(sent(), "") << "output waits";
    type("\x11");
    EXPECT_EQ(stub.port()->core_state->tty->stopped_bits & output_stopped, 0);
    EXPECT_EQ(sent(), "held");
    type("\r");
    EXPECT_EQ(read_text(), "\n") << "STOP and START went to the flow control only";
}

// With IXANY, any character restarts output after STOP, and that character is also kept as input.
// Output stopped by tcflow is not restarted by other characters or by START, only by start_output.
TEST_F(DisciplineTest, IxanyRestartsOnAnyCharacterButNotAfterTcflow) {
    change([](ktermios& settings) {
        settings.c_iflag |= IXANY;
        settings.c_lflag &= ~ECHO;
    });
    type("\x13");
    ASSERT_EQ(*core.write(file, bytes_of("go")), 2u);
    type("k");
    EXPECT_EQ(sent(), "go") << "any character restarts output";
    type("\r");
    EXPECT_EQ(read_text(), "k\n") << "and is read as well";

    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
    ASSERT_EQ(*core.write(file, bytes_of("wait")), 4u);
    type("k\x11");
    EXPECT_EQ(sent(), "") << "output stopped by tcflow waits for TCOON";
    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::start_output).error().number, 0);
    EXPECT_EQ(sent(), "wait");
}

TEST_F(DisciplineTest, TurningIxonOffRestartsOutputStoppedByStop) {
    // Turning IXON off must release output that STOP had held.
    type("\x13");
    ASSERT_EQ(*core.write(file, bytes_of("on")), 2u);
    change([](ktermios& settings) { settings.c_iflag &= ~IXON; });
    EXPECT_EQ(sent(), "on");
}

}  // namespace
}  // namespace serial_core_test
