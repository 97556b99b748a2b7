#include "tools/serial-lab/session.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/command_registry.h"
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

// "missing DURATION (usage: run DURATION)": the synopsis's word at the place the line ended.
std::string name_the_missing(const Command& command, std::size_t given) {
    std::string_view usage = command.synopsis;
    if (const auto other = usage.find(" | "); other != std::string_view::npos) usage = usage.substr(0, other);
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < usage.size();) {
        auto end = usage.find(' ', start);
        if (end == std::string_view::npos) end = usage.size();
        if (end > start) words.push_back(usage.substr(start, end - start));
        start = end + 1;
    }
    const std::size_t place = given + 1;  // after the command's own name
    if (place < words.size() && !words[place].starts_with('['))
        return fmt::format("missing {} (usage: {})", words[place], command.synopsis);
    return fmt::format("missing argument (usage: {})", command.synopsis);
}

}  // namespace

Session::Session(Lab& lab) : lab_(lab) {}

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
        lab_.console().error_line(format_error_line(where, "", words.error()));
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
    const Result<void> status = command->run(lab_, Arguments(*words).subspan(1));
    // A command that Ctrl-C stopped says how far it got; one that finished first stands, but
    // what follows it does not run.
    interrupted_ = take_interrupt();
    if (!status) {
        Error failure = status.error();
        if (failure.message == missing_argument)
            failure.message = name_the_missing(*command, words->size() - 1);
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
    return 0;
}

int Session::run_script_file(const std::filesystem::path& path) {
    const auto text = read_host_file(path);
    if (!text) {
        lab_.console().error_line(fmt::format("serial-lab: {} (the script)", text.error().message));
        return 1;
    }
    // Files the script names are found beside it; the folder before is restored afterwards.
    const auto outer_folder = lab_.script_folder();
    lab_.set_script_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    const int status = run_script(*text, path.string());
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
            return 1;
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
