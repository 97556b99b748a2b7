// The bridge with programs no one here wrote: pyserial (Debian's python3-serial, for
// /usr/bin/python3) at both ends of a null-modem pair, and the system's stty on a pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "command.h"
#include "tests/lab/lab_process.h"

namespace {

using test_support::CommandResult;
using test_support::LabProcess;
using test_support::run_command_interleaved;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(Bridge, PyserialTalksAcrossANullModemPairAt9600SevenE1) {
    ASSERT_TRUE(run_command_interleaved({"/usr/bin/python3", "-c", "import serial"}).succeeded())
        << "pyserial is missing: install Debian's python3-serial";

    // Hosts whose ptys drop data bits and parity keep the ports' own, so the ports start at 7E1
    // too; the rate comes from pyserial through the pty either way.
    LabProcess bridge({"bridge", "ttyS0", "ttyS1", "-c",
                       "cable com1 com2; insmod 8250; open ttyS0; open ttyS1; "
                       "stty -F ttyS0 cs7 parenb; stty -F ttyS1 cs7 parenb",
                       "--for", "60"});
    const std::string first = bridge.wait_for("ttyS0 is ", 10s);
    const std::string second = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(first.empty() || second.empty()) << bridge.output();

    const std::string script = std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_pair.py";
    const CommandResult exchanged =
        run_command_interleaved({"timeout", "30", "/usr/bin/python3", script, first, second});
    EXPECT_TRUE(exchanged.succeeded())
        << exchanged.start_error << exchanged.standard_output << bridge.output();
    EXPECT_THAT(exchanged.standard_output, HasSubstr("exchanged"));

    // The system's stty on the pty changes the simulated port.
    const CommandResult set = run_command_interleaved({"stty", "-F", first, "19200", "cs8", "-parenb"});
    EXPECT_TRUE(set.succeeded()) << set.start_error << set.standard_output;
    // 8N1 where the host's ptys carry framing, the port's own 7E1 where they do not.
    const std::string changed = bridge.wait_for("ttyS0: settings from the pty: 19200 bit/s ", 5s);
    EXPECT_TRUE(changed.starts_with("8N1") || changed.starts_with("7E1")) << bridge.output();
    EXPECT_THAT(run_command_interleaved({"stty", "-F", first}).standard_output,
                HasSubstr("speed 19200 baud"));

    const std::string all = bridge.stop();
    EXPECT_THAT(all, HasSubstr("ttyS0: settings from the pty: 9600 bit/s 7E1 -crtscts"));
    EXPECT_THAT(all, HasSubstr("ttyS1: settings from the pty: 9600 bit/s 7E1 -crtscts"));
    EXPECT_THAT(all, HasSubstr("ttyS0: 19 bytes from the pty"));
    EXPECT_THAT(all, HasSubstr("ttyS1: 5 bytes from the pty, 19 bytes to it"));
}

TEST(Bridge, RefusesAnUnknownDevice) {
    const CommandResult lab = run_command_interleaved({SERIAL_LAB_PATH, "bridge", "ttyS99", "--for", "1"});
    EXPECT_EQ(lab.exit_status, 2);
    EXPECT_THAT(lab.standard_output, HasSubstr("unknown device 'ttyS99'"));
}

}  // namespace
