// The bridge with programs no one here wrote: pyserial (Debian's python3-serial, for
// /usr/bin/python3) at both ends of a null-modem pair, lrzsz's sz and rz, and the system's stty
// on a pty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "tests/lab/lab_process.h"

namespace {

using test_support::CommandResult;
using test_support::LabProcess;
using test_support::run_command_interleaved;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Asks the lab's prompt for ttyS1's modem lines until `wanted` is among them (true) or a few
// seconds pass.
bool far_end_shows(LabProcess& bridge, const std::string& wanted) {
    for (int look = 0; look < 25; ++look) {
        const std::size_t from = bridge.output().size();
        bridge.send("modem ttyS1\n");
        if (bridge.wait_for("ttyS1: ", 1s, from).find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST(Bridge, PyserialTalksAcrossANullModemPairAt9600SevenE1) {
    ASSERT_TRUE(run_command_interleaved({"/usr/bin/python3", "-c", "import serial"}).succeeded())
        << "pyserial is missing: install Debian's python3-serial";

    // Hosts whose ptys refuse data bits and parity have pyserial open them at 8N1; the wire
    // framing is the bridge's --line, and the rate comes from pyserial through the pty either way.
    LabProcess bridge({"bridge", "ttyS0", "ttyS1", "--line", "7E1", "--line", "7E1", "-c",
                       "cable com1 com2; insmod 8250; stty -F ttyS0 19200; stty -F ttyS1 19200", "--for",
                       "60"});
    const std::string first = bridge.wait_for("ttyS0 is ", 10s);
    const std::string second = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(first.empty() || second.empty()) << bridge.output();

    const std::string script = std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_pair.py";
    const CommandResult exchanged =
        run_command_interleaved({"timeout", "30", "/usr/bin/python3", script, first, second});
    EXPECT_TRUE(exchanged.succeeded())
        << exchanged.start_error << exchanged.standard_output << bridge.output();
    EXPECT_THAT(exchanged.standard_output, HasSubstr("exchanged"));

    // The system's stty on the pty changes the simulated port's rate; its framing stays 7E1.
    const CommandResult set = run_command_interleaved({"stty", "-F", first, "38400", "cs8", "-parenb"});
    EXPECT_TRUE(set.succeeded()) << set.start_error << set.standard_output;
    EXPECT_FALSE(bridge.wait_for("ttyS0: settings from the pty: 38400 bit/s 7E1", 5s).empty())
        << bridge.output();
    EXPECT_THAT(run_command_interleaved({"stty", "-F", first}).standard_output,
                HasSubstr("speed 38400 baud"));

    const std::string all = bridge.stop();
    EXPECT_THAT(all, HasSubstr("ttyS0: settings from the pty: 9600 bit/s 7E1 -crtscts"));
    EXPECT_THAT(all, HasSubstr("ttyS1: settings from the pty: 9600 bit/s 7E1 -crtscts"));
    EXPECT_THAT(all, HasSubstr("ttyS0: 19 bytes from the pty"));
    EXPECT_THAT(all, HasSubstr("ttyS1: 5 bytes from the pty, 19 bytes to it"));
}

// A program that opens two ports, or sets both to a new rate, and writes at once: the far
// port must be at the rate before the first bit arrives, whichever of the two it set first.
TEST(Bridge, BytesWrittenRightAfterSettingBothEndsArriveAtTheNewRate) {
    LabProcess bridge({"bridge", "ttyS0", "ttyS1", "-c", "cable com1 com2", "--for", "60"});
    const std::string first = bridge.wait_for("ttyS0 is ", 10s);
    const std::string second = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(first.empty() || second.empty()) << bridge.output();
    const CommandResult exchanged = run_command_interleaved(
        {"timeout", "30", "/usr/bin/python3", std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_rate_changes.py",
         first, second});
    EXPECT_TRUE(exchanged.succeeded())
        << exchanged.start_error << exchanged.standard_output << bridge.output();
    EXPECT_THAT(exchanged.standard_output, HasSubstr("receiver then sender to 57600 exchanged"));
    bridge.stop();
}

TEST(Bridge, APausedReaderUnderCrtsctsHoldsTheSenderWithoutLoss) {
    LabProcess bridge({"bridge", "ttyS0", "ttyS1", "-c", "cable com1 com2", "--for", "60"});
    const std::string first = bridge.wait_for("ttyS0 is ", 10s);
    const std::string second = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(first.empty() || second.empty()) << bridge.output();
    CommandResult client;
    std::thread program([&] {
        client = run_command_interleaved({"timeout", "40", "/usr/bin/python3",
                                          std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_paused_reader.py",
                                          first, second, "4"});
    });
    // While the reader pauses, the lab's prompt looks at the lines: the reader's port drops RTS
    // once its tty is full, and the sender's sees CTS go.
    bool rts_dropped = false;
    for (int look = 0; look < 16 && !rts_dropped; ++look) {
        std::this_thread::sleep_for(250ms);
        bridge.send("modem ttyS1\n");
        rts_dropped = bridge.wait_for_text("ttyS1: DTR -RTS", 200ms);
    }
    program.join();
    EXPECT_TRUE(client.succeeded()) << client.standard_output << bridge.output();
    EXPECT_THAT(client.standard_output, HasSubstr("received 65536 equal"));
    EXPECT_TRUE(rts_dropped) << bridge.output();
    EXPECT_THAT(bridge.stop(), HasSubstr("ttyS1: 0 bytes from the pty, 65536 bytes to it"));
}

TEST(Bridge, AProgramsOpenRaisesDtrAndRtsAndItsCloseDropsThem) {
    // ttyS1, the far end of the cable, is held open by the lab itself and watched at its prompt:
    // the cable takes ttyS0's DTR to its DSR and CD, and RTS to its CTS.
    LabProcess bridge({"bridge", "ttyS0", "-c",
                       "cable com1 com2; open ttyS1 nonblock; stty -F ttyS1 19200 raw -echo", "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    EXPECT_TRUE(far_end_shows(bridge, "| -CTS -DSR -CD")) << "open before any program: " << bridge.output();

    const auto holding =
        std::filesystem::temp_directory_path() / ("bridge-holding-" + std::to_string(getpid()));
    std::ofstream(holding) << "held";
    CommandResult program;
    std::thread running([&] {
        program = run_command_interleaved({"timeout", "30", "/usr/bin/python3",
                                           std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_holder.py", pty,
                                           holding.string()});
    });
    const bool raised = far_end_shows(bridge, "| CTS DSR CD");
    std::filesystem::remove(holding);
    running.join();
    EXPECT_TRUE(raised) << bridge.output();
    EXPECT_TRUE(program.succeeded()) << program.start_error << program.standard_output;

    EXPECT_TRUE(bridge.wait_for_text("ttyS0: closed; no program holds " + pty, 5s)) << bridge.output();
    EXPECT_TRUE(far_end_shows(bridge, "| -CTS -DSR -CD")) << "still up after the close: " << bridge.output();
    // What the program wrote just before its close still went out on the line, at its rate.
    const std::size_t from = bridge.output().size();
    bridge.send("read ttyS1\n");
    EXPECT_EQ(bridge.wait_for("ttyS1: ", 5s, from), "3 bytes: \"bye\"") << bridge.output();
    EXPECT_THAT(bridge.stop(), HasSubstr("ttyS0: settings from the pty: 19200 bit/s 8N1"));
}

// pyserial's xonxoff: the far end's XOFF holds the port's line until its XON, as it would on a
// real port, however much of what the program wrote the port has already taken.
TEST(Bridge, AProgramsXonXoffHoldsThePortAtTheFarEndsXoff) {
    LabProcess bridge({"bridge", "ttyS0", "-c",
                       "cable com1 com2; open ttyS1 nonblock; stty -F ttyS1 9600 raw -echo", "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    const auto flags =
        std::filesystem::temp_directory_path() / ("bridge-xonxoff-" + std::to_string(getpid()));
    std::filesystem::create_directories(flags);
    const auto flag = [&](const char* name) { return (flags / name).string(); };
    // Opens with XON/XOFF, writes once told to, says when the bridge has taken every byte from
    // the pty, and stays until told to go.
    const std::string program =
        "import os, serial, sys, time\n"
        "port = serial.Serial(sys.argv[1], 9600, xonxoff=True, timeout=1)\n"
        "deadline = time.monotonic() + 20\n"
        "def wait(condition):\n"
        "    while not condition() and time.monotonic() < deadline: time.sleep(0.02)\n"
        "wait(lambda: os.path.exists(sys.argv[2]))\n"
        "port.write(b'held')\n"
        "wait(lambda: port.out_waiting == 0)\n"
        "open(sys.argv[3], 'w').close()\n"
        "wait(lambda: os.path.exists(sys.argv[4]))\n";
    CommandResult client;
    std::thread running([&] {
        client = run_command_interleaved({"timeout", "30", "/usr/bin/python3", "-c", program, pty, flag("go"),
                                          flag("written"), flag("done")});
    });
    const bool opened = bridge.wait_for_text("ttyS0: open for the program on " + pty, 10s);
    bridge.send("write ttyS1 \"\\x13\"\nrun 10ms\n");
    std::ofstream(flag("go")) << "go";
    for (int look = 0; look < 500 && !std::filesystem::exists(flag("written")); ++look)
        std::this_thread::sleep_for(20ms);
    std::size_t from = bridge.output().size();
    bridge.send("run 50ms\nread ttyS1\n");
    const std::string while_held = bridge.wait_for("ttyS1: ", 5s, from);
    from = bridge.output().size();
    bridge.send("write ttyS1 \"\\x11\"\nrun 50ms\nread ttyS1\n");
    const std::string after_xon = bridge.wait_for("ttyS1: ", 5s, from);
    std::ofstream(flag("done")) << "done";
    running.join();
    std::filesystem::remove_all(flags);
    ASSERT_TRUE(opened) << bridge.output();
    EXPECT_TRUE(client.succeeded()) << client.start_error << client.standard_output;
    EXPECT_EQ(while_held, "0 bytes") << bridge.output();
    EXPECT_EQ(after_xon, "4 bytes: \"held\"") << bridge.output();
    EXPECT_THAT(bridge.stop(),
                HasSubstr("ttyS0: settings from the pty: 9600 bit/s 8N1 -crtscts clocal ixon"));
}

// How often `text` occurs in `output`.
std::size_t occurrences(const std::string& output, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
}

TEST(Bridge, APortClosesOnceWhenItsProgramLeavesAndOpensAgainOnlyForTheNext) {
    LabProcess bridge({"bridge", "ttyS0", "-c",
                       "cable com1 com2; open ttyS1 nonblock; stty -F ttyS1 19200 raw -echo", "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    const std::string opened = "ttyS0: open for the program on " + pty;
    const std::string closed = "ttyS0: closed; no program holds " + pty;
    // No flag file: each program opens the pty, writes its last word and closes at once.
    const std::string no_flag = "/nonexistent/bridge-no-flag";
    const std::string holder = std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_holder.py";

    for (std::size_t program = 1; program <= 2; ++program) {
        const std::size_t before = bridge.output().size();
        const CommandResult run =
            run_command_interleaved({"timeout", "30", "/usr/bin/python3", holder, pty, no_flag});
        ASSERT_TRUE(run.succeeded()) << run.start_error << run.standard_output;
        ASSERT_EQ(bridge.wait_for("ttyS0: closed; no program holds ", 5s, before),
                  pty + "; waiting for the next one")
            << bridge.output();
        // The bridge looks at the pty every 20 ms; for a second of looks at a pty nobody holds
        // it opens nothing.
        const std::size_t after = bridge.output().size();
        EXPECT_EQ(bridge.wait_for("ttyS0: open for the program on ", 1s, after), "") << bridge.output();
        EXPECT_EQ(occurrences(bridge.output(), opened), program) << bridge.output();
        EXPECT_EQ(occurrences(bridge.output(), closed), program) << bridge.output();
    }
    const std::size_t from = bridge.output().size();
    bridge.send("read ttyS1\n");
    EXPECT_EQ(bridge.wait_for("ttyS1: ", 5s, from), "6 bytes: \"byebye\"") << bridge.output();
    bridge.stop();
}

// socat opens the pty, sets its speed, writes, puts its settings back and closes in well under
// a millisecond, mostly between two of the bridge's looks: then the settings are gone from the
// pty before the bridge could see them, and it must say where the bytes went instead of
// sending them silently at another speed.
TEST(Bridge, AProgramGoneBetweenTwoLooksHearsWhereItsBytesWent) {
    ASSERT_TRUE(run_command_interleaved({"socat", "-V"}).succeeded()) << "socat is missing: install socat";
    LabProcess bridge({"bridge", "ttyS0", "-c",
                       "cable com1 com2; open ttyS1 nonblock; stty -F ttyS1 115200 raw -echo", "--for",
                       "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    const CommandResult sent =
        run_command_interleaved({"sh", "-c", "printf hi | timeout 10 socat -u - " + pty + ",raw,b115200"});
    ASSERT_TRUE(sent.succeeded()) << sent.start_error << sent.standard_output;
    ASSERT_FALSE(bridge.wait_for("ttyS0: closed; no program holds ", 5s).empty()) << bridge.output();
    if (bridge.output().find("ttyS0: settings from the pty: 115200 bit/s") != std::string::npos) {
        // The bridge looked while socat held the pty at its speed.
        const std::size_t from = bridge.output().size();
        bridge.send("read ttyS1\n");
        EXPECT_EQ(bridge.wait_for("ttyS1: ", 5s, from), "2 bytes: \"hi\"") << bridge.output();
    } else {
        // Unseen, or seen at one look only, before it made its settings.
        EXPECT_THAT(bridge.output(),
                    AnyOf(HasSubstr("ttyS0: a program came and went between two looks; its bytes go "
                                    "at the port's own 9600 bit/s 8N1"),
                          HasSubstr("ttyS0: a program left within one look of coming; its bytes go "
                                    "at the port's own 9600 bit/s 8N1")));
    }
    bridge.stop();
}

// A program that writes and at once puts its settings back and leaves: the next look finds the
// bytes and the put-back together, and the bytes go at the settings they were written under.
TEST(Bridge, BytesWrittenJustBeforeAPutBackGoAtTheSettingsTheyWereWrittenUnder) {
    LabProcess bridge({"bridge", "ttyS0", "-c",
                       "cable com1 com2; open ttyS1 nonblock; stty -F ttyS1 115200 raw -echo", "--for",
                       "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    const std::string program =
        "import os, sys, termios, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
        "old = termios.tcgetattr(fd)\n"
        "new = list(old)\n"
        "new[4] = new[5] = termios.B115200\n"
        "termios.tcsetattr(fd, termios.TCSANOW, new)\n"
        "time.sleep(0.3)\n"
        "os.write(fd, b'hi')\n"
        "termios.tcsetattr(fd, termios.TCSANOW, old)\n"
        "os.close(fd)\n";
    const CommandResult sent =
        run_command_interleaved({"timeout", "10", "/usr/bin/python3", "-c", program, pty});
    ASSERT_TRUE(sent.succeeded()) << sent.start_error << sent.standard_output;
    ASSERT_FALSE(bridge.wait_for("ttyS0: closed; no program holds ", 5s).empty()) << bridge.output();
    const std::size_t from = bridge.output().size();
    bridge.send("read ttyS1\n");
    EXPECT_EQ(bridge.wait_for("ttyS1: ", 5s, from), "2 bytes: \"hi\"") << bridge.output();
    // The put-back reaches the port after the bytes, before it closes.
    const std::string all = bridge.stop();
    const auto fast = all.find("ttyS0: settings from the pty: 115200 bit/s");
    // The pty started at the port's rate, which the program put back.
    const auto back = all.find("ttyS0: settings from the pty: 9600 bit/s");
    const auto closed = all.find("ttyS0: closed; no program holds ");
    ASSERT_NE(fast, std::string::npos) << all;
    ASSERT_NE(back, std::string::npos) << all;
    EXPECT_LT(fast, back) << all;
    EXPECT_LT(back, closed) << all;
}

TEST(Bridge, LrzszMovesSixtyFourKibibytesIntactBetweenBridgedPortsUnderCrtscts) {
    ASSERT_TRUE(run_command_interleaved({"rz", "--version"}).succeeded())
        << "lrzsz is missing: install Debian's lrzsz";
    LabProcess bridge({"bridge", "ttyS0", "ttyS1", "-c", "cable com1 com2", "--for", "90"});
    const std::string first = bridge.wait_for("ttyS0 is ", 10s);
    const std::string second = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(first.empty() || second.empty()) << bridge.output();
    const CommandResult transfer = run_command_interleaved(
        {"timeout", "60", "/usr/bin/python3", std::string(LAB_TEST_SOURCE_DIR) + "/lrzsz_transfer.py", first,
         second, "65536"});
    EXPECT_TRUE(transfer.succeeded()) << transfer.start_error << transfer.standard_output << bridge.output();
    EXPECT_THAT(transfer.standard_output, HasSubstr("received 65536 equal"));
    const std::string all = bridge.stop();
    EXPECT_THAT(all, HasSubstr("ttyS0: settings from the pty: 115200 bit/s 8N1 crtscts"));
    EXPECT_THAT(all, HasSubstr("ttyS1: settings from the pty: 115200 bit/s 8N1 crtscts"));
}

TEST(Bridge, LinksReplaceOnlyOldLinksToPtysAndGoWhenTheBridgeEnds) {
    const auto folder = std::filesystem::temp_directory_path() / ("bridge-links-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto someones = folder / "someones-file";
    std::ofstream(someones) << "keep me";
    const CommandResult refused = run_command_interleaved(
        {SERIAL_LAB_PATH, "bridge", "ttyS0", "--link", someones.string(), "--for", "1"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(refused.standard_output,
                HasSubstr("something other than a link to a pty is there; not replaced"));
    std::ifstream kept(someones);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    const auto stale = folder / "ttyS0";
    std::filesystem::create_symlink("/dev/pts/999", stale);
    LabProcess bridge({"bridge", "ttyS0", "--link", stale.string(), "--for", "60"});
    ASSERT_FALSE(bridge.wait_for("ttyS0 is ", 10s).empty()) << bridge.output();
    EXPECT_TRUE(std::filesystem::read_symlink(stale).string().starts_with("/dev/pts/"));
    EXPECT_NE(std::filesystem::read_symlink(stale), "/dev/pts/999");
    bridge.stop();  // SIGTERM
    EXPECT_FALSE(std::filesystem::is_symlink(stale)) << "the link stayed behind";
    std::filesystem::remove_all(folder);
}

// pyserial sets a rate no code names by number: the bridge names it, keeps the port's own,
// and still takes the rest of what the program set.
TEST(Bridge, ARateWithoutACodeRunsAtTheNearestTheDivisorGivesAndTheRestStillReachesThePort) {
    LabProcess bridge({"bridge", "ttyS0", "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    const CommandResult program =
        run_command_interleaved({"timeout", "30", "/usr/bin/python3", "-c",
                                 "import serial, sys, time\n"
                                 "port = serial.Serial(sys.argv[1], baudrate=12345, rtscts=True)\n"
                                 "time.sleep(0.5)\n"
                                 "port.close()\n",
                                 pty});
    EXPECT_TRUE(program.succeeded()) << program.start_error << program.standard_output;
    EXPECT_TRUE(bridge.wait_for_text("ttyS0: closed; no program holds", 10s)) << bridge.output();
    const std::string all = bridge.stop();
    // The port's clock gives 115200 / 9 = 12800 bit/s as the nearest, through its custom divisor.
    EXPECT_THAT(
        all,
        HasSubstr("ttyS0: the pty asks for 12345 bit/s, which this kernel has no code for; the "
                  "port runs at 12800 bit/s, the nearest its clock gives (baud_base 115200 / divisor 9)"));
    EXPECT_THAT(all,
                HasSubstr("ttyS0: settings from the pty: 38400 bit/s 8N1 crtscts clocal (38400 standing for "
                          "12800 bit/s)"));
    EXPECT_THAT(all, ::testing::Not(HasSubstr("cannot run at")));
}

TEST(Bridge, WithoutDevicesSaysWhichItWantsBeforeAnySetupRuns) {
    const CommandResult lab = run_command_interleaved(
        {SERIAL_LAB_PATH, "bridge", "--setup", "/nonexistent/setup.lab", "--for", "1"});
    EXPECT_EQ(lab.exit_status, 2);
    EXPECT_THAT(lab.standard_output, HasSubstr("serial-lab bridge: which devices? (serial-lab bridge ttyS0"));
    EXPECT_THAT(lab.standard_output, ::testing::Not(HasSubstr("setup.lab"))) << "the setup ran first";
}

TEST(Bridge, RefusesAnUnknownDevice) {
    const CommandResult lab = run_command_interleaved({SERIAL_LAB_PATH, "bridge", "ttyS99", "--for", "1"});
    EXPECT_EQ(lab.exit_status, 2);
    EXPECT_THAT(lab.standard_output, HasSubstr("unknown device 'ttyS99'"));
}

}  // namespace

namespace pty_settings {

// The port's rate as the lab's prompt reads it ("stty -F ttyS0 -a": "speed 9600 baud; ...").
std::string port_speed(LabProcess& bridge, const std::string& device) {
    const std::size_t from = bridge.output().size();
    bridge.send("stty -F " + device + " -a\n");
    const std::string line = bridge.wait_for("speed ", 5s, from);
    return line.substr(0, line.find(' '));
}

// What the host's stty reads on the pty: a program's first look at the port.
std::string pty_speed(const std::string& pty) {
    const CommandResult asked = run_command_interleaved({"stty", "-F", pty, "speed"});
    std::string speed = asked.standard_output;
    while (!speed.empty() && (speed.back() == '\n' || speed.back() == '\r')) speed.pop_back();
    return speed;
}

// The pty follows the port while no program holds it: a change at the prompt shows on the
// pty within a look or two.
bool pty_shows(const std::string& pty, const std::string& speed) {
    for (int look = 0; look < 50; ++look) {
        if (pty_speed(pty) == speed) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(BridgeSettings, ThePtyStartsAtThePortsRateAndFollowsItWhileNoProgramHoldsIt) {
    LabProcess bridge({"bridge", "ttyS0", "-c", "stty -F ttyS0 57600", "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    EXPECT_EQ(pty_speed(pty), "57600") << bridge.output();
    bridge.send("stty -F ttyS0 1200\n");
    EXPECT_TRUE(pty_shows(pty, "1200")) << pty_speed(pty) << "\n" << bridge.output();
    // No program has come: the port is still closed, at the prompt's rate.
    EXPECT_EQ(port_speed(bridge, "ttyS0"), "1200") << bridge.output();
    EXPECT_THAT(bridge.stop(), Not(HasSubstr("ttyS0: open for the program")));
}

// pyserial asks for 38400 (the rate a pty starts at on its own host, which a bridge that did not
// start the pty at the port's rate would never see change), then 115200 by number through
// termios2, then a standard rate again: each reaches the port.
TEST(BridgeSettings, EveryRateAProgramSetsReachesThePortWhicheverWayItIsSet) {
    LabProcess bridge({"bridge", "ttyS0", "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    EXPECT_EQ(pty_speed(pty), "9600") << "a fresh port's rate, before any program";

    const auto go_on = std::filesystem::temp_directory_path() / ("bridge-rates-" + std::to_string(getpid()));
    std::filesystem::remove(go_on);
    CommandResult program;
    std::thread running([&] {
        program = run_command_interleaved({"timeout", "40", "/usr/bin/python3",
                                           std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_pty_rates.py", pty,
                                           go_on.string()});
    });
    // Each rate is looked for at the prompt while the program holds it there.
    std::vector<std::string> seen;
    for (const std::string rate : {"38400", "115200", "4800"}) {
        std::string speed;
        for (int look = 0; look < 50 && speed != rate; ++look) {
            speed = port_speed(bridge, "ttyS0");
            if (speed != rate) std::this_thread::sleep_for(100ms);
        }
        seen.push_back(speed);
        std::ofstream(go_on) << "looked";
    }
    running.join();
    std::filesystem::remove(go_on);
    EXPECT_TRUE(program.succeeded()) << program.start_error << program.standard_output << bridge.output();
    EXPECT_THAT(seen, ::testing::ElementsAre("38400", "115200", "4800")) << bridge.output();
    const std::string all = bridge.stop();
    EXPECT_THAT(all, Not(HasSubstr("no code for"))) << "a standard rate set by number is that rate";
    // The program left the port at 4800; the pty shows it to the next one.
    EXPECT_THAT(all, HasSubstr("ttyS0: settings from the pty: 4800 bit/s"));
}

// This host's ptys carry no parity: --line gives the port its wire framing instead, and a far
// end that expects odd parity counts every even-parity character as a parity error.
TEST(BridgeSettings, ALineFramingGivenToTheBridgeIsTheWiresWhateverThePtyCarries) {
    LabProcess bridge({"bridge", "ttyS0", "--line", "8E1", "-c",
                       "cable com1 com2; open ttyS1; stty -F ttyS1 raw -echo cs8 parenb parodd", "--for",
                       "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    EXPECT_TRUE(bridge.wait_for_text("ttyS0: the line runs 8E1 whatever a program sets on the pty", 5s))
        << bridge.output();
    const CommandResult program =
        run_command_interleaved({"timeout", "20", "/usr/bin/python3", "-c",
                                 "import serial, sys, time\n"
                                 "port = serial.Serial(sys.argv[1], baudrate=9600)\n"
                                 "port.write(b'ABCDEFGH')\nport.flush()\ntime.sleep(0.5)\nport.close()\n",
                                 pty});
    EXPECT_TRUE(program.succeeded()) << program.start_error << program.standard_output;
    EXPECT_TRUE(bridge.wait_for_text("ttyS0: open for the program on " + pty + ": 9600 bit/s 8E1", 5s))
        << bridge.output();
    // An even parity bit is never the odd one the far end expects: every character is an error.
    std::string counters;
    for (int look = 0; look < 30; ++look) {
        const std::size_t from = bridge.output().size();
        bridge.send("counters ttyS1\n");
        counters = bridge.wait_for("ttyS1: ", 2s, from);
        if (counters.find("rx 8 ") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_THAT(counters, HasSubstr("rx 8 ")) << bridge.output();
    EXPECT_THAT(counters, HasSubstr("parity 8")) << bridge.output();
    bridge.stop();
}

// A program that reads nothing for a while, without flow control, while the far end sends more
// than the pty, the bridge and the port's tty can hold: the bridge's terminal names the loss.
TEST(BridgeSettings, BytesASlowReaderLosesAreNamedOnTheBridgesTerminal) {
    LabProcess bridge({"bridge", "ttyS1", "-c", "cable com1 com2; open ttyS0; stty -F ttyS0 115200 raw -echo",
                       "--for", "60"});
    const std::string pty = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    const auto data = std::filesystem::temp_directory_path() / ("bridge-losses-" + std::to_string(getpid()));
    std::ofstream(data) << std::string(150000, 'b');
    CommandResult program;
    std::thread reading([&] {
        program = run_command_interleaved({"timeout", "30", "/usr/bin/python3", "-c",
                                           "import serial, sys, time\n"
                                           "port = serial.Serial(sys.argv[1], baudrate=115200, timeout=2)\n"
                                           "time.sleep(4)\n"
                                           "print('took', len(port.read(200000)))\n",
                                           pty});
    });
    ASSERT_TRUE(bridge.wait_for_text("ttyS1: open for the program on " + pty + ": 115200 bit/s", 10s))
        << bridge.output();
    bridge.send("write ttyS0 -f " + data.string() + "\n");
    reading.join();
    std::filesystem::remove(data);
    EXPECT_TRUE(program.succeeded()) << program.standard_output << bridge.output();
    EXPECT_TRUE(bridge.wait_for_text(" dropped with the tty full)", 10s)) << bridge.output();
    const std::string all = bridge.stop();
    EXPECT_THAT(all, ::testing::ContainsRegex(
                         "ttyS1: [0-9]+ bytes lost \\([0-9]+ bytes dropped with the tty full\\): "
                         "the reader was slower than the line, and no flow control"));
    EXPECT_THAT(
        all, ::testing::ContainsRegex("ttyS1: 0 bytes from the pty, [0-9]+ bytes to it, [0-9]+ bytes lost on "
                                      "the way in"));
}

TEST(BridgeSettings, AFramingTheLabCannotReadIsRefusedBeforeAnySetupRuns) {
    const CommandResult refused =
        test_support::run_command({SERIAL_LAB_PATH, "bridge", "ttyS0", "--line", "9Q1", "-c", "dmesg"});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_THAT(refused.standard_output + refused.standard_error, HasSubstr("serial-lab bridge: --line"));
    const CommandResult too_many =
        test_support::run_command({SERIAL_LAB_PATH, "bridge", "ttyS0", "--line", "8E1", "--line", "8N1"});
    EXPECT_EQ(too_many.exit_status, 2);
    EXPECT_THAT(too_many.standard_output + too_many.standard_error,
                HasSubstr("serial-lab bridge: more --line framings than devices"));
}

}  // namespace pty_settings
