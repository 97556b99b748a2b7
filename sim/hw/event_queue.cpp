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

// Scheduling takes a free slot and sifts one key up; the steps are inlined, since a call
// apiece would cost as much again.
[[gnu::always_inline]] inline EventId EventQueue::push(TimePoint when, EventCall call) {
    if (when < now_) [[unlikely]]
        scheduled_in_the_past(when, now_);
    if (next_sequence_ == UINT32_MAX) [[unlikely]]
        renumber();
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
        callbacks_.emplace_back();
    }
    Slot& taken = slots_[slot];
    taken.call = call;
    const Key key = (static_cast<Key>(static_cast<std::uint64_t>(when.time_since_epoch().count())) << 64) |
                    (static_cast<Key>(next_sequence_++) << 32) | slot;
    // The heap is kept by hand rather than with std::push_heap: with the order a single key, the
    // sift is a few instructions a level.
    std::size_t hole = heap_.size();
    heap_.emplace_back();
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (heap_[parent] < key) break;
        heap_[hole] = heap_[parent];
        hole = parent;
    }
    heap_[hole] = key;
    ++live_count_;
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

bool EventQueue::cancel(EventId id) {
    if (!is_scheduled(id)) return false;
    const auto slot = static_cast<std::uint32_t>((static_cast<std::uint64_t>(id) & 0xffffffffu) - 1);
    callbacks_[slot] = nullptr;
    ++slots_[slot].generation;
    slots_[slot].cancelled = true;
    --live_count_;
    drop_dead_top();
    // Cancelled keys stay in the heap until they surface; rebuild when they dominate so a
    // device that keeps re-arming a far timeout cannot grow the heap without bound.
    if (heap_.size() > 64 && heap_.size() > 4 * live_count_) compact();
    return true;
}

bool EventQueue::is_scheduled(EventId id) const {
    const auto raw = static_cast<std::uint64_t>(id);
    const auto low = raw & 0xffffffffu;
    if (low == 0 || low > slots_.size()) return false;
    // A slot's generation moves on when its event ends: a free slot's matches no id issued yet.
    return slots_[low - 1].generation == static_cast<std::uint32_t>(raw >> slot_bits);
}

[[gnu::always_inline]] inline EventQueue::Key EventQueue::pop_top() {
    const Key top = heap_.front();
    const Key last = heap_.back();
    heap_.pop_back();
    const std::size_t size = heap_.size();
    if (size == 0) return top;
    std::size_t hole = 0;
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1] < heap_[child]) ++child;
        if (last < heap_[child]) break;
        heap_[hole] = heap_[child];
        hole = child;
    }
    heap_[hole] = last;
    return top;
}

void EventQueue::drop_dead_top() {
    while (!heap_.empty() && slots_[slot_of(heap_.front())].cancelled) {
        const std::uint32_t slot = slot_of(pop_top());
        slots_[slot].cancelled = false;
        free_slots_.push_back(slot);
    }
}

void EventQueue::compact() {
    std::erase_if(heap_, [this](Key key) {
        Slot& slot = slots_[slot_of(key)];
        if (!slot.cancelled) return false;
        slot.cancelled = false;
        free_slots_.push_back(slot_of(key));
        return true;
    });
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
}

void EventQueue::renumber() {
    // A sorted array is a heap.
    std::sort(heap_.begin(), heap_.end());
    next_sequence_ = 0;
    for (Key& key : heap_) {
        key = (key >> 64 << 64) | (static_cast<Key>(next_sequence_++) << 32) | slot_of(key);
    }
}

bool EventQueue::run_next() {
    if (heap_.empty()) return false;
    const Key top = pop_top();
    const std::uint32_t slot = slot_of(top);
    Slot& ended = slots_[slot];
    const EventCall call = ended.call;
    // The event ends before its call runs, so the call may schedule, cancel or reuse freely.
    now_ = time_of(top);
    ++ended.generation;
    free_slots_.push_back(slot);
    --live_count_;
    if (!heap_.empty() && slots_[slot_of(heap_.front())].cancelled) drop_dead_top();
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

std::size_t EventQueue::pending_count() const { return live_count_; }

}  // namespace sim::hw
