/*
 * Tests the setserial-style layer in three parts. The first formats a SerialInfo record in the
 * three report layouts. The second parses a list of setserial words into a change, which is
 * checked as a whole and only then applied to a record with applied_to. The third maps UART type
 * names to numbers and back. words_of turns plain strings into the word list that
 * parse_setserial_words takes.
 */
#include "tools/serial-lab/tty/setserial_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plain_words.h"

namespace lab {
namespace {

// A first port's record to start each test from. The report test below shows its flags word as
// "spd_normal skip_test configure_on_add", and the type-name test shows its type 4 as 16550A.
SerialInfo com1() {
    SerialInfo info;
    info.line = 0;
    info.type = 4;
    info.type_name = "16550A";
    info.port = 0x3f8;
    info.irq = 4;
    info.flags = 0x10000040;
    info.baud_base = 115200;
    info.close_delay = 50;
    info.closing_wait = 3000;
    return info;
}

// The port always prints as four hex digits (0x03f8). Only the all layout adds the line number,
// the timing fields and the flags, and it ends with a blank line.
TEST(SetserialReport, FormatsAsSetserialDoes) {
    EXPECT_EQ(format_setserial(com1(), SetserialReport::plain),
              "/dev/ttyS0, UART: 16550A, Port: 0x03f8, IRQ: 4\n");
    EXPECT_EQ(format_setserial(com1(), SetserialReport::all),
              "/dev/ttyS0, Line 0, UART: 16550A, Port: 0x03f8, IRQ: 4\n"
              "\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
              "\tclosing_wait: 3000\n"
              "\tFlags: spd_normal skip_test configure_on_add\n\n");
    EXPECT_EQ(format_setserial(com1(), SetserialReport::boot),
              "/dev/ttyS0 at 0x03f8 (irq = 4) is a 16550A\n");
}

// The whole word list becomes one change before anything is applied. ^skip_test clears that flag,
// and spd_vhi takes the place of spd_normal rather than joining it, while configure_on_add, which
// no word touched, is kept. The name 16c950 becomes type 10.
TEST(SetserialWords, ChangesAreCollectedBeforeAnythingIsDone) {
    const auto words = words_of({"port", "0x2e8", "irq", "5", "uart", "16c950", "^skip_test", "spd_vhi",
                                 "low_latency", "baud_base", "921600"});
    const auto change = parse_setserial_words(words);
    ASSERT_TRUE(change.ok()) << change.error().message;
    const SerialInfo after = change->applied_to(com1());
    EXPECT_EQ(after.port, 0x2e8u);
    EXPECT_EQ(after.irq, 5);
    EXPECT_EQ(after.type, 10u);
    EXPECT_EQ(after.baud_base, 921600u);
    EXPECT_EQ(format_serial_flags(after.flags), "spd_vhi low_latency configure_on_add");
    EXPECT_TRUE(change->changes_settings());
}

// Each list fails on its own: a key with no value, a port past 32 bits, a close_delay of 65536, a
// non-number, an unknown UART name, an unknown word, and ^ before something that is not a flag.
TEST(SetserialWords, BadWordsAreRefused) {
    for (std::vector<std::string> bad : {std::vector<std::string>{"port"},
                                         {"port", "0x100000000"},
                                         {"close_delay", "65536"},
                                         {"irq", "x"},
                                         {"uart", "16551"},
                                         {"frobnicate"},
                                         {"^nothing"}}) {
        const auto words = words_of(bad);
        EXPECT_FALSE(parse_setserial_words(words).ok()) << bad.front();
    }
}

// A number the record carries is passed on, however unlikely: the port's own check decides.
TEST(SetserialWords, NumbersTheRecordCarriesAreLeftToThePort) {
    // Values that fit the record's fields pass parsing unchanged, even when they are implausible.
    const auto change = parse_setserial_words(words_of({"port", "0x10000", "irq", "5000"}));
    ASSERT_TRUE(change.ok());
    EXPECT_EQ(change->port, 0x10000u);
    EXPECT_EQ(change->irq, 5000);
}

// Names match without regard to case, a bare decimal is taken as the type number itself, and an
// unknown number names itself "unknown" instead of failing.
TEST(UartTypeNames, NamesAndNumbers) {
    EXPECT_EQ(uart_type_from_name("16550A"), 4u);
    EXPECT_EQ(uart_type_from_name("16550a"), 4u);
    EXPECT_EQ(uart_type_from_name("16C950/954"), 10u);
    EXPECT_EQ(uart_type_from_name("none"), 0u);
    EXPECT_EQ(uart_type_from_name("13"), 13u);
    EXPECT_FALSE(uart_type_from_name("z80").has_value());
    EXPECT_EQ(uart_type_name(14), "NS16550A");
    EXPECT_EQ(uart_type_name(99), "unknown");
}

}  // namespace
}  // namespace lab
