/*
 * Tests apply_stty_words, which takes a ktermios and a list of stty words and returns either new
 * settings or an error, together with the short and full report formatters. The parameterized
 * cases start from default_settings or cooked_line and compare whole flag words, so a stray or
 * missing bit fails. A bad word anywhere in a list must fail the whole call.
 */
#include "tools/serial-lab/tty/stty_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "plain_words.h"

namespace lab {
namespace {

// The start for the flag tests: 9600 baud, 8 data bits, receiver on and hang-up on close, with
// CR-to-NL and XON/XOFF on input. Every other field is zero.
ktermios default_settings() {
    ktermios settings{};
    settings.c_cflag = B9600 | CS8 | CREAD | HUPCL;
    settings.c_iflag = ICRNL | IXON;
    return settings;
}

// The words to apply and the c_cflag and c_iflag expected afterwards. The printer shows the words,
// so a failing case is named by what was typed.
struct SttyCase {
    std::vector<std::string> words;
    tcflag_t cflag;
    tcflag_t iflag;
    friend std::ostream& operator<<(std::ostream& out, const SttyCase& c) {
        return out << ::testing::PrintToString(c.words);
    }
};

class SttyWordsTest : public ::testing::TestWithParam<SttyCase> {};

TEST_P(SttyWordsTest, WordsSetTheKernelBits) {
    const auto words = words_of(GetParam().words);
    const auto result = apply_stty_words(default_settings(), words);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Comparing the whole word catches a new rate that is ORed onto B9600 instead of replacing it.
    EXPECT_EQ(result->c_cflag, GetParam().cflag);
    EXPECT_EQ(result->c_iflag, GetParam().iflag);
}

// "115200" replaces the B9600 bits. "ispeed 57600" sets the cflag rate just as a bare number does.
// "-cread -hupcl" removes the two bits it names from the default. "raw" clears ICRNL and IXON,
// leaving iflag 0, but does not touch cflag.
INSTANTIATE_TEST_SUITE_P(
    Words, SttyWordsTest,
    ::testing::Values(
        SttyCase{{"115200", "crtscts"}, B115200 | CS8 | CREAD | HUPCL | CRTSCTS, ICRNL | IXON},
        SttyCase{{"9600", "cs7", "parenb", "-parodd"}, B9600 | CS7 | CREAD | HUPCL | PARENB, ICRNL | IXON},
        SttyCase{{"cs5", "cstopb", "parenb", "parodd", "cmspar"},
                 B9600 | CS5 | CREAD | HUPCL | CSTOPB | PARENB | PARODD | CMSPAR,
                 ICRNL | IXON},
        SttyCase{{"-cread", "clocal", "-hupcl"}, B9600 | CS8 | CLOCAL, ICRNL | IXON},
        SttyCase{{"ignbrk", "brkint", "ignpar", "parmrk", "inpck", "-icrnl", "-ixon"},
                 B9600 | CS8 | CREAD | HUPCL,
                 IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK},
        SttyCase{{"ispeed", "57600"}, B57600 | CS8 | CREAD | HUPCL, ICRNL | IXON},
        SttyCase{{"460800", "raw"}, B460800 | CS8 | CREAD | HUPCL, 0}));

// The refused lists are: an unknown word after a good speed, a rate that is not standard, cs9, a
// negated cs8, ispeed with no value, a number with trailing letters, and min beyond a byte. Each
// call must return an error, so no changed settings come back.
TEST(SttyWords, ABadWordAppliesNothing) {
    const ktermios before = default_settings();
    for (std::vector<std::string> bad : {std::vector<std::string>{"115200", "frobnicate"},
                                         {"115201"},
                                         {"cs9"},
                                         {"-cs8"},
                                         {"ispeed"},
                                         {"9600x"},
                                         {"min", "256"}}) {
        const auto words = words_of(bad);
        EXPECT_FALSE(apply_stty_words(before, words).ok()) << bad.front();
    }
    const auto words = words_of({"115201"});
    EXPECT_EQ(apply_stty_words(before, words).error().message,
              "invalid speed '115201' (not a standard rate)");
}

TEST(SttyReport, ShowsSpeedAndFlagsAsSttyDoes) {
    ktermios settings = default_settings();
    // HUPCL is left out here so that the flag line must show -hupcl.
    settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL | CRTSCTS;
    const std::string report = format_stty_all(settings);
    // The full report's first line carries the rate and the line discipline.
    EXPECT_EQ(report.substr(0, report.find('\n')), "speed 115200 baud; line = 0;");
    EXPECT_NE(report.find("-parenb -parodd -cmspar cs8 -hupcl -cstopb cread clocal crtscts\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("-ignbrk -brkint -ignpar -parmrk -inpck"), std::string::npos) << report;
}

// The settings a serial line starts with: cooked, with echo.
ktermios cooked_line() {
    ktermios settings{};
    settings.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    settings.c_iflag = ICRNL | IXON;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    // Copied into c_cc in index order. The full-report test below shows how each entry reads, for
    // example intr = ^C. A list longer than kernel_nccs will not compile, and a shorter one is
    // padded with zeros.
    const cc_t control[kernel_nccs] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0};
    std::copy(std::begin(control), std::end(control), settings.c_cc);
    return settings;
}

// A named case holding the words to apply to cooked_line and the iflag, oflag and lflag expected
// afterwards. The printer gives the name, so a failure names its case.
struct CombinationCase {
    const char* name;
    std::vector<std::string> words;
    tcflag_t iflag;
    tcflag_t oflag;
    tcflag_t lflag;
    friend std::ostream& operator<<(std::ostream& out, const CombinationCase& c) { return out << c.name; }
};

class SttyCombinationTest : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(SttyCombinationTest, CombinationsSetWhatSttySets) {
    const auto words = words_of(GetParam().words);
    const auto result = apply_stty_words(cooked_line(), words);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->c_iflag, GetParam().iflag);
    EXPECT_EQ(result->c_oflag, GetParam().oflag);
    EXPECT_EQ(result->c_lflag, GetParam().lflag);
    // Whatever the words, every case must keep cflag and end with VMIN 1 and VTIME 0. That
    // includes SaneAfterAnything, whose "min 5" must be undone by sane.
    EXPECT_EQ(result->c_cflag, cooked_line().c_cflag) << "rate and framing stay";
    EXPECT_EQ(result->c_cc[VMIN], 1);
    EXPECT_EQ(result->c_cc[VTIME], 0);
}

// The same bits as cooked_line's c_lflag, so each expected lflag can be written as a change to it.
constexpr tcflag_t cooked_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
INSTANTIATE_TEST_SUITE_P(
    Words, SttyCombinationTest,
    ::testing::Values(CombinationCase{"RawKeepsEcho", {"raw"}, 0, ONLCR, cooked_lflag & ~(ISIG | ICANON)},
                      CombinationCase{
                          "RawMinusEcho", {"raw", "-echo"}, 0, ONLCR, cooked_lflag & ~(ISIG | ICANON | ECHO)},
                      CombinationCase{"MinusRawIsCooked",
                                      {"raw", "-raw"},
                                      BRKINT | IGNPAR | ISTRIP | ICRNL | IXON,
                                      OPOST | ONLCR,
                                      cooked_lflag},
                      CombinationCase{"SaneAfterAnything",
                                      {"raw", "-echo", "ixoff", "iuclc", "ocrnl", "tab3", "echoprt", "noflsh",
                                       "min", "5", "sane"},
                                      BRKINT | ICRNL | IMAXBEL,
                                      OPOST | ONLCR,
                                      cooked_lflag},
                      CombinationCase{"TabsAndDelays",
                                      {"-tabs", "nl1", "cr2"},
                                      ICRNL | IXON,
                                      OPOST | ONLCR | TAB3 | NL1 | CR2,
                                      cooked_lflag},
                      CombinationCase{"NewFlagWords",
                                      {"iutf8", "imaxbel", "-onlcr", "onlret", "echonl", "-echoctl"},
                                      ICRNL | IXON | IUTF8 | IMAXBEL,
                                      OPOST | ONLRET,
                                      (cooked_lflag & ~ECHOCTL) | ECHONL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SttyControlCharacters, SetAsSttyTakesThem) {
    // Forms covered: caret notation (^X gives 0x18), hex, a single literal character, and both
    // undef and ^- giving 0. ^? is the one caret form that gives 0x7f.
    const auto words = words_of({"intr", "^X", "erase", "^H", "kill", "0x15", "eol", ";", "eof", "undef",
                                 "susp", "^-", "quit", "^?"});
    const auto result = apply_stty_words(cooked_line(), words);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->c_cc[VINTR], 0x18);
    EXPECT_EQ(result->c_cc[VERASE], 0x08);
    EXPECT_EQ(result->c_cc[VKILL], 0x15);
    EXPECT_EQ(result->c_cc[VEOL], ';');
    EXPECT_EQ(result->c_cc[VEOF], 0);
    EXPECT_EQ(result->c_cc[VSUSP], 0);
    EXPECT_EQ(result->c_cc[VQUIT], 0x7f);
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"intr"}, {"intr", "ab"}, {"erase", "300"}}) {
        const auto bad_words = words_of(bad);
        EXPECT_FALSE(apply_stty_words(cooked_line(), bad_words).ok()) << bad.size();
    }
}

