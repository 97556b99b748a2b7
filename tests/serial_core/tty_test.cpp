// The tty's receive side: flip buffers, push into the read queue, holding back, throttling,
// hang-up and SAK events. A tty on its own is raw; one test gives it lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "drivers/serial/kernel/termios.h"
#include "drivers/serial/kernel/tty.h"
#include "sim/kernel/tty/byte_copy.h"
#include "sim/kernel/tty/tty.h"

namespace {

using sim::kernel::ReceivedChar;
using sim::kernel::Tty;
using sim::kernel::TtyEvent;
using sim::kernel::TtyLimits;

// A driver's receive path: one character at a time through the inline helper.
void receive(Tty& tty, unsigned char first, std::size_t count, char flag = TTY_NORMAL) {
    // Characters run first, first+1 and on, wrapping at 256, each inserted singly with the same
    // flag.
    for (std::size_t i = 0; i < count; ++i)
        tty_insert_flip_char(tty.raw(), static_cast<unsigned char>(first + i), flag);
}

// Keeps only the characters, in order, dropping their flags.
std::vector<unsigned char> characters(const std::vector<ReceivedChar>& taken) {
    std::vector<unsigned char> result;
    for (const ReceivedChar& c : taken) result.push_back(c.character);
    return result;
}

// Builds the same wrapping run that receive inserts, to compare against what was read.
std::vector<unsigned char> sequence(unsigned char first, std::size_t count) {
    std::vector<unsigned char> result(count);
    for (std::size_t i = 0; i < count; ++i) result[i] = static_cast<unsigned char>(first + i);
    return result;
}

// With 8-pair buffers, 20 pairs fill 8, 8 and 4 across three buffers; the parity flag on character
// 5 must still be at index 5 when they are read back as one run.
TEST(TtyFlipBuffers, FillAcrossBuffersKeepsOrderAndFlags) {
    Tty tty(0, TtyLimits{.flip_buffer_size = 8});
    EXPECT_EQ(tty.raw()->buf.tail, nullptr) << "no buffer before the first character";
    receive(tty, 0, 5);
    receive(tty, 5, 1, TTY_PARITY);
    receive(tty, 6, 14);
    ASSERT_NE(tty.raw()->buf.tail, nullptr);
    EXPECT_NE(tty.raw()->buf.head, tty.raw()->buf.tail) << "20 pairs need three buffers of 8";
    EXPECT_EQ(tty.readable(), 0u) << "nothing reaches the reader before a push";
    EXPECT_EQ(tty.held_in_flip_buffers(), 20u);

    tty_flip_buffer_push(tty.raw());
    const auto taken = tty.read(100);
    EXPECT_EQ(characters(taken), sequence(0, 20));
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i].flag, i == 5 ? TTY_PARITY : TTY_NORMAL) << "at " << i;
}

// Emptied buffers come back for later characters: round after round, what arrives is what was
// received, in order and with its flags, and every pair is counted once.
TEST(TtyFlipBuffers, BuffersUsedAgainKeepOrderAndFlags) {
    Tty tty(0, TtyLimits{.flip_buffer_size = 8});
    for (unsigned char round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Rounds start at 0, 40, 80 and 120, so a character left over from an earlier round would
        // not match.
        const auto first = static_cast<unsigned char>(round * 40);
        receive(tty, first, 19);
        receive(tty, static_cast<unsigned char>(first + 19), 1, TTY_FRAME);
        EXPECT_EQ(tty.held_in_flip_buffers(), 20u);
        tty_flip_buffer_push(tty.raw());
        std::vector<unsigned char> bytes;
        std::vector<char> flags;
        // Reading 7 and then the rest checks that a read stopped inside a buffer resumes at the
        // right character and flag.
        tty.read_into(7, bytes, flags);  // a part first, then the rest appended
        tty.read_into(100, bytes, flags);
        EXPECT_EQ(bytes, sequence(first, 20));
        EXPECT_EQ(flags.back(), TTY_FRAME);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), TTY_NORMAL), 19);
        EXPECT_EQ(tty.held_in_flip_buffers(), 0u);
        EXPECT_EQ(tty.readable(), 0u);
    }
}

