// The error rule as a user meets it: one line naming where and what, and a script stops there.
#include "tools/serial-lab/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "drivers/serial/kernel/errors.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/lab.h"

namespace lab {
namespace {

// Each test gets a fresh capture, lab and session. The members must stay in this order: C++ builds
// members in declaration order, and lab uses captured's console while session uses lab.
class SessionTest : public ::testing::Test {
protected:
    CapturedConsole captured;
    Lab lab{captured.console};
    Session session{lab};
};

// The comment line and the blank line still count, so the unknown command on the fourth line is
// reported as demo.lab:4. The echo before it has already printed, the echo after it never runs,
// and the status is 1.
TEST_F(SessionTest, ScriptStopsAtTheFirstBadLineAndNamesIt) {
    const int status = session.run_script("echo one\n# comment\n\nfrobnicate 1\necho never\n", "demo.lab");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(captured.output, "one\n");
    EXPECT_EQ(captured.errors, "demo.lab:4: frobnicate: unknown command (type 'help' for the list)\n");
}

// In a command string each statement split off by a semicolon is numbered under the name "-c", so
// the third statement's failure reads -c:3 and the fourth is never run.
TEST_F(SessionTest, CommandStringNumbersItsStatements) {
    EXPECT_EQ(session.run_command_string("echo a; echo b; help nothing; echo c"), 1);
    EXPECT_EQ(captured.output, "a\nb\n");
    EXPECT_EQ(captured.errors, "-c:3: help: no command 'nothing'\n");
}

TEST_F(SessionTest, QuotingErrorsAreReportedWithoutACommandName) {
    // The quoting error comes before any command is known, so the line has location and message
    // with no command name between them.
    EXPECT_EQ(session.run_script("echo \"open\n", "x.lab"), 1);
    EXPECT_EQ(captured.errors, "x.lab:1: unterminated double quote\n");
}

TEST_F(SessionTest, PromptLinesCarryNoLocationAndTheSessionGoesOn) {
    // An empty Location drops the "file:line: " prefix entirely. run_line returns false on an
    // error but ends nothing, so the next line still runs.
    EXPECT_FALSE(session.run_line("frobnicate", Location{}));
    EXPECT_TRUE(session.run_line("echo still here", Location{}));
    EXPECT_EQ(captured.errors, "frobnicate: unknown command (type 'help' for the list)\n");
    EXPECT_EQ(captured.output, "still here\n");
}

TEST_F(SessionTest, QuitEndsAScript) {
    // quit ends the script with status 0, where a failing line gives 1.
    EXPECT_EQ(session.run_script("echo a\nquit\necho b\n", "q.lab"), 0);
    EXPECT_EQ(captured.output, "a\n");
}

TEST(ErrorLine, KernelRefusalsCarryTheNumberAndItsText) {
    // A kernel refusal is shown as its negative number followed by its text in parentheses. With
    // an empty Location the line starts with the command name.
    EXPECT_EQ(format_error_line(Location{"demo.lab", 12}, "insmod",
                                kernel_refused("unknown parameter 'foo'", -kerr::inval)),
              "demo.lab:12: insmod: unknown parameter 'foo' (-22 Invalid argument)");
    EXPECT_EQ(format_error_line(Location{}, "open", kernel_refused("ttyS3", -kerr::nodev)),
              "open: ttyS3 (-19 No such device)");
}

// The program's real-time modes are started from the shell; help knows them all the same.
TEST_F(SessionTest, HelpKnowsTheModesStartedFromTheShell) {
    // These two modes are started from the shell rather than from the lab's command list, so they
    // are checked by name. Help must still show their shell usage line and an example for ttyS0.
    for (const std::string mode : {"bridge", "serve"}) {
        captured.output.clear();
        ASSERT_TRUE(session.run_line("help " + mode, Location{}));
        EXPECT_NE(captured.output.find("serial-lab " + mode + " --help"), std::string::npos)
            << captured.output;
        EXPECT_NE(captured.output.find("example:\n  serial-lab " + mode + " ttyS0"), std::string::npos)
            << captured.output;
    }
}

TEST_F(SessionTest, EveryCommandHasASynopsisSummaryAndExample) {
    // rfind(name, 0) == 0 holds only when the synopsis starts with the command's own name.
    for (const auto* command : lab.commands().all()) {
        EXPECT_FALSE(command->synopsis.empty()) << command->name;
        EXPECT_FALSE(command->summary.empty()) << command->name;
        EXPECT_FALSE(command->example.empty()) << command->name;
        EXPECT_EQ(command->synopsis.rfind(command->name, 0), 0u) << command->name;
        captured.output.clear();
        ASSERT_TRUE(session.run_line("help " + command->name, Location{}));
        EXPECT_NE(captured.output.find("example:"), std::string::npos) << command->name;
    }
}

// A command's description reads on a terminal of ordinary width: only its usage line and the
// example lines (typed as they stand) may be longer.
TEST_F(SessionTest, HelpProseFitsAHundredColumns) {
    for (const auto* command : lab.commands().all()) {
        captured.output.clear();
        ASSERT_TRUE(session.run_line("help " + command->name, Location{}));
        const std::string& text = captured.output;
        const std::size_t examples = text.find("\nexample:\n");
        // Starting after the first newline skips the usage line, and the scan stops at
        // "\nexample:\n". When that is missing, find gives npos and the min bounds the scan by the
        // text's length instead. For "usage\nprose\n\nexample:\n" the marker is at 12, so only
        // "prose" (5 columns) is checked.
        for (std::size_t start = text.find('\n') + 1; start < std::min(examples, text.size());) {
            // A last line without a newline runs to the end of the text.
            const std::size_t end = std::min(text.find('\n', start), text.size());
            EXPECT_LE(end - start, 100u) << command->name << ": " << text.substr(start, end - start);
            start = end + 1;
        }
    }
}

}  // namespace
}  // namespace lab
