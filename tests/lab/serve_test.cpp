// serial-lab serve with clients no one here wrote: pyserial's rfc2217:// ports (Debian's
// python3-serial, for /usr/bin/python3) at both ends of a null-modem pair and alone on a
// loopback plug, and raw sockets that break the protocol. Every server listens on loopback
// at TCP ports the system picks, so parallel runs never meet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "command.h"
#include "tests/lab/lab_process.h"

namespace {

using test_support::CommandResult;
using test_support::LabProcess;
using test_support::run_command_interleaved;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string client_script = std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_rfc2217.py";

// The server started with `arguments` after "serve", and the URL of each port it announced.
struct Server {
    explicit Server(std::vector<std::string> arguments, unsigned ports)
        : process(with_serve(std::move(arguments))) {
        for (unsigned line = 0; line < ports; ++line) {
            const std::string url = process.wait_for("ttyS" + std::to_string(line) + " is ", 10s);
            if (!url.empty()) urls.push_back(url);
        }
    }
    static std::vector<std::string> with_serve(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "serve");
        return arguments;
    }
    LabProcess process;
    std::vector<std::string> urls;
};

CommandResult run_client(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"timeout", "30", "/usr/bin/python3", client_script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command_interleaved(command);
}

// A few lines of pyserial given here rather than in a script, working on `port`, opened at `baud`.
CommandResult run_inline_client(const std::string& url, int baud, const std::string& lines) {
    const std::string program =
        "import serial, sys\nport = serial.serial_for_url(sys.argv[1], baudrate=" + std::to_string(baud) +
        ", timeout=3)\n" + lines;
    return run_command_interleaved({"timeout", "20", "/usr/bin/python3", "-c", program, url});
}

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(run_command_interleaved({"/usr/bin/python3", "-c", "import serial.rfc2217"}).succeeded())
            << "pyserial is missing: install Debian's python3-serial";
    }
};

TEST_F(Serve, PyserialPairTalksThroughTheDriverWithFramingModemLinesBreakPurgeAndFlowControl) {
    Server server({"ttyS0=0", "ttyS1=0", "-c", "cable com1 com2", "--for", "60"}, 2);
    ASSERT_EQ(server.urls.size(), 2u) << server.process.output();
    ASSERT_TRUE(server.urls[0].starts_with("rfc2217://127.0.0.1:")) << server.urls[0];

    const CommandResult client = run_client({"pair", server.urls[0], server.urls[1]});
    EXPECT_TRUE(client.succeeded()) << client.standard_output << server.process.output();
    for (const char* passed : {"framing 7E1 at 9600 both ways", "framing 8N1 at 115200 both ways",
                               "modem lines DTR->DSR/CD RTS->CTS seen by NOTIFY-MODEMSTATE", "break arrived",
                               "purge dropped what waited", "RTS/CTS held the sender without loss",
                               "DTR follows each connection"}) {
        EXPECT_THAT(client.standard_output, HasSubstr(passed));
    }

    const std::string all = server.process.stop();
    // The settings reached the port through the serial core, as the server reports them.
    EXPECT_THAT(all, HasSubstr(" set 9600 bit/s 7E1 -crtscts"));
    EXPECT_THAT(all, HasSubstr(" set 115200 bit/s 8N1 -crtscts"));
    EXPECT_THAT(all, HasSubstr(" set 115200 bit/s 8N1 crtscts"));
    // The break was counted at the receiving UART.
    const auto receiver = all.rfind("ttyS1: 127.0.0.1:");
    ASSERT_NE(receiver, std::string::npos) << all;
    EXPECT_THAT(all.substr(receiver), HasSubstr("overrun 0 break 1)")) << all;
}

