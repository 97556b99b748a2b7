/*
 * Parses numbers, times and sizes as lab users type them, and prints times back. parse_number
 * reads an optional base prefix and then the digits with from_chars. with_unit splits the digits
 * from a unit suffix, looks the unit up in a table and scales with an overflow check.
 * parse_duration sends whole times through with_unit and handles decimal times itself, exactly, in
 * 128-bit arithmetic, while parse_size passes its own unit table to with_unit. format_duration and
 * typed_duration turn a duration back into readable or retypable text.
 */
#include "tools/serial-lab/numbers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace lab {
namespace {

// suffix is matched exactly and case-sensitively; scale is how many base units (nanoseconds or
// bytes) one of it holds.
struct Unit {
    std::string_view suffix;
    std::uint64_t scale;
};

// Splits "150us" into "150" and "us".
std::pair<std::string_view, std::string_view> split_suffix(std::string_view text) {
    std::size_t pos = 0;
    // After "0x", hex letters are taken as digits, so "0x1f" stays one number.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        pos = 2;
        while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    } else {
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    }
    // For "150us" pos stops at 3, giving "150" and "us"; for "0xg" the digits are the bare "0x"
    // and the suffix is "g".
    return {text.substr(0, pos), text.substr(pos)};
}

std::string unit_names(std::span<const Unit> units) {
    std::string names;
    for (const auto& unit : units) names += fmt::format("{}{}", names.empty() ? "" : ", ", unit.suffix);
    return names;
}

