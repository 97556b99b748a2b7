// The real-time runs' `--for SECONDS`: a limit that is no positive number of seconds is refused
// before anything runs, instead of being read as "no limit" or as "stop at once".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"

namespace {

using test_support::CommandResult;
using test_support::run_command_interleaved;
using ::testing::HasSubstr;

// One bad --for value, with a name used for the test's name.
struct Limit {
    const char* name;
    const char* seconds;
};

void PrintTo(const Limit& limit, std::ostream* os) { *os << limit.name; }

// Each real-time mode with the smallest argument it runs with.
const std::vector<std::vector<std::string>> real_time_runs{
    {"bridge", "ttyS0"},
    {"serve", "ttyS0=0"},
};

class WallTimeLimit : public ::testing::TestWithParam<Limit> {};

// Exit status 2 and the value echoed after "--for: " must both appear. A started run prints "ttyS0
// is ", as the success test below checks, so the absence of " is " shows that nothing ran.
TEST_P(WallTimeLimit, IsRefusedWithTheValueAndUsageStatusUnlessAPositiveNumberOfSeconds) {
    for (const auto& run : real_time_runs) {
        // A limit taken as "none" would run on: the outer timeout ends it with status 124.
        std::vector<std::string> command{"timeout", "10", SERIAL_LAB_PATH};
        command.insert(command.end(), run.begin(), run.end());
        // The limit goes after the mode's own arguments.
        command.insert(command.end(), {"--for", GetParam().seconds});
        const CommandResult lab = run_command_interleaved(command);
        EXPECT_EQ(lab.exit_status, 2) << run[0] << ": " << lab.standard_output;
        EXPECT_THAT(lab.standard_output, HasSubstr(std::string("--for: ") + GetParam().seconds)) << run[0];
        EXPECT_THAT(lab.standard_output, ::testing::Not(HasSubstr(" is "))) << run[0] << " started anyway";
    }
}

// nan, inf and 1e300 all parse as floating-point numbers, yet each must be refused like the
// negative, zero and non-number cases.
INSTANTIATE_TEST_SUITE_P(BadSeconds, WallTimeLimit,
                         ::testing::Values(Limit{"Negative", "-1"}, Limit{"Zero", "0"},
                                           Limit{"NotANumber", "nan"}, Limit{"Infinite", "inf"},
                                           Limit{"BeyondAnyClock", "1e300"}, Limit{"Word", "soon"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two tenths of a second is a positive limit, so the run starts, prints "ttyS0 is " and ends with
// status 0 well within the outer timeout of 10.
TEST(WallTimeLimitTaken, AFractionOfASecondEndsTheRunSoonAndSuccessfully) {
    for (const auto& run : real_time_runs) {
        std::vector<std::string> command{"timeout", "10", SERIAL_LAB_PATH};
        command.insert(command.end(), run.begin(), run.end());
        command.insert(command.end(), {"--for", "0.2"});
        const CommandResult lab = run_command_interleaved(command);
        EXPECT_EQ(lab.exit_status, 0) << run[0] << ": " << lab.standard_output;
        EXPECT_THAT(lab.standard_output, HasSubstr("ttyS0 is ")) << run[0];
    }
}

// The value's name appears once, as "--for SECONDS", and is never repeated as "SECONDS:" in the
// help text.
TEST(WallTimeLimitHelp, NamesTheValueOnceAsSeconds) {
    for (const auto& run : real_time_runs) {
        const CommandResult help = run_command_interleaved({SERIAL_LAB_PATH, run[0], "--help"});
        EXPECT_EQ(help.exit_status, 0) << run[0];
        EXPECT_THAT(help.standard_output, HasSubstr("--for SECONDS ")) << run[0];
        EXPECT_THAT(help.standard_output, ::testing::Not(HasSubstr("SECONDS:"))) << run[0];
    }
}

}  // namespace
