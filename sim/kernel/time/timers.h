// Kernel timers. A timer fires at the tick its `expires` names, and never sooner than the tick
// after it was armed: a timer armed for a tick that has already begun waits for the next one, as
// the kernel's timer wheel handles it. Callbacks run only from the machine's run loop, in softirq
// context; busy-waits never run them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "drivers/serial/kernel/timer.h"

namespace sim::kernel {

class Timers {
public:
    Timers() = default;
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // `tick` counts ticks since boot; `jiffies` is the tick as the kernel's counter shows it.
    void init(timer_list* timer, const void* caller);
    int modify(timer_list* timer, unsigned long expires, std::uint64_t tick, unsigned long jiffies,
               const void* caller);
    // The checks on the caller's context are the machine's; this only disarms.
    int remove(timer_list* timer, const void* caller);

    // Asked on every step of the run loop.
    std::optional<std::uint64_t> next_fire_tick() const {
        if (order_.empty()) return std::nullopt;
        return order_.back().tick;
    }
    // The tick each pending timer is due at, earliest first (one entry per timer).
    std::vector<std::uint64_t> fire_ticks() const;
    // Takes the earliest timer due at `tick` out of the pending set, or null.
    timer_list* take_due(std::uint64_t tick);
    // The same among the timers `wanted` accepts (those of one processor).
    timer_list* take_due_where(std::uint64_t tick, const std::function<bool(const timer_list*)>& wanted);

    bool pending(const timer_list* timer) const { return find(timer) != order_.end(); }
    std::size_t pending_count() const { return order_.size(); }
    bool initialised(const timer_list* timer) const { return timer->base == token(); }
    // Pending timers whose callback lies in [low, high).
    std::vector<timer_list*> pending_with_callback_in(std::uintptr_t low, std::uintptr_t high) const;

    // Timers taken due so far (callbacks run), for benchmarks.
    std::uint64_t callbacks_run() const { return callbacks_run_; }

    timer_list* running() const { return running_; }
    void set_running(timer_list* timer) { running_ = timer; }

private:
    // Keys of one tick lie in the order they were armed, latest first: their place is their order.
    struct Key {
        std::uint64_t tick = 0;
        timer_list* timer = nullptr;
    };
    void* token() const { return const_cast<Timers*>(this); }
    // Every timer call checks its record; the stop lies out of line.
    void check_initialised(const timer_list* timer, const char* service, const void* caller) const {
        if (timer == nullptr || !initialised(timer)) [[unlikely]]
            stop_uninitialised(timer, service, caller);
    }
    [[noreturn]] static void stop_uninitialised(const timer_list* timer, const char* service,
                                                const void* caller);
    void unlink(timer_list* timer);
    std::vector<Key>::const_iterator find(const timer_list* timer) const;

    // Pending timers, latest first, so that the next to fire is taken from the back. A machine
    // has a handful of timers: a flat vector beats a tree, and arming one allocates nothing
    // once the vector has grown.
    std::vector<Key> order_;
    std::uint64_t callbacks_run_ = 0;
    timer_list* running_ = nullptr;
    // Pending timers' links point here, so that timer_pending() style checks see them armed.
    list_head armed_marker_{&armed_marker_, &armed_marker_};
};

}  // namespace sim::kernel
