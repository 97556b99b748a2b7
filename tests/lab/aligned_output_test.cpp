// Listings whose columns line up whatever the lengths of the names in them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits on newlines; a final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Where `word` starts on each line that holds it, for lines that hold any of `markers`.
std::vector<std::size_t> columns_of(const std::string& text, const std::vector<std::string>& markers) {
    // Each line contributes at most one position: that of the first marker in `markers` order that
    // it holds, not the leftmost. Lines holding none are skipped, so callers compare the count
    // with the lines they expect.
    std::vector<std::size_t> columns;
    for (const auto& line : lines_of(text)) {
        for (const auto& marker : markers) {
            if (const auto at = line.find(marker); at != std::string::npos) {
                columns.push_back(at);
                break;
            }
        }
    }
    return columns;
}

using AlignedOutputTest = testing::LabTest;

TEST_F(AlignedOutputTest, HardwareLinesUpLongModelAndBoardNames) {
    // One board has a long name, and com2 and a platform device add rows whose names differ in
    // length from the chips'.
    run("board add rsa io=0x100 irq=5 name=rsa0\n"
        "board add mmio phys=0xfe000000 shift=2 width=4 chip=xr16c2550 irq=10 trigger=level "
        "name=a-rather-long-board-name\n"
        "host attach com2\nplatform add serial8250 rsa0");
    const std::string listing = output_of("hardware");
    EXPECT_THAT(listing, HasSubstr("RSA board 16550A"));
    // The address and the wiring columns start at the same place on every chip line.
    const auto addresses = columns_of(listing, {" io 0x", " mem 0x"});
    // Four chip lines are expected, each with an io or mem address.
    ASSERT_EQ(addresses.size(), 4u) << listing;
    EXPECT_THAT(addresses, Each(addresses.front())) << listing;
    const auto wiring = columns_of(listing, {" irq ", " no irq"});
    ASSERT_EQ(wiring.size(), 4u) << listing;
    EXPECT_THAT(wiring, Each(wiring.front())) << listing;
    // Hosts and board devices line up under the names too.
    const auto second_column =
        columns_of(listing, {" host endpoint", " board device", " PC16550D", " RSA board", " XR16C2550"});
    // The six rows are the chips plus the host endpoint and the board device; all must start their
    // second column at one place.
    ASSERT_EQ(second_column.size(), 6u) << listing;
    EXPECT_THAT(second_column, Each(second_column.front())) << listing;
}

TEST_F(AlignedOutputTest, ChipModelsNameTheDatasheetPartInItsOwnColumn) {
    const std::string listing = output_of("chip models");
    const auto types = columns_of(listing, {"type ", "nothing answers", "FOUND BY"});
    // Every line, header included, must hold one marker, so the count of positions must equal the
    // count of lines.
    EXPECT_EQ(types.size(), lines_of(listing).size()) << listing;
    EXPECT_THAT(types, Each(types.front())) << listing;
    // The plain 16550A is not called by the name of the driver's type 14.
    for (const auto& line : lines_of(listing)) {
        if (line.starts_with("16550a ")) {
            EXPECT_THAT(line, HasSubstr("PC16550D"));
        }
        if (line.find("NS16550A") != std::string::npos) {
            EXPECT_THAT(line, HasSubstr("type 14"));
        }
    }
}

TEST_F(AlignedOutputTest, CountersOfSeveralPortsLineUp) {
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\nstty -F ttyS1 raw "
        "-echo\n"
        "transfer ttyS0 ttyS1 size=1234");
    // ttyS2 is never opened here, yet it still takes its line, making three rows per counter.
    const std::string counters = output_of("counters ttyS0 ttyS1 ttyS2");
    for (const char* field : {" tx ", " frame ", " ri "}) {
        const auto at = columns_of(counters, {field});
        ASSERT_EQ(at.size(), 3u) << counters;
        EXPECT_THAT(at, Each(at.front())) << field << "\n" << counters;
    }
    // Padding must not be left after the last column.
    EXPECT_THAT(lines_of(counters), Each(Not(::testing::EndsWith(" "))));
}

TEST_F(AlignedOutputTest, TraceKeepsItsColumnsBesideALongChipName) {
    // The long chip name is added before tracing starts, so the opens of both ports put it and
    // com1 on trace lines.
    run("chip add 16550a io=0x3e8 irq=5 name=a-rather-long-chip-name\ninsmod 8250\ntrace on\nopen ttyS2\n"
        "open ttyS0");
    const std::string trace = output_of("trace show");
    ASSERT_THAT(trace, HasSubstr("a-rather-long-chip-name"));
    ASSERT_THAT(trace, HasSubstr(" com1 "));
    const auto addresses = columns_of(trace, {" 0x03"});
    // Each trace line must hold the " 0x03" marker for the columns to be checked on all of them.
    EXPECT_EQ(addresses.size(), lines_of(trace).size());
    EXPECT_THAT(addresses, Each(addresses.front())) << trace;
}

// Every setting 'chip add' takes is in its help.
TEST_F(AlignedOutputTest, ChipHelpListsEverySettingChipAddTakes) {
    const std::string help = output_of("help chip");
    for (const char* key : {"io=", "irq=", "trigger=", "clock=", "gate=", "name="})
        EXPECT_THAT(help, HasSubstr(key)) << key;
    const std::string board_help = output_of("help board");
    for (const char* key : {"io=", "phys=", "irq=", "trigger=", "chip=", "shift=", "width=", "clock=",
                            "gate=", "names=", "name="})
        EXPECT_THAT(board_help, HasSubstr(key)) << key;
}

TEST_F(AlignedOutputTest, HelpExplainsTheConcepts) {
    const std::string page = output_of("help concepts");
    for (const char* idea : {"virtual time", "machine", "chip vs ttyS", "cable vs host", "probe"})
        EXPECT_THAT(page, HasSubstr(idea));
    // The top-level help must point readers to the concepts page.
    EXPECT_THAT(output_of("help"), HasSubstr("'help concepts'"));
}

}  // namespace
}  // namespace lab
