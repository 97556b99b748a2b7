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
    // A binary heap of small plain entries, each with its call: running an event reads nothing
    // but its entry. A slot per pending event holds only a generation, bumped when the event runs
    // or is cancelled, so that an entry left behind by a cancel is known dead when it surfaces
    // and an old id never reaches a newer event. Nothing allocates once the queue has grown to
    // its working size. Callbacks of any other kind (tests, tools) wait in a table of their own.
    // Time and scheduling order as one unsigned 128-bit key (time in the high half: it is never
    // negative), so that ordering two entries is one comparison instead of two branches.
    __extension__ typedef unsigned __int128 Order;
    struct Entry {
        Order order;
        EventCall call;  // run == nullptr: the callback waits in callbacks_[slot]
        std::uint32_t slot;
        std::uint32_t generation;

        TimePoint when() const { return TimePoint{Duration{static_cast<Duration::rep>(order >> 64)}}; }
    };

    static bool later(const Entry& a, const Entry& b) { return a.order > b.order; }
    bool live(const Entry& entry) const { return generations_[entry.slot] == entry.generation; }
    void drop_dead_top();
    // Removes the earliest entry and returns it.
    Entry pop_top();
    void compact();
    // Ends the event of `slot`: its id and any entry of it are dead from now on.
    void release_slot(std::uint32_t slot);
    EventId push(TimePoint when, EventCall call);

    TimePoint now_{};
    std::uint64_t next_sequence_ = 0;
    std::size_t live_count_ = 0;
    std::vector<Entry> heap_;
    std::vector<std::uint32_t> generations_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<Callback> callbacks_;
};

}  // namespace sim::hw
