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
        return time_of(heap_.front());
    }
    // Runs the earliest event, moving now() to its time. False when the queue is empty.
    bool run_next();
    // Runs every event due at or before `until` in order, then sets now() to `until`.
    // `until` before now() panics.
    void advance_to(TimePoint until);

    std::size_t pending_count() const;

private:
    // A binary heap of 16-byte keys: time in the high half, then the scheduling order, then the
    // event's slot. Keys are unique, so ordering two entries is one unsigned comparison, and a
    // sift moves one 16-byte word a level. What an event runs waits in its slot. A slot stays
    // taken while its key is in the heap: a cancelled event only marks its slot, and the slot is
    // freed when its key surfaces (or when the heap is compacted). Each slot's generation moves
    // on when its event runs or is cancelled, so that an old id never reaches a newer event.
    // Nothing allocates once the queue has grown to its working size. Callbacks of any other
    // kind (tests, tools) wait in a table of their own.
    __extension__ typedef unsigned __int128 Key;
    struct Slot {
        EventCall call;  // run == nullptr: the callback waits in callbacks_
        std::uint32_t generation = 0;
        bool cancelled = false;
    };

    static TimePoint time_of(Key key) {
        return TimePoint{Duration{static_cast<Duration::rep>(static_cast<std::uint64_t>(key >> 64))}};
    }
    static std::uint32_t slot_of(Key key) { return static_cast<std::uint32_t>(key); }
    // Removes the earliest key and returns it.
    Key pop_top();
    // Pops cancelled keys off the top, freeing their slots: the top is always a live event.
    void drop_dead_top();
    void compact();
    // Gives the pending keys new scheduling orders from 0 on, keeping their order: the order
    // field is 32 bits wide and would otherwise wrap.
    void renumber();
    EventId push(TimePoint when, EventCall call);

    TimePoint now_{};
    std::uint32_t next_sequence_ = 0;
    std::size_t live_count_ = 0;
    std::vector<Key> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<Callback> callbacks_;
};

}  // namespace sim::hw
