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
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    HeldLock* begin() { return slots_.get(); }
    HeldLock* end() { return slots_.get() + count_; }
    const HeldLock* begin() const { return slots_.get(); }
    const HeldLock* end() const { return slots_.get() + count_; }
    const HeldLock& back() const { return slots_[count_ - 1]; }
    std::span<const HeldLock> all() const { return {begin(), count_}; }

    // No place left without growing: the common push tests this first and leaves growing to
    // a path out of line, so that it makes no call.
    bool full() const { return count_ == capacity_; }
    void push(const HeldLock& held) { push_place() = held; }
    // The place of a new newest lock, for the caller to fill in field by field.
    HeldLock& push_place() {
        if (full()) [[unlikely]]
            grow();
        return push_place_with_room();
    }
    HeldLock& push_place_with_room() { return slots_[count_++]; }
    void pop() { --count_; }
    // Takes out a lock that is not the newest; the newer ones move down.
    void erase(const HeldLock* at) {
        HeldLock* const slots = slots_.get();
        for (std::size_t i = static_cast<std::size_t>(at - slots); i + 1 < count_; ++i)
            slots[i] = slots[i + 1];
        --count_;
    }

private:
    [[gnu::cold, gnu::noinline]] void grow() {
        const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
        auto grown = std::make_unique<HeldLock[]>(capacity);
        for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[i];
        slots_ = std::move(grown);
        capacity_ = capacity;
    }

    std::unique_ptr<HeldLock[]> slots_;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace sim::kernel
