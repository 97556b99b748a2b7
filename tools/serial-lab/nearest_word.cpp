/*
 * Finds the known word nearest to a typed one by optimal-string-alignment distance and words it as
 * a hint. edit_distance fills its table one row at a time. nearest_word compares the typed word
 * with every known word and keeps the first closest one within its allowance, while did_you_mean
 * wraps the result in a hint or falls back to the caller's text.
 */
#include "tools/serial-lab/nearest_word.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace lab {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the optimal-string-alignment table: the one before the last is needed for
    // a swap of two neighbours.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    // The row for an empty a: reaching b's first j letters takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            // Deletion, insertion, or change (free when the letters match).
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
            // For "ab" against "ba", this cell drops from 2 (two changes) to 1 through the swap.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    // After the final swaps, last holds the newest row; for an empty a it is still the first row,
    // giving b.size().
    return last[b.size()];
}

std::optional<std::string> nearest_word(std::string_view typed, std::span<const std::string> known) {
    // "tranfer" has seven letters and so allows two edits; "crtcts" has six and allows two as
    // well.
    const std::size_t allowed = typed.size() >= 6 ? 2 : 1;
    std::optional<std::string> best;
    // The strict less-than below keeps the first of equally near words.
    std::size_t best_distance = allowed + 1;
    for (const std::string& word : known) {
        const std::size_t distance = edit_distance(typed, word);
        if (distance == 0) return std::nullopt;  // not a slip: the word is known
        if (distance < best_distance) {
            best_distance = distance;
            best = word;
        }
    }
    return best;
}

std::string did_you_mean(std::string_view typed, std::span<const std::string> known,
                         std::string_view otherwise) {
    if (const auto nearest = nearest_word(typed, known))
        return fmt::format(" (did you mean '{}'?)", *nearest);
    return std::string(otherwise);
}

}  // namespace lab
