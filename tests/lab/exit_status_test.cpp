// serial-lab's exit statuses, one meaning each, as a calling script sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "command.h"
#include "tools/serial-lab/exit_status.h"

namespace lab {
namespace {

using test_support::run_command;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct StatusCase {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string error;   // what standard error holds
    std::string output;  // what standard output starts with
};

void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }

// The loader's test module, which breaks an invariant of its own in its init when asked.
const std::string failing_module = LAB_TEST_MODULE_PATH;

const std::vector<StatusCase> status_cases{
    {"Success", {"-c", "echo done"}, exit_status::success, "", "done\n"},
    {"Help", {"--help"}, exit_status::success, "", "serial-lab: a simulated PC"},
    {"BadLine",
     {"-c", "echo first; frobnicate"},
     exit_status::bad_line,
     "-c:2: frobnicate: unknown command",
     "first\n"},
    {"BadLineInJson",
     {"--json", "-c", "counters ttyS7"},
     exit_status::bad_line,
     "-c:1: counters: cannot open ttyS7",
     ""},
    {"UnreadableScript", {"/nonexistent/x.lab"}, exit_status::bad_line, "/nonexistent/x.lab", ""},
    {"UnknownOption", {"--frobnicate"}, exit_status::usage, "--frobnicate", ""},
    {"OptionWithoutItsValue", {"-c"}, exit_status::usage, "-c", ""},
    {"BridgeWithoutDevices", {"bridge"}, exit_status::usage, "devices", ""},
    {"ServeWithABadPort", {"serve", "ttyS0=http"}, exit_status::usage, "serial-lab serve: ", ""},
    // Stress seeds count from --seed on: none is wrapped round, cut to the largest or skipped.
    {"StressSeedsPastTheLast",
     {"stress", "--seed", "18446744073709551615", "--seeds", "2", "--for", "1ms"},
     exit_status::usage,
     "--seeds 2 from --seed 18446744073709551615 runs past the last seed",
     ""},
    {"StressNegativeSeed", {"stress", "--seed", "-1"}, exit_status::usage, "-1: not a whole number", ""},
    {"StressSeedTooLarge",
     {"stress", "--seed", "18446744073709551616"},
     exit_status::usage,
     "18446744073709551616: not a whole number",
     ""},
    {"StressNoTime",
     {"stress", "--for", "0ms"},
     exit_status::usage,
     "--for 0ms: not a duration from 1ms",
     ""},
    // A shard is the K-th of N parts of the seeds: anything else says what is wrong with it.
    {"StressShardPastTheParts",
     {"stress", "--shard", "3/2"},
     exit_status::usage,
     "--shard 3/2: K must be from 1 to 2",
     ""},
    {"StressShardZero",
     {"stress", "--shard", "0/2"},
     exit_status::usage,
     "--shard 0/2: K must be from 1 to 2",
     ""},
    {"StressNoParts",
     {"stress", "--shard", "1/0"},
     exit_status::usage,
     "--shard 1/0: N is the number of parts",
     ""},
    {"StressShardWithoutParts",
     {"stress", "--shard", "2"},
     exit_status::usage,
     "--shard 2: not of the form K/N",
     ""},
    {"StressShardNotNumbers",
     {"stress", "--shard", "a/b"},
     exit_status::usage,
     "--shard a/b: not of the form K/N",
     ""},
    {"StressShardSigned", {"stress", "--shard", "-1/2"}, exit_status::usage, "not of the form K/N", ""},
    {"StressShardOfThree", {"stress", "--shard", "1/2/3"}, exit_status::usage, "not of the form K/N", ""},
    // The output printed before the stop is not lost with the program.
    {"MachineStoppedByAFatalAssertion",
     {"-c", "echo before; insmod " + failing_module + " bug_at_init=1; echo never"},
     exit_status::machine_stopped,
     "kernel stopped at ",
     "before\n"},
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, TellsWhatEndedTheRun) {
    const StatusCase& row = GetParam();
    std::vector<std::string> command{SERIAL_LAB_PATH};
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    const auto result = run_command(command);
    ASSERT_EQ(result.start_error, "");
    EXPECT_EQ(result.exit_status, row.status) << result.standard_error;
    EXPECT_THAT(result.standard_error, HasSubstr(row.error));
    EXPECT_THAT(result.standard_output, StartsWith(row.output));
    if (row.status == exit_status::success) {
        EXPECT_EQ(result.standard_error, "");
    }
    if (row.status == exit_status::machine_stopped) {
        EXPECT_THAT(result.standard_error, HasSubstr("kernel BUG at "));
        EXPECT_THAT(result.standard_output, ::testing::Not(HasSubstr("never")));
    }
}

// The last seed there is runs, rather than none (which passed with nothing done).
TEST(StressSeeds, TheLastSeedRuns) {
    const auto result =
        run_command({SERIAL_LAB_PATH, "stress", "--seed", "18446744073709551615", "--for", "1ms"});
    EXPECT_EQ(result.exit_status, exit_status::success) << result.standard_error;
    EXPECT_THAT(result.standard_output, HasSubstr("\nseed 18446744073709551615: 2 cpus, "));
    EXPECT_THAT(result.standard_output, ::testing::Not(HasSubstr(" 0 rounds")));
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, ExitStatus, ::testing::ValuesIn(status_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lab
