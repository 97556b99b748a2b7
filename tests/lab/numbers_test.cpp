/*
 * Checks how the lab turns typed text into numbers, times and sizes, and how it writes a time back
 * out. Each reader returns an outcome that is either the value or an error whose message is shown
 * to the user word for word. These tests pin both the values taken and the exact refusal texts.
 * Limits are given as an optional last argument.
 */
#include "tools/serial-lab/numbers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace lab {
namespace {

using namespace std::chrono_literals;

TEST(ParseNumber, BasesAndLimits) {
    EXPECT_EQ(*parse_number("0x3f8", "port"), 0x3f8u);
    EXPECT_EQ(*parse_number("0X3F8", "port"), 0x3f8u);
    EXPECT_EQ(*parse_number("1843200", "clock"), 1843200u);
    EXPECT_EQ(*parse_number("0b1011", "value"), 11u);
    EXPECT_EQ(*parse_number("0o17", "value"), 15u);
    // A leading zero does not switch to octal: only the 0b, 0o and 0x prefixes choose a base.
    EXPECT_EQ(*parse_number("010", "value"), 10u);  // no surprise octal
    EXPECT_EQ(*parse_number("0xff", "value", 0xff), 0xffu);
    // Refused: no digits, a prefix with no digits, hex digits with no prefix, trailing letters,
    // any sign, a leading blank and a bad digit after a prefix.
    for (const char* bad : {"", "x", "0x", "3f8", "12abc", "-1", "+1", " 1", "0x1g"}) {
        EXPECT_FALSE(parse_number(bad, "port").ok()) << bad;
    }
    // The third argument is an inclusive upper limit, so 0xff passes and 0x100 is refused, with
    // the text quoted as typed.
    const auto too_big = parse_number("0x100", "value", 0xff);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message, "value '0x100' is out of range (at most 0xff)");
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit value holds.
    EXPECT_FALSE(parse_number("18446744073709551616", "value").ok());
}

TEST(ParseDuration, UnitsAreRequired) {
    EXPECT_EQ(*parse_duration("150us"), 150us);
    EXPECT_EQ(*parse_duration("10ms"), 10ms);
    EXPECT_EQ(*parse_duration("2s"), 2s);
    EXPECT_EQ(*parse_duration("5ns"), 5ns);
    EXPECT_EQ(*parse_duration("1min"), 60s);
    const auto bare = parse_duration("10");
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().message, "time '10' needs a unit (ns, us, ms, s, min), as in 10ms");
    EXPECT_EQ(*parse_duration("0"), 0ns);  // zero needs no unit
    // This reader refuses a blank between number and unit, and any unit outside ns, us, ms, s and
    // min.
    for (const char* bad : {"ms", "10 ms", "10hours", "99999999999999999999s", "10000000000s"}) {
        EXPECT_FALSE(parse_duration(bad).ok()) << bad;
    }
}

// Decimals are taken down to the nanosecond in every unit.
TEST(ParseDuration, Decimals) {
    // Trailing zeros past the nanosecond are taken, as in the last row, because they add nothing;
    // a nonzero digit there is refused (see the refusals below). 2.25us gives 2250ns.
    const std::pair<const char*, sim::hw::Duration> cases[] = {
        {"1.5ms", 1500us},
        {"0.5s", 500ms},
        {"0.5ms", 500us},
        {"2.25us", 2250ns},
        {"1.000000001s", 1000000001ns},
        {"0.5min", 30s},
        {"0.1000000000000000000000s", 100ms},
    };
    for (const auto& [text, expected] : cases) {
        const auto parsed = parse_duration(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

// A refused time says what is wrong with it, and a limit in the user's own terms.
TEST(ParseDuration, RefusalsSayWhy) {
    // A decimal needs digits on both sides of a single point; a bare number with a fraction gets
    // the unit hint built from its own text ("as in 1.5ms").
    const std::pair<const char*, const char*> cases[] = {
        {"-5ms", "bad time '-5ms': a time is not negative"},
        {"1.5ns", "bad time '1.5ns': the clock counts whole nanoseconds"},
        {"0.0000000001s", "bad time '0.0000000001s': the clock counts whole nanoseconds"},
        {"1.5", "time '1.5' needs a unit (ns, us, ms, s, min), as in 1.5ms"},
        {".5ms", "bad time '.5ms'"},
        {"1.ms", "bad time '1.ms'"},
        {"1.5.5ms", "bad time '1.5.5ms'"},
        {"1.5hours", "bad time '1.5hours': unknown unit 'hours' (units: ns, us, ms, s, min)"},
        {"9223372036.9s", "time '9223372036.9s' is too large (at most 9223372036s, about 292 years)"},
        {"10000000000s", "time '10000000000s' is too large (at most 9223372036s, about 292 years)"},
        {"99999999999999999999999ns",
         "time '99999999999999999999999ns' is too large (at most 9223372036s, about 292 years)"},
        {"0xgms", "bad time '0xgms'"},
    };
    for (const auto& [text, message] : cases) {
        const auto parsed = parse_duration(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().message, message);
    }
    // The largest time taken is whole seconds: 9223372036s passes while 9223372036.9s is too
    // large.
    EXPECT_EQ(*parse_duration("9223372036s"), 9223372036s);
    // Sizes are refused in the same wording; the second argument names the value and the third is
    // its limit.
    EXPECT_EQ(parse_size("-1K").error().message, "bad size '-1K': a size is not negative");
    EXPECT_EQ(parse_size("2K", "limit", 1000).error().message, "limit '2K' is too large (at most 1000)");
}

// K and KiB both mean 1024 and M means 1024 * 1024; G is not a unit here.
TEST(ParseSize, PowersOfTwo) {
    EXPECT_EQ(*parse_size("4096"), 4096u);
    EXPECT_EQ(*parse_size("64K"), 65536u);
    EXPECT_EQ(*parse_size("64KiB"), 65536u);
    EXPECT_EQ(*parse_size("1M"), 1048576u);
    EXPECT_FALSE(parse_size("1G").ok());
    EXPECT_FALSE(parse_size("K").ok());
}

// Below a microsecond the count is whole nanoseconds; 86800ns shows as 86.8us with one decimal,
// milliseconds and seconds with three.
TEST(FormatDuration, ReadableAtEveryScale) {
    EXPECT_EQ(format_duration(500ns), "500ns");
    EXPECT_EQ(format_duration(86800ns), "86.8us");
    EXPECT_EQ(format_duration(10ms), "10.000ms");
    EXPECT_EQ(format_duration(2500ms), "2.500s");
}

}  // namespace
}  // namespace lab
