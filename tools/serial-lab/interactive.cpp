#include "tools/serial-lab/interactive.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <readline/history.h>
#include <readline/readline.h>

#include "tools/serial-lab/completion/completion.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/line_editor.h"
#include "tools/serial-lab/session.h"

namespace lab {
namespace {

// readline's completion hooks are plain functions; the lab being completed for is kept here
// while the prompt runs.
Lab* completing_lab = nullptr;
std::vector<std::string> candidates;
std::size_t next_candidate = 0;

char* next_match(const char* /*text*/, int state) {
    if (state == 0) next_candidate = 0;
    if (next_candidate < candidates.size()) return strdup(candidates[next_candidate++].c_str());
    return nullptr;
}

// The words offered are those of complete_line, the same the tests ask for.
char** complete(const char* /*text*/, int /*start*/, int end) {
    rl_attempted_completion_over = 1;
    candidates =
        complete_line(*completing_lab, std::string_view(rl_line_buffer, static_cast<std::size_t>(end)));
    if (candidates.empty()) return nullptr;
    // A setting's key ("gate=") or a folder ("/proc/tty/") is not a whole word yet.
    const std::string& only = candidates.front();
    const bool unfinished = candidates.size() == 1 && (only.ends_with('=') || only.ends_with('/'));
    rl_completion_append_character = unfinished ? '\0' : ' ';
    return rl_completion_matches("", next_match);
}

// Words end at blanks and ';' only: "gate=out2" and "/proc/tty/driver/serial" are one word each.
char word_breaks[] = " \t;";

// The prompt being served and its lab, for readline's line handler (a plain function).
Session* prompting_session = nullptr;

void on_line(char* typed) {
    if (typed == nullptr) {
        // Ctrl-D on an empty line ends the lab, as end of input does.
        std::fputs("\n", stdout);
        completing_lab->request_quit();
        rl_callback_handler_remove();
        return;
    }
    const std::string line(typed);
    std::free(typed);
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    add_history(line.c_str());
    prompting_session->run_line(line, Location{});
    std::fflush(stdout);
    // No prompt after the last line.
    if (completing_lab->quit_requested()) rl_callback_handler_remove();
}

// Ctrl-C while a line is being typed, as in a shell: the line goes and a fresh prompt comes.
void clear_line() {
    rl_echo_signal_char(SIGINT);
    rl_crlf();
    rl_replace_line("", 1);
    rl_point = 0;
    rl_mark = 0;
    rl_on_new_line();
    rl_redisplay();
}

constexpr int history_lines = 1000;

std::string history_path() {
    const char* home = std::getenv("HOME");
    return home == nullptr ? std::string() : std::string(home) + "/.serial_lab_history";
}

}  // namespace

int run_prompt(Lab& lab, Session& session) {
    completing_lab = &lab;
    prompting_session = &session;
    rl_readline_name = "serial-lab";
    rl_attempted_completion_function = complete;
    rl_completer_word_break_characters = word_breaks;
    const std::string history_file = history_path();
    // The history file keeps the newest lines only: it is read whole at every start and written
    // whole at every end, so without a bound it would grow with each session for good.
    stifle_history(history_lines);
    if (!history_file.empty()) read_history(history_file.c_str());
    // SIGINT is held back except while the prompt waits for a key or a line runs, so that a
    // Ctrl-C is seen either by the wait (which ends at once) or by the line; never lost between.
    sigset_t interrupt_only;
    sigemptyset(&interrupt_only);
    sigaddset(&interrupt_only, SIGINT);
    sigset_t open_mask;
    sigprocmask(SIG_BLOCK, &interrupt_only, &open_mask);
    sigdelset(&open_mask, SIGINT);
    prepare_line_editor();
    // A newcomer's first question is what to type: the first line says where the answers are.
    std::fputs(
        "serial-lab: 'help' lists the commands, 'help concepts' explains the machine, Tab completes, "
        "Ctrl-D ends\n",
        stdout);
    rl_callback_handler_install("serial-lab> ", on_line);
    while (!lab.quit_requested()) {
        if (take_interrupt()) clear_line();
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ppoll(&input, 1, nullptr, &open_mask);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        sigprocmask(SIG_UNBLOCK, &interrupt_only, nullptr);
        rl_callback_read_char();
        sigprocmask(SIG_BLOCK, &interrupt_only, nullptr);
        // A Ctrl-C the line took is the line's; one that came while a key was handled clears
        // what was typed at the top of the loop.
    }
    if (!lab.quit_requested()) rl_callback_handler_remove();
    sigprocmask(SIG_UNBLOCK, &interrupt_only, nullptr);
    if (!history_file.empty()) write_history(history_file.c_str());
    prompting_session = nullptr;
    completing_lab = nullptr;
    return 0;
}

}  // namespace lab