// With 4-pair buffers the 10 pairs need three buffers; the return value counts all 10 as taken.
TEST(TtyFlipBuffers, StringInsertTakesAllAndStartsNewBuffers) {
    Tty tty(0, TtyLimits{.flip_buffer_size = 4});
    const std::vector<unsigned char> chars = sequence(10, 10);
    const std::vector<char> flags(10, TTY_FRAME);
    EXPECT_EQ(tty_insert_flip_string_flags(tty.raw(), chars.data(), flags.data(), chars.size()), 10);
    tty_flip_buffer_push(tty.raw());
    const auto taken = tty.read(10);
    EXPECT_EQ(characters(taken), chars);
    EXPECT_EQ(taken.back().flag, TTY_FRAME);
}

TEST(TtyFlipBuffers, MemoryLimitDropsAndCountsTheRest) {
    // A limit of 12 with 4-pair buffers allows three buffers: characters 0 to 11 are held, and 12
    // to 19 are dropped and counted as 8.
    Tty tty(0, TtyLimits{.flip_buffer_size = 4, .flip_memory_limit = 12});
    receive(tty, 0, 20);
    EXPECT_EQ(tty.held_in_flip_buffers(), 12u);
    EXPECT_EQ(tty.dropped(), 8u);
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(characters(tty.read(100)), sequence(0, 12)) << "the first 12 survive, in order";
    // Delivered buffers are given back, so reception goes on.
    receive(tty, 50, 3);
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(characters(tty.read(100)), sequence(50, 3));
    // The drop count is cumulative; reading does not reset it.
    EXPECT_EQ(tty.dropped(), 8u);
}

// A push commits only what was inserted before it; the later 3 share the buffer but stay unseen
// until the second push.
TEST(TtyFlipBuffers, PushAfterMoreInsertsDeliversOnlyWhatWasPushedThenTheRest) {
    Tty tty(0, TtyLimits{.flip_buffer_size = 8});
    receive(tty, 0, 3);
    tty_flip_buffer_push(tty.raw());
    receive(tty, 3, 3);  // into the same buffer, after its committed part
    EXPECT_EQ(characters(tty.read(100)), sequence(0, 3));
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(characters(tty.read(100)), sequence(3, 3));
}

TEST(TtyReadQueue, FullQueueHoldsTheRestBackInOrder) {
    // Queue capacity 32: of 50 pushed, 32 enter the queue and 18 wait in flip buffers. Reading 10
    // lets 10 of those in, leaving 8 held and the queue full again.
    Tty tty(
        0, TtyLimits{
               .flip_buffer_size = 16, .read_queue_capacity = 32, .throttle_room = 4, .unthrottle_level = 8});
    receive(tty, 0, 50);
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(tty.readable(), 32u);
    EXPECT_EQ(tty.held_in_flip_buffers(), 18u);
    std::vector<unsigned char> all = characters(tty.read(10));
    EXPECT_EQ(tty.readable(), 32u) << "reading makes room that held data fills at once";
    for (auto part = tty.read(100); !part.empty(); part = tty.read(100))
        for (const auto& c : part) all.push_back(c.character);
    // Holding back lost nothing: all 50 come out in order across the refills.
    EXPECT_EQ(all, sequence(0, 50));
    EXPECT_EQ(tty.dropped(), 0u);
}

