// Time: jiffies follow the virtual clock at the machine's HZ, busy-waits advance time without
// running timers, and timers fire from the run loop at their tick, in softirq context.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "drivers/serial/kernel/delay.h"
#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/spinlock.h"
#include "drivers/serial/kernel/timer.h"
#include "sim/kernel/machine.h"

namespace sim::kernel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes the machine's HZ as its parameter, so the same checks run at each rate listed below.
class JiffiesTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(JiffiesTest, FollowTheClock) {
    MachineSettings settings;
    // A fresh machine starts at jiffies 0, and one second of virtual time adds exactly HZ. At 250,
    // for example, jiffies reads 250 after run_for(seconds(1)).
    settings.hz = GetParam();
    Machine machine{settings};
    EXPECT_EQ(jiffies, 0u);
    machine.run_for(seconds(1));
    EXPECT_EQ(jiffies, GetParam());
    // Just short of the next tick it has not moved; at the tick it has.
    const hw::TimePoint next = machine.tick_start(GetParam() + 1);
    // After the first second the clock sits exactly at tick HZ, so this run stops one nanosecond
    // before tick HZ+1 begins.
    machine.run_for(next - machine.now() - nanoseconds(1));
    EXPECT_EQ(jiffies, GetParam());
    // The remaining nanosecond lands exactly on the tick's start, which is enough to count the
    // tick.
    machine.run_for(nanoseconds(1));
    EXPECT_EQ(jiffies, GetParam() + 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, JiffiesTest, ::testing::Values(100u, 250u, 300u, 1000u));

// Each callback run adds one entry to each of the three vectors, so index i in every vector
// describes the same firing. rearm counts how many more times the callback re-arms itself, each
// time rearm_ticks past the jiffies it sees.
struct Recorder {
    Machine* machine = nullptr;
    std::vector<hw::TimePoint> fired;
    std::vector<std::int32_t> preempt_counts;
    std::vector<unsigned long> flags;
    timer_list timer{};
    int rearm = 0;
    unsigned long rearm_ticks = 1;

