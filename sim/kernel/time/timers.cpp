#include "sim/kernel/time/timers.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"

namespace sim::kernel {

namespace {

// Out of line, so that the checks on the hot path stay a test and a branch.
[[noreturn, gnu::cold, gnu::noinline]] void stop_uninitialised_timer(const timer_list* timer,
                                                                     const char* service,
                                                                     const void* caller) {
    if (timer == nullptr) {
        kernel_panic(fmt::format("{} of a null timer, called from {}", service, describe_address(caller)));
    }
    kernel_panic(fmt::format("{} of timer {}, which init_timer never set up; called from {}", service,
                             describe_address(timer), describe_address(caller)));
}

[[noreturn, gnu::cold, gnu::noinline]] void stop_without_callback(const timer_list* timer,
                                                                  const void* caller) {
    kernel_panic(fmt::format("mod_timer of timer {} without a callback; called from {}",
                             describe_address(timer), describe_address(caller)));
}

}  // namespace

void Timers::stop_uninitialised(const timer_list* timer, const char* service, const void* caller) {
    stop_uninitialised_timer(timer, service, caller);
}

void Timers::init(timer_list* timer, const void* caller) {
    if (timer == nullptr) {
        kernel_panic(fmt::format("init_timer of a null timer, called from {}", describe_address(caller)));
    }
    if (pending(timer)) {
        kernel_panic(fmt::format("init_timer of timer {}, which is pending; called from {}",
                                 describe_address(timer), describe_address(caller)));
    }
    timer->entry.next = nullptr;
    timer->entry.prev = nullptr;
    timer->base = token();
}

std::vector<Timers::Key>::const_iterator Timers::find(const timer_list* timer) const {
    return std::find_if(order_.begin(), order_.end(), [timer](const Key& key) { return key.timer == timer; });
}

void Timers::unlink(timer_list* timer) {
    order_.erase(find(timer));
    timer->entry.next = nullptr;
    timer->entry.prev = reinterpret_cast<list_head*>(list_poison_prev);
}

int Timers::modify(timer_list* timer, unsigned long expires, std::uint64_t tick, unsigned long jiffies,
                   const void* caller) {
    check_initialised(timer, "mod_timer", caller);
    if (timer->function == nullptr) [[unlikely]]
        stop_without_callback(timer, caller);
    // Every polled port re-arms its timer from the callback. The key moves within the vector:
    // its old slot, or a new one at the end, is a hole that walks to where the key belongs, one
    // pass over a handful of keys and nothing erased or inserted.
    Key* hole = order_.data();
    Key* const end = hole + order_.size();
    while (hole != end && hole->timer != timer) ++hole;
    const bool was_pending = hole != end;
    if (!was_pending) {
        order_.push_back({});
        hole = &order_.back();
    }
    Key* const first = order_.data();
    Key* const last = &order_.back();
    const long ahead = static_cast<long>(expires - jiffies);
    const Key key{tick + static_cast<std::uint64_t>(ahead < 1 ? 1 : ahead), timer};
    // The new key is the latest armed: it goes after every later tick and before every key of
    // its own tick. The keys on each side of the hole are in order, so one of the walks is empty.
    while (hole != first && (hole - 1)->tick <= key.tick) {
        *hole = *(hole - 1);
        --hole;
    }
    while (hole != last && (hole + 1)->tick > key.tick) {
        *hole = *(hole + 1);
        ++hole;
    }
    *hole = key;
    timer->expires = expires;
    timer->entry.next = &armed_marker_;
    timer->entry.prev = &armed_marker_;
    return was_pending ? 1 : 0;
}

int Timers::remove(timer_list* timer, const void* caller) {
    check_initialised(timer, "del_timer_sync", caller);
    if (!pending(timer)) return 0;
    unlink(timer);
    return 1;
}

std::vector<std::uint64_t> Timers::fire_ticks() const {
    std::vector<std::uint64_t> ticks;
    ticks.reserve(order_.size());
    for (auto key = order_.rbegin(); key != order_.rend(); ++key) ticks.push_back(key->tick);
    return ticks;
}

timer_list* Timers::take_due(std::uint64_t tick) {
    if (order_.empty() || order_.back().tick > tick) return nullptr;
    timer_list* timer = order_.back().timer;
    // The record is the caller's memory: if it was freed or overwritten while armed, calling
    // through it would jump anywhere.
    if (timer->base != token() || timer->entry.next != &armed_marker_) {
        kernel_panic(
            fmt::format("pending timer {} was overwritten or freed while armed", describe_address(timer)));
    }
    order_.pop_back();
    timer->entry.next = nullptr;
    timer->entry.prev = reinterpret_cast<list_head*>(list_poison_prev);
    ++callbacks_run_;
    return timer;
}

timer_list* Timers::take_due_where(std::uint64_t tick, const std::function<bool(const timer_list*)>& wanted) {
    for (auto key_at = order_.rbegin(); key_at != order_.rend() && key_at->tick <= tick; ++key_at) {
        timer_list* timer = key_at->timer;
        if (!wanted(timer)) continue;
        if (timer->base != token() || timer->entry.next != &armed_marker_) {
            kernel_panic(fmt::format("pending timer {} was overwritten or freed while armed",
                                     describe_address(timer)));
        }
        order_.erase(std::next(key_at).base());
        timer->entry.next = nullptr;
        timer->entry.prev = reinterpret_cast<list_head*>(list_poison_prev);
        ++callbacks_run_;
        return timer;
    }
    return nullptr;
}

std::vector<timer_list*> Timers::pending_with_callback_in(std::uintptr_t low, std::uintptr_t high) const {
    std::vector<timer_list*> found;
    for (auto key_at = order_.rbegin(); key_at != order_.rend(); ++key_at) {
        const Key& key = *key_at;
        const auto callback = reinterpret_cast<std::uintptr_t>(key.timer->function);
        const auto record = reinterpret_cast<std::uintptr_t>(key.timer);
        if ((callback >= low && callback < high) || (record >= low && record < high)) {
            found.push_back(key.timer);
        }
    }
    return found;
}

}  // namespace sim::kernel
