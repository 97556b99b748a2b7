#include "tools/serial-lab/completion/completion.h"

#include <algorithm>
#include <optional>

#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/tokenizer.h"

namespace lab {
namespace {

// The statement the cursor is in and its last, partly typed word; nothing when the cursor is
// inside quotes or a comment, where no word can be offered.
struct TypedStatement {
    std::string_view before;  // the statement's words before the partial one
    std::string_view partial;
};

std::optional<TypedStatement> statement_at_end(std::string_view line) {
    char quote = 0;
    std::size_t statement_start = 0;
    std::size_t word_start = 0;
    for (std::size_t index = 0; index < line.size(); ++index) {
        const char c = line[index];
        if (quote != 0) {
            if (c == '\\' && quote == '"') {
                ++index;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return std::nullopt;
        } else if (c == ';') {
            statement_start = index + 1;
            word_start = index + 1;
        } else if (c == ' ' || c == '\t') {
            word_start = index + 1;
        }
    }
    if (quote != 0) return std::nullopt;
    return TypedStatement{line.substr(statement_start, word_start - statement_start),
                          line.substr(word_start)};
}

// What a command offers when it has no completer of its own.
std::vector<std::string> by_kind(Lab& lab, const Command& command, Arguments typed,
                                 std::string_view partial) {
    switch (command.completion) {
    case Completion::command:
        return typed.empty() ? lab.commands().names() : std::vector<std::string>{};
    case Completion::device:
        return lab.device_names();
    case Completion::words:
        return typed.empty() ? command.words : std::vector<std::string>{};
    case Completion::file:
        return host_file_names(partial);
    case Completion::none:
        break;
    }
    return {};
}

// A KEY=VALUE candidate shows as KEY= until the '=' is typed, so that one Tab takes one step.
std::string one_step(const std::string& candidate, std::string_view partial) {
    if (partial.find('=') == std::string_view::npos) {
        const auto equals = candidate.find('=');
        if (equals != std::string::npos && equals > 0) return candidate.substr(0, equals + 1);
    }
    return candidate;
}

}  // namespace

std::vector<std::string> complete_line(Lab& lab, std::string_view line) {
    const auto statement = statement_at_end(line);
    if (!statement) return {};
    const auto typed = tokenize(statement->before);
    if (!typed) return {};
    std::vector<std::string> candidates;
    if (typed->empty()) {
        candidates = lab.commands().names();
    } else if (const Command* command = lab.commands().find(typed->front().text)) {
        const Arguments arguments = Arguments(*typed).subspan(1);
        candidates = command->complete ? command->complete(lab, arguments, statement->partial)
                                       : by_kind(lab, *command, arguments, statement->partial);
    }
    std::vector<std::string> offered;
    for (const auto& candidate : candidates) {
        if (!candidate.starts_with(statement->partial)) continue;
        offered.push_back(one_step(candidate, statement->partial));
    }
    std::sort(offered.begin(), offered.end());
    offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
    // "gate=" or "/sys/module/8250/" typed: what follows is left to offer, not the same again.
    const bool unfinished = statement->partial.ends_with('=') || statement->partial.ends_with('/');
    if (unfinished && offered.size() > 1) std::erase(offered, statement->partial);
    return offered;
}

}  // namespace lab
