/*
 * Keeps the lab's commands in a map ordered by name and renders them as help text. add records
 * each group the first time a command names it, so all() lists groups in registration order and,
 * inside a group, commands by name. overview() and reference() walk that list and print a group
 * header whenever the group changes. describe() formats one command, breaking long prose with
 * wrapped() and shifting block text with indent().
 */
#include "tools/serial-lab/command_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace lab {
namespace {

// Prefixes every line with `prefix` and ends each with a newline, so "a\nb" with "  " gives "  a\n
// b\n". A trailing newline in `text` adds no empty prefixed line, and empty text gives empty text.
std::string indent(std::string_view text, std::string_view prefix) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        result += prefix;
        result.append(text.substr(start, end - start));
        result += '\n';
        start = end + 1;
    }
    return result;
}

// Prose lines longer than a terminal's usual width are broken at spaces; a word list built
// from a table (the stty settings) would otherwise come out as one line of hundreds of columns.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        while (line.size() > width) {
            // rfind from `width` finds the last space at or before that column. A line of 150
            // characters whose last such space is at 90 splits into 90 characters and the 59 after
            // the space. A word with no earlier space is left whole rather than cut.
            const auto space = line.rfind(' ', width);
            if (space == std::string_view::npos || space == 0) break;
            result.append(line.substr(0, space));
            result += '\n';
            line.remove_prefix(space + 1);
        }
        result.append(line);
        // A newline is put back only where the input had one, so the result keeps the input's
        // final newline or its lack of one.
        if (end < text.size()) result += '\n';
        start = end + 1;
    }
    return result;
}

constexpr std::size_t prose_width = 96;

}  // namespace

void CommandRegistry::add(Command command) {
    if (commands_.contains(command.name)) {
        std::fprintf(stderr, "panic: lab command '%s' registered twice\n", command.name.c_str());
        std::abort();
    }
    // The linear search keeps groups in the order first seen, which all() follows.
    if (std::find(group_order_.begin(), group_order_.end(), command.group) == group_order_.end()) {
        group_order_.push_back(command.group);
    }
    // The name is copied first because `command` itself is moved into the map in the same call.
    auto name = command.name;
    commands_.emplace(std::move(name), std::move(command));
}

const Command* CommandRegistry::find(std::string_view name) const {
    const auto found = commands_.find(name);
    return found == commands_.end() ? nullptr : &found->second;
}

std::vector<const Command*> CommandRegistry::all() const {
    std::vector<const Command*> sorted;
    for (const auto& group : group_order_) {
        // Each group scans the whole map, so within a group the commands come out by name.
        for (const auto& [name, command] : commands_) {
            if (command.group == group) sorted.push_back(&command);
        }
    }
    return sorted;
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> result;
    for (const auto& [name, command] : commands_) result.push_back(name);
    return result;
}

std::string CommandRegistry::describe(const Command& command) {
    std::string text =
        fmt::format("usage: {}\n{}\n", command.synopsis, wrapped(command.summary, prose_width));
    // Optimising at -O3, GCC 12 reports an overlapping memcpy in this std::string concatenation
    // that cannot happen (GCC bug 105651, a false positive of -Wrestrict); only this line is exempt.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (!command.details.empty()) text += "\n" + indent(wrapped(command.details, prose_width), "  ");
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
    if (command.json_form) {
        text += "\njson (or serial-lab --json): one JSON object instead of the text, on one line\n";
    }
    if (!command.example.empty()) text += "\nexample:\n" + indent(command.example, "  ");
    return text;
}

std::string CommandRegistry::overview() const {
    std::string text;
    std::string group;
    for (const auto* command : all()) {
        if (command->group != group) {
            group = command->group;
            // A blank line separates the groups, but none comes before the first.
            text += fmt::format("{}{}:\n", text.empty() ? "" : "\n", group);
        }
        // A long synopsis gets a line of its own, so the summaries stay in one column.
        if (command->synopsis.size() > 44) {
            text += fmt::format("  {}\n  {:<44} {}\n", command->synopsis, "", command->summary);
        } else {
            text += fmt::format("  {:<44} {}\n", command->synopsis, command->summary);
        }
    }
    text +=
        "\n'help COMMAND' describes one command with an example; 'help concepts' explains virtual\n"
        "time, the machine, chips and ttyS devices, cables and hosts. Tab completes words.\n";
    return text;
}

std::string CommandRegistry::reference() const {
    std::string text;
    std::string group;
    for (const auto* command : all()) {
        if (command->group != group) {
            group = command->group;
            text += fmt::format("\n{}:\n", group);
        }
        text += fmt::format("\n  {}\n      {}\n", command->synopsis, command->summary);
        // Every line of the example gets the "e.g." prefix, not only its first.
        if (!command->example.empty()) text += indent(command->example, "      e.g. ");
    }
    return text;
}

}  // namespace lab
