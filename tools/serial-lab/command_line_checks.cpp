/*
 * Builds CLI11 validators that parse the whole value with std::from_chars, so a leading sign,
 * spaces or trailing text fail, and turns an accepted wall time into milliseconds.
 */
#include "tools/serial-lab/command_line_checks.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace lab {

CLI::Validator wall_seconds() {
    static constexpr double longest = 1e9;  // about 31 years
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double seconds = 0;
            const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            const bool number = failure == std::errc() && end == text.data() + text.size();
            // NaN fails seconds > 0 and "inf" exceeds longest, so both are refused along with zero
            // and negative limits.
            if (number && seconds > 0 && seconds <= longest) return {};
            return fmt::format("{}: not a number of seconds above 0 and at most {:.0f}", text, longest);
        },
        // No description of its own: the option's type name already says SECONDS in the help.
        "", "wall seconds");
}

std::optional<std::chrono::milliseconds> wall_limit(double seconds) {
    if (seconds <= 0) return std::nullopt;
    // The cast truncates, so 1.2345 seconds gives 1234 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

CLI::Validator whole_seed() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint64_t seed = 0;
            const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seed);
            // An unsigned from_chars rejects a minus sign and reports result_out_of_range for more
            // than 64 bits, so neither wraps.
            if (!text.empty() && failure == std::errc() && end == text.data() + text.size()) return {};
            return fmt::format("{}: not a whole number from 0 to {}", text, UINT64_MAX);
        },
        "", "seed");
}

}  // namespace lab
