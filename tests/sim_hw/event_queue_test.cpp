#include "sim/hw/event_queue.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sim::hw {
namespace {

using namespace std::chrono_literals;

TimePoint at(Duration d) { return TimePoint{} + d; }

TEST(EventQueue, RunsInTimeOrderAndSameTimeInSchedulingOrder) {
    EventQueue queue;
    std::string order;
    queue.schedule_at(at(30ns), [&] { order += 'c'; });
    queue.schedule_at(at(10ns), [&] { order += 'a'; });
    queue.schedule_at(at(20ns), [&] { order += 'b'; });
    queue.schedule_at(at(20ns), [&] { order += 'B'; });
    queue.advance_to(at(25ns));
    EXPECT_EQ(order, "abB");
    EXPECT_EQ(queue.now(), at(25ns));
    EXPECT_EQ(queue.pending_count(), 1u);
    EXPECT_EQ(queue.next_event_time(), at(30ns));
    EXPECT_TRUE(queue.run_next());
    EXPECT_EQ(order, "abBc");
    EXPECT_EQ(queue.now(), at(30ns));
    EXPECT_FALSE(queue.run_next());
    EXPECT_FALSE(queue.next_event_time().has_value());
}

TEST(EventQueue, CancelRemovesOnlyThatEventAndIdsAreNotReused) {
    EventQueue queue;
    int ran = 0;
    const EventId first = queue.schedule_after(5ns, [&] { ran += 1; });
    const EventId second = queue.schedule_after(5ns, [&] { ran += 10; });
    EXPECT_NE(first, EventId::none);
    EXPECT_TRUE(queue.is_scheduled(first));
    EXPECT_TRUE(queue.cancel(first));
    EXPECT_FALSE(queue.cancel(first));
    EXPECT_FALSE(queue.is_scheduled(first));
    EXPECT_EQ(queue.pending_count(), 1u);
    // The freed slot is reused, but the old id must not reach the new event.
    const EventId third = queue.schedule_after(7ns, [&] { ran += 100; });
    EXPECT_NE(third, first);
    EXPECT_FALSE(queue.cancel(first));
    queue.advance_to(at(10ns));
    EXPECT_EQ(ran, 110);
    EXPECT_FALSE(queue.is_scheduled(second));
    EXPECT_FALSE(queue.cancel(second));
    EXPECT_FALSE(queue.cancel(EventId::none));
}

TEST(EventQueue, CallbacksMayScheduleAndCancelWhileRunning) {
    EventQueue queue;
    std::vector<int> seen;
    EventId victim{};
    queue.schedule_at(at(1ns), [&] {
        seen.push_back(1);
        queue.schedule_after(0ns, [&] { seen.push_back(2); });  // same time: runs next
        queue.cancel(victim);
    });
    victim = queue.schedule_at(at(2ns), [&] { seen.push_back(99); });
    queue.schedule_at(at(3ns), [&] { seen.push_back(3); });
    queue.advance_to(at(100ns));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(EventQueue, ManyCancelledRearmsDoNotPileUp) {
    EventQueue queue;
    EventId id{};
    for (int i = 0; i < 10000; ++i) {
        if (id != EventId::none) queue.cancel(id);
        id = queue.schedule_after(1s, [] {});
    }
    EXPECT_EQ(queue.pending_count(), 1u);
    EXPECT_TRUE(queue.run_next());
    EXPECT_FALSE(queue.run_next());
}

// Many events share few instants while many others take the table of recent instants from
// them, some are cancelled (first of their instant, in the middle, last), and running events
// schedule more at their own instant: every event runs at its time, and events of one time in
// the order they were scheduled.
TEST(EventQueue, SharedInstantsKeepSchedulingOrderThroughCancelsAndCollisions) {
    EventQueue queue;
    struct Expected {
        std::int64_t time;
        int order;
    };
    std::vector<Expected> expected;
    std::vector<int> ran;
    std::vector<EventId> ids;
    int made = 0;
    auto add = [&](std::int64_t time) {
        const int order = made++;
        expected.push_back({time, order});
        ids.push_back(queue.schedule_at(at(Duration(time)), [&, order, time] {
            ran.push_back(order);
            EXPECT_EQ(queue.now(), at(Duration(time)));
            // Every fifth event adds one at its own instant: it runs after the others there.
            if (order % 5 == 0 && order < 4000) {
                const int later = made++;
                expected.push_back({time, later});
                queue.schedule_at(queue.now(), [&, later] { ran.push_back(later); });
            }
        }));
    };
    std::uint64_t state = 12345;
    auto next_random = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    for (int i = 0; i < 3000; ++i) {
        // Half the events go to eight shared instants, half to instants of their own.
        const std::int64_t time = i % 2 == 0 ? 1000 * static_cast<std::int64_t>(next_random() % 8 + 1)
                                             : static_cast<std::int64_t>(next_random() % 9000);
        add(time);
    }
    std::vector<bool> cancelled(expected.size(), false);
    for (std::size_t i = 0; i < ids.size(); i += 7) {
        EXPECT_TRUE(queue.cancel(ids[i]));
        cancelled[i] = true;
    }
    queue.advance_to(at(10us));
    EXPECT_EQ(queue.pending_count(), 0u);

    std::vector<Expected> wanted;
    for (const Expected& e : expected) {
        if (static_cast<std::size_t>(e.order) >= cancelled.size() ||
            !cancelled[static_cast<std::size_t>(e.order)])
            wanted.push_back(e);
    }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const Expected& a, const Expected& b) { return a.time < b.time; });
    // Events added while running were made after every event scheduled beforehand: within a time
    // they come after, in the order they were made, which the stable sort of `expected` keeps.
    std::vector<int> wanted_order;
    for (const Expected& e : wanted) wanted_order.push_back(e.order);
    EXPECT_EQ(ran, wanted_order);
}

