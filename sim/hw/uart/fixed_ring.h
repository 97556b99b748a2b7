// A first-in first-out ring whose storage is allocated when its capacity is set, never while
// it is used: the FIFOs of the chip models.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/hw/logging.h"

namespace sim::hw {

template <typename T>
class FixedRing {
public:
    explicit FixedRing(std::size_t capacity = 1)
        : storage_(capacity ? capacity : 1), capacity_(storage_.size()) {}

    // Empties the ring.
    void set_capacity(std::size_t capacity) {
        storage_.assign(capacity ? capacity : 1, T{});
        capacity_ = storage_.size();
        clear();
    }
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear() {
        head_ = 0;
        size_ = 0;
    }
    void push(const T& value) {
        if (size_ == capacity_) panic("push onto a full ring of {}", capacity_);
        storage_[index(size_)] = value;
        ++size_;
    }
    T pop() {
        if (size_ == 0) panic("pop from an empty ring");
        T value = storage_[head_];
        head_ = index(1);
        --size_;
        return value;
    }
    // Appends `count` values at once, the i-th `value_of(i)`.
    template <typename ValueOf>
    void push_each(std::size_t count, ValueOf value_of) {
        const std::size_t capacity = capacity_;
        if (count > capacity - size_) panic("push {} onto a ring of {} holding {}", count, capacity, size_);
        T* const data = storage_.data();
        std::size_t at = index(size_);
        for (std::size_t i = 0; i < count; ++i) {
            data[at] = value_of(i);
            if (++at == capacity) at = 0;
        }
        size_ += count;
    }
    // Takes the oldest `count` out at once.
    void drop(std::size_t count) {
        if (count > size_) panic("drop {} from a ring of {}", count, size_);
        head_ = index(count);
        size_ -= count;
    }
    T& front() { return storage_[head_]; }
    const T& front() const { return storage_[head_]; }
    T& back() { return storage_[index(size_ - 1)]; }
    const T& operator[](std::size_t i) const { return storage_[index(i)]; }

private:
    std::size_t index(std::size_t i) const {
        std::size_t at = head_ + i;
        return at >= capacity_ ? at - capacity_ : at;
    }

    std::vector<T> storage_;
    // The storage's size, kept beside it: the index arithmetic on every push and pop would
    // otherwise work it out from the vector's two ends.
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace sim::hw
