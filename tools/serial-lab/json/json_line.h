// One JSON object as one line of output. Only the JSON files include the library, so the
// commands compile without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/serial/kernel/serial_core.h"

namespace lab {

// Objects keep their fields in the order they were added, the order the text shows them in.
using JsonObject = nlohmann::ordered_json;

// The object, compact, and a newline. Bytes that are not UTF-8 (a file name, a chip name given
// by the user) become U+FFFD instead of making the output invalid.
std::string json_line(const JsonObject& object);

// A port's counters under the names the text gives them (rx, tx, frame, ...).
JsonObject counters_object(const uart_icount& counts);

// "skip_test|irq_shared" split at `separator`, for the lists the text joins; nothing for "".
std::vector<std::string> split_words(std::string_view text, char separator);

}  // namespace lab
