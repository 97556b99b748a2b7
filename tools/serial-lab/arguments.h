// Checking a command's words before anything is done: counts, key=value settings, numbers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sim/hw/virtual_time.h"
#include "tools/serial-lab/command_registry.h"
#include "tools/serial-lab/status.h"

namespace lab {

// What expect_count says when words are missing; the session names the missing one from the
// command's synopsis.
inline constexpr std::string_view missing_argument = "missing argument";

// Fails unless there are between `least` and `most` words.
Result<void> expect_count(Arguments arguments, std::size_t least, std::size_t most);

// A duration written as one word ("10ms") or as a number and its unit ("10 ms"), starting at
// words[index]; index is left on the last word taken.
Result<sim::hw::Duration> take_duration(Arguments words, std::size_t& index);
// A duration that is all of `words`: "10ms" or "10 ms", nothing after it.
Result<sim::hw::Duration> whole_duration(Arguments words);

// key=value words, each key at most once and among `known`.
class Settings {
public:
    static Result<Settings> parse(Arguments arguments, std::initializer_list<std::string_view> known);

    bool has(std::string_view key) const { return values_.contains(key); }
    std::optional<std::string> text(std::string_view key) const;
    // The number under `key`, `fallback` when absent.
    Result<std::uint64_t> number(std::string_view key, std::uint64_t fallback,
                                 std::uint64_t max = UINT64_MAX) const;
    Result<std::optional<std::uint64_t>> optional_number(std::string_view key,
                                                         std::uint64_t max = UINT64_MAX) const;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace lab