// A bare stty shows what differs from sane: a fresh port's -brkint -imaxbel, a raw port's whole
// difference, the control characters changed; never the rate's framing or flow control.
TEST(SttyReport, ShortFormShowsWhatDiffersFromSane) {
    // The short form lists only what differs from sane. A fresh cooked_line differs by -brkint
    // -imaxbel, and after "sane" only the speed line is left. The rate, cs7, parenb and crtscts
    // never appear, but a changed intr does. raw -echo adds the min and time line and removes
    // opost, isig, icanon and echo.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "speed 9600 baud; line = 0;\n-brkint -imaxbel\n"},
        {{"sane"}, "speed 9600 baud; line = 0;\n"},
        {{"19200", "cs7", "parenb", "crtscts", "intr", "^A"},
         "speed 19200 baud; line = 0;\nintr = ^A;\n-brkint -imaxbel\n"},
        {{"raw", "-echo"},
         "speed 9600 baud; line = 0;\nmin = 1; time = 0;\n-brkint -icrnl -imaxbel\n-opost\n-isig -icanon "
         "-echo\n"},
        {{"sane", "-cread", "iutf8", "tab3", "echonl", "-echoe"},
         "speed 9600 baud; line = 0;\n-cread\niutf8\ntab3\n-echoe echonl\n"},
    };
    for (const auto& [words, shown] : cases) {
        const auto typed = words_of(words);
        const auto settings = apply_stty_words(cooked_line(), typed);
        ASSERT_TRUE(settings.ok()) << settings.error().message;
        EXPECT_EQ(format_stty_short(*settings), shown) << ::testing::PrintToString(words);
    }
}

TEST(SttyReport, AllSettingsLaidOutAsSttyDoes) {
    // The layout must match line for line, including where each line breaks and how c_cc entries
    // show as ^ letters or <undef>.
    EXPECT_EQ(format_stty_all(cooked_line()),
              "speed 9600 baud; line = 0;\n"
              "intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D; eol = <undef>;\n"
              "eol2 = <undef>; swtch = <undef>; start = ^Q; stop = ^S; susp = ^Z; rprnt = ^R;\n"
              "werase = ^W; lnext = ^V; discard = ^O; min = 1; time = 0;\n"
              "-parenb -parodd -cmspar cs8 hupcl -cstopb cread clocal -crtscts\n"
              "-ignbrk -brkint -ignpar -parmrk -inpck -istrip -inlcr -igncr icrnl ixon -ixoff\n"
              "-iuclc -ixany -imaxbel -iutf8\n"
              "opost -olcuc -ocrnl onlcr -onocr -onlret -ofill -ofdel nl0 cr0 tab0 bs0 vt0 ff0\n"
              "isig icanon iexten echo echoe echok -echonl -noflsh -xcase -tostop -echoprt\n"
              "echoctl echoke -flusho -extproc\n");
}

}  // namespace
}  // namespace lab
