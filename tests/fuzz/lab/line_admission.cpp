#include "tests/fuzz/lab/line_admission.h"

#include <array>
#include <string>

#include "tools/serial-lab/numbers.h"

namespace lab_fuzz {
namespace {

// Commands that reach host programs or the network, should the lab ever take them in a script.
constexpr std::array<std::string_view, 3> host_commands{"bridge", "serve", "shell"};
// Commands whose path words are the kernel's virtual files, never the host's.
constexpr std::array<std::string_view, 3> virtual_file_commands{"cat", "ls", "echo"};

bool contains(auto const& list, std::string_view name) {
    for (std::string_view entry : list) {
        if (entry == name) return true;
    }
    return false;
}

bool virtual_path(std::string_view word) { return word.starts_with("/proc/") || word.starts_with("/sys/"); }

bool device_path(std::string_view word) { return word.starts_with("/dev/ttyS"); }

// The value of a KEY=VALUE word, or the word itself.
std::string_view value_of(std::string_view word) {
    const auto equals = word.find('=');
    return equals == std::string_view::npos ? word : word.substr(equals + 1);
}

bool too_long(std::string_view word) {
    const auto duration = lab::parse_duration(value_of(word));
    return duration && *duration > longest_run;
}

bool too_large(std::string_view word) {
    if (!word.starts_with("size=")) return false;
    const auto size = lab::parse_size(value_of(word));
    return size && *size > largest_transfer;
}

}  // namespace

Admission admit(const lab::Words& words) {
    if (words.empty()) return Admission::run;
    const std::string_view command = words.front().text;
    if (command == "exit" || command == "quit") return Admission::end_input;
    if (contains(host_commands, command)) return Admission::skip;
    const bool reads_virtual_files = contains(virtual_file_commands, command);
    bool within = false;
    for (const auto& word : words) {
        const std::string_view text = word.text;
        if (text.find('/') != std::string_view::npos && !device_path(text) &&
            !(reads_virtual_files && virtual_path(text))) {
            return Admission::skip;
        }
        // "within 10s" or "within=10s": either way the duration is a word of its own value.
        if (too_long(text) || too_large(text)) return Admission::skip;
        within = within || text == "within" || text.starts_with("within=");
    }
    if (command == "wait" && !within) return Admission::skip;
    return Admission::run;
}

}  // namespace lab_fuzz
