// The discrete-event queue that drives a machine's hardware in virtual time.
#pragma once

#include <array>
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

    EventQueue() { recent_.fill(none); }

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

    std::size_t pending_count() const { return live_count_; }

private:
    // Events wait in slots. The events due at one instant form a list in scheduling order whose
    // first event alone has a key in the heap: a step of many simultaneous events (every port of
    // a busy machine at one bit time) takes them off the list, each handing its key to the next
    // in place, instead of sifting the heap once each.
    //
    // A key is 16 bytes: time in the high half, then the order in which the list began, then
    // the slot of its first event, so that ordering two keys is one unsigned comparison. A first
    // event knows where its key sits, so that cancelling it hands the key on or takes it out at
    // once: the heap never holds a dead key. Scheduling finds the list of its instant through a
    // small table of recent instants by time; one it misses (its entry taken by another time)
    // begins a new list, later in order than the one missed, which takes no more events: events
    // of one time still run in the order they were scheduled.
    //
    // Each slot's generation moves on when its event runs or is cancelled, so that an old id
    // never reaches a newer event. Nothing allocates once the queue has grown to its working
    // size. Callbacks of any other kind (tests, tools) wait in a table of their own.
    __extension__ typedef unsigned __int128 Key;
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Slot {
        EventCall call;  // run == nullptr: the callback waits in callbacks_
        std::int64_t time = 0;
        std::uint32_t generation = 0;
        std::uint32_t next = none;  // the instant's next event, or the next free slot
        std::uint32_t previous = none;
        std::uint32_t last = none;        // a first event's: the list's last
        std::uint32_t heap_index = none;  // a first event's: where its key sits; none otherwise
    };
    static constexpr std::size_t recent_bits = 6;

    static TimePoint time_of(Key key) {
        return TimePoint{Duration{static_cast<Duration::rep>(static_cast<std::uint64_t>(key >> 64))}};
    }
    static std::uint32_t slot_of(Key key) { return static_cast<std::uint32_t>(key); }
    static std::size_t recent_index(std::int64_t time) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(time) * 0x9e3779b97f4a7c15u) >>
                                        (64 - recent_bits));
    }
    EventId push(TimePoint when, EventCall call);
    std::uint32_t grow_slots();
    void place(std::size_t hole, Key key) {
        heap_[hole] = key;
        slots_[slot_of(key)].heap_index = static_cast<std::uint32_t>(hole);
    }
    void sift_up(std::size_t hole, Key key);
    void sift_down(std::size_t hole, Key key);
    // The first event of an instant leaves: the next takes its key where it sits, or the key
    // leaves the heap.
    void hand_on_key(std::uint32_t slot);
    // Gives the keys new orders from 0 on, keeping their order: the order field is 32 bits wide
    // and would otherwise wrap.
    void renumber();

    TimePoint now_{};
    std::uint32_t next_order_ = 0;
    std::size_t live_count_ = 0;
    std::uint32_t free_slot_ = none;
    std::vector<Key> heap_;
    std::vector<Slot> slots_;
    std::vector<Callback> callbacks_;
    std::array<std::uint32_t, std::size_t{1} << recent_bits> recent_{};
};

}  // namespace sim::hw