// A run-loop step runs one instant whole: the events due then, and those they schedule for the
// same instant, in scheduling order; the next instant waits, however near.
TEST(EventQueue, RunInstantRunsOneInstantWholeAndNothingLater) {
    EventQueue queue;
    std::string order;
    queue.schedule_at(at(20ns), [&] {
        order += 'a';
        queue.schedule_at(queue.now(), [&] { order += 'c'; });
    });
    queue.schedule_at(at(21ns), [&] { order += 'd'; });
    queue.schedule_at(at(20ns), [&] { order += 'b'; });
    EXPECT_TRUE(queue.run_instant());
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(queue.next_event_time(), at(21ns)) << "now " << queue.now().time_since_epoch().count();
    EXPECT_TRUE(queue.run_instant());
    EXPECT_FALSE(queue.run_instant());
    EXPECT_EQ(order, "abcd");
}

// Calls waiting for time to move on: a recorder that marks each run in `order`.
struct Mark {
    std::string* order;
    char letter;
    void run() { *order += letter; }
    EventCall call() { return EventCall::to<&Mark::run>(this); }
};

// What a step of the machine does between run_instant calls (an interrupt handler) comes
// before the calls asked for during the instant; events scheduled for now meanwhile come before
// them, and time moves on only after them.
TEST(EventQueueBeforeTimeMoves, WaitsForTheStepAfterTheInstantThenForTheEventsDueNow) {
    EventQueue queue;
    std::string order;
    Mark closing{&order, 'x'}, closing_later{&order, 'y'};
    queue.schedule_at(at(20ns), [&] {
        order += 'a';
        queue.schedule_before_time_moves(closing.call());
    });
    queue.schedule_at(at(20ns), [&] { order += 'b'; });
    queue.schedule_at(at(30ns), [&] { order += 'd'; });
    EXPECT_TRUE(queue.run_instant());
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(queue.next_event_time(), at(20ns)) << "the call waits at this instant";
    EXPECT_EQ(queue.pending_count(), 2u);
    // Between steps: an event for now and one more call.
    queue.schedule_at(queue.now(), [&] { order += 'c'; });
    queue.schedule_before_time_moves(closing_later.call());
    EXPECT_TRUE(queue.run_instant());
    EXPECT_EQ(order, "abcxy");
    EXPECT_EQ(queue.now(), at(20ns));
    EXPECT_EQ(queue.next_event_time(), at(30ns));
    EXPECT_TRUE(queue.run_instant());
    EXPECT_EQ(order, "abcxyd");
}

