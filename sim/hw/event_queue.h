// The discrete-event queue that drives a machine's hardware in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/hw/virtual_time.h"

namespace sim::hw {

// Identifies one scheduled event; 0 is never issued.
enum class EventId : std::uint64_t { none = 0 };

// A callback that is a plain function and the object it works on: what a device schedules on
// its hot path, called without std::function's indirections and never copied.
//     events.schedule_at(when, EventCall::to<&UartChip::transmit_done>(this));
struct EventCall {
    void (*run)(void* object) = nullptr;
    void* object = nullptr;

    template <auto Method, typename T>
    static EventCall to(T* object) {
        return EventCall{[](void* o) { (static_cast<T*>(o)->*Method)(); }, object};
    }
};

// Hardware events only: kernel timers are the kernel's and run from its tick, not from here.
// Events at the same time run in the order they were scheduled. Scheduling in the past panics.
class EventQueue {
public:
    using Callback = std::function<void()>;

    TimePoint now() const { return now_; }

    EventId schedule_at(TimePoint when, Callback callback);
    EventId schedule_at(TimePoint when, EventCall call);
    EventId schedule_after(Duration delay, Callback callback);
    // Returns false when the event already ran or was cancelled.
    bool cancel(EventId id);
    bool is_scheduled(EventId id) const;

    std::optional<TimePoint> next_event_time() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().when();
    }
    // Runs the earliest event, moving now() to its time. False when the queue is empty.
    bool run_next();
    // Runs every event due at or before `until` in order, then sets now() to `until`.
    // `until` before now() panics.
    void advance_to(TimePoint until);

    std::size_t pending_count() const;

private:
    // A binary heap of small entries over slot storage: scheduling, cancelling and running an
    // event allocate nothing once the queue has grown to its working size, and a callback that
    // captures only a pointer or two is kept inside std::function's own storage.
    // Time and scheduling order as one unsigned 128-bit key (time in the high half: it is never
    // negative), so that ordering two entries is one comparison instead of two branches.
    __extension__ typedef unsigned __int128 Order;
    struct Entry {
        Order order;
        std::uint32_t slot;
        std::uint32_t generation;

        TimePoint when() const { return TimePoint{Duration{static_cast<Duration::rep>(order >> 64)}}; }
    };
    struct Slot {
        Callback callback;  // empty when `call` is used
        EventCall call;
        std::uint32_t generation = 0;
        bool live = false;
    };

    static bool later(const Entry& a, const Entry& b) { return a.order > b.order; }
    bool live(const Entry& entry) const;
    void drop_dead_top();
    void sift_up(std::size_t hole, Entry entry);
    // Removes the earliest entry and returns it.
    Entry pop_top();
    void compact();
    void release_slot(std::uint32_t slot);
    // Takes a free slot, pushes its entry and returns the new event's id.
    EventId push(TimePoint when, std::uint32_t slot);
    std::uint32_t take_slot(TimePoint when);

    TimePoint now_{};
    std::uint64_t next_sequence_ = 0;
    std::size_t live_count_ = 0;
    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
};

}  // namespace sim::hw
