// Copying the few bytes an interrupt brings. A driver pushes what one interrupt read, a handful of
// characters, and a call into the C library costs more than such a copy; longer runs still go
// to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim::kernel {

// Copies `count` bytes from `from` to `to`; the two must not overlap.
inline void copy_bytes(const void* from, std::size_t count, void* to) {
    const auto* source = static_cast<const unsigned char*>(from);
    auto* target = static_cast<unsigned char*>(to);
    // Up to twice a word: the first and the last word, overlapping in the middle when the count
    // is not a whole number of words. Both are read before either is written.
    const auto two_words = [&]<typename Word>(Word) {
        Word first;
        Word last;
        std::memcpy(&first, source, sizeof(Word));
        std::memcpy(&last, source + count - sizeof(Word), sizeof(Word));
        std::memcpy(target, &first, sizeof(Word));
        std::memcpy(target + count - sizeof(Word), &last, sizeof(Word));
    };
    if (count > 16) {
        std::memcpy(target, source, count);
    } else if (count >= 8) {
        two_words(std::uint64_t{});
    } else if (count >= 4) {
        two_words(std::uint32_t{});
    } else if (count != 0) {
        // One to three bytes: the first, the middle and the last cover them.
        const unsigned char first = source[0];
        const unsigned char middle = source[count / 2];
        const unsigned char last = source[count - 1];
        target[0] = first;
        target[count / 2] = middle;
        target[count - 1] = last;
    }
}

}  // namespace sim::kernel
