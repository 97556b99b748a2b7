/*
 * Turns a JSON object into one output line, and splits a joined list back into its words.
 */
#include "tools/serial-lab/json/json_line.h"

namespace lab {

std::string json_line(const JsonObject& object) {
    // Indent -1 keeps the object on one line, which is what makes the output one JSON object per
    // line.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<std::string> split_words(std::string_view text, char separator) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        // Empty pieces are skipped, so "a||b" and "a|b|" each give two words.
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace lab
