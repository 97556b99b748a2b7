// The word a user most likely meant when a typed one is unknown: "tranfer" -> "transfer",
// "crtcts" -> "crtscts". Close means a letter or two left out, added, changed or swapped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lab {

// Edits (a letter inserted, deleted, changed, or two neighbours swapped) between two words.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known word nearest to `typed`, if one is close enough to be a slip of the fingers (one
// edit in a short word, two in a word of six letters or more); the first of equals.
std::optional<std::string> nearest_word(std::string_view typed, std::span<const std::string> known);

// " (did you mean 'WORD'?)" when there is a nearest word; `otherwise` when there is none.
std::string did_you_mean(std::string_view typed, std::span<const std::string> known,
                         std::string_view otherwise = "");

}  // namespace lab
