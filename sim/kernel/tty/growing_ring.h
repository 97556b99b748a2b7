// A queue on one block of storage that grows (doubling) only when it is full: in the steady
// state of a tty nothing is allocated per character, unlike a deque, which allocates and frees
// a block every few hundred.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/kernel/tty/ring_places.h"

namespace sim::kernel {

template <typename T>
class GrowingRing : public RingPlaces {
public:
    explicit GrowingRing(std::size_t reserve = 16) : RingPlaces(reserve), slots_(capacity()) {}

    T& operator[](std::size_t index) { return slots_[place(index)]; }
    const T& operator[](std::size_t index) const { return slots_[place(index)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }

    void push_back(const T& value) {
        if (full()) grow();
        slots_[place(size())] = value;
        added(1);
    }

private:
    void grow() {
        std::vector<T> larger(capacity() * 2);
        for (std::size_t index = 0; index < size(); ++index) larger[index] = (*this)[index];
        slots_.swap(larger);
        doubled();
    }

    std::vector<T> slots_;
};

}  // namespace sim::kernel
