// A queue on one block of storage that grows (doubling) only when it is full: in the steady
// state of a tty nothing is allocated per character, unlike a deque, which allocates and frees
// a block every few hundred.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace sim::kernel {

template <typename T>
class GrowingRing {
public:
    explicit GrowingRing(std::size_t reserve = 16) : slots_(round_up(reserve)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T& operator[](std::size_t index) { return slots_[(head_ + index) & mask()]; }
    const T& operator[](std::size_t index) const { return slots_[(head_ + index) & mask()]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }

    void push_back(const T& value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & mask()] = value;
        ++size_;
    }
    // Appends `count` elements, the i-th made by `make(i)`: storage grows at most once, and the
    // elements go in as one or two contiguous runs.
    template <typename Make>
    void append(std::size_t count, Make&& make) {
        while (size_ + count > slots_.size()) grow();
        const std::size_t start = (head_ + size_) & mask();
        const std::size_t first_run = std::min(count, slots_.size() - start);
        T* const slots = slots_.data();
        for (std::size_t i = 0; i < first_run; ++i) slots[start + i] = make(i);
        for (std::size_t i = first_run; i < count; ++i) slots[i - first_run] = make(i);
        size_ += count;
    }
    // Hands the `count` oldest to `take(element, i)` in order, as one or two contiguous runs,
    // and drops them.
    template <typename Take>
    void take_front(std::size_t count, Take&& take) {
        const std::size_t first_run = std::min(count, slots_.size() - head_);
        const T* const slots = slots_.data();
        for (std::size_t i = 0; i < first_run; ++i) take(slots[head_ + i], i);
        for (std::size_t i = first_run; i < count; ++i) take(slots[i - first_run], i);
        pop_front(count);
    }
    // Drops the `count` oldest.
    void pop_front(std::size_t count = 1) {
        head_ = (head_ + count) & mask();
        size_ -= count;
    }
    // Keeps the `count` oldest (never more than there are).
    void truncate(std::size_t count) {
        if (count < size_) size_ = count;
    }
    void clear() {
        head_ = 0;
        size_ = 0;
    }

private:
    static std::size_t round_up(std::size_t wanted) {
        std::size_t size = 1;
        while (size < wanted) size *= 2;
        return size;
    }
    std::size_t mask() const { return slots_.size() - 1; }
    void grow() {
        std::vector<T> larger(slots_.size() * 2);
        for (std::size_t index = 0; index < size_; ++index) larger[index] = (*this)[index];
        slots_.swap(larger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace sim::kernel
