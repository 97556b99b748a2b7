// The ring that holds characters known whole until the chip lands them: landing moves where the
// receiver stands, taking back restores it and the stretches, and only frames of the same
// history, shape and framing may follow. A slip here shows up on the chip only as a character
// sampled at the wrong place, so the ring is held to its own account first.
#include "sim/hw/uart/accelerator/arrivals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace sim::hw {
namespace {

constexpr Picoseconds bit = 1'000'000;  // 1 Mbit/s keeps the instants readable
constexpr LineFormat format_8n1 = LineFormat::from_lcr(0x03);
constexpr LineFormat format_7e1 = LineFormat::from_lcr(0x1a);
constexpr std::uint64_t mark_serial = 7;

// Frame `i` of a row: begins 12 bits after the one before, sampled at its stop bit's middle.
LineFrame frame_at(std::size_t i, std::uint8_t data) {
    return make_frame(data, format_8n1, bit, static_cast<Picoseconds>(i) * 12 * bit);
}
std::int64_t stop_sample_of(std::size_t i) { return static_cast<std::int64_t>(i * 12 * bit + 19 * bit / 2); }

struct ArrivalsWaiting : ::testing::Test {
    ArrivalRing ring;
    SerialReceiver::Position start{0, 0, mark_serial};

    void push(std::size_t i, std::uint8_t data, bool parity_error = false) {
        if (ring.count() == 0) ring.start_at(start);
        ReceivedCharacter c;
        c.data = data;
        c.parity_error = parity_error;
        c.at = TimePoint{} + Duration{stop_sample_of(i) / 1000 + 1};
        ring.push(frame_at(i, data), c, stop_sample_of(i), format_8n1);
    }
};

TEST_F(ArrivalsWaiting, LandingMovesTheReceiverPastEachAndKeepsTheLandedBehindTheHead) {
    for (std::size_t i = 0; i < 4; ++i) push(i, static_cast<std::uint8_t>('a' + i));
    EXPECT_EQ(ring.room(), ArrivalRing::capacity - 4);
    EXPECT_FALSE(ring.due_by(ring.at(0).at - Duration{1}));
    EXPECT_TRUE(ring.due_by(ring.at(0).at));

    const ArrivalRing::Arrival first = ring.take_front();
    EXPECT_EQ(first.data, 'a');
    ring.keep_landed();
    EXPECT_EQ(ring.position_before(0).resume, stop_sample_of(0));
    EXPECT_EQ(ring.count(), 3u);
    EXPECT_EQ(ring.landed_count(), 1u);

    EXPECT_EQ(ring.due_count(ring.at(1).at, 3), 2u);
    ring.land_in_place(2);
    EXPECT_EQ(ring.position_before(0).resume, stop_sample_of(2));
    EXPECT_EQ(ring.position_before(0).mark_serial, mark_serial);
    EXPECT_EQ(ring.landed_count(), 3u);
    EXPECT_EQ(ring.room(), ArrivalRing::capacity - 4);  // landed ones hold their place until read
    EXPECT_EQ(ring.pop_landed(), 'a');
    EXPECT_EQ(ring.pop_landed(), 'b');
    EXPECT_EQ(ring.landed_at(0).data, 'c');
    EXPECT_EQ(ring.next_due(), ring.at(0).at);
    ring.take_front();
    EXPECT_EQ(ring.next_due(), end_of_time);
}

TEST_F(ArrivalsWaiting, TakingBackTheTailRestoresPositionStretchesAndErrorCount) {
    for (std::size_t i = 0; i < 5; ++i) push(i, static_cast<std::uint8_t>(0x30 + i), i == 1 || i == 3);
    ring.give_each_its_event();
    EXPECT_EQ(ring.with_errors(), 2u);

    const auto from_third = [](const ArrivalRing::Arrival& a) { return a.edge >= stop_sample_of(1); };
    const std::size_t first = ring.tail_from(from_third);
    ASSERT_EQ(first, 2u);
    EXPECT_EQ(ring.position_before(first).resume, stop_sample_of(1));
    for (std::size_t i = first; i < ring.count(); ++i) {
        const LineFrame sent = frame_at(i, static_cast<std::uint8_t>(0x30 + i));
        const LineFrame back = ring.stretch(i);
        EXPECT_EQ(back.start, sent.start) << i;
        EXPECT_EQ(back.length, sent.length) << i;
        EXPECT_EQ(back.levels, sent.levels) << i;
        EXPECT_EQ(back.slots, sent.slots) << i;
    }
    ring.drop_from(first);
    EXPECT_EQ(ring.count(), 2u);
    EXPECT_EQ(ring.with_errors(), 1u);  // the one on arrival 1 stays, the one on 3 went
    EXPECT_EQ(ring.own_events(), 2u);
    EXPECT_EQ(ring.position_before(0).resume, 0);
    // A tail whose last arrival is not selected is none.
    EXPECT_EQ(ring.tail_from([](const ArrivalRing::Arrival& a) { return a.edge == 0; }), ring.count());
}

TEST_F(ArrivalsWaiting, OnlyAFrameOfTheSameHistoryShapeAndFramingMayFollow) {
    push(0, 'x');
    const LineFrame next = frame_at(1, 'y');
    EXPECT_TRUE(ring.may_follow(next, start, format_8n1));
    EXPECT_FALSE(ring.may_follow(next, SerialReceiver::Position{0, 0, mark_serial + 1}, format_8n1));
    EXPECT_FALSE(ring.may_follow(next, start, format_7e1));
    EXPECT_FALSE(ring.may_follow(make_frame('y', format_8n1, 2 * bit, next.start), start, format_8n1));
    EXPECT_TRUE(ring.reached_into_by(make_frame('y', format_8n1, bit, stop_sample_of(0))));
    EXPECT_FALSE(ring.reached_into_by(next));
    for (std::size_t i = 1; i < ArrivalRing::capacity; ++i) push(i, 'z');
    EXPECT_EQ(ring.room(), 0u);
    EXPECT_FALSE(ring.may_follow(frame_at(ArrivalRing::capacity, 'y'), start, format_8n1));
}

TEST_F(ArrivalsWaiting, PinLevelFollowsTheNewestStretchBegun) {
    push(0, 0x00);  // start and data bits all space, then the stop bit
    push(1, 0xff);
    EXPECT_EQ(ring.pin_level(-1), std::nullopt);
    EXPECT_EQ(ring.pin_level(static_cast<std::int64_t>(bit / 2)), false);       // start bit
    EXPECT_EQ(ring.pin_level(static_cast<std::int64_t>(9 * bit + 1)), true);    // stop bit
    EXPECT_EQ(ring.pin_level(static_cast<std::int64_t>(11 * bit)), true);       // idle between
    EXPECT_EQ(ring.pin_level(static_cast<std::int64_t>(12 * bit + 1)), false);  // second start bit
    EXPECT_EQ(ring.pin_level(static_cast<std::int64_t>(14 * bit)), true);       // its data
    ring.drop_waiting();
    EXPECT_EQ(ring.pin_level(static_cast<std::int64_t>(14 * bit)), std::nullopt);
}

}  // namespace
}  // namespace sim::hw