// The read queue is a ring: runs pushed in and read out straddle its end again and again, and
// each character must still come out once, in order, beside its own flag.
TEST(TtyReadQueue, RunsAcrossTheQueueEndKeepOrderAndFlags) {
    struct Case {
        std::size_t pushed;  // characters pushed per round
        std::size_t read;    // at most this many read per round
    };
    // Each case pairs a push size with a read size so the queue's fill level drifts and runs cross
    // its end at varying offsets: {3, 16} reads faster than it pushes, {16, 9} slower.
    for (const Case c : {Case{5, 3}, Case{7, 7}, Case{11, 4}, Case{16, 9}, Case{3, 16}}) {
        SCOPED_TRACE(::testing::Message() << c.pushed << " pushed, " << c.read << " read a round");
        Tty tty(0, TtyLimits{.flip_buffer_size = 8, .read_queue_capacity = 16, .throttle_room = 0});
        // Every third character, counting from 0, carries a parity flag, so a flag shifted by one
        // place is caught.
        const auto flag_of = [](std::size_t i) { return i % 3 == 0 ? TTY_PARITY : TTY_NORMAL; };
        std::vector<unsigned char> bytes;
        std::vector<char> flags;
        std::size_t sent = 0;
        // Twelve rounds of at most 16 give no more than 192 characters, all under 256, so byte i
        // must equal i with no wrapping.
        for (int round = 0; round < 12; ++round) {
            for (std::size_t i = 0; i < c.pushed; ++i, ++sent)
                tty_insert_flip_char(tty.raw(), static_cast<unsigned char>(sent), flag_of(sent));
            tty_flip_buffer_push(tty.raw());
            tty.read_into(c.read, bytes, flags);
        }
        while (tty.readable() > 0) tty.read_into(c.read, bytes, flags);
        ASSERT_EQ(bytes.size(), sent);
        ASSERT_EQ(flags.size(), sent);
        for (std::size_t i = 0; i < sent; ++i) {
            ASSERT_EQ(bytes[i], static_cast<unsigned char>(i)) << "at " << i;
            ASSERT_EQ(flags[i], flag_of(i)) << "at " << i;
        }
        EXPECT_EQ(tty.dropped(), 0u);
    }
}

// Short runs are copied by words that overlap: every count must land exactly its bytes, and
// nothing before or after them.
TEST(TtyByteCopy, EveryCountCopiesExactlyItsBytes) {
    // Eight bytes of a fill value on each side catch any write before or after the run; count 0
    // checks that an empty copy writes nothing.
    constexpr std::size_t guard = 8;
    for (std::size_t count = 0; count <= 40; ++count) {
        SCOPED_TRACE(::testing::Message() << count << " bytes");
        std::vector<unsigned char> source(count);
        // Source bytes are 1 to count, so for counts up to 40 none equals the guard fill.
        std::iota(source.begin(), source.end(), static_cast<unsigned char>(1));
        std::vector<unsigned char> target(count + 2 * guard, 0xee);
        sim::kernel::copy_bytes(source.data(), count, target.data() + guard);
        for (std::size_t i = 0; i < guard; ++i) {
            ASSERT_EQ(target[i], 0xee) << "before, at " << i;
            ASSERT_EQ(target[guard + count + i], 0xee) << "after, at " << i;
        }
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(target[guard + i], source[i]) << "at " << i;
    }
}

TEST(TtyReadQueue, ThrottlesNearFullAndUnthrottlesWhenDrained) {
    int throttles = 0;
    int unthrottles = 0;
    // Capacity 32 with throttle_room 4: throttling starts when fewer than 4 slots are free, and
    // the queue must fall to 8 before it lifts.
    Tty tty(
        0, TtyLimits{
               .flip_buffer_size = 16, .read_queue_capacity = 32, .throttle_room = 4, .unthrottle_level = 8});
    tty.set_hooks({.throttle = [&] { ++throttles; }, .unthrottle = [&] { ++unthrottles; }});

    receive(tty, 0, 28);  // room 4: not yet
    tty_flip_buffer_push(tty.raw());
    EXPECT_FALSE(tty.throttled());
    receive(tty, 28, 1);  // room 3
    tty_flip_buffer_push(tty.raw());
    EXPECT_TRUE(tty.throttled());
    EXPECT_EQ(throttles, 1);
    // Of these 10, 3 fill the queue to 32 and 7 wait in flip buffers.
    receive(tty, 29, 10);
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(throttles, 1) << "one throttle until the next unthrottle";

    tty.read(20);  // 12 left, refilled from the 7 held back: 19
    EXPECT_TRUE(tty.throttled());
    tty.read(10);
    EXPECT_TRUE(tty.throttled()) << "9 left";
    tty.read(1);
    EXPECT_FALSE(tty.throttled()) << "8 left: the unthrottle level";
    EXPECT_EQ(unthrottles, 1);
    // The event log holds one throttle and one unthrottle, in that order, despite the extra push
    // while throttled.
    const std::vector<TtyEvent> expected{TtyEvent::throttle, TtyEvent::unthrottle};
    EXPECT_EQ(std::vector<TtyEvent>(tty.events().begin(), tty.events().end()), expected);
}

