// Where the lab's output goes: normal output and error lines, kept apart so that scripts can
// be checked and the errors still reach a terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lab {

class Console {
public:
    using Sink = std::function<void(std::string_view)>;

    Console(Sink output, Sink errors) : output_(std::move(output)), errors_(std::move(errors)) {}

    // Standard output and standard error of the running program.
    static Console standard();

    template <typename... Args>
    void print(fmt::format_string<Args...> format, Args&&... args) {
        write(fmt::format(format, std::forward<Args>(args)...));
    }
    void write(std::string_view text) { (text_beside_json_ ? errors_ : output_)(text); }
    // One JSON line of a command's machine-readable form; always on the output stream.
    void json(std::string_view line) { output_(line); }
    // Under --json the output stream carries JSON lines alone, so that a program can parse
    // every line of it; what a command tells a person (echo, progress, a listing with no JSON
    // form) goes to the error stream instead.
    void set_text_beside_json(bool on) { text_beside_json_ = on; }
    bool text_beside_json() const { return text_beside_json_; }
    // One line on the error stream; the newline is added.
    void error_line(std::string_view text);
    // Sends normal output to `sink` from now on; returns where it went before, to be put back.
    Sink exchange_output(Sink sink) { return std::exchange(output_, std::move(sink)); }

private:
    Sink output_;
    Sink errors_;
    bool text_beside_json_ = false;
};

// A console that keeps everything in memory, for tests and for commands that need to capture.
struct CapturedConsole {
    CapturedConsole() = default;
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::string output;
    std::string errors;
    Console console{[this](std::string_view text) { output.append(text); },
                    [this](std::string_view text) { errors.append(text); }};
};

}  // namespace lab
