// Scripts and data from whatever the host can read to an end: pipes, named pipes, /dev/stdin,
// a shell's process substitution and "-", all up to the same size cap; and one clear line for a
// folder or a device that never ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"

namespace {

using test_support::CommandResult;
using test_support::run_command_interleaved;
using ::testing::HasSubstr;

const std::string lab = SERIAL_LAB_PATH;

// Through bash, so that the shell makes the pipes and process substitutions as a user's does.
CommandResult in_bash(const std::string& line, std::string input = {}) {
    return run_command_interleaved({"bash", "-c", line, "bash", lab}, std::move(input));
}

struct Reading {
    const char* name;
    const char* shell_line;  // $1 is serial-lab
    const char* input;       // standard input
    int status;
    const char* output;
};

void PrintTo(const Reading& row, std::ostream* out) { *out << row.name; }

class HostFiles : public ::testing::TestWithParam<Reading> {};

TEST_P(HostFiles, AreReadToTheirEndOrRefusedWithOneLine) {
    const Reading& row = GetParam();
    const CommandResult ran = in_bash(row.shell_line, row.input);
    EXPECT_EQ(ran.exit_status, row.status) << ran.start_error << ran.standard_output;
    EXPECT_THAT(ran.standard_output, HasSubstr(row.output));
}

INSTANTIATE_TEST_SUITE_P(
    AsScriptsAndData, HostFiles,
    ::testing::Values(
        Reading{"ProcessSubstitution", "\"$1\" <(printf 'echo from a pipe\\n')", "", 0, "from a pipe\n"},
        Reading{"DashIsStandardInput", "printf 'echo from stdin\\n' | \"$1\" -", "", 0, "from stdin\n"},
        Reading{"DevStdin", "\"$1\" /dev/stdin", "echo through /dev/stdin\n", 0, "through /dev/stdin\n"},
        Reading{"DataFromAPipe",
                "\"$1\" -c 'insmod 8250; cable com1 com2; open ttyS0 nonblock; stty -F ttyS0 raw -echo; "
                "open ttyS1 nonblock; stty -F ttyS1 raw -echo' -c \"write ttyS0 -f \"<(printf piped) -c 'run "
                "50ms; "
                "read ttyS1'",
                "", 0, "\"piped\""},
        // An endless device is refused by the cap it reaches, not by its kind.
        Reading{"EndlessDevice", "\"$1\" -c 'insmod 8250; open ttyS0 nonblock; write ttyS0 -f /dev/zero'", "",
                1, "cannot read '/dev/zero': larger than 64 MiB"},
        Reading{"Folder", "\"$1\" /tmp", "", 1, "cannot read '/tmp': it is a folder"},
        Reading{"FolderAsStandardInput", "\"$1\" - < /tmp", "", 1,
                "cannot read 'standard input': it is a folder"}));

// A named pipe is read as cat reads one: the lab waits for its writer, then reads to the end.
TEST(HostFilesFifo, ANamedPipeIsWaitedForAndReadToItsEnd) {
    const auto fifo = std::filesystem::temp_directory_path() / ("lab-fifo-" + std::to_string(getpid()));
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run_command_interleaved(
            {"bash", "-c", "printf 'echo through a fifo\\n' > \"$1\"", "bash", fifo.string()});
    });
    const CommandResult ran = run_command_interleaved({lab, fifo.string()});
    writer.join();
    std::filesystem::remove(fifo);
    EXPECT_EQ(ran.exit_status, 0) << ran.standard_output;
    EXPECT_THAT(ran.standard_output, HasSubstr("through a fifo\n"));
}

}  // namespace