    static void callback(unsigned long data) {
        // data carries the Recorder's own address, since a timer callback gets only an unsigned
        // long.
        auto* self = reinterpret_cast<Recorder*>(data);
        self->fired.push_back(self->machine->now());
        // Takes a snapshot of the context bits and interrupt flags at the moment of the call, for
        // the context checks.
        self->preempt_counts.push_back(current_thread_info()->preempt_count);
        self->flags.push_back(raw_local_save_flags());
        if (self->rearm > 0) {
            --self->rearm;
            mod_timer(&self->timer, jiffies + self->rearm_ticks);
        }
    }
};

class TimerTest : public ::testing::Test {
protected:
    // Each test gets a fresh machine and a timer that init_timer has set up with its callback and
    // data, which mod_timer requires (see the death test).
    void SetUp() override {
        recorder.machine = &machine;
        init_timer(&recorder.timer);
        recorder.timer.function = Recorder::callback;
        recorder.timer.data = reinterpret_cast<unsigned long>(&recorder);
    }
    Machine machine;
    Recorder recorder;
};

TEST_F(TimerTest, FiresAtItsTickInSoftirqContextWithInterruptsEnabled) {
    // The clock is still within tick 0, so jiffies + 5 means tick 5. The firing time must be that
    // tick's start, not 100 microseconds past it.
    machine.run_for(microseconds(100));
    EXPECT_EQ(mod_timer(&recorder.timer, jiffies + 5), 0);
    ASSERT_TRUE(machine.run_until([&] { return !recorder.fired.empty(); }, seconds(1)));
    EXPECT_EQ(recorder.fired[0], machine.tick_start(5));
    EXPECT_EQ(jiffies, 5u);
    // Softirq bits set and hardirq bits clear mark softirq context. Once the run loop returns, the
    // count is back to 0.
    EXPECT_NE(recorder.preempt_counts[0] & softirq_mask, 0);
    EXPECT_EQ(recorder.preempt_counts[0] & hardirq_mask, 0);
    EXPECT_EQ(recorder.flags[0], irq_flag_enabled);
    EXPECT_EQ(current_thread_info()->preempt_count, 0);
}

TEST_F(TimerTest, ATimerForAPastTickWaitsForTheNextOne) {
    // At the default 250 HZ a tick lasts 4 ms, so 10 ms is tick 2, which began at 8 ms, plus 2 ms.
    machine.run_for(milliseconds(10));  // tick 2, 2 ms into it
    // Expiry tick 1 has already passed. The timer fires neither on the spot nor later in tick 2
    // (at 11 ms), but at the start of tick 3, at 12 ms.
    mod_timer(&recorder.timer, jiffies - 1);
    machine.run_for(milliseconds(1));
    EXPECT_TRUE(recorder.fired.empty());
    machine.run_for(milliseconds(1));
    ASSERT_EQ(recorder.fired.size(), 1u);
    EXPECT_EQ(recorder.fired[0], machine.tick_start(3));
}

TEST_F(TimerTest, ACallbackThatRearmsForNowRunsOncePerTick) {
    // Re-arming from the callback for the current jiffies must not loop within one tick. Starting
    // at tick 1, one second at 250 HZ holds ticks 1 to 250, so there are 250 runs, below the 1000
    // re-arms allowed.
    recorder.rearm = 1000;
    recorder.rearm_ticks = 0;
    mod_timer(&recorder.timer, jiffies + 1);
    machine.run_for(seconds(1));
    EXPECT_EQ(recorder.fired.size(), 250u);
}

TEST_F(TimerTest, ModAndDelReportWhetherItWasPending) {
    // 0 means the timer was idle and 1 that it was pending. The second call replaces the first
    // expiry; it is 20 because jiffies is still 0.
    EXPECT_EQ(mod_timer(&recorder.timer, jiffies + 10), 0);
    EXPECT_EQ(mod_timer(&recorder.timer, jiffies + 20), 1);
    EXPECT_EQ(recorder.timer.expires, 20u);
    // Deleting reports a pending timer the same way, and a deleted timer never fires.
    EXPECT_EQ(del_timer_sync(&recorder.timer), 1);
    EXPECT_EQ(del_timer_sync(&recorder.timer), 0);
    machine.run_for(seconds(1));
    EXPECT_TRUE(recorder.fired.empty());
}

TEST_F(TimerTest, BusyWaitsAdvanceTimeButNeverRunTimers) {
    mod_timer(&recorder.timer, jiffies + 1);
    // Virtual time moves by 100 ms, which is 25 ticks at 250 HZ, and jiffies follows. Yet the
    // timer due at tick 1 keeps waiting.
    mdelay(100);
    EXPECT_EQ(machine.now().time_since_epoch(), milliseconds(100));
    EXPECT_EQ(jiffies, 25u);
    EXPECT_TRUE(recorder.fired.empty());
    // A run of zero length is enough for the run loop to fire the overdue timer.
    machine.run_for(nanoseconds(0));
    EXPECT_EQ(recorder.fired.size(), 1u);
}

TEST_F(TimerTest, UdelayRoundsPartialMicrosecondsUp) {
    // Here udelay_xloops_per_us units make one microsecond. A single unit rounds up to 1 µs, and
    // udelay_xloops_per_us + 1 units round up to 2 µs, taking the clock from 11 to 13.
    __const_udelay(1);
    EXPECT_EQ(machine.now().time_since_epoch(), microseconds(1));
    udelay(10);
    EXPECT_EQ(machine.now().time_since_epoch(), microseconds(11));
    __const_udelay(udelay_xloops_per_us + 1);
    EXPECT_EQ(machine.now().time_since_epoch(), microseconds(13));
}

TEST(TimerWrapTest, FiresAcrossTheJiffiesWrap) {
    MachineSettings settings;
    // Three ticks before the counter wraps, jiffies + 5 wraps to 2. The timer must still fire at
    // the fifth tick after the start.
    settings.initial_jiffies = ULONG_MAX - 2;
    Machine machine{settings};
    Recorder recorder;
    recorder.machine = &machine;
    init_timer(&recorder.timer);
    recorder.timer.function = Recorder::callback;
    recorder.timer.data = reinterpret_cast<unsigned long>(&recorder);
    mod_timer(&recorder.timer, jiffies + 5);
    machine.run_for(seconds(1));
    ASSERT_EQ(recorder.fired.size(), 1u);
    EXPECT_EQ(recorder.fired[0], machine.tick_start(5));
}

// Several timers: they fire by tick, and those of one tick in the order they were last armed,
// however often they were re-armed past one another.
struct TimerOrderCase {
    const char* name;
    std::vector<std::pair<int, unsigned long>> arms;  // timer, ticks ahead
    std::vector<int> expected;
    // Makes gtest name each case by its name when it prints a case.
    friend void PrintTo(const TimerOrderCase& order, std::ostream* out) { *out << order.name; }
};

class TimerOrderTest : public ::testing::TestWithParam<TimerOrderCase> {
protected:
    // Each timer's data points back at its Numbered, whose callback appends the number to the
    // fixture's shared list. The list therefore records the firing order.
    struct Numbered {
        timer_list timer{};
        int number = 0;
        std::vector<int>* fired = nullptr;
    };
    static void callback(unsigned long data) {
        auto* self = reinterpret_cast<Numbered*>(data);
        self->fired->push_back(self->number);
    }
    Machine machine;
    std::vector<int> fired;
    Numbered timers[4];
};

TEST_P(TimerOrderTest, FireByTickThenByArming) {
    for (int i = 0; i < 4; ++i) {
        timers[i].number = i;
        timers[i].fired = &fired;
        init_timer(&timers[i].timer);
        timers[i].timer.function = callback;
        timers[i].timer.data = reinterpret_cast<unsigned long>(&timers[i]);
    }
    // Arms the timers in the case's order, so a timer listed twice is re-armed and leaves its
    // earlier slot. All expiries fall within the one-second run below.
    for (const auto& [timer, ahead] : GetParam().arms) mod_timer(&timers[timer].timer, jiffies + ahead);
    machine.run_for(seconds(1));
    EXPECT_EQ(fired, GetParam().expected);
}

// In MovedOntoABusyTick, timers 0, 1 and 3 are armed for tick 2 in that order. Timer 2, first
// armed for tick 5, is re-armed last onto tick 2, so it fires fourth: 0, 1, 3, 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerOrderTest,
    ::testing::Values(
        TimerOrderCase{"OneTickInArmingOrder", {{0, 3}, {1, 3}, {2, 3}}, {0, 1, 2}},
        TimerOrderCase{"RearmedGoesBehindItsTick", {{0, 3}, {1, 3}, {0, 3}}, {1, 0}},
        TimerOrderCase{"MovedLaterPassesOthers", {{0, 1}, {1, 2}, {2, 3}, {0, 4}}, {1, 2, 0}},
        TimerOrderCase{"MovedEarlierPassesOthers", {{1, 2}, {2, 3}, {0, 5}, {0, 1}}, {0, 1, 2}},
        TimerOrderCase{"MovedWithinTheMiddle", {{0, 1}, {1, 4}, {2, 5}, {3, 2}, {2, 3}}, {0, 3, 2, 1}},
        TimerOrderCase{"MovedOntoABusyTick", {{0, 2}, {1, 2}, {2, 5}, {3, 2}, {2, 2}}, {0, 1, 3, 2}}),
    [](const ::testing::TestParamInfo<TimerOrderCase>& info) { return std::string(info.param.name); });

