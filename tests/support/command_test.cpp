// The process runner the suites share: what reaches the program and what comes back.
#include "command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The shell copies the given input to standard output, writes a line to error and exits 3. A
// nonzero exit counts as a run, not a start error, yet succeeded() is false.
TEST(RunCommand, HandsTheProgramItsInputAndKeepsItsOutputsApart) {
    const CommandResult cat =
        run_command({"sh", "-c", "cat; echo to-error >&2; exit 3"}, {.standard_input = "line\n"});
    EXPECT_THAT(cat.start_error, IsEmpty());
    EXPECT_EQ(cat.exit_status, 3);
    EXPECT_EQ(cat.standard_output, "line\n");
    EXPECT_EQ(cat.standard_error, "to-error\n");
    EXPECT_FALSE(cat.succeeded());
}

TEST(RunCommand, InterleavesBothOutputsInTheOrderWritten) {
    const CommandResult both = run_command_interleaved({"sh", "-c", "echo one; echo two >&2; echo three"});
    EXPECT_TRUE(both.succeeded());
    EXPECT_EQ(both.standard_output, "one\ntwo\nthree\n");
    EXPECT_THAT(both.standard_error, IsEmpty());
}

TEST(RunCommand, ProgramsReadNothingOfTheTestsOwnInput) {
    // With default options the input file is empty, so cat meets end of file at once instead of
    // reading the test's own input.
    EXPECT_EQ(run_command({"cat"}).standard_output, "");
}

// A program that cannot be started is told apart from one that ran and failed.
TEST(RunCommand, SaysWhenTheProgramCannotBeStarted) {
    // The exec fails in the child, so start_error carries its errno text and exit_status keeps -1.
    const CommandResult missing = run_command({"/nonexistent/program", "argument"});
    EXPECT_THAT(missing.start_error, HasSubstr("cannot run /nonexistent/program: No such file or directory"));
    EXPECT_EQ(missing.exit_status, -1);
    EXPECT_FALSE(missing.succeeded());
    EXPECT_EQ(run_command({}).start_error, "no command");
}

TEST(RunCommand, LargeOutputNeverBlocksTheProgram) {
    // A million bytes, more than a pipe buffer holds, are all written before the parent reads
    // anything.
    const CommandResult large = run_command({"head", "-c", "1000000", "/dev/zero"});
    EXPECT_TRUE(large.succeeded());
    EXPECT_EQ(large.standard_output.size(), 1000000u);
}

}  // namespace
}  // namespace test_support
