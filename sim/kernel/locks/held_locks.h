// The locks held on a machine, oldest first, as a stack. Taking and releasing a lock push and
// pop one record; the stack grows out of line, so that the common push is a test and a store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "sim/kernel/cpu/cpu.h"

namespace sim::kernel {

struct HeldLock {
    const void* lock = nullptr;
    const void* caller = nullptr;  // return address into the code that took it
    // The classes its context held when it was taken, itself included, folded into one word: an
    // order of classes checked once need not be checked again. 0 for a mutex and for a spin
    // lock without a class (or taken with the checks off).
    std::uint64_t chain = 0;
    Holder holder{};  // the context that took it and its processor
    int lock_class = -1;
    bool is_mutex = false;
    bool irqs_enabled = false;  // local interrupt flag once the lock was held
};

class HeldLocks {
public:
    HeldLocks() = default;
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;

    bool empty() const { return end_ == slots_.get(); }
    std::size_t size() const { return static_cast<std::size_t>(end_ - slots_.get()); }
    HeldLock* begin() { return slots_.get(); }
    HeldLock* end() { return end_; }
    const HeldLock* begin() const { return slots_.get(); }
    const HeldLock* end() const { return end_; }
    // The newest lock: kept as the end of the stack rather than a count, so that the common take
    // and release reach it without working out its place.
    const HeldLock& back() const { return end_[-1]; }
    std::span<const HeldLock> all() const { return {begin(), size()}; }

    // No place left without growing: the common push tests this first and leaves growing to
    // a path out of line, so that it makes no call.
    bool full() const { return end_ == limit_; }
    void push(const HeldLock& held) { push_place() = held; }
    // The place of a new newest lock, for the caller to fill in field by field.
    HeldLock& push_place() {
        if (full()) [[unlikely]]
            grow();
        return push_place_with_room();
    }
    HeldLock& push_place_with_room() { return *end_++; }
    void pop() { --end_; }
    // Takes out a lock that is not the newest; the newer ones move down.
    void erase(const HeldLock* at) {
        HeldLock* const slots = slots_.get();
        for (HeldLock* to = slots + (at - slots); to + 1 < end_; ++to) *to = to[1];
        --end_;
    }

private:
    [[gnu::cold, gnu::noinline]] void grow() {
        const std::size_t count = size();
        const std::size_t capacity = count == 0 ? 16 : count * 2;
        auto grown = std::make_unique<HeldLock[]>(capacity);
        for (std::size_t i = 0; i < count; ++i) grown[i] = slots_[i];
        slots_ = std::move(grown);
        end_ = slots_.get() + count;
        limit_ = slots_.get() + capacity;
    }

    std::unique_ptr<HeldLock[]> slots_;
    HeldLock* end_ = nullptr;    // one past the newest lock
    HeldLock* limit_ = nullptr;  // one past the last place
};

}  // namespace sim::kernel