// `largest` says the limit in the user's terms when the value passes `max`.
Result<std::uint64_t> with_unit(std::string_view text, std::string_view what, std::span<const Unit> units,
                                bool unit_required, std::uint64_t max, std::string_view largest) {
    const auto [digits, suffix] = split_suffix(text);
    // Checked before the digits, since "-5" has none and would otherwise get only the plain "bad"
    // message.
    if (text.starts_with('-'))
        return error(fmt::format("bad {} '{}': a {} is not negative", what, text, what));
    // A text with no leading digits, such as "ms" or an empty one, ends here.
    if (digits.empty()) return error(fmt::format("bad {} '{}'", what, text));
    // "1.5ms": the fraction goes in a smaller unit, which reads as an unknown one otherwise.
    if (suffix.starts_with('.') || suffix.starts_with(','))
        return error(
            fmt::format("bad {} '{}': whole numbers only (a smaller unit takes a fraction)", what, text));
    const auto too_large = [&] {
        return error(fmt::format("{} '{}' is too large (at most {})", what, text, largest));
    };
    const auto number = parse_number(digits, what);
    // Past a bare "0x" only digits reach here: a number refused has too many of them.
    if (!number) {
        // A bare "0x" arrives as two characters and is malformed, while a longer run of digits can
        // only have failed by passing 64 bits.
        if (digits.size() <= 2 && digits != "0") return error(fmt::format("bad {} '{}'", what, text));
        return too_large();
    }
    // Zero is zero in every unit: "from 0" needs none.
    if (suffix.empty() && unit_required && *number != 0) {
        // For a time, units[5 / 2] is "ms", so "10" gets "time '10' needs a unit (ns, us, ms, s,
        // min), as in 10ms".
        return error(fmt::format("{} '{}' needs a unit ({}), as in {}{}", what, text, unit_names(units), text,
                                 units[units.size() / 2].suffix));
    }
    std::uint64_t scale = 1;
    if (!suffix.empty()) {
        // Exact, case-sensitive match: "MS" is an unknown unit.
        const auto unit = std::find_if(units.begin(), units.end(),
                                       [typed = suffix](const Unit& known) { return known.suffix == typed; });
        if (unit == units.end()) {
            return error(fmt::format("bad {} '{}': unknown unit '{}' (units: {})", what, text, suffix,
                                     unit_names(units)));
        }
        scale = unit->scale;
    }
    // Dividing max keeps the check itself from overflowing: with max INT64_MAX and minutes, max /
    // scale is 153, so "153min" passes and "154min" is too large.
    if (*number > max / scale) return too_large();
    return *number * scale;
}

}  // namespace

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what, std::uint64_t max) {
    int base = 10;
    std::string_view digits = text;
    // A prefix counts only when at least one character follows it, so "0x" alone stays a decimal
    // attempt and fails.
    if (digits.size() > 2 && digits[0] == '0') {
        // The marker is case-insensitive: "0X1F" and "0B11" are accepted.
        const char marker = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
        if (marker == 'x') base = 16;
        if (marker == 'b') base = 2;
        if (marker == 'o') base = 8;
        if (base != 10) digits.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [stop, failure] = std::from_chars(digits.data(), end, value, base);
    // stop != end refuses trailing text such as "12a"; an empty text or a sign fails with
    // invalid_argument.
    if (digits.empty() || failure == std::errc::invalid_argument || stop != end) {
        return error(fmt::format("bad {} '{}'", what, text));
    }
    // On out_of_range from_chars leaves value untouched, so the failure code is checked alongside
    // the comparison with max; "0x100" against a max of 255 reports "at most 0xff".
    if (failure == std::errc::result_out_of_range || value > max) {
        // The limit in the notation the user wrote the number in.
        return error(base == 16 ? fmt::format("{} '{}' is out of range (at most {:#x})", what, text, max)
                                : fmt::format("{} '{}' is out of range (at most {})", what, text, max));
    }
    return value;
}

Result<sim::hw::Duration> parse_duration(std::string_view text) {
    // clang-format off
    static constexpr std::array<Unit, 5> units{{
        {"ns", 1}, {"us", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000}, {"min", 60'000'000'000}}};
    // clang-format on
    // Virtual time counts signed 64-bit nanoseconds.
    constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
    constexpr std::string_view largest = "9223372036s, about 292 years";
    // "1.5ms": the decimals are taken apart from the whole number and scaled by the unit, so
    // that any time the clock can hold is written as a user thinks of it.
    const auto point = text.find('.');
    // Negative texts go to with_unit even when they hold a point, so that they get its "not
    // negative" message.
    if (point == std::string_view::npos || text.starts_with('-'))
        return sim::hw::Duration{
            static_cast<std::int64_t>(TRY(with_unit(text, "time", units, true, most, largest)))};
    std::size_t end = point + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view whole = text.substr(0, point);
    const std::string_view decimals = text.substr(point + 1, end - point - 1);
    const std::string_view suffix = text.substr(end);
    const bool digits_only = std::all_of(whole.begin(), whole.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // "1.ms", ".5ms" and "a.5ms" are refused here.
    if (whole.empty() || decimals.empty() || !digits_only) return error(fmt::format("bad time '{}'", text));
    if (suffix.empty())
        return error(fmt::format("time '{}' needs a unit ({}), as in {}ms", text, unit_names(units), text));
    const auto unit =
        std::find_if(units.begin(), units.end(), [&](const Unit& known) { return known.suffix == suffix; });
    if (unit == units.end()) {
        // "1.5.2ms" leaves the suffix ".2ms", which is malformed rather than an unknown unit.
        if (suffix.find_first_of(".0123456789") != std::string_view::npos)
            return error(fmt::format("bad time '{}'", text));
        return error(
            fmt::format("bad time '{}': unknown unit '{}' (units: {})", text, suffix, unit_names(units)));
    }
    const std::uint64_t scale = unit->scale;
    const auto too_large = [&] {
        return error(fmt::format("time '{}' is too large (at most {})", text, largest));
    };
    const auto whole_number = parse_number(whole, "time");
    // whole holds only digits, so parse_number can fail here only by passing 64 bits.
    if (!whole_number || *whole_number > most / scale) return too_large();
    const std::uint64_t scaled = *whole_number * scale;
    // Up to 18 decimals are kept exactly; past them only zeros can still be whole nanoseconds.
    std::uint64_t fraction = 0;
    std::uint64_t denominator = 1;
    for (const char digit : decimals) {
        // Capping at 18 digits keeps fraction below 10^18, so its product with the largest scale
        // stays far inside 128 bits.
        if (denominator >= 1'000'000'000'000'000'000ULL) {
            if (digit != '0')
                return error(fmt::format("bad time '{}': the clock counts whole nanoseconds", text));
            continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(digit - '0');
        denominator *= 10;
    }
    __extension__ using Wide = unsigned __int128;
    const Wide nanoseconds = static_cast<Wide>(fraction) * scale;
    // "1.5us": fraction 5, denominator 10, scale 1000 give 5000 / 10 = 500 extra nanoseconds,
    // 1500ns in all; "1.5ns" leaves a remainder and is refused.
    if (nanoseconds % denominator != 0)
        return error(fmt::format("bad time '{}': the clock counts whole nanoseconds", text));
    const auto extra = static_cast<std::uint64_t>(nanoseconds / denominator);
    // Written as a subtraction so that the check cannot overflow.
    if (scaled > most - extra) return too_large();
    return sim::hw::Duration{static_cast<std::int64_t>(scaled + extra)};
}

Result<std::uint64_t> parse_size(std::string_view text, std::string_view what, std::uint64_t max) {
    // Suffixes are case-sensitive: "k" and "K" both mean KiB, but there is no lower-case "m".
    static constexpr std::array<Unit, 6> units{
        {{"B", 1}, {"k", 1024}, {"K", 1024}, {"KiB", 1024}, {"M", 1024 * 1024}, {"MiB", 1024 * 1024}}};
    // Sizes need no unit, and the limit is reported as the plain decimal max.
    return with_unit(text, what, units, false, max, std::to_string(max));
}

std::string format_duration(sim::hw::Duration duration) {
    const auto ns = duration.count();
    // 86800ns prints as "86.8us" and 2e9 as "2.000s"; a negative count takes this first branch, as
    // "-5ns".
    if (ns < 1'000) return fmt::format("{}ns", ns);
    if (ns < 1'000'000) return fmt::format("{:.1f}us", static_cast<double>(ns) / 1e3);
    if (ns < 1'000'000'000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

std::string typed_duration(sim::hw::Duration duration) {
    const auto ns = duration.count();
    // 1500000ns prints as "1500us" and 60e9 as "60s", since there is no minute case; zero prints
    // as "0ns".
    if (ns != 0 && ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns != 0 && ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    if (ns != 0 && ns % 1'000 == 0) return fmt::format("{}us", ns / 1'000);
    return fmt::format("{}ns", ns);
}

}  // namespace lab
