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

// The steps of scheduling and running an event are inlined into both: each is a few
// instructions, and a call apiece would cost as much again.
[[gnu::always_inline]] inline bool EventQueue::live(const Entry& entry) const {
    const Slot& slot = slots_[entry.slot];
    return slot.live && slot.generation == entry.generation;
}

[[gnu::always_inline]] inline std::uint32_t EventQueue::take_slot(TimePoint when) {
    if (when < now_) [[unlikely]]
        scheduled_in_the_past(when, now_);
    if (!free_slots_.empty()) {
        const std::uint32_t slot = free_slots_.back();
        free_slots_.pop_back();
        return slot;
    }
    slots_.emplace_back();
    return static_cast<std::uint32_t>(slots_.size() - 1);
}

[[gnu::always_inline]] inline EventId EventQueue::push(TimePoint when, std::uint32_t slot) {
    Slot& s = slots_[slot];
    ++s.generation;
    s.live = true;
    const Order order = (static_cast<Order>(when.time_since_epoch().count()) << 64) | next_sequence_++;
    heap_.emplace_back();
    sift_up(heap_.size() - 1, Entry{order, slot, s.generation});
    ++live_count_;
    return make_id(slot, s.generation);
}

EventId EventQueue::schedule_at(TimePoint when, Callback callback) {
    if (!callback) panic("event scheduled without a callback");
    const std::uint32_t slot = take_slot(when);
    slots_[slot].callback = std::move(callback);
    return push(when, slot);
}

EventId EventQueue::schedule_at(TimePoint when, EventCall call) {
    if (call.run == nullptr) panic("event scheduled without a callback");
    const std::uint32_t slot = take_slot(when);
    slots_[slot].call = call;
    return push(when, slot);
}

EventId EventQueue::schedule_after(Duration delay, Callback callback) {
    if (delay < Duration::zero()) panic("event scheduled with a negative delay of {} ns", delay.count());
    return schedule_at(later_by(now_, delay), std::move(callback));
}

[[gnu::always_inline]] inline void EventQueue::release_slot(std::uint32_t slot) {
    Slot& s = slots_[slot];
    s.live = false;
    if (s.call.run != nullptr) {
        s.call = EventCall{};
    } else {
        s.callback = nullptr;
    }
    free_slots_.push_back(slot);
    --live_count_;
}

bool EventQueue::cancel(EventId id) {
    if (!is_scheduled(id)) return false;
    const auto raw = static_cast<std::uint64_t>(id);
    release_slot(static_cast<std::uint32_t>((raw & 0xffffffffu) - 1));
    drop_dead_top();
    // Cancelled entries stay in the heap until they surface; rebuild when they dominate so a
    // device that keeps re-arming a far timeout cannot grow the heap without bound.
    if (heap_.size() > 64 && heap_.size() > 4 * live_count_) compact();
    return true;
}

bool EventQueue::is_scheduled(EventId id) const {
    const auto raw = static_cast<std::uint64_t>(id);
    const auto low = raw & 0xffffffffu;
    if (low == 0 || low > slots_.size()) return false;
    const Slot& slot = slots_[low - 1];
    return slot.live && slot.generation == static_cast<std::uint32_t>(raw >> slot_bits);
}

// The heap is kept by hand rather than with std::push_heap and std::pop_heap: with the entry's
// order a single key, the sift loops are a few instructions a level.
[[gnu::always_inline]] inline void EventQueue::sift_up(std::size_t hole, Entry entry) {
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        if (heap_[parent].order <= entry.order) break;
        heap_[hole] = heap_[parent];
        hole = parent;
    }
    heap_[hole] = entry;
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
    // The callback leaves its slot before it runs, so it may schedule, cancel or reuse freely.
    now_ = entry.when();
    if (const EventCall call = slots_[entry.slot].call; call.run != nullptr) {
        release_slot(entry.slot);
        if (!heap_.empty() && !live(heap_.front())) drop_dead_top();
        call.run(call.object);
        return true;
    }
    Callback callback = std::move(slots_[entry.slot].callback);
    release_slot(entry.slot);
    if (!heap_.empty() && !live(heap_.front())) drop_dead_top();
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