// Its callback deletes the very timer that is running it.
struct SelfDeleter {
    timer_list timer{};
    static void callback(unsigned long data) { del_timer_sync(&reinterpret_cast<SelfDeleter*>(data)->timer); }
};

TEST(TimerDeathTest, MisuseStopsTheMachine) {
    // Each block builds its own machine inside the death test's child process, so the stop happens
    // there.
    EXPECT_DEATH(
        {
            Machine machine;
            SelfDeleter deleter;
            init_timer(&deleter.timer);
            deleter.timer.function = SelfDeleter::callback;
            deleter.timer.data = reinterpret_cast<unsigned long>(&deleter);
            mod_timer(&deleter.timer, jiffies + 1);
            machine.run_for(seconds(1));
        },
        "del_timer_sync of timer .* from its own callback");
    // A zeroed timer_list that never went through init_timer. Having a callback does not make it
    // armable.
    EXPECT_DEATH(
        {
            Machine machine;
            timer_list timer{};
            timer.function = Recorder::callback;
            mod_timer(&timer, 1);
        },
        "mod_timer of timer .* which init_timer never set up");
    // del_timer_sync counts as sleeping, so calling it with a spin lock held is fatal, even for an
    // idle timer.
    EXPECT_DEATH(
        {
            Machine machine;
            timer_list timer{};
            init_timer(&timer);
            spinlock_t lock = spin_lock_unlocked;
            _spin_lock(&lock);
            del_timer_sync(&timer);
        },
        "sleeping function del_timer_sync called with spin locks held");
    // init_timer alone, with no function set, is not enough, and mod_timer stops the machine.
    EXPECT_DEATH(
        {
            Machine machine;
            timer_list timer{};
            init_timer(&timer);
            mod_timer(&timer, 1);
        },
        "without a callback");
}

}  // namespace
}  // namespace sim::kernel
