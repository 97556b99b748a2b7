#include "tools/serial-lab/session.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/command_registry.h"
#include "tools/serial-lab/commands/command_runner.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/host_file.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/nearest_word.h"
#include "tools/serial-lab/tokenizer.h"

namespace lab {

std::string format_error_line(const Location& where, std::string_view command, const Error& failure) {
    std::string line;
    if (!where.source.empty()) line += fmt::format("{}:{}: ", where.source, where.line);
    if (!command.empty()) line += fmt::format("{}: ", command);
    line += failure.message;
    if (failure.number != 0) line += fmt::format(" ({})", describe_kernel_error(failure.number));
    return line;
}

namespace {

bool is_json_word(const Word& word) { return !word.quoted && word.text == "json"; }

// The line's own 'json' lasts as long as the line.
class JsonForThisLine {
public:
    JsonForThisLine(Lab& lab, bool on) : lab_(lab) { lab_.set_json_for_this_line(on); }
    ~JsonForThisLine() { lab_.set_json_for_this_line(false); }
    JsonForThisLine(const JsonForThisLine&) = delete;
    JsonForThisLine& operator=(const JsonForThisLine&) = delete;

private:
    Lab& lab_;
};
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A word the user types as it stands ("remove", "save"), not a placeholder ("CHIP", "ttySN",
// "[show]").
bool literal(std::string_view word) {
    return std::none_of(word.begin(), word.end(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) != 0 || c == '[' || c == '=' || c == '.';
    });
}

// "missing DURATION (usage: run DURATION)": the word of the synopsis at the place the line
// ended, in the form of the synopsis ("chip add ... | chip remove NAME") whose own words the
// line gave.
std::string name_the_missing(const Command& command, Arguments given) {
    std::vector<std::string_view> best;
    std::size_t best_matches = 0;
    std::string_view rest = command.synopsis;
    while (!rest.empty()) {
        const auto bar = rest.find(" | ");
        auto form = split_words(rest.substr(0, bar));
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 3);
        if (form.empty() || form.front() != command.name) form.insert(form.begin(), command.name);
        std::size_t matches = 0;
        bool fits = true;
        for (std::size_t index = 0; index < given.size() && index + 1 < form.size(); ++index) {
            if (!literal(form[index + 1])) continue;
            if (form[index + 1] != given[index].text) fits = false;
            ++matches;
        }
        if (fits && (best.empty() || matches > best_matches)) {
            best = form;
            best_matches = matches;
        }
    }
    const std::size_t place = given.size() + 1;  // after the command's own name
    if (place < best.size() && !best[place].starts_with('['))
        return fmt::format("missing {} (usage: {})", best[place], command.synopsis);
    return fmt::format("missing argument (usage: {})", command.synopsis);
}

}  // namespace

Session::Session(Lab& lab) : lab_(lab) {}

std::string_view Session::command_named_by(std::string_view statement) const {
    // The tokenizer refused the statement (a bad escape further on); a first word that is plain
    // and names a command still says whose line it was.
    const auto start = statement.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const auto end = statement.find_first_of(" \t", start);
    const std::string_view word = statement.substr(start, end == std::string_view::npos ? end : end - start);
    if (word.find_first_of("\"'\\#") != std::string_view::npos) return {};
    return lab_.commands().find(word) != nullptr ? word : std::string_view{};
}

bool Session::run_line(std::string_view line, const Location& where) {
    interrupted_ = false;
    auto statements = split_statements(line);
    if (!statements) {
        lab_.console().error_line(format_error_line(where, "", statements.error()));
        return false;
    }
    for (const auto& statement : *statements) {
        if (!run_statement(statement, where)) return false;
    }
    return true;
}

bool Session::run_statement(std::string_view statement, const Location& where) {
    auto words = tokenize(statement);
    if (!words) {
        lab_.console().error_line(format_error_line(where, command_named_by(statement), words.error()));
        return false;
    }
    if (words->empty()) return true;
    // Ctrl-C between two statements stops the line before the next.
    if (take_interrupt()) {
        interrupted_ = true;
        if (!where.source.empty())
            lab_.console().error_line(format_error_line(where, "", error("interrupted")));
        return false;
    }
    const std::string& name = words->front().text;
    const Command* command = lab_.commands().find(name);
    if (command == nullptr) {
        const auto known = lab_.commands().names();
        lab_.console().error_line(format_error_line(
            where, name,
            error("unknown command" + did_you_mean(name, known, " (type 'help' for the list)"))));
        return false;
    }
    // An unquoted 'json' asks a command with a machine-readable form for it, on this line only.
    Words arguments(words->begin() + 1, words->end());
    bool json_word = false;
    if (command->json_form) {
        json_word = std::erase_if(arguments, [](const Word& word) { return is_json_word(word); }) > 0;
    }
    const JsonForThisLine json_scope(lab_, json_word);
    const Result<void> status = run_command(lab_, *command, arguments);
    // A command that Ctrl-C stopped says how far it got; one that finished first stands, but
    // what follows it does not run.
    interrupted_ = take_interrupt();
    if (!status) {
        Error failure = status.error();
        if (failure.message == missing_argument) failure.message = name_the_missing(*command, arguments);
        lab_.console().error_line(format_error_line(where, name, failure));
        return false;
    }
    if (interrupted_ && !where.source.empty())
        lab_.console().error_line(format_error_line(where, name, error("interrupted")));
    return !interrupted_;
}

int Session::run_script(std::string_view text, std::string_view source_name) {
    std::size_t number = 0;
    std::size_t start = 0;
    while (start <= text.size() && !lab_.quit_requested()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++number;
        if (!run_line(text.substr(start, end - start), Location{std::string(source_name), number})) {
            return failure_status();
        }
        start = end + 1;
    }
    return exit_status::success;
}

int Session::run_script_file(const std::filesystem::path& path) {
    const auto text = read_host_file(path);
    if (!text) {
        lab_.console().error_line(fmt::format("serial-lab: {} (the script)", text.error().message));
        return exit_status::bad_line;
    }
    // Files the script names are found beside it; the folder before is restored afterwards. A
    // script from standard input or a pipe has no folder of its own: the current one serves.
    const bool standard_input = path.native() == standard_input_name;
    std::error_code unknown;
    const bool from_a_folder =
        !standard_input && !path.parent_path().empty() && std::filesystem::is_regular_file(path, unknown);
    const auto outer_folder = lab_.script_folder();
    lab_.set_script_folder(from_a_folder ? path.parent_path() : std::filesystem::path("."));
    const int status = run_script(*text, standard_input ? "<stdin>" : path.string());
    lab_.set_script_folder(outer_folder);
    return status;
}

int Session::run_command_string(std::string_view text) {
    std::size_t number = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto statements = split_statements(text.substr(start, end - start));
        if (!statements) {
            lab_.console().error_line(format_error_line(Location{"-c", number + 1}, "", statements.error()));
            return exit_status::bad_line;
        }
        for (const auto& statement : *statements) {
            ++number;
            interrupted_ = false;
            if (!run_statement(statement, Location{"-c", number})) return failure_status();
            if (lab_.quit_requested()) return 0;
        }
        start = end + 1;
    }
    return 0;
}

}  // namespace lab
