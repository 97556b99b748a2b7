// The processors of a machine and the switching between them. Processor 0 runs on the host
// thread's own stack: whatever calls into the machine (a test, the lab) is its process side.
// Every other processor runs on a fiber of its own, an idle loop that takes the tasks handed to
// it and, in between, its interrupts and timers. All of them share one host thread; the
// schedule alone decides which one runs, so a run is the same for the same seed.
//
// Switches happen only at preemption points (bus accesses, lock operations, busy-wait steps,
// kernel-service entries) and when a processor waits. When no processor can run, virtual time
// moves on: `advance` is called with the earliest deadline of the waiting ones, and every
// waiting processor gets to look again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/virtual_time.h"
#include "sim/kernel/cpu/cpu.h"
#include "sim/kernel/cpu/fiber.h"
#include "sim/kernel/cpu/schedule.h"

namespace sim::kernel {

// What a waiting processor waits for; a release of a lock wakes only those waiting for locks.
enum class WaitKind { idle, time, lock };

class Processors {
public:
    Processors(unsigned count, unsigned first_number, ScheduleSettings schedule);
    ~Processors();
    Processors(const Processors&) = delete;
    Processors& operator=(const Processors&) = delete;

    unsigned count() const { return static_cast<unsigned>(cpus_.size()); }
    bool several() const { return several_; }
    // Asked on every lock operation and kernel service: kept at hand rather than looked up.
    Cpu& current() { return *running_cpu_; }
    const Cpu& current() const { return *running_cpu_; }
    unsigned current_index() const { return running_; }
    Cpu& at(unsigned index) { return *cpus_[index]; }
    const Cpu& at(unsigned index) const { return *cpus_[index]; }

    // Starts the other processors' fibers, each running `idle(index)` until `stop`. `advance`
    // moves virtual time on when nobody can run (it gets the earliest deadline of the waiters).
    void start(std::function<void(unsigned)> idle, std::function<void(hw::TimePoint)> advance);
    // Lets every idle loop return; afterwards only processor 0 runs.
    void stop();
    bool stopping() const { return stopping_; }

    // A preemption point of the running processor.
    void preemption_point() {
        if (started_) switch_at_point();
    }
    // The running processor waits until it is woken (a wake_all, a lock release for `lock`
    // waits, or virtual time having moved on). `deadline` is when it wants to look again at the
    // latest; `what` says what it waits for, for the watchdog's report.
    void wait(WaitKind kind, hw::TimePoint deadline, std::string_view what);
    void wake_all();
    void wake_lock_waiters();

    // Tasks for a processor's process side, run in turn by its idle loop.
    void hand(unsigned index, std::function<void()> task);
    bool has_task(unsigned index) const { return !tasks_[index].empty(); }
    std::function<void()> take_task(unsigned index);
    // Tasks handed and not yet finished, on every processor.
    std::size_t unfinished_tasks() const { return unfinished_; }
    void task_finished() { --unfinished_; }

    std::uint64_t switches() const { return switches_; }
    const Schedule& schedule() const { return schedule_; }
    // What each processor is doing, for a report: its contexts, what it waits for.
    std::string describe(unsigned index) const;

private:
    struct WaitState {
        bool waiting = false;
        WaitKind kind = WaitKind::idle;
        hw::TimePoint deadline{};
        std::string what;
    };

    void switch_at_point();
    void run(unsigned next);
    void set_running(unsigned index) {
        running_ = index;
        running_cpu_ = cpus_[index].get();
    }
    hw::TimePoint earliest_deadline() const;

    std::vector<std::unique_ptr<Cpu>> cpus_;
    std::vector<std::unique_ptr<Fiber>> fibers_;  // [0] is the host thread's own stack
    std::vector<WaitState> waits_;
    std::vector<std::deque<std::function<void()>>> tasks_;
    std::size_t unfinished_ = 0;
    Schedule schedule_;
    std::function<void(hw::TimePoint)> advance_;
    unsigned running_ = 0;
    Cpu* running_cpu_ = nullptr;  // cpus_[running_]
    bool several_ = false;
    bool started_ = false;
    bool stopping_ = false;
    std::uint64_t switches_ = 0;
};

}  // namespace sim::kernel
