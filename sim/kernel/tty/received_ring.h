// The read queue's storage: received characters and their flags in two rings that share one
// head and one size. The raw path moves whole runs, from the flip buffer's two arrays in and to
// the reader's two arrays out, as copies of contiguous bytes; the editing path works on single
// (character, flag) pairs. Storage doubles only when full, so the steady state allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "sim/kernel/tty/byte_copy.h"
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
        if (size() + count > capacity()) [[unlikely]]
            grow_for(count);
        const std::size_t start = place(size());
        const std::size_t first_run = std::min(count, capacity() - start);
        copy_bytes(chars, first_run, chars_.data() + start);
        copy_bytes(flags, first_run, flags_.data() + start);
        if (count > first_run) [[unlikely]] {
            copy_bytes(chars + first_run, count - first_run, chars_.data());
            copy_bytes(flags + first_run, count - first_run, flags_.data());
        }
        added(count);
    }
    // Moves the `count` oldest pairs (never more than there are) to two arrays.
    void take_front(std::size_t count, unsigned char* chars, char* flags) {
        const std::size_t start = head();
        const std::size_t first_run = std::min(count, capacity() - start);
        copy_bytes(chars_.data() + start, first_run, chars);
        copy_bytes(flags_.data() + start, first_run, flags);
        if (count > first_run) [[unlikely]] {
            copy_bytes(chars_.data(), count - first_run, chars + first_run);
            copy_bytes(flags_.data(), count - first_run, flags + first_run);
        }
        pop_front(count);
    }

private:
    // Out of line: the common append finds room and keeps no frame for growing.
    [[gnu::cold, gnu::noinline]] void grow_for(std::size_t count) {
        while (size() + count > capacity()) grow();
    }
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
