// Completing a partly typed lab line: the prompt's Tab key and the tests ask the same function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lab {

class Lab;

// The words that may replace the last, partly typed word of `line` (the text before the
// cursor), sorted and without repeats. The command's own completer decides what fits; the
// first word of a statement is a command name.
std::vector<std::string> complete_line(Lab& lab, std::string_view line);

}  // namespace lab
