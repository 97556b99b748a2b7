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

}  // namespace

// The heap is kept by hand rather than with std::push_heap: with the order a single key, a
// level is a few instructions, and each first event must learn where its key went.
[[gnu::always_inline]] inline void EventQueue::sift_up(std::size_t hole, Key key) {
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (heap_[parent] < key) break;
        place(hole, heap_[parent]);
        hole = parent;
    }
    place(hole, key);
}

[[gnu::always_inline]] inline void EventQueue::sift_down(std::size_t hole, Key key) {
    const std::size_t size = heap_.size();
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1] < heap_[child]) ++child;
        if (key < heap_[child]) break;
        place(hole, heap_[child]);
        hole = child;
    }
    place(hole, key);
}

std::uint32_t EventQueue::grow_slots() {
    slots_.emplace_back();
    callbacks_.emplace_back();
    return static_cast<std::uint32_t>(slots_.size() - 1);
}

// Scheduling joins the list of its instant or begins one; the steps are inlined, since a call
// apiece would cost as much again.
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
    std::uint32_t& recent = recent_[recent_index(time)];
    if (recent != none) {
        Slot& first = slots_[recent];
        if (first.time == time && first.heap_index != none) {
            taken.previous = first.last;
            taken.heap_index = none;
            slots_[first.last].next = slot;
            first.last = slot;
            return make_id(slot, taken.generation);
        }
    }
    if (next_order_ == UINT32_MAX) [[unlikely]]
        renumber();
    taken.previous = none;
    taken.last = slot;
    recent = slot;
    // Both halves of the key are put together in 64 bits, then joined.
    const std::uint64_t order_and_slot = (std::uint64_t{next_order_++} << 32) | slot;
    const Key key = (static_cast<Key>(static_cast<std::uint64_t>(time)) << 64) | order_and_slot;
    heap_.push_back(key);
    sift_up(heap_.size() - 1, key);
    return make_id(slot, taken.generation);
}

EventId EventQueue::schedule_at(TimePoint when, Callback callback) {
    if (!callback) panic("event scheduled without a callback");
    const EventId id = push(when, EventCall{});
    callbacks_[(static_cast<std::uint64_t>(id) & 0xffffffffu) - 1] = std::move(callback);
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

[[gnu::always_inline]] inline void EventQueue::hand_on_key(std::uint32_t slot) {
    Slot& leaving = slots_[slot];
    const std::uint32_t at = leaving.heap_index;
    leaving.heap_index = none;
    if (leaving.next != none) {
        // Same time, same order: the key stays where it is with the next event's slot.
        Slot& next = slots_[leaving.next];
        next.previous = none;
        next.last = leaving.last;
        next.heap_index = at;
        heap_[at] = (heap_[at] >> 32 << 32) | leaving.next;
        std::uint32_t& recent = recent_[recent_index(leaving.time)];
        if (recent == slot) recent = leaving.next;
        return;
    }
    const Key last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;
    // The last key fills the hole and moves whichever way restores the order.
    if (at > 0 && last < heap_[(at - 1) / 2]) {
        sift_up(at, last);
    } else {
        sift_down(at, last);
    }
}

bool EventQueue::cancel(EventId id) {
    if (!is_scheduled(id)) return false;
    const auto slot = static_cast<std::uint32_t>((static_cast<std::uint64_t>(id) & 0xffffffffu) - 1);
    Slot& gone = slots_[slot];
    if (gone.heap_index != none) {
        hand_on_key(slot);
    } else {
        // Within a list: its first event keeps the list's end.
        std::uint32_t first = gone.previous;
        while (slots_[first].previous != none) first = slots_[first].previous;
        slots_[gone.previous].next = gone.next;
        if (gone.next == none) {
            slots_[first].last = gone.previous;
        } else {
            slots_[gone.next].previous = gone.previous;
        }
    }
    callbacks_[slot] = nullptr;
    ++gone.generation;
    gone.next = free_slot_;
    free_slot_ = slot;
    --live_count_;
    return true;
}

bool EventQueue::is_scheduled(EventId id) const {
    const auto raw = static_cast<std::uint64_t>(id);
    const auto low = raw & 0xffffffffu;
    if (low == 0 || low > slots_.size()) return false;
    // A slot's generation moves on when its event ends: a free slot's matches no id issued yet.
    return slots_[low - 1].generation == static_cast<std::uint32_t>(raw >> slot_bits);
}

void EventQueue::renumber() {
    // A sorted array is a heap.
    std::sort(heap_.begin(), heap_.end());
    next_order_ = 0;
    for (std::size_t i = 0; i < heap_.size(); ++i) {
        place(i, (heap_[i] >> 64 << 64) | (static_cast<Key>(next_order_++) << 32) | slot_of(heap_[i]));
    }
}

bool EventQueue::run_next() {
    if (heap_.empty()) return false;
    const std::uint32_t slot = slot_of(heap_.front());
    Slot& ended = slots_[slot];
    const EventCall call = ended.call;
    // The event ends before its call runs, so the call may schedule, cancel or reuse freely.
    now_ = TimePoint{Duration{ended.time}};
    hand_on_key(slot);
    ++ended.generation;
    ended.next = free_slot_;
    free_slot_ = slot;
    --live_count_;
    if (call.run != nullptr) {
        call.run(call.object);
        return true;
    }
    const Callback callback = std::move(callbacks_[slot]);
    callbacks_[slot] = nullptr;
    callback();
    return true;
}

void EventQueue::advance_to(TimePoint until) {
    if (until < now_) {
        panic("time asked to run backwards: to {} ns, now {} ns", until.time_since_epoch().count(),
              now_.time_since_epoch().count());
    }
    while (!heap_.empty() && time_of(heap_.front()) <= until) run_next();
    now_ = until;
}

}  // namespace sim::hw
