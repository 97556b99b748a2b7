/*
 * Validates a command's words before it acts on them. It checks word counts, reads durations
 * written as one word or as a number and a unit split by a blank, and parses KEY=VALUE settings
 * restricted to known keys. Settings keeps the raw value texts in a map, and the number lookups
 * parse them only when asked. Every failure comes back as a Result error whose message names the
 * word at fault.
 */
#include "tools/serial-lab/arguments.h"

#include <fmt/format.h>

#include "tools/serial-lab/numbers.h"

namespace lab {

// Too few words gives missing_argument without naming one. Too many names the first surplus word:
// with least 1 and most 2, the words "a b c" give "unexpected argument 'c'".
Result<void> expect_count(Arguments arguments, std::size_t least, std::size_t most) {
    if (arguments.size() < least) return error(std::string(missing_argument));
    if (arguments.size() > most) {
        return error(fmt::format("unexpected argument '{}'", arguments[most].text));
    }
    return ok();
}

namespace {

bool is_time_unit(std::string_view word) {
    return word == "ns" || word == "us" || word == "ms" || word == "s" || word == "min";
}

// "10" or "1.5": a number waiting for its unit in the next word.
bool all_digits(std::string_view word) {
    // Digits with at most one dot, not leading: "10", "1.5" and "10." pass, while "", ".5" and
    // "1.2.3" fail.
    return !word.empty() && word.front() != '.' &&
           word.find_first_not_of("0123456789.") == std::string_view::npos &&
           word.find('.') == word.rfind('.');
}

}  // namespace

Result<sim::hw::Duration> take_duration(Arguments words, std::size_t& index) {
    if (index >= words.size()) return error(std::string(missing_argument));
    const std::string& word = words[index].text;
    // The next word is joined only when it is a unit: "10 ms" is parsed as "10ms" with index moved
    // onto "ms". Otherwise the word is parsed alone and index stays where it was.
    if (all_digits(word) && index + 1 < words.size() && is_time_unit(words[index + 1].text)) {
        ++index;
        return parse_duration(word + words[index].text);
    }
    return parse_duration(word);
}

Result<sim::hw::Duration> whole_duration(Arguments words) {
    // "10 sec": the second word is meant as the unit, and the refusal says what is wrong with it.
    if (words.size() == 2 && all_digits(words[0].text) && !is_time_unit(words[1].text))
        return parse_duration(words[0].text + words[1].text);
    std::size_t index = 0;
    const auto duration = TRY(take_duration(words, index));
    // index sits on the last word taken, so any word after it is surplus: for "10 ms x", index is
    // 1 and 'x' is reported.
    if (index + 1 < words.size())
        return error(fmt::format("unexpected argument '{}'", words[index + 1].text));
    return duration;
}

Result<Settings> Settings::parse(Arguments arguments, std::initializer_list<std::string_view> known) {
    Settings settings;
    std::string last_key;
    for (const auto& word : arguments) {
        // "within=10 ms": a time's unit after a blank belongs to the setting before it.
        if (!last_key.empty() && is_time_unit(word.text) && all_digits(settings.values_[last_key])) {
            settings.values_[last_key] += word.text;
            last_key.clear();
            continue;
        }
        const auto equals = word.text.find('=');
        // equals == 0 refuses "=5", whose key would be empty.
        if (equals == std::string::npos || equals == 0) {
            return error(fmt::format("expected KEY=VALUE, got '{}'", word.text));
        }
        const std::string key = word.text.substr(0, equals);
        bool is_known = false;
        std::string names;
        // The loop runs through all of known even after a match, because the full list is needed
        // for the error message.
        for (auto name : known) {
            is_known = is_known || name == key;
            names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
        }
        if (!is_known) return error(fmt::format("unknown setting '{}' (known: {})", key, names));
        // A repeated key is refused rather than overwriting the first value.
        if (settings.values_.contains(key)) return error(fmt::format("'{}' given twice", key));
        settings.values_.emplace(key, word.text.substr(equals + 1));
        last_key = key;
    }
    return settings;
}

std::optional<std::string> Settings::text(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

Result<std::uint64_t> Settings::number(std::string_view key, std::uint64_t fallback,
                                       std::uint64_t max) const {
    const auto found = values_.find(key);
    // An absent key gives fallback without checking it against max.
    if (found == values_.end()) return fallback;
    return parse_number(found->second, key, max);
}

Result<std::optional<std::uint64_t>> Settings::optional_number(std::string_view key,
                                                               std::uint64_t max) const {
    const auto found = values_.find(key);
    // An absent key is not an error here: it yields an empty optional.
    if (found == values_.end()) return std::optional<std::uint64_t>{};
    const auto value = TRY(parse_number(found->second, key, max));
    return std::optional<std::uint64_t>{value};
}

}  // namespace lab
