// Machine-readable output as real programs read it: jq over a whole run under --json, and
// Python's json module over what read reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace {

using nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Under --json, standard output is JSON lines alone: jq takes every one of them, and they are
// the objects of the JSON commands in the script's order; the text of the other commands (echo,
// help) goes to standard error.
TEST(JsonPeers, JqReadsEveryLineOfARunThatUsesEveryJsonCommand) {
    const auto run = test_support::run_command(
        {SERIAL_LAB_PATH, "--json", std::string(LAB_TEST_SOURCE_DIR) + "/every_json_command.lab"});
    ASSERT_TRUE(run.succeeded()) << run.start_error << run.standard_error;
    const auto jq = test_support::run_command({"jq", "-c", "."}, {.standard_input = run.standard_output});
    EXPECT_TRUE(jq.succeeded()) << jq.start_error << jq.standard_error
                                << "\n(jq comes with the Debian package jq; scripts/deps installs it)\n"
                                << run.standard_output;
    EXPECT_EQ(lines_of(jq.standard_output).size(), lines_of(run.standard_output).size());
    std::vector<std::string> commands;
    for (const auto& line : lines_of(run.standard_output)) {
        const json object = json::parse(line, nullptr, false);
        ASSERT_TRUE(object.is_object()) << "not a JSON object: " << line;
        commands.push_back(object.at("command"));
    }
    EXPECT_THAT(commands, ::testing::ElementsAre("hardware", "dmesg", "stty", "stty", "setserial",
                                                 "setserial", "wait", "read", "read", "modem", "modem",
                                                 "counters", "transfer", "port", "regs", "irq", "time"));
    EXPECT_THAT(run.standard_error, ::testing::HasSubstr("the text of echo goes beside the JSON"));
    EXPECT_THAT(run.standard_error, ::testing::HasSubstr("usage: read ttySN"));
}

// What a test harness written in Python sees of read: the bytes (as hex and as text, where a byte
// that is no UTF-8 reads as U+FFFD), a flag for each byte (a break marked by parmrk as 0377 0
// and a 0 flagged as a break), and an end of file as its own answer.
TEST(JsonPeers, PythonReadsBytesFlagsAndEndOfFile) {
    const auto run = test_support::run_command(
        {SERIAL_LAB_PATH, "-c",
         "cable com1 com2; insmod 8250; open ttyS0 raw; open ttyS1; stty -F ttyS1 -echo parmrk; "
         "write ttyS0 ab; break ttyS0 10ms; run 2ms; write ttyS0 \"\\n\\x04\"; run 10ms; "
         "read ttyS1 json; read ttyS1 json"});
    ASSERT_TRUE(run.succeeded()) << run.start_error << run.standard_error;
    const auto python = test_support::run_command(
        {"/usr/bin/python3", "-c",
         "import json, sys\n"
         "for line in sys.stdin:\n"
         "    o = json.loads(line)\n"
         "    print('|'.join([o['command'], o['device'], o['hex'], ascii(o['text']), ','.join(o['flags']),\n"
         "                    str(o['end_of_file'])]))\n"},
        {.standard_input = run.standard_output});
    ASSERT_TRUE(python.succeeded()) << python.start_error << python.standard_error << run.standard_output;
    EXPECT_EQ(
        python.standard_output,
        "read|ttyS1|6162ff00000a|'ab\\ufffd\\x00\\x00\\n'|normal,normal,normal,normal,break,normal|False\n"
        "read|ttyS1||''||True\n");
}

}  // namespace