TEST(EventQueueBeforeTimeMoves, RunsBeforeAnyLaterEventAndBeforeAdvancing) {
    struct Case {
        const char* how;
        void (*step)(EventQueue&);
        const char* order;
        TimePoint now;
    };
    const Case cases[] = {
        {"run_next", [](EventQueue& q) { q.run_next(); }, "x", at(10ns)},
        {"advance_to", [](EventQueue& q) { q.advance_to(at(40ns)); }, "xd", at(40ns)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        EventQueue queue;
        std::string order;
        Mark closing{&order, 'x'};
        queue.advance_to(at(10ns));
        queue.schedule_at(at(30ns), [&] { order += 'd'; });
        queue.schedule_before_time_moves(closing.call());
        c.step(queue);
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(queue.now(), c.now);
    }
}

TEST(EventQueueBeforeTimeMoves, CancelledCallsDoNotRunAndTheOthersKeepTheirOrder) {
    // Cancelled at the front, in the middle and at the end of the waiting calls.
    for (const std::size_t gone : {0u, 1u, 2u}) {
        SCOPED_TRACE(gone);
        EventQueue queue;
        std::string order;
        Mark marks[] = {{&order, 'x'}, {&order, 'y'}, {&order, 'z'}};
        EventId ids[3];
        for (std::size_t i = 0; i < 3; ++i) ids[i] = queue.schedule_before_time_moves(marks[i].call());
        EXPECT_TRUE(queue.cancel(ids[gone]));
        EXPECT_FALSE(queue.is_scheduled(ids[gone]));
        EXPECT_FALSE(queue.cancel(ids[gone]));
        queue.schedule_at(at(5ns), [&] { order += 'd'; });
        queue.advance_to(at(10ns));
        std::string expected = "xyz";
        expected.erase(gone, 1);
        EXPECT_EQ(order, expected + "d");
        EXPECT_FALSE(queue.is_scheduled(ids[(gone + 1) % 3]));
        EXPECT_FALSE(queue.next_event_time().has_value());
    }
}

// A long steady run, as a busy machine has it: a few instants wait at a time while time moves
// on through many more, new ones go at the end, between the waiting ones and onto them, and
// whole instants are cancelled at the front, in the middle and at the end. Every step runs
// what a plain list of (time, scheduling order) says is due next.
TEST(EventQueue, SteadyRunKeepsOrderWhileTheWaitingInstantsMoveOn) {
    EventQueue queue;
    struct Waiting {
        std::int64_t time;
        int order;
        EventId id;
    };
    std::vector<Waiting> model;
    std::vector<int> ran;
    std::vector<int> expected;
    int made = 0;
    std::uint64_t state = 99;
    auto next_random = [&state](std::uint64_t below) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % below;
    };
    auto schedule = [&](std::int64_t time) {
        const int order = made++;
        const EventId id = queue.schedule_at(at(Duration(time)), [&ran, order] { ran.push_back(order); });
        model.push_back({time, order, id});
    };
    auto due_first = [](const Waiting& a, const Waiting& b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    };
    for (int step = 0; step < 20000; ++step) {
        const std::int64_t now = queue.now().time_since_epoch().count();
        const std::uint64_t what = next_random(10);
        if (what < 4) {
            // Mostly a few instants out, often onto one that waits already.
            schedule(now + static_cast<std::int64_t>(next_random(6)) * 100);
        } else if (what < 5 && !model.empty()) {
            // Cancel every event of one waiting instant.
            const std::int64_t time = model[next_random(model.size())].time;
            for (const Waiting& w : model) {
                if (w.time == time) {
                    EXPECT_TRUE(queue.cancel(w.id));
                }
            }
            std::erase_if(model, [time](const Waiting& w) { return w.time == time; });
        } else if (!model.empty()) {
            std::sort(model.begin(), model.end(), due_first);
            const std::int64_t time = model.front().time;
            for (const Waiting& w : model) {
                if (w.time == time) expected.push_back(w.order);
            }
            std::erase_if(model, [time](const Waiting& w) { return w.time == time; });
            EXPECT_TRUE(queue.run_instant());
            EXPECT_EQ(queue.now(), at(Duration(time)));
        }
        ASSERT_EQ(queue.pending_count(), model.size()) << "step " << step;
    }
    EXPECT_EQ(ran, expected);
}

TEST(EventQueueDeathTest, SchedulingInThePastPanics) {
    EventQueue queue;
    queue.advance_to(at(100ns));
    EXPECT_DEATH(queue.schedule_at(at(99ns), [] {}), "panic: event scheduled in the past");
    EXPECT_DEATH(queue.advance_to(at(50ns)), "panic: time asked to run backwards");
}

}  // namespace
}  // namespace sim::hw
