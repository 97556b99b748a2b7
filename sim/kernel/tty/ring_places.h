// Where the elements of a ring queue stand in storage whose size is a power of two: the oldest
// element's place and how many follow it. The rings keep their storage; this keeps the count.
#pragma once

#include <cstddef>

namespace sim::kernel {

class RingPlaces {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Drops the `count` oldest.
    void pop_front(std::size_t count = 1) {
        head_ = (head_ + count) & (capacity_ - 1);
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

protected:
    explicit RingPlaces(std::size_t reserve) : capacity_(round_up(reserve)) {}

    std::size_t capacity() const { return capacity_; }
    bool full() const { return size_ == capacity_; }
    std::size_t head() const { return head_; }
    // The storage place of the element `index` places after the oldest.
    std::size_t place(std::size_t index) const { return (head_ + index) & (capacity_ - 1); }
    // `count` elements were added after the newest.
    void added(std::size_t count) { size_ += count; }
    // The storage doubled and the elements moved, oldest first, to its start.
    void doubled() {
        capacity_ *= 2;
        head_ = 0;
    }

private:
    static std::size_t round_up(std::size_t wanted) {
        std::size_t size = 1;
        while (size < wanted) size *= 2;
        return size;
    }

    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace sim::kernel
