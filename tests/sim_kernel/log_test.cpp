// The kernel log: priorities from the "<N>" prefix, continuation of open lines, the dmesg
// formats with virtual timestamps, and stack dumps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drivers/serial/kernel/printk.h"
#include "sim/kernel/machine.h"

namespace sim::kernel {
namespace {

// Each entry in writes is one printk call. lines holds the (priority, text) pairs expected in the
// log, and text has the prefix and newline removed.
struct PriorityCase {
    std::vector<std::string> writes;
    std::vector<std::pair<int, std::string>> lines;
};

class LogPriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(LogPriorityTest, ParsesThePrefixAtLineStarts) {
    Machine machine;
    // The text is passed through "%s" so that any percent sign in it is printed as it is, not read
    // as a conversion.
    for (const std::string& text : GetParam().writes) printk("%s", text.c_str());
    const auto& records = machine.log().records();
    // On a count mismatch the whole log is printed to show what was recorded.
    ASSERT_EQ(records.size(), GetParam().lines.size()) << machine.log().dmesg();
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].priority, GetParam().lines[i].first) << i;
        EXPECT_EQ(records[i].text, GetParam().lines[i].second) << i;
    }
}

// Lines without a valid prefix get priority 4, as the unprefixed cases show.
INSTANTIATE_TEST_SUITE_P(
    Table, LogPriorityTest,
    ::testing::Values(PriorityCase{{"<6>Serial: driver\n"}, {{6, "Serial: driver"}}},
                      PriorityCase{{"no prefix\n"}, {{4, "no prefix"}}},
                      PriorityCase{{"<3>error\n"}, {{3, "error"}}},
                      PriorityCase{{"<0>emergency\n"}, {{0, "emergency"}}},
                      // Only 0 to 7 are priorities; anything else is text at the default priority.
                      PriorityCase{{"<8>not a priority\n"}, {{4, "<8>not a priority"}}},
                      PriorityCase{{"<x>odd\n"}, {{4, "<x>odd"}}},
                      // Every line of a message starts afresh; one without a prefix gets the default.
                      PriorityCase{{"<3>first\nsecond\n<6>third\n"},
                                   {{3, "first"}, {4, "second"}, {6, "third"}}},
                      // A message without a newline leaves its line open; a prefix inside it is plain text.
                      PriorityCase{{"<6>ttyS0 at ", "<4>I/O 0x3f8\n"}, {{6, "ttyS0 at <4>I/O 0x3f8"}}},
                      PriorityCase{{"WARNING: at file.cpp:12 size_fifo()\n"},
                                   {{4, "WARNING: at file.cpp:12 size_fifo()"}}}));

TEST(LogTest, FormatsLikeDmesgWithVirtualTimestamps) {
    Machine machine;
    // 1500 ms plus 7 µs gives 1 second and 500007 microseconds. The seconds are padded to five
    // characters and the fraction has six digits: "[    1.500007]".
    machine.run_for(std::chrono::milliseconds(1500) + std::chrono::microseconds(7));
    printk("<6>Serial: 8250/16550 driver\n");
    EXPECT_EQ(machine.log().dmesg(), "[    1.500007] Serial: 8250/16550 driver\n");
    // The raw format keeps the priority prefix in front of the timestamp.
    EXPECT_EQ(machine.log().dmesg(LogFormat::raw), "<6>[    1.500007] Serial: 8250/16550 driver\n");
}

TEST(LogTest, PrintkFormatsLongMessagesWhole) {
    Machine machine;
    const std::string long_text(3000, 'x');
    // The return value counts the whole formatted text: 3000 x's plus "<6>", a space, "42" and the
    // newline, which is 3000 + 7. The stored text keeps neither the prefix nor the newline.
    EXPECT_EQ(printk("<6>%s %d\n", long_text.c_str(), 42), static_cast<int>(long_text.size()) + 7);
    ASSERT_EQ(machine.log().records().size(), 1u);
    EXPECT_EQ(machine.log().records()[0].text, long_text + " 42");
}

TEST(LogTest, KeepsTheNewestLinesWithinItsBytes) {
    MachineSettings settings;
    // Each line is about 109 characters of text, so 1000 lines overflow the smallest ring many
    // times.
    settings.log_bytes = smallest_log_bytes;
    Machine machine{settings};
    const std::string hundred(100, 'x');
    for (int i = 0; i < 1000; ++i) printk("line %03d %s\n", i, hundred.c_str());
    const auto& records = machine.log().records();
    EXPECT_LE(machine.log().dmesg(LogFormat::raw).size(), smallest_log_bytes);
    EXPECT_GT(machine.log().dmesg(LogFormat::raw).size(), smallest_log_bytes - 200)
        << "the ring is used, not emptied";
    EXPECT_EQ(records.back().text, "line 999 " + hundred);
    EXPECT_EQ(records.front().text.substr(0, 8), fmt::format("line {:03}", 1000 - records.size()));
}

TEST(LogTest, ALineLargerThanTheRingKeepsItsBeginningAndTheLogStaysBounded) {
    Machine machine;  // the default ring: 128 KiB
    const std::string huge(1 << 20, 'y');
    // Each 1 MiB line is larger than the whole ring, so each write pushes out the one before it,
    // leaving one record.
    for (int i = 0; i < 50; ++i) printk("<3>8250: bad nr_uarts=%s\n", huge.c_str());
    ASSERT_EQ(machine.log().records().size(), 1u);
    // "8250: bad nr_uarts=" is 19 characters, so the first 22 show that the start of the line
    // survived truncation.
    EXPECT_EQ(machine.log().records().front().text.substr(0, 22), "8250: bad nr_uarts=yyy");
    EXPECT_LE(machine.log().bytes_used(), default_log_bytes);
    // A later short line must still fit without the ring growing past its bound.
    printk("<6>after\n");
    EXPECT_LE(machine.log().bytes_used(), default_log_bytes);
    EXPECT_EQ(machine.log().records().back().text, "after");
}

TEST(LogTest, DumpStackWritesTheCallersFrames) {
    Machine machine;
    dump_stack();
    EXPECT_TRUE(machine.log().contains("Call Trace:"));
    // At least two frame lines are expected, each marked " [<".
    EXPECT_GE(machine.log().count_containing(" [<"), 2u) << machine.log().dmesg();
    // The program is linked -rdynamic, so its frames have names.
    EXPECT_TRUE(machine.log().contains("sim_kernel_tests")) << machine.log().dmesg();
}

}  // namespace
}  // namespace sim::kernel