TEST_F(Serve, PyserialOnALoopbackPlugReadsBackEveryByteAndItsOwnLines) {
    Server server({"ttyS0=0", "-c", "cable com1 loopback", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    const CommandResult client = run_client({"loopback", server.urls[0]});
    EXPECT_TRUE(client.succeeded()) << client.standard_output << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("read back all 256 byte values"));
    EXPECT_THAT(client.standard_output, HasSubstr("own DTR/RTS seen as DSR/CD/CTS"));
}

TEST_F(Serve, BadClientsEndOnlyTheirOwnConnection) {
    Server server({"ttyS0=0", "-c", "cable com1 loopback", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    const CommandResult client = run_client({"bad", server.urls[0].substr(std::string("rfc2217://").size())});
    EXPECT_TRUE(client.succeeded()) << client.standard_output << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("the port still serves"));
    const std::string all = server.process.stop();
    EXPECT_THAT(all, HasSubstr("refused: ttyS0 is in use by 127.0.0.1:"));
    EXPECT_THAT(all, HasSubstr(": malformed SET-BAUDRATE (2 value bytes, 4 expected); connection closed"));
    EXPECT_THAT(all, HasSubstr(": unknown COM-PORT-OPTION command 99; connection closed"));
}

// A `run` typed at the prompt takes the machine ahead of the wall clock; the machine goes on in
// real time from there, so a client is answered at once instead of after the run's length.
TEST_F(Serve, AMachineRunAheadAtThePromptGoesOnServingAtOnce) {
    Server server({"ttyS0=0", "-c", "cable com1 loopback", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    server.process.send("run 30s\ntime\n");
    ASSERT_TRUE(server.process.wait_for_text("virtual time 30.", 15s)) << server.process.output();
    const CommandResult client =
        run_inline_client(server.urls[0], 115200, "port.write(b'ping')\nprint('read back', port.read(4))\n");
    EXPECT_THAT(client.standard_output, HasSubstr("read back b'ping'")) << server.process.output();
    server.process.stop();
}

// A setting the port cannot take is answered with the port's own value, which pyserial reports
// as a refusal; the lab's terminal says what was asked and why it was not taken.
TEST_F(Serve, ASettingThePortCannotTakeIsNamedOnTheLabsTerminal) {
    Server server({"ttyS0=0", "-c", "cable com1 loopback", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    const CommandResult client =
        run_inline_client(server.urls[0], 9600,
                          "for name, value in (('baudrate', 230400), ('stopbits', 1.5)):\n"
                          "    try:\n"
                          "        setattr(port, name, value)\n"
                          "    except (serial.SerialException, ValueError):\n"
                          "        print('refused', name)\n"
                          "    setattr(port, name, {'baudrate': 9600, 'stopbits': 1}[name])\n");
    EXPECT_THAT(client.standard_output, HasSubstr("refused baudrate")) << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("refused stopbits")) << server.process.output();
    const std::string all = server.process.stop();
    EXPECT_THAT(all, HasSubstr(" asked for 230400 bit/s; the port cannot run at it and stays at 9600 bit/s"));
    EXPECT_THAT(all, HasSubstr(" asked for 1.5 stop bits; the UART has them only with 5 data bits"));
}

TEST_F(Serve, TheLabsPromptWorksOnTheMachineWhileAClientUsesIt) {
    Server server({"ttyS0=0", "-c", "cable com1 com2", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    CommandResult client;
    std::thread program([&] { client = run_client({"prompt", server.urls[0]}); });
    const bool ready = server.process.wait_for_text(" set 19200 bit/s 8N1", 15s);
    // The far end of the cable, held by the lab itself.
    server.process.send(
        "open ttyS1\nstty -F ttyS1 19200 raw -echo\nmodem ttyS1 clear DTR\nwrite ttyS1 hello\n");
    program.join();
    ASSERT_TRUE(ready) << server.process.output();
    EXPECT_TRUE(client.succeeded()) << client.standard_output << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("saw the prompt's DTR and data"));
    server.process.send("read ttyS1\nmachine bare\ncounters ttyS0\nquit\n");
    // quit, not the SIGTERM that stop() sends, is what must end it: wait for its last words.
    server.process.wait_for_text("served for ", 15s);
    const std::string all = server.process.stop();
    EXPECT_THAT(all, HasSubstr("ttyS1: 4 bytes: \"back\""));
    EXPECT_THAT(all, HasSubstr("machine: not while serial-lab serve holds this machine's ports open"));
    EXPECT_THAT(all, HasSubstr("ttyS0: rx 5 tx 4 "));
    EXPECT_THAT(all, HasSubstr("served for ")) << "quit ends the server";
}

// The prompt beside a client: its commands reach the client's port through a file of their own,
// and closing that file leaves the client's open.
TEST_F(Serve, ThePromptsModemCommandDropsTheLinesUnderAClientsFeet) {
    Server server({"ttyS0=0", "-c", "cable com1 loopback", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    CommandResult client;
    std::thread program([&] {
        client =
            run_inline_client(server.urls[0], 9600,
                              "import time\n"
                              "def within(seconds, condition):\n"
                              "    end = time.time() + seconds\n"
                              "    while time.time() < end:\n"
                              "        if condition(): return True\n"
                              "        time.sleep(0.05)\n"
                              "    return False\n"
                              "port.baudrate = 19200\n"
                              "print('own lines up', within(10, lambda: port.dsr and port.cd))\n"
                              "print('DSR and CD fell', within(10, lambda: not port.dsr and not port.cd))\n"
                              "print('read', port.read(1))\n"
                              "time.sleep(1)\n"
                              "port.write(b'y')\n"
                              "print('still open, read back', port.read(1))\n");
    });
    const bool ready = server.process.wait_for_text(" set 19200 bit/s 8N1", 15s);
    std::this_thread::sleep_for(500ms);
    server.process.send("modem ttyS0 clear DTR\nwrite ttyS0 x\nclose ttyS0\n");
    program.join();
    ASSERT_TRUE(ready) << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("own lines up True")) << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("DSR and CD fell True")) << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("read b'x'")) << server.process.output();
    EXPECT_THAT(client.standard_output, HasSubstr("still open, read back b'y'")) << server.process.output();
    const std::string all = server.process.stop();
    EXPECT_THAT(all, Not(HasSubstr("is not open"))) << "the prompt reaches the client's port";
}

// A second pyserial client meets the port in use: its open fails with pyserial's own
// SerialException (the server lets it go gently), never a broken pipe.
TEST_F(Serve, ASecondPyserialClientIsRefusedWithASerialException) {
    Server server({"ttyS0=0", "-c", "cable com1 loopback", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    CommandResult first;
    std::thread holding([&] {
        first = run_inline_client(server.urls[0], 9600, "import time\ntime.sleep(6)\nprint('held')\n");
    });
    ASSERT_TRUE(server.process.wait_for_text(" connected", 15s)) << server.process.output();
    const CommandResult second =
        run_command_interleaved({"timeout", "20", "/usr/bin/python3", "-c",
                                 "import serial, sys\n"
                                 "try:\n"
                                 "    serial.serial_for_url(sys.argv[1], baudrate=9600, timeout=3)\n"
                                 "    print('opened')\n"
                                 "except serial.SerialException as refused:\n"
                                 "    print('refused:', refused)\n",
                                 server.urls[0]});
    holding.join();
    EXPECT_TRUE(second.succeeded()) << second.standard_output << server.process.output();
    EXPECT_THAT(second.standard_output, HasSubstr("refused:"));
    EXPECT_THAT(second.standard_output, Not(HasSubstr("BrokenPipe")));
    EXPECT_THAT(first.standard_output, HasSubstr("held"));
    EXPECT_THAT(server.process.stop(), HasSubstr("(one client at a time); try again once it has gone"));
}

// A client that reads nothing while the far end sends faster than anything drains: the server's
// terminal names the bytes the port lost, once the burst is over.
TEST_F(Serve, BytesAPortLosesAreToldOnTheServersTerminal) {
    Server server(
        {"ttyS0=0", "-c", "cable com1 com2; open ttyS1; stty -F ttyS1 115200 raw -echo", "--for", "60"}, 1);
    ASSERT_EQ(server.urls.size(), 1u) << server.process.output();
    CommandResult client;
    std::thread program([&] {
        client = run_inline_client(server.urls[0], 115200,
                                   "import time\nport.rtscts = False\ntime.sleep(5)\n"
                                   "print('took', len(port.read(100000)))\n");
    });
    // More than the port's tty holds (its read queue and its buffers) while no one reads it.
    const auto data = std::filesystem::temp_directory_path() / ("serve-losses-" + std::to_string(getpid()));
    std::ofstream(data) << std::string(150000, 'u');
    ASSERT_TRUE(server.process.wait_for_text(" set 115200 bit/s 8N1", 15s)) << server.process.output();
    server.process.send("write ttyS1 -f " + data.string() + "\n");
    program.join();
    std::filesystem::remove(data);
    EXPECT_TRUE(server.process.wait_for_text(" dropped with the tty full)", 10s)) << server.process.output();
    const std::string all = server.process.stop();
    EXPECT_THAT(all,
                ::testing::ContainsRegex(
                    "ttyS0: [0-9]+ bytes lost \\([0-9]+ bytes dropped with the tty full\\): the reader "
                    "was slower than the line, and no flow control \\(crtscts, ixoff\\) held the sender"));
}

struct Refusal {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* message;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class ServeRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ServeRefuses, WithOneLineAndAnExitStatus) {
    std::vector<std::string> command{SERIAL_LAB_PATH, "serve"};
    command.insert(command.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    command.insert(command.end(), {"--for", "1"});
    const CommandResult lab = run_command_interleaved(command);
    EXPECT_EQ(lab.exit_status, GetParam().status) << lab.standard_output;
    EXPECT_THAT(lab.standard_output, HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments, ServeRefuses,
    ::testing::Values(
        Refusal{"UnknownDevice", {"ttyS99=0"}, 2, "unknown device 'ttyS99'"},
        Refusal{"NoTcpPort", {"ttyS0"}, 2, "'ttyS0': say which TCP port, as in ttyS0=7000"},
        Refusal{"NoPorts", {}, 2, "serial-lab serve: which ports? (serial-lab serve ttyS0=7000"},
        // A script alone names no port: refused before the script runs.
        Refusal{"OnlyAScript", {"/nonexistent/setup.lab"}, 2, "serial-lab serve: which ports?"},
        Refusal{"TcpPortOutOfRange", {"ttyS0=70000"}, 2, "TCP port"},
        Refusal{"PortWithoutUart", {"ttyS2=0"}, 1, "ttyS2 has no UART"},
        Refusal{"SameDeviceTwice", {"ttyS0=0", "ttyS0=0"}, 2, "ttyS0 is named twice"},
        Refusal{"NotAnAddress", {"ttyS0=0", "--address", "x:1"}, 2, "--address x:1: not an IPv4"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command line that names a port wrongly is refused before the setup runs and before any
// port listens or any pty is made, however late in the line the wrong name comes.
TEST(RealTimeRunNames, AreCheckedBeforeAnySetupRunsOrAnyPortIsOffered) {
    const std::vector<std::vector<std::string>> lines{
        {"serve", "ttyS0=0", "ttyS1=0", "ttyS0=0"},
        {"serve", "ttyS0=0", "--address", "foo"},
        {"bridge", "ttyS0", "ttyS1", "ttyS0"},
        {"bridge", "ttyS0", "ttyS99"},
    };
    for (const auto& line : lines) {
        std::vector<std::string> command{SERIAL_LAB_PATH};
        command.insert(command.end(), line.begin(), line.end());
        command.insert(command.end(), {"-c", "echo the setup ran", "--for", "1"});
        const CommandResult lab = run_command_interleaved(command);
        EXPECT_EQ(lab.exit_status, 2) << line.back() << ": " << lab.standard_output;
        EXPECT_THAT(lab.standard_output, ::testing::Not(HasSubstr("the setup ran"))) << line.back();
        for (const char* offered : {" is rfc2217://", " is /dev/"})
            EXPECT_THAT(lab.standard_output, ::testing::Not(HasSubstr(offered))) << "offered a port first";
    }
}

TEST(ServeListening, ATcpPortInUseIsNamedWithTheReason) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const CommandResult lab =
        run_command_interleaved({SERIAL_LAB_PATH, "serve", "ttyS0=" + port, "--for", "1"});
    close(taken);
    EXPECT_EQ(lab.exit_status, 1);
    EXPECT_THAT(lab.standard_output,
                HasSubstr("serial-lab serve: ttyS0: 127.0.0.1:" + port + ": Address already in use"));
}

}  // namespace
