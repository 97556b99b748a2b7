// The line discipline against the host kernel's own, case by case: the same stty words and the
// same bytes go to a host pty (a black box) and to the lab's line discipline, and what each
// echoes, lets a reader read and sends of a process's writes must be the same, byte for byte.
// The host's answers are taken each time the test runs, never written down here.
#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/tty/line_discipline.h"
#include "tests/serial_core/host_terminal.h"
#include "tools/serial-lab/tokenizer.h"
#include "tools/serial-lab/tty/stty_words.h"

namespace serial_core_test {
namespace {

using sim::kernel::LineDiscipline;
using sim::kernel::ReceivedChar;

// Both start from `stty sane` (without IUTF8, which the host's sane leaves alone).
const std::vector<std::string> starting_words{"sane", "-iutf8"};

// Each case lists its stty words, the bytes typed at the terminal, and an optional process write.
// The case name says what the host is expected to do, but the test only asserts that the lab
// matches the host.
struct HostCase {
    const char* name;
    std::vector<std::string> words;
    std::string typed;
    std::string written = {};  // a process's write, before anything is typed
    friend std::ostream& operator<<(std::ostream& out, const HostCase& c) { return out << c.name; }
};

// What one side did with a case.
struct Outcome {
    std::string sent;  // of the process's write
    std::string echo;
    std::vector<std::string> reads;
    // Defaulted equality compares all three fields, and operator<< prints all three, so a failure
    // shows both sides in full.
    bool operator==(const Outcome&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << "sent " << ::testing::PrintToString(o.sent) << ", echo "
                   << ::testing::PrintToString(o.echo) << ", reads " << ::testing::PrintToString(o.reads);
    }
};

// The starting words come first, so a case's own words are applied after them and can override
// them.
std::vector<std::string> all_words(const HostCase& c) {
    std::vector<std::string> words = starting_words;
    words.insert(words.end(), c.words.begin(), c.words.end());
    return words;
}

// Only echo is recorded. Output is never reported as stopped, and flow-control, flush and signal
// calls are dropped, so just echo and reads are compared with the host.
class CollectedEcho : public sim::kernel::DisciplineLink {
public:
    void echo(std::span<const unsigned char> bytes) override { echoed.append(bytes.begin(), bytes.end()); }
    bool output_stopped() const override { return false; }
    void stop_output() override {}
    void start_output() override {}
    void flush_output() override {}
    void raise_signal(int) override {}
    std::string echoed;
};

// If the host has no pty, the failure is recorded and an empty Outcome is returned. A configure
// refusal is also recorded, but the case still runs.
Outcome on_the_host(const HostCase& c) {
    std::string failure;
    auto host = HostTerminal::open(failure);
    if (!host) {
        ADD_FAILURE() << "the host has no pty: " << failure;
        return {};
    }
    if (const auto refused = host->configure(all_words(c))) ADD_FAILURE() << *refused;
    Outcome outcome;
    // The write goes before the typing, the same order the lab side uses, so both sides start the
    // typed bytes from the same output state.
    outcome.sent = host->written(c.written);
    outcome.echo = host->typed(c.typed);
    outcome.reads = host->reads();
    return outcome;
}

Outcome in_the_lab(const HostCase& c) {
    lab::Words words;
    for (const std::string& word : all_words(c)) words.push_back(lab::Word{word});
    // The words are applied to a zero-initialised ktermios; since "sane" comes first, it sets the
    // starting state.
    const auto settings = lab::apply_stty_words(ktermios{}, words);
    if (!settings.ok()) {
        ADD_FAILURE() << settings.error().message;
        return {};
    }
    CollectedEcho link;
    LineDiscipline discipline(link, 4096);
    discipline.set_termios(*settings);

    Outcome outcome;
    std::vector<unsigned char> out;
    const std::string_view written = c.written;
    // When the discipline reports that output passes unchanged, the write is copied as it is;
    // otherwise it goes through process_output.
    if (discipline.passes_output_unchanged()) {
        out.assign(written.begin(), written.end());
    } else {
        discipline.process_output(
            std::span(reinterpret_cast<const unsigned char*>(written.data()), written.size()), SIZE_MAX, out);
    }
    outcome.sent.assign(out.begin(), out.end());
    // The range expression is evaluated before the loop variable is declared, so c.typed is still
    // the HostCase's field. Each byte is received as TTY_NORMAL and its echo committed at once, so
    // echoed builds up byte by byte.
    for (const char c : c.typed) {
        discipline.receive(ReceivedChar{static_cast<unsigned char>(c), TTY_NORMAL});
        discipline.commit_echo();
    }
    outcome.echo = link.echoed;
    while (discipline.line_ready()) {
        // This is asked before read because the read takes that input away. The loop ends after
        // the read it announced, so at most one end-of-file read is recorded.
        const bool end_of_file = discipline.end_of_file_next();
        std::string text;
        for (const ReceivedChar& received : discipline.read(4096))
            text.push_back(static_cast<char>(received.character));
        outcome.reads.push_back(text);
        if (end_of_file) break;
    }
    return outcome;
}

class HostDisciplineTest : public ::testing::TestWithParam<HostCase> {};

// The host runs first and its outcome is the expectation; any difference in sent, echo or reads
// fails the case.
TEST_P(HostDisciplineTest, EchoesReadsAndSendsWhatTheHostDoes) {
    const Outcome host = on_the_host(GetParam());
    EXPECT_EQ(in_the_lab(GetParam()), host);
}

// ^V is LNEXT, ^W WERASE, ^? ERASE, ^U KILL; 0xd7 and 0xf7 are Latin-1's multiplication and
// division signs, the two non-letters among its letters.
INSTANTIATE_TEST_SUITE_P(LiteralNext, HostDisciplineTest,
                         ::testing::Values(HostCase{"QuotedWithoutEchoctlShowsNoCaret",
                                                    {"-echoctl"},
                                                    "a\x16\x03"
                                                    "b\n"},
                                           HostCase{"QuotedWithEchoctlShowsACaretOverwritten",
                                                    {"echoctl"},
                                                    "a\x16\x03"
                                                    "b\n"},
                                           HostCase{"QuotedErase", {"-echoctl"}, "ab\x16\x7f\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Newline echo is compared with icanon and echoctl on and off, and for a newline quoted with ^V.
INSTANTIATE_TEST_SUITE_P(
    NewlineEcho, HostDisciplineTest,
    ::testing::Values(HostCase{"WithoutIcanonIsAControlCharacter", {"-icanon", "echoctl"}, "a\nb"},
                      HostCase{"WithoutIcanonOrEchoctl", {"-icanon", "-echoctl"}, "a\nb"},
                      HostCase{"QuotedIsAControlCharacter", {"echoctl"}, "a\x16\nb\n"},
                      HostCase{"EndingALineIsItself", {"echoctl"}, "a\nb\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The typed and written bytes are Latin-1. The cases compare case mapping by iuclc, with and
// without iexten, and by olcuc on output, along with how WERASE treats letters and signs.
INSTANTIATE_TEST_SUITE_P(
    Latin1Letters, HostDisciplineTest,
    ::testing::Values(HostCase{"CapitalsLoweredByIuclc",
                               {"-icanon", "iexten", "iuclc"},
                               "A\xc0\xd6\xd7\xd8\xde\xdf\xe0\xfe\xff"},
                      HostCase{"IuclcWithoutIextenLeavesThem", {"-icanon", "-iexten", "iuclc"}, "A\xc0"},
                      HostCase{"SmallLettersRaisedByOlcuc", {"olcuc"}, "", "a\xdf\xe0\xf6\xf7\xf8\xfe\xff"},
                      HostCase{"MakeWordsForWerase", {}, "ab\xe9\xc0 cd\xe9\xd7x\x17\x17\n"},
                      HostCase{"SignsEndWords", {}, "a b\xd7\x17 \xf7\xe0\x17\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases start erasing a tab from different columns: column zero, after a letter, past a tab
// stop, on a new line, after a control character, and after a process's write. Opost and onlcr are
// switched on and off.
INSTANTIATE_TEST_SUITE_P(
    TabErased, HostDisciplineTest,
    ::testing::Values(HostCase{"WithoutOpostFromColumnZero", {"-opost"}, "\t\x7f\n"},
                      HostCase{"WithoutOpostAfterALetter", {"-opost"}, "a\t\x7f\n"},
                      HostCase{"WithoutOpostPastATabStop", {"-opost"}, "abcdefghij\t\x7f\n"},
                      HostCase{"WithoutOpostOnTheNextLine", {"-opost"}, "ab\n\t\x7f\n"},
                      HostCase{"WithoutOpostAfterAControlCharacter", {"-opost", "echoctl"}, "\x01\t\x7f\n"},
                      HostCase{"WithoutOpostNorEchoctl", {"-opost", "-echoctl"}, "\x01\t\x7f\n"},
                      HostCase{"WithoutOpostAfterAWrite", {"-opost"}, "\t\x7f\n", "abc"},
                      HostCase{"WithOpostAfterAWrite", {}, "\t\x7f\n", "abc"},
                      HostCase{"WithOpostWithoutOnlcrOnTheNextLine", {"-onlcr"}, "ab\n\t\x7f\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pair of words binds one control byte to two edits, for example kill and werase both to ^W,
// so the host shows which edit that byte performs.
INSTANTIATE_TEST_SUITE_P(
    OneByteForSeveralEdits, HostDisciplineTest,
    ::testing::Values(
        HostCase{"KillAndWeraseAWordGoes", {"kill", "^W", "werase", "^W"}, "ab cd\x17\n"},
        HostCase{"KillAndWeraseWithoutIexten", {"-iexten", "kill", "^W", "werase", "^W"}, "ab cd\x17\n"},
        HostCase{"WeraseWithoutIextenIsACharacter", {"-iexten", "werase", "^W"}, "ab cd\x17\n"},
        HostCase{"EraseAndWeraseOneCharacterGoes", {"erase", "^W", "werase", "^W"}, "ab cd\x17\n"},
        HostCase{"EraseAndKillOneCharacterGoes", {"erase", "^U", "kill", "^U"}, "ab cd\x15\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace serial_core_test
