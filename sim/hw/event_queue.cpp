#include "sim/hw/event_queue.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "sim/hw/logging.h"

namespace sim::hw {

namespace {

constexpr std::uint64_t slot_bits = 32;

[[noreturn, gnu::cold]] void scheduled_in_the_past(TimePoint when, TimePoint now) {
    panic("event scheduled in the past: at {} ns, now {} ns", when.time_since_epoch().count(),
          now.time_since_epoch().count());
}

EventId make_id(std::uint32_t slot, std::uint32_t generation) {
    // The slot is stored plus one so that no id is ever 0.
    return static_cast<EventId>((static_cast<std::uint64_t>(generation) << slot_bits) |
                                (static_cast<std::uint64_t>(slot) + 1));
}

std::uint32_t slot_of(EventId id) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(id) & 0xffffffffu) - 1);
}

}  // namespace

// A new slot, free and out of the free list (its `next` is none).
std::uint32_t EventQueue::grow_slots() {
    slots_.emplace_back();
    callbacks_.emplace_back();
    return static_cast<std::uint32_t>(slots_.size() - 1);
}

[[gnu::always_inline]] inline EventQueue::Instant* EventQueue::place_after(std::int64_t time) const {
    if (end_ - first_ > static_cast<std::ptrdiff_t>(short_search)) [[unlikely]] {
        return std::upper_bound(first_, end_, time,
                                [](std::int64_t t, const Instant& instant) { return t < instant.time; });
    }
    Instant* at = end_;
    while (at != first_ && at[-1].time > time) --at;
    return at;
}

// A free slot filled with the event; its place in an instant's list is the caller's to set.
[[gnu::always_inline]] inline std::uint32_t EventQueue::take_slot(std::int64_t time, EventCall call) {
    std::uint32_t slot = free_slot_;
    if (slot == none) [[unlikely]]
        slot = grow_slots();
    Slot& taken = slots_[slot];
    free_slot_ = taken.next;
    taken.call = call;
    taken.time = time;
    taken.next = none;
    taken.closing = false;
    ++live_count_;
    return slot;
}

EventQueue::Instant* EventQueue::make_room(Instant* at) {
    const std::ptrdiff_t waiting = end_ - first_;
    const std::ptrdiff_t offset = at - first_;
    if (first_ == instants_.data()) {
        // Full from the start: a larger array, the waiting instants copied over.
        instants_.resize(std::max<std::size_t>(16, instants_.size() * 2));
    } else {
        std::copy(first_, end_, instants_.data());
    }
    first_ = instants_.data();
    end_ = first_ + waiting;
    return first_ + offset;
}

// Apart from the common case, joining an instant, so that this one's work does not weigh on it.
// A new latest instant, or one before the latest only, is a leaf: growing the slots, making room
// at the end or moving several later instants up go out of line, so that the common new instant
// keeps nothing across a call.
[[gnu::noinline]] EventId EventQueue::begin_instant(Instant* at, std::int64_t time, EventCall call) {
    Instant* const end = end_;
    if (free_slot_ == none || end - at > 1 || end == instants_.data() + instants_.size()) [[unlikely]]
        return begin_instant_making_room(at, time, call);
    // A free slot is known to be there, so taking it grows nothing and calls nothing.
    const std::uint32_t slot = take_slot(time, call);
    Slot& taken = slots_[slot];
    taken.previous = none;
    if (at != end) *end = *at;
    *at = Instant{time, slot, slot};
    end_ = end + 1;
    return make_id(slot, taken.generation);
}

EventId EventQueue::begin_instant_making_room(Instant* at, std::int64_t time, EventCall call) {
    const std::uint32_t slot = take_slot(time, call);
    slots_[slot].previous = none;
    if (end_ == instants_.data() + instants_.size()) at = make_room(at);
    for (Instant* i = end_; i != at; --i) *i = i[-1];
    *at = Instant{time, slot, slot};
    ++end_;
    return make_id(slot, slots_[slot].generation);
}

void EventQueue::end_instant(Instant* at) {
    if (at == first_) {
        ++first_;
        return;
    }
    for (Instant* i = at + 1; i != end_; ++i) i[-1] = *i;
    --end_;
}

// Scheduling joins the list of its instant or begins one.
[[gnu::always_inline]] inline EventId EventQueue::push(TimePoint when, EventCall call) {
    if (when < now_) [[unlikely]]
        scheduled_in_the_past(when, now_);
    const std::int64_t time = when.time_since_epoch().count();
    Instant* const at = place_after(time);
    if (at == first_ || at[-1].time != time) return begin_instant(at, time, call);
    const std::uint32_t slot = take_slot(time, call);
    Slot& taken = slots_[slot];
    Instant& instant = at[-1];
    taken.previous = instant.last;
    slots_[instant.last].next = slot;
    instant.last = slot;
    return make_id(slot, taken.generation);
}

EventId EventQueue::schedule_at(TimePoint when, Callback callback) {
    if (!callback) panic("event scheduled without a callback");
    const EventId id = push(when, EventCall{});
    callbacks_[slot_of(id)] = std::move(callback);
    return id;
}

EventId EventQueue::schedule_at(TimePoint when, EventCall call) {
    if (call.run == nullptr) panic("event scheduled without a callback");
    return push(when, call);
}

