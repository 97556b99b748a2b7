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

class EventQueue;

// An event that belongs to the device that scheduled it: scheduling it again moves it
// (`reschedule_at`), and it goes when its owner goes (destruction cancels it). It stops being
// scheduled before its callback runs, so the callback may schedule it again. No raw ids in
// devices: a device that schedules twice what it believes idle is a bug and panics.
class ScheduledEvent {
public:
    explicit ScheduledEvent(EventQueue& events) : events_(events) {}
    ~ScheduledEvent() { cancel(); }
    ScheduledEvent(const ScheduledEvent&) = delete;
    ScheduledEvent& operator=(const ScheduledEvent&) = delete;

    bool scheduled() const { return id_ != EventId::none; }
    TimePoint when() const { return when_; }  // while scheduled
    void schedule_at(TimePoint when, EventCall call);
    // Runs at `when` and only then, whether or not it was waiting for another instant.
    void reschedule_at(TimePoint when, EventCall call);
    // See EventQueue::schedule_before_time_moves.
    void schedule_before_time_moves(EventCall call);
    void cancel();

private:
    static void fire(void* self);
    [[noreturn, gnu::cold]] static void scheduled_twice();

    EventQueue& events_;
    EventCall call_{};
    EventId id_ = EventId::none;
    TimePoint when_{};
};

// Hardware events only: kernel timers are the kernel's and run from its tick, not from here.
// Events at the same time run in the order they were scheduled. Scheduling in the past panics.
class EventQueue {
public:
    using Callback = std::function<void()>;

    EventQueue() = default;
    // It keeps pointers into its own array of instants.
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    TimePoint now() const { return now_; }

    EventId schedule_at(TimePoint when, Callback callback);
    EventId schedule_at(TimePoint when, EventCall call);
    EventId schedule_after(Duration delay, Callback callback);
    // A call for before time moves on from now: once the events due now have run, those they
    // schedule for now included, as a step of its own, so that what the machine does between
    // steps at this instant (interrupt handlers) comes first. Cancelled as any event is.
    EventId schedule_before_time_moves(EventCall call);
    // Returns false when the event already ran or was cancelled.
    bool cancel(EventId id);
    bool is_scheduled(EventId id) const;

    std::optional<TimePoint> next_event_time() const {
        if (closing_first_ != none) [[unlikely]]
            return now_;
        if (first_ == end_) return std::nullopt;
        return TimePoint{Duration{first_->time}};
    }
    // Runs the earliest event, moving now() to its time. False when the queue is empty.
    bool run_next();
    // Runs every event of the earliest instant, those its events schedule for it included, in
    // order: what happens together at one time, in one pass; or, when no event is due now, the
    // calls waiting for time to move on. False when the queue is empty.
    // Each step of a run loop makes this call: the common case, an instant of events with no
    // call waiting for time to move on, runs inline in the step.
    bool run_instant() {
        if (closing_first_ != none || first_ == end_) [[unlikely]]
            return run_instant_the_long_way();
        const std::int64_t time = first_->time;
        do {
            run_due_event();
        } while (first_ != end_ && first_->time == time);
        return true;
    }
    // Runs every event due at or before `until` in order, then sets now() to `until`.
    // `until` before now() panics.
    void advance_to(TimePoint until);

    std::size_t pending_count() const { return live_count_; }

private:
    // A handle schedules its own trampoline, never a null call: it joins the queue directly.
    friend class ScheduledEvent;

    // Events wait in slots. The events due at one instant form a list in scheduling order, and
    // the instants that have events wait in an array sorted earliest first: the next to run is
    // at the front, and the front moves on as instants pass. A new event is nearly always for
    // one of the latest instants or a new latest one, so an instant is looked for from the back
    // and a new one usually goes on the end, moving nothing. A machine has few instants pending
    // at once, many events sharing each (every port of a busy machine at one bit time), so the
    // look is a step or two, and a step of the machine runs a whole list.
    //
    // Each slot's generation moves on when its event runs or is cancelled, so that an old id
    // never reaches a newer event. Nothing allocates once the queue has grown to its working
    // size. Callbacks of any other kind (tests, tools) wait in a table of their own.
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Slot {
        EventCall call;  // run == nullptr: the callback waits in callbacks_
        std::int64_t time = 0;
        std::uint32_t generation = 0;
        std::uint32_t next = none;  // the instant's next event, or the next free slot
        std::uint32_t previous = none;
        bool closing = false;  // waits for time to move on, in the closing list
    };
    struct Instant {
        std::int64_t time;
        std::uint32_t first;
        std::uint32_t last;
    };

    EventId push(TimePoint when, EventCall call);
    [[gnu::cold]] std::uint32_t grow_slots();
    // Up to this many instants waiting, an instant is looked for one by one.
    static constexpr std::size_t short_search = 8;
    // Where an instant of `time` would go among the waiting ones: after every instant up to
    // `time`, so that one of `time` itself, if any, is the one before.
    Instant* place_after(std::int64_t time) const;
    std::uint32_t take_slot(std::int64_t time, EventCall call);
    // A new instant at `at`, its list the one event `call`.
    EventId begin_instant(Instant* at, std::int64_t time, EventCall call);
    // The same when a slot or a place for the instant must be made first.
    [[gnu::cold, gnu::noinline]] EventId begin_instant_making_room(Instant* at, std::int64_t time,
                                                                   EventCall call);
    // Room for one more instant at the end: the waiting ones move to the start of the array, or
    // it grows. Returns where `at` is now.
    [[gnu::cold, gnu::noinline]] Instant* make_room(Instant* at);
    // The instant at `at` has no events left.
    void end_instant(Instant* at);
    // Takes the earliest event off its instant and runs it, or the first call waiting for time to
    // move on when no event is due now. The queue is not empty.
    void run_first();
    // Takes the earliest event off its instant and runs it. There is one, and no call waiting
    // for time to move on comes before it.
    void run_due_event() {
        Instant& instant = *first_;
        const std::uint32_t slot = instant.first;
        Slot& ended = slots_[slot];
        now_ = TimePoint{Duration{instant.time}};
        if (ended.next == none) {
            ++first_;
        } else {
            instant.first = ended.next;
            slots_[ended.next].previous = none;
        }
        // The event ends before its call runs, so the call may schedule, cancel or reuse freely.
        const EventCall call = ended.call;
        retire(slot);
        if (call.run != nullptr) [[likely]] {
            call.run(call.object);
            return;
        }
        run_callback(slot);
    }
    [[gnu::noinline]] bool run_instant_the_long_way();
    [[gnu::noinline]] void run_closing();
    bool empty() const { return first_ == end_ && closing_first_ == none; }
    bool event_due_now() const { return first_ != end_ && first_->time == now_.time_since_epoch().count(); }
    // The slot's event has ended (ran or was cancelled): its slot is free again.
    void retire(std::uint32_t slot) {
        Slot& ended = slots_[slot];
        ++ended.generation;
        ended.next = free_slot_;
        free_slot_ = slot;
        --live_count_;
    }
    [[gnu::noinline]] void run_callback(std::uint32_t slot);

    TimePoint now_{};
    std::size_t live_count_ = 0;
    std::uint32_t free_slot_ = none;
    // [first_, end_) in instants_ wait, earliest first; the rest is room.
    std::vector<Instant> instants_;
    Instant* first_ = nullptr;
    Instant* end_ = nullptr;
    std::vector<Slot> slots_;
    // The calls waiting for time to move on, in the order they were asked for.
    std::uint32_t closing_first_ = none;
    std::uint32_t closing_last_ = none;
    std::vector<Callback> callbacks_;
};

}  // namespace sim::hw
