// The read queue's storage: received characters and their flags in two rings that share one
// head and one size. The raw path moves whole runs, from the flip buffer's two arrays in and to
// the reader's two arrays out, as copies of contiguous bytes; the editing path works on single
// (character, flag) pairs. Storage doubles only when full, so the steady state allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "sim/kernel/tty/received_char.h"
#include "sim/kernel/tty/ring_places.h"

namespace sim::kernel {

class ReceivedRing : public RingPlaces {
public:
    explicit ReceivedRing(std::size_t reserve = 16)
        : RingPlaces(reserve), chars_(capacity()), flags_(capacity()) {}

    ReceivedChar operator[](std::size_t index) const {
        const std::size_t at = place(index);
        return ReceivedChar{chars_[at], flags_[at]};
    }

    void push_back(ReceivedChar received) {
        if (full()) grow();
        const std::size_t at = place(size());
        chars_[at] = received.character;
        flags_[at] = received.flag;
        added(1);
    }
    // Appends `count` pairs from two arrays.
    void append(const unsigned char* chars, const char* flags, std::size_t count) {
        while (size() + count > capacity()) grow();
        const std::size_t start = place(size());
        const std::size_t first_run = std::min(count, capacity() - start);
        std::copy_n(chars, first_run, chars_.begin() + static_cast<std::ptrdiff_t>(start));
        std::copy_n(flags, first_run, flags_.begin() + static_cast<std::ptrdiff_t>(start));
        std::copy_n(chars + first_run, count - first_run, chars_.begin());
        std::copy_n(flags + first_run, count - first_run, flags_.begin());
        added(count);
    }
    // Moves the `count` oldest pairs (never more than there are) to two arrays.
    void take_front(std::size_t count, unsigned char* chars, char* flags) {
        const auto start = static_cast<std::ptrdiff_t>(head());
        const std::size_t first_run = std::min(count, capacity() - head());
        std::copy_n(chars_.begin() + start, first_run, chars);
        std::copy_n(flags_.begin() + start, first_run, flags);
        std::copy_n(chars_.begin(), count - first_run, chars + first_run);
        std::copy_n(flags_.begin(), count - first_run, flags + first_run);
        pop_front(count);
    }

private:
    void grow() {
        std::vector<unsigned char> chars(capacity() * 2);
        std::vector<char> flags(capacity() * 2);
        for (std::size_t index = 0; index < size(); ++index) {
            const std::size_t at = place(index);
            chars[index] = chars_[at];
            flags[index] = flags_[at];
        }
        chars_.swap(chars);
        flags_.swap(flags);
        doubled();
    }

    std::vector<unsigned char> chars_;
    std::vector<char> flags_;
};

}  // namespace sim::kernel
