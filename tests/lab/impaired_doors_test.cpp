// Real peers on damaged lines, through the doors: lrzsz's ZMODEM moves 64 KiB through two
// bridged ports whose lines both flip bits, and the file arrives whole after the resends its
// CRCs asked for (on perfect lines it needs none); pyserial over rfc2217:// hears of the parity
// errors the receiving UART counted, from another port's chip or from a host endpoint (a modem)
// impaired at the serve's prompt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "command.h"
#include "tests/lab/lab_process.h"

namespace lab {
namespace {

using test_support::CommandResult;
using test_support::LabProcess;
using test_support::run_command_interleaved;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct LineCase {
    std::string name;
    std::string setup;  // after the cable
    bool damaged;
};

void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

class ImpairedBridge : public ::testing::TestWithParam<LineCase> {};

// sz's resends, as the transfer script counts them from sz's progress.
int resends(const std::string& output) {
    const std::string said = "sz sent again from an earlier place ";
    const auto at = output.find(said);
    if (at == std::string::npos) return -1;
    return std::stoi(output.substr(at + said.size()));
}

TEST_P(ImpairedBridge, LrzszMovesSixtyFourKibibytesIntactResendingWhatTheLineDamaged) {
    ASSERT_TRUE(run_command_interleaved({"rz", "--version"}).succeeded())
        << "lrzsz is missing: install Debian's lrzsz";
    LabProcess bridge(
        {"bridge", "ttyS0", "ttyS1", "-c", "cable com1 com2; " + GetParam().setup, "--for", "100"});
    const std::string first = bridge.wait_for("ttyS0 is ", 10s);
    const std::string second = bridge.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(first.empty() || second.empty()) << bridge.output();
    const CommandResult transfer = run_command_interleaved(
        {"timeout", "80", "/usr/bin/python3", std::string(LAB_TEST_SOURCE_DIR) + "/lrzsz_transfer.py", first,
         second, "65536", "retries"});
    EXPECT_TRUE(transfer.succeeded()) << transfer.start_error << transfer.standard_output << bridge.output();
    EXPECT_THAT(transfer.standard_output, HasSubstr("received 65536 equal"));
    const int sent_again = resends(transfer.standard_output);
    RecordProperty("sz_resends", sent_again);
    std::cout << "sz sent again " << sent_again << " times\n";
    if (GetParam().damaged) {
        // What the lines did, from the bridge's own prompt.
        ASSERT_TRUE(bridge.send("impair\n"));
        EXPECT_TRUE(bridge.wait_for_text("com2: ber=1e-05 seed=2", 5s)) << bridge.output();
        EXPECT_GT(sent_again, 0) << transfer.standard_output;
    } else {
        EXPECT_EQ(sent_again, 0) << transfer.standard_output;
    }
    const std::string all = bridge.stop();
    if (GetParam().damaged) {
        // The data went from ttyS0 (com1) to ttyS1; the other way carried only rz's answers.
        const auto line = all.find("com1: ber=1e-05 seed=1; ");
        ASSERT_NE(line, std::string::npos) << all;
        EXPECT_THAT(all.substr(line, all.find('\n', line) - line), Not(HasSubstr(" 0 flipped"))) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ImpairedBridge,
    ::testing::Values(LineCase{"perfect", "hardware", false},
                      LineCase{"ber_1e5_both_ends",
                               "impair com1 ber=1e-5 seed=1; impair com2 ber=1e-5 seed=2", true}),
    [](const auto& info) { return info.param.name; });

// The count after `word` in the last line of `text` that has it ("parity 38 overrun").
int count_after(const std::string& text, const std::string& word) {
    const auto at = text.rfind(word);
    if (at == std::string::npos) return -1;
    return std::stoi(text.substr(at + word.size()));
}

// The receiving port's parity count as its connection closed (in the server's output) against the
// NOTIFY-LINESTATE notifications pyserial heard. One notification says the count rose since the
// last, so two errors between two looks share one: never more notifications than errors, and
// nearly as many.
void expect_notified_as_counted(const std::string& server_output, const std::string& client_output) {
    const int parity_counted = count_after(server_output, " parity ");
    const int notified = count_after(client_output, "parity notifications ");
    ASSERT_GT(parity_counted, 0) << server_output;
    EXPECT_LE(notified, parity_counted) << client_output << server_output;
    EXPECT_GE(notified, parity_counted * 8 / 10) << client_output << server_output;
    std::cout << "parity errors counted " << parity_counted << ", notified " << notified << "\n";
}

TEST(ImpairedServe, PyserialHearsOfEachParityErrorTheReceivingUartCounted) {
    ASSERT_TRUE(run_command_interleaved({"/usr/bin/python3", "-c", "import serial.rfc2217"}).succeeded())
        << "pyserial is missing: install Debian's python3-serial";
    LabProcess server(
        {"serve", "ttyS0=0", "ttyS1=0", "-c", "cable com1 com2; impair com1 ber=2e-4 seed=4", "--for", "60"});
    const std::string sender = server.wait_for("ttyS0 is ", 10s);
    const std::string receiver = server.wait_for("ttyS1 is ", 10s);
    ASSERT_FALSE(sender.empty() || receiver.empty()) << server.output();
    const CommandResult client = run_command_interleaved(
        {"timeout", "40", "/usr/bin/python3", std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_line_errors.py",
         sender, receiver, "20000"});
    ASSERT_TRUE(client.succeeded()) << client.start_error << client.standard_output << server.output();
    const std::string all = server.stop();
    expect_notified_as_counted(all, client.standard_output);
}

struct WhereSet {
    std::string name;
    bool at_prompt;  // else in the setup
};

void PrintTo(const WhereSet& row, std::ostream* out) { *out << row.name; }

class ImpairedServeHost : public ::testing::TestWithParam<WhereSet> {};

// A modem on com1 sends 12000 characters toward a pyserial client that holds ttyS0; its line,
// impaired from the serve's setup or typed at its prompt while the client holds the port, flips
// bits on the way, and the client hears of the parity errors com1 counted.
TEST_P(ImpairedServeHost, PyserialHearsOfParityErrorsOnWhatAnImpairedHostEndpointSent) {
    ASSERT_TRUE(run_command_interleaved({"/usr/bin/python3", "-c", "import serial.rfc2217"}).succeeded())
        << "pyserial is missing: install Debian's python3-serial";
    const std::string impairment = "impair modem ber=2e-4 seed=4";
    LabProcess server(
        {"serve", "ttyS0=0", "-c",
         "host attach com1 baud=115200 format=8E1 name=modem; host lines modem cts=1 dsr=1 dcd=1" +
             (GetParam().at_prompt ? std::string() : "; " + impairment),
         "--for", "60"});
    const std::string reader = server.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(reader.empty()) << server.output();
    CommandResult client;
    std::thread reading([&] {
        client = run_command_interleaved({"timeout", "40", "/usr/bin/python3",
                                          std::string(LAB_TEST_SOURCE_DIR) + "/pyserial_line_errors.py", "-",
                                          reader, "0"});
    });
    const bool connected = server.wait_for_text(" connected\n", 10s);
    if (GetParam().at_prompt) server.send(impairment + "\n");
    // The client's settings and line-state mask go ahead of the modem's first character.
    std::this_thread::sleep_for(1s);
    // Bytes of every value, as escapes: a stream of one pattern can keep a misframed receiver
    // misframed for many characters after one flipped start bit.
    std::uint32_t state = 1;
    for (int line = 0; line < 3; ++line) {
        std::string text;
        for (int i = 0; i < 4000; ++i) {
            state = state * 1664525u + 1013904223u;
            text += fmt::format("\\x{:02x}", state >> 24);
        }
        server.send("host send modem \"" + text + "\"\n");
    }
    reading.join();
    ASSERT_TRUE(connected) << server.output();
    ASSERT_TRUE(client.succeeded()) << client.start_error << client.standard_output << server.output();
    // A flipped start bit can misframe a character or two; nearly all arrive.
    EXPECT_GE(count_after(client.standard_output, "received "), 11900) << client.standard_output;
    ASSERT_TRUE(server.send("impair modem\n"));
    EXPECT_TRUE(server.wait_for_text("modem: ber=0.0002 seed=4; 132000 bits, ", 5s)) << server.output();
    const std::string all = server.stop();
    expect_notified_as_counted(all, client.standard_output);
}

INSTANTIATE_TEST_SUITE_P(Doors, ImpairedServeHost,
                         ::testing::Values(WhereSet{"in_the_setup", false}, WhereSet{"at_the_prompt", true}),
                         [](const auto& info) { return info.param.name; });

// A modem on com1 sends toward a program that holds ttyS0's pty under bridge: impaired at the
// bridge's prompt, the modem's 'U's arrive damaged; cleared there, its next bytes arrive whole.
TEST(ImpairedBridgeHost, ThePromptDamagesWhatAModemSendsToABridgedProgramAndClearsIt) {
    LabProcess bridge({"bridge", "ttyS0", "-c",
                       "host attach com1 baud=115200 name=modem; host lines modem cts=1 dsr=1 dcd=1", "--for",
                       "60"});
    const std::string pty = bridge.wait_for("ttyS0 is ", 10s);
    ASSERT_FALSE(pty.empty()) << bridge.output();
    CommandResult program;
    std::thread reading([&] {
        program = run_command_interleaved({"timeout", "30", "/usr/bin/python3",
                                           std::string(LAB_TEST_SOURCE_DIR) + "/pty_read_until.py", pty,
                                           "END", "20"});
    });
    // The bridge looks at the pty every 20 ms: give it time to open the port behind it.
    std::this_thread::sleep_for(1s);
    bridge.send("impair modem ber=1e-2 seed=3\nhost send modem " + std::string(200, 'U') + "\n");
    std::this_thread::sleep_for(1s);
    bridge.send("impair\nimpair modem clear\nhost send modem END\n");
    reading.join();
    ASSERT_TRUE(program.succeeded()) << program.start_error << program.standard_output << bridge.output();
    EXPECT_THAT(program.standard_output, HasSubstr("marker came")) << bridge.output();
    EXPECT_THAT(program.standard_output, Not(HasSubstr(", 0 not U"))) << "the damaged line changed nothing";
    const std::string all = bridge.stop();
    const auto line = all.find("modem: ber=0.01 seed=3; 2000 bits, ");
    ASSERT_NE(line, std::string::npos) << all;
    EXPECT_THAT(all.substr(line, all.find('\n', line) - line), Not(HasSubstr(" 0 flipped"))) << all;
}

}  // namespace
}  // namespace lab