EventId EventQueue::schedule_before_time_moves(EventCall call) {
    if (call.run == nullptr) panic("event scheduled without a callback");
    const std::uint32_t slot = take_slot(now_.time_since_epoch().count(), call);
    Slot& taken = slots_[slot];
    taken.closing = true;
    taken.previous = closing_last_;
    if (closing_last_ != none)
        slots_[closing_last_].next = slot;
    else
        closing_first_ = slot;
    closing_last_ = slot;
    return make_id(slot, taken.generation);
}

EventId EventQueue::schedule_after(Duration delay, Callback callback) {
    if (delay < Duration::zero()) panic("event scheduled with a negative delay of {} ns", delay.count());
    return schedule_at(later_by(now_, delay), std::move(callback));
}

bool EventQueue::cancel(EventId id) {
    if (!is_scheduled(id)) return false;
    const std::uint32_t slot = slot_of(id);
    Slot& gone = slots_[slot];
    if (gone.previous != none) slots_[gone.previous].next = gone.next;
    if (gone.next != none) slots_[gone.next].previous = gone.previous;
    if (gone.closing) {
        if (gone.previous == none) closing_first_ = gone.next;
        if (gone.next == none) closing_last_ = gone.previous;
    } else if (gone.previous == none || gone.next == none) {
        // An end of its instant's list: the instant learns its new end, or goes.
        Instant* const at = place_after(gone.time) - 1;
        Instant& instant = *at;
        if (gone.previous == none && gone.next == none) {
            end_instant(at);
        } else if (gone.previous == none) {
            instant.first = gone.next;
        } else {
            instant.last = gone.previous;
        }
    }
    if (gone.call.run == nullptr) callbacks_[slot] = nullptr;
    retire(slot);
    return true;
}

bool EventQueue::is_scheduled(EventId id) const {
    const auto raw = static_cast<std::uint64_t>(id);
    const auto low = raw & 0xffffffffu;
    if (low == 0 || low > slots_.size()) return false;
    // A slot's generation moves on when its event ends: a free slot's matches no id issued yet.
    return slots_[low - 1].generation == static_cast<std::uint32_t>(raw >> slot_bits);
}

[[gnu::always_inline]] inline void EventQueue::run_first() {
    if (closing_first_ != none && !event_due_now()) [[unlikely]]
        return run_closing();
    run_due_event();
}

void EventQueue::run_closing() {
    const std::uint32_t slot = closing_first_;
    Slot& ended = slots_[slot];
    closing_first_ = ended.next;
    if (closing_first_ != none)
        slots_[closing_first_].previous = none;
    else
        closing_last_ = none;
    const EventCall call = ended.call;
    retire(slot);
    call.run(call.object);
}

void EventQueue::run_callback(std::uint32_t slot) {
    const Callback callback = std::move(callbacks_[slot]);
    callbacks_[slot] = nullptr;
    callback();
}

bool EventQueue::run_next() {
    if (empty()) return false;
    run_first();
    return true;
}

bool EventQueue::run_instant_the_long_way() {
    if (empty()) return false;
    if (closing_first_ != none) {
        // Calls that have waited since an earlier step for time to move on: the events due now
        // run first, those scheduled for now since included, then these calls. Calls asked for
        // meanwhile wait for the next step.
        const std::uint32_t last = closing_last_;
        while (event_due_now()) run_due_event();
        bool ran_last = false;
        while (!ran_last && closing_first_ != none) {
            ran_last = closing_first_ == last;
            run_closing();
        }
        return true;
    }
    return run_instant();
}

void EventQueue::advance_to(TimePoint until) {
    if (until < now_) {
        panic("time asked to run backwards: to {} ns, now {} ns", until.time_since_epoch().count(),
              now_.time_since_epoch().count());
    }
    const std::int64_t last = until.time_since_epoch().count();
    while ((first_ != end_ && first_->time <= last) || closing_first_ != none) run_first();
    now_ = until;
}

// ---- owning handles ----

void ScheduledEvent::scheduled_twice() { panic("an event scheduled again while it waits"); }

void ScheduledEvent::fire(void* self) {
    auto& event = *static_cast<ScheduledEvent*>(self);
    event.id_ = EventId::none;
    event.call_.run(event.call_.object);
}

void ScheduledEvent::schedule_at(TimePoint when, EventCall call) {
    if (id_ != EventId::none) [[unlikely]]
        scheduled_twice();
    call_ = call;
    when_ = when;
    id_ = events_.push(when, EventCall{&ScheduledEvent::fire, this});
}

void ScheduledEvent::reschedule_at(TimePoint when, EventCall call) {
    cancel();
    schedule_at(when, call);
}

void ScheduledEvent::schedule_before_time_moves(EventCall call) {
    if (id_ != EventId::none) [[unlikely]]
        scheduled_twice();
    call_ = call;
    when_ = events_.now();
    id_ = events_.schedule_before_time_moves(EventCall{&ScheduledEvent::fire, this});
}

void ScheduledEvent::cancel() {
    if (id_ == EventId::none) return;
    events_.cancel(id_);
    id_ = EventId::none;
}

}  // namespace sim::hw