// With ICANON set, 40 characters with no newline exceed the 32-slot queue; since only a newline
// lets the reader in, the tty keeps taking input instead of throttling.
TEST(TtyReadQueue, AnUnfinishedLineNeverThrottlesAndItsEndStillGetsIn) {
    int throttles = 0;
    Tty tty(
        0, TtyLimits{
               .flip_buffer_size = 16, .read_queue_capacity = 32, .throttle_room = 4, .unthrottle_level = 8});
    tty.set_hooks({.throttle = [&] { ++throttles; }});
    ktermios lines{};
    lines.c_lflag = ICANON;
    tty.set_termios(lines);
    receive(tty, 'a', 40);  // more than a line may hold
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(throttles, 0) << "only the line's end lets the reader in: holding the sender back would hang";
    EXPECT_FALSE(tty.line_ready());
    receive(tty, '\n', 1);
    tty_flip_buffer_push(tty.raw());
    ASSERT_TRUE(tty.line_ready());
    const auto line = tty.read(100);
    EXPECT_EQ(line.size(), 32u) << "31 characters and the new line";
    EXPECT_EQ(line.back().character, '\n');
    EXPECT_EQ(tty.held_in_flip_buffers(), 0u) << "the rest was taken and dropped, not held";
}

TEST(TtyReadQueue, FlushInputDiscardsEverythingAndUnthrottles) {
    int unthrottles = 0;
    // 30 pushed into a 16-slot queue leaves 14 held and no room, so it is throttled; flush_input
    // must empty both places and unthrottle once.
    Tty tty(0,
            TtyLimits{
                .flip_buffer_size = 8, .read_queue_capacity = 16, .throttle_room = 4, .unthrottle_level = 4});
    tty.set_hooks({.unthrottle = [&] { ++unthrottles; }});
    receive(tty, 0, 30);
    tty_flip_buffer_push(tty.raw());
    ASSERT_TRUE(tty.throttled());
    tty.flush_input();
    EXPECT_EQ(tty.readable(), 0u);
    EXPECT_EQ(tty.held_in_flip_buffers(), 0u);
    EXPECT_EQ(unthrottles, 1);
    // Reception works as before after the flush.
    receive(tty, 40, 2);
    tty_flip_buffer_push(tty.raw());
    EXPECT_EQ(characters(tty.read(10)), sequence(40, 2));
}

TEST(TtyEvents, HangupAndSakAreCountedAndPassedOn) {
    // Tty 3 with default limits; a SAK after the hang-up is still counted and passed to the hook.
    Tty tty(3);
    int hangups = 0;
    int saks = 0;
    tty.set_hooks({.hangup = [&] { ++hangups; }, .secure_attention = [&] { ++saks; }});
    do_SAK(tty.raw());
    tty_hangup(tty.raw());
    do_SAK(tty.raw());
    EXPECT_EQ(tty.secure_attentions(), 2u);
    EXPECT_EQ(tty.hangups(), 1u);
    // The hang-up leaves a lasting state, not just a count.
    EXPECT_TRUE(tty.hung_up());
    EXPECT_EQ(hangups, 1);
    EXPECT_EQ(saks, 2);
    const std::vector<TtyEvent> expected{TtyEvent::secure_attention, TtyEvent::hangup,
                                         TtyEvent::secure_attention};
    EXPECT_EQ(std::vector<TtyEvent>(tty.events().begin(), tty.events().end()), expected);
}

// Each entry point accepts a null tty without effect; the string insert reports 0 characters
// taken.
TEST(TtyEvents, NullTtyIsIgnored) {
    const unsigned char c = 'x';
    const char flag = TTY_NORMAL;
    EXPECT_EQ(tty_insert_flip_string_flags(nullptr, &c, &flag, 1), 0);
    tty_flip_buffer_push(nullptr);
    tty_hangup(nullptr);
    do_SAK(nullptr);
}

// A zeroed tty_struct not made by a Tty is refused by stopping with that message, not treated as
// an empty tty.
TEST(TtyEventsDeathTest, RecordOfNoLiveTtyStopsTheMachine) {
    tty_struct stray{};
    EXPECT_DEATH(tty_flip_buffer_push(&stray), "belongs to no open tty");
}

}  // namespace
