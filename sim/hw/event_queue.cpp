#include "sim/hw/event_queue.h"

#include <algorithm>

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

// Scheduling takes a free slot and sifts one entry up; the steps are inlined, since a call
// apiece would cost as much again.
[[gnu::always_inline]] inline EventId EventQueue::push(TimePoint when, EventCall call) {
    if (when < now_) [[unlikely]]
        scheduled_in_the_past(when, now_);
    std::uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(generations_.size());
        generations_.push_back(0);
        callbacks_.emplace_back();
    }
    const std::uint32_t generation = generations_[slot];
    const Order order = (static_cast<Order>(when.time_since_epoch().count()) << 64) | next_sequence_++;
    // The heap is kept by hand rather than with std::push_heap: with the order a single key, the
    // sift is a few instructions a level.
    std::size_t hole = heap_.size();
    heap_.emplace_back();
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (heap_[parent].order <= order) break;
        heap_[hole] = heap_[parent];
        hole = parent;
    }
    heap_[hole] = Entry{order, call, slot, generation};
    ++live_count_;
    return make_id(slot, generation);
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

[[gnu::always_inline]] inline void EventQueue::release_slot(std::uint32_t slot) {
    ++generations_[slot];
    free_slots_.push_back(slot);
    --live_count_;
}

bool EventQueue::cancel(EventId id) {
    if (!is_scheduled(id)) return false;
    const auto slot = static_cast<std::uint32_t>((static_cast<std::uint64_t>(id) & 0xffffffffu) - 1);
    callbacks_[slot] = nullptr;
    release_slot(slot);
    drop_dead_top();
    // Cancelled entries stay in the heap until they surface; rebuild when they dominate so a
    // device that keeps re-arming a far timeout cannot grow the heap without bound.
    if (heap_.size() > 64 && heap_.size() > 4 * live_count_) compact();
    return true;
}

bool EventQueue::is_scheduled(EventId id) const {
    const auto raw = static_cast<std::uint64_t>(id);
    const auto low = raw & 0xffffffffu;
    if (low == 0 || low > generations_.size()) return false;
    // A slot's generation moves on when its event ends: a free slot's matches no id issued yet.
    return generations_[low - 1] == static_cast<std::uint32_t>(raw >> slot_bits);
}

[[gnu::always_inline]] inline EventQueue::Entry EventQueue::pop_top() {
    const Entry top = heap_.front();
    const Entry last = heap_.back();
    heap_.pop_back();
    const std::size_t size = heap_.size();
    if (size == 0) return top;
    std::size_t hole = 0;
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1].order < heap_[child].order) ++child;
        if (last.order <= heap_[child].order) break;
        heap_[hole] = heap_[child];
        hole = child;
    }
    heap_[hole] = last;
    return top;
}

void EventQueue::drop_dead_top() {
    while (!heap_.empty() && !live(heap_.front())) pop_top();
}

void EventQueue::compact() {
    std::erase_if(heap_, [this](const Entry& e) { return !live(e); });
    std::make_heap(heap_.begin(), heap_.end(), later);
}

bool EventQueue::run_next() {
    if (heap_.empty()) return false;
    const Entry entry = pop_top();
    // The event ends before its call runs, so the call may schedule, cancel or reuse freely.
    now_ = entry.when();
    release_slot(entry.slot);
    if (!heap_.empty() && !live(heap_.front())) drop_dead_top();
    if (entry.call.run != nullptr) {
        entry.call.run(entry.call.object);
        return true;
    }
    const Callback callback = std::move(callbacks_[entry.slot]);
    callbacks_[entry.slot] = nullptr;
    callback();
    return true;
}

void EventQueue::advance_to(TimePoint until) {
    if (until < now_) {
        panic("time asked to run backwards: to {} ns, now {} ns", until.time_since_epoch().count(),
              now_.time_since_epoch().count());
    }
    while (!heap_.empty() && heap_.front().when() <= until) run_next();
    now_ = until;
}

std::size_t EventQueue::pending_count() const { return live_count_; }

}  // namespace sim::hw
