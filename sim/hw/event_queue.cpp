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

std::uint32_t EventQueue::grow_slots() {
    slots_.emplace_back();
    callbacks_.emplace_back();
    return static_cast<std::uint32_t>(slots_.size() - 1);
}

[[gnu::always_inline]] inline std::size_t EventQueue::instant_index(std::int64_t time) const {
    // Latest first: the instants later than `time` come before its place.
    const auto at = std::partition_point(instants_.begin(), instants_.end(),
                                         [time](const Instant& instant) { return instant.time > time; });
    return static_cast<std::size_t>(at - instants_.begin());
}

// Few instants wait at once: moving the earlier ones by hand beats a general insert.
[[gnu::always_inline]] inline void EventQueue::begin_instant(std::size_t at, std::int64_t time,
                                                             std::uint32_t slot) {
    instants_.emplace_back();
    Instant* const instants = instants_.data();
    for (std::size_t i = instants_.size() - 1; i > at; --i) instants[i] = instants[i - 1];
    instants[at] = Instant{time, slot, slot};
}

// Scheduling joins the list of its instant or begins one.
[[gnu::always_inline]] inline EventId EventQueue::push(TimePoint when, EventCall call) {
    if (when < now_) [[unlikely]]
        scheduled_in_the_past(when, now_);
    const std::int64_t time = when.time_since_epoch().count();
    std::uint32_t slot = free_slot_;
    if (slot != none) {
        free_slot_ = slots_[slot].next;
    } else {
        slot = grow_slots();
    }
    Slot& taken = slots_[slot];
    taken.call = call;
    taken.time = time;
    taken.next = none;
    ++live_count_;
    const std::size_t at = instant_index(time);
    if (at < instants_.size() && instants_[at].time == time) {
        Instant& instant = instants_[at];
        taken.previous = instant.last;
        slots_[instant.last].next = slot;
        instant.last = slot;
    } else {
        taken.previous = none;
        begin_instant(at, time, slot);
    }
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
    if (gone.previous == none || gone.next == none) {
        // An end of its instant's list: the instant learns its new end, or goes.
        const std::size_t at = instant_index(gone.time);
        Instant& instant = instants_[at];
        if (gone.previous == none && gone.next == none) {
            instants_.erase(instants_.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (gone.previous == none) {
            instant.first = gone.next;
        } else {
            instant.last = gone.previous;
        }
    }
    callbacks_[slot] = nullptr;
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
    Instant& instant = instants_.back();
    const std::uint32_t slot = instant.first;
    Slot& ended = slots_[slot];
    now_ = TimePoint{Duration{instant.time}};
    if (ended.next == none) {
        instants_.pop_back();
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

void EventQueue::run_callback(std::uint32_t slot) {
    const Callback callback = std::move(callbacks_[slot]);
    callbacks_[slot] = nullptr;
    callback();
}

bool EventQueue::run_next() {
    if (instants_.empty()) return false;
    run_first();
    return true;
}

bool EventQueue::run_instant() {
    if (instants_.empty()) return false;
    const std::int64_t time = instants_.back().time;
    do {
        run_first();
    } while (!instants_.empty() && instants_.back().time == time);
    return true;
}

void EventQueue::advance_to(TimePoint until) {
    if (until < now_) {
        panic("time asked to run backwards: to {} ns, now {} ns", until.time_since_epoch().count(),
              now_.time_since_epoch().count());
    }
    const std::int64_t last = until.time_since_epoch().count();
    while (!instants_.empty() && instants_.back().time <= last) run_first();
    now_ = until;
}

}  // namespace sim::hw
