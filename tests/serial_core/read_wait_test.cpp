// What a read waits for, as the line discipline decides it from ICANON, MIN and TIME: the
// serial core's read only carries the wait out (its timing is in process_test.cpp).
#include <gtest/gtest.h>

#include <ostream>
#include <span>

#include "sim/kernel/tty/line_discipline.h"

namespace serial_core_test {
namespace {

using sim::kernel::LineDiscipline;
using Kind = LineDiscipline::ReadWait::Kind;

// This link accepts and drops each echo, flow and signal call from the discipline, so only its
// read-wait logic is exercised.
class NoLink : public sim::kernel::DisciplineLink {
public:
    void echo(std::span<const unsigned char>) override {}
    bool output_stopped() const override { return false; }
    void stop_output() override {}
    void start_output() override {}
    void flush_output() override {}
    void raise_signal(int) override {}
};

// This is the queue size handed to the discipline. AtMostHalfTheQueue caps a count wait at half of
// it, 2048.
constexpr std::size_t queue_capacity = 4096;

// Each row holds the termios inputs, the read's max, how many bytes the caller still wants, and
// the expected wait kind and count.
struct WaitCase {
    const char* name;
    bool canonical;
    cc_t min;
    cc_t time;
    std::size_t max;
    std::size_t still_wanted;
    Kind kind;
    std::size_t count;
    friend std::ostream& operator<<(std::ostream& out, const WaitCase& c) { return out << c.name; }
};

class ReadWaitTest : public ::testing::TestWithParam<WaitCase> {};

// In non-canonical mode the wait carries VTIME as deciseconds unchanged; in canonical mode it
// carries 0, whatever VTIME holds.
TEST_P(ReadWaitTest, FollowsMinAndTime) {
    const WaitCase& row = GetParam();
    NoLink link;
    LineDiscipline discipline(link, queue_capacity);
    ktermios settings{};
    if (row.canonical) settings.c_lflag |= ICANON;
    settings.c_cc[VMIN] = row.min;
    settings.c_cc[VTIME] = row.time;
    discipline.set_termios(settings);

    const auto wait = discipline.read_wait(row.max, row.still_wanted);
    EXPECT_EQ(wait.kind, row.kind);
    EXPECT_EQ(wait.count, row.count);
    EXPECT_EQ(wait.deciseconds, row.canonical ? 0 : row.time);
}

// The count rows fit this rule: take the larger of MIN and still_wanted, then cap it by max and by
// half the queue. So MIN 1 wanting 300 gives 300, MIN 8 with max 3 gives 3, and 10000 wanted gives
// 2048.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReadWaitTest,
    ::testing::Values(WaitCase{"CanonicalWaitsForALine", true, 4, 5, 100, 1, Kind::line, 1},
                      WaitCase{"NeitherReturnsAtOnce", false, 0, 0, 100, 1, Kind::none, 1},
                      WaitCase{"TimeAloneForTheFirst", false, 0, 5, 100, 1, Kind::first_or_time, 1},
                      WaitCase{"MinAlone", false, 4, 0, 100, 1, Kind::count, 4},
                      WaitCase{"MinWithTimeBetween", false, 4, 5, 100, 1, Kind::count_with_gaps, 4},
                      // A caller that reads on until it has 300 bytes waits for them at once...
                      WaitCase{"WhatTheCallerGoesOnFor", false, 1, 0, 1000, 300, Kind::count, 300},
                      // ... but no more than half the read queue, nor more than one read takes.
                      WaitCase{"AtMostHalfTheQueue", false, 1, 0, 10000, 10000, Kind::count,
                               queue_capacity / 2},
                      WaitCase{"AtMostTheRead", false, 8, 0, 3, 1, Kind::count, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// MIN 3 gives a count wait of 3, which two bytes do not satisfy but a third does. Under ICANON,
// after a flush, 'x' alone does not satisfy the line wait and a newline does.
TEST(ReadWait, IsSatisfiedByWhatItWaitsFor) {
    NoLink link;
    LineDiscipline discipline(link, queue_capacity);
    ktermios settings{};
    settings.c_cc[VMIN] = 3;
    discipline.set_termios(settings);
    const auto wait = discipline.read_wait(100, 1);
    for (const unsigned char c : {'a', 'b'}) discipline.receive({c, TTY_NORMAL});
    EXPECT_FALSE(discipline.read_satisfied(wait));
    discipline.receive({'c', TTY_NORMAL});
    EXPECT_TRUE(discipline.read_satisfied(wait));

    settings.c_lflag |= ICANON;
    discipline.set_termios(settings);
    discipline.flush_input();
    const auto line = discipline.read_wait(100, 1);
    discipline.receive({'x', TTY_NORMAL});
    EXPECT_FALSE(discipline.read_satisfied(line));
    discipline.receive({'\n', TTY_NORMAL});
    EXPECT_TRUE(discipline.read_satisfied(line));
}

}  // namespace
}  // namespace serial_core_test
