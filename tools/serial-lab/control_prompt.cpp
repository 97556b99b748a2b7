#include "tools/serial-lab/control_prompt.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <readline/history.h>
#include <readline/readline.h>

#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/line_editor.h"
#include "tools/serial-lab/session.h"

namespace lab {
namespace {

// readline's line handler is a plain function; the prompt it serves is kept here.
ControlPrompt* active_prompt = nullptr;

constexpr const char* prompt_text = "serial-lab> ";

}  // namespace

ControlPrompt::ControlPrompt(Lab& lab, Session& session) : lab_(lab), session_(session) {
    // A server started in the background of a shell must not be stopped for reading its
    // terminal: reads there fail instead, and the prompt goes off.
    std::signal(SIGTTIN, SIG_IGN);
    terminal_ = isatty(STDIN_FILENO) != 0;
    if (terminal_ && tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    reading_ = true;
    if (terminal_ && active_prompt == nullptr) {
        active_prompt = this;
        prepare_line_editor();
        std::fputs(
            "serial-lab: the prompt works on the machine meanwhile ('help' lists the commands); 'quit' or "
            "Ctrl-D ends the run\n",
            stdout);
        rl_callback_handler_install(prompt_text, &ControlPrompt::on_terminal_line);
    }
}

ControlPrompt::~ControlPrompt() {
    stop_reading();
    std::signal(SIGTTIN, SIG_DFL);
}

int ControlPrompt::descriptor() const { return reading_ ? STDIN_FILENO : -1; }

void ControlPrompt::stop_reading() {
    if (!reading_) return;
    reading_ = false;
    if (terminal_ && active_prompt == this) {
        rl_callback_handler_remove();
        active_prompt = nullptr;
        std::fputs("\n", stdout);
    }
}

void ControlPrompt::on_terminal_line(char* line) {
    ControlPrompt* prompt = active_prompt;
    if (prompt == nullptr) return;
    if (line == nullptr) {
        // Ctrl-D at the prompt ends the session, as it does at the lab's own prompt.
        prompt->lab_.request_quit();
        return;
    }
    const std::string text(line);
    std::free(line);
    if (text.find_first_not_of(" \t") != std::string::npos) add_history(text.c_str());
    prompt->run(text);
}

void ControlPrompt::take_input() {
    if (!reading_) return;
    if (terminal_) {
        rl_callback_read_char();
        return;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
        // Piped commands have ended; the server goes on.
        if (!partial_.empty()) run(partial_);
        partial_.clear();
        stop_reading();
        return;
    }
    partial_.append(buffer.data(), static_cast<std::size_t>(got));
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
        const std::string line = partial_.substr(0, end);
        partial_.erase(0, end + 1);
        run(line);
        if (!reading_) return;
    }
}

void ControlPrompt::run(const std::string& line) {
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    session_.run_line(line, Location{});
    std::fflush(stdout);
    if (lab_.quit_requested()) stop_reading();
}

}  // namespace lab
