// The interactive prompt driven as a user drives it, through a pseudo-terminal: Ctrl-C typed
// there is the 0x03 byte, which the terminal turns into SIGINT for the lab.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/lab_process.h"

namespace {

using namespace std::chrono_literals;

// A machine that keeps busy for seconds of wall time per `run 1000s`: a far end sends millions
// of characters at 115200 bit/s into an open port, on eight processors that take turns at every
// register access and lock (one processor moves them in half a second, too soon for a Ctrl-C).
std::filesystem::path busy_machine_script(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "busy.lab";
    std::ofstream script(path);
    script << "machine pc cpus=8\ninsmod 8250\nhost attach com1 baud=115200\nopen ttyS0\n"
           << "stty -F ttyS0 115200 raw -echo\n"
           << "host send host0 \"" << std::string(4'000'000, 'U') << "\"\n";
    return path;
}

// serial-lab on the far side of a pseudo-terminal, as a user's shell would start it.
class LabOnTerminal {
public:
    // With `piped_output`, standard output goes to that file instead, as under `| tee`; the keys
    // still come from the terminal, which then claims to be an xterm.
    LabOnTerminal(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                  const std::filesystem::path& piped_output = {}) {
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("HOME", home.c_str(), 1);  // the prompt's history goes there
            setenv("TERM", piped_output.empty() ? "dumb" : "xterm", 1);
            if (!piped_output.empty()) {
                const int file = open(piped_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (file < 0 || dup2(file, STDOUT_FILENO) < 0) _exit(127);
                close(file);
            }
            test_support::exec_serial_lab(arguments);
        }
    }
    ~LabOnTerminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0) close(terminal_);
    }
    LabOnTerminal(const LabOnTerminal&) = delete;
    LabOnTerminal& operator=(const LabOnTerminal&) = delete;

    bool started() const { return pid_ > 0 && terminal_ >= 0; }
    pid_t pid() const { return pid_; }

    void type(const std::string& keys) {
        ASSERT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // Reads until what came after `from` holds `text`; the offset just past it, or npos.
    std::size_t wait_for(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto at = output_.find(text, from); at != std::string::npos) return at + text.size();
            if (std::chrono::steady_clock::now() >= deadline) return std::string::npos;
            read_some(50);
        }
    }
    const std::string& output() const { return output_; }

    // The exit status, or -1 if it did not end within `limit`.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            read_some(20);  // a full terminal would hold the program up
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // What it wrote just before it ended is still in the terminal.
                while (read_some(20)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

private:
    // Whether anything came.
    bool read_some(int milliseconds) {
        pollfd entry{terminal_, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(terminal_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int terminal_ = -1;
    bool exited_ = false;
    std::string output_;
};

class Prompt : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(folder); }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("prompt-test-" + std::to_string(getpid()));
};

constexpr auto prompt = "serial-lab> ";

TEST_F(Prompt, SurvivesCtrlCDuringARunWithItsMachineIntact) {
    LabOnTerminal lab(folder, {busy_machine_script(folder).string(), "-i"});
    ASSERT_TRUE(lab.started());
    std::size_t seen = lab.wait_for(prompt, 60s);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    // A newcomer is told where to start before the first prompt.
    EXPECT_NE(lab.output().find("serial-lab: 'help' lists the commands, 'help concepts' explains"),
              std::string::npos)
        << lab.output();

    // Ctrl-C while a line is typed: the line goes, a fresh prompt comes, nothing runs.
    lab.type("frobnicate");
    seen = lab.wait_for("frobnicate", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    lab.type("\x03");
    seen = lab.wait_for(prompt, 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();

    // Ctrl-C during a long run: it stops there and says how far it got.
    lab.type("run 1000s\r");
    seen = lab.wait_for("run 1000s\r\n", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    std::this_thread::sleep_for(200ms);
    lab.type("\x03");
    seen = lab.wait_for("run: interrupted at ", 60s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    EXPECT_NE(lab.output().find(" of 1000.000s", seen), std::string::npos) << lab.output();
    seen = lab.wait_for(prompt, 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();

    // The same machine answers: its clock stopped inside the run, its port is still open.
    lab.type("time\r");
    seen = lab.wait_for("virtual time ", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    ASSERT_NE(lab.wait_for("s (", 10s, seen), std::string::npos) << lab.output();
    const double seconds = std::stod(lab.output().substr(seen));
    EXPECT_GT(seconds, 0.0);
    EXPECT_LT(seconds, 1000.0);
    lab.type("open ttyS0\r");
    EXPECT_NE(lab.wait_for("open: ttyS0 is already open", 10s, seen), std::string::npos) << lab.output();
    EXPECT_EQ(lab.output().find("unknown command"), std::string::npos) << "the cleared line ran";

    lab.type("quit\r");
    EXPECT_EQ(lab.wait_exit(10s), 0) << lab.output();
}

TEST_F(Prompt, CtrlCStopsAScriptWithStatus130) {
    const auto busy = busy_machine_script(folder);
    {
        std::ofstream script(busy, std::ios::app);
        script << "run 1000s\ntime\n";
    }
    LabOnTerminal lab(folder, {busy.string()});
    ASSERT_TRUE(lab.started());
    // The run has begun once the setup's last line has been read; Ctrl-C then reaches it.
    std::this_thread::sleep_for(500ms);
    kill(lab.pid(), SIGINT);
    EXPECT_EQ(lab.wait_exit(60s), 130) << lab.output();
    EXPECT_NE(lab.output().find("busy.lab:"), std::string::npos) << lab.output();
    EXPECT_NE(lab.output().find("interrupted"), std::string::npos) << lab.output();
    EXPECT_EQ(lab.output().find("virtual time"), std::string::npos) << "the script went on";
}

// The history file keeps the newest lines across sessions instead of growing with every one:
// a file already past its size loses its oldest lines, and the session's own line is the last.
TEST_F(Prompt, HistoryKeepsTheNewestThousandLinesAcrossSessions) {
    std::filesystem::create_directories(folder);
    const auto history = folder / ".serial_lab_history";
    {
        std::ofstream old_lines(history);
        for (int line = 0; line < 5000; ++line) old_lines << "run " << line << "ms\n";
    }
    LabOnTerminal lab(folder, {});
    ASSERT_TRUE(lab.started());
    std::size_t seen = lab.wait_for(prompt, 60s);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    lab.type("time\r");
    seen = lab.wait_for("virtual time ", 10s, seen);
    ASSERT_NE(lab.wait_for(prompt, 10s, seen), std::string::npos) << lab.output();
    lab.type("quit\r");
    ASSERT_EQ(lab.wait_exit(10s), 0) << lab.output();

    std::ifstream kept(history);
    std::vector<std::string> lines;
    for (std::string line; std::getline(kept, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "run 4002ms");
    EXPECT_EQ(lines.back(), "quit");
    EXPECT_EQ(lines[lines.size() - 2], "time");
}

// Ctrl-C ends a server even with a line half typed at its prompt; the closing lines start on
// lines of their own instead of running on from what was typed.
TEST_F(Prompt, CtrlCEndsAServerWithItsClosingLinesOnLinesOfTheirOwn) {
    LabOnTerminal lab(folder, {"serve", "ttyS0=0", "-c", "cable com1 loopback", "--for", "60"});
    ASSERT_TRUE(lab.started());
    std::size_t seen = lab.wait_for(prompt, 60s);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    lab.type("counters tty");
    seen = lab.wait_for("counters tty", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    lab.type("\x03");
    EXPECT_EQ(lab.wait_exit(30s), 0) << lab.output();
    const std::size_t closing = lab.output().find("served for ", seen);
    ASSERT_NE(closing, std::string::npos) << lab.output();
    EXPECT_EQ(lab.output()[closing - 1], '\n') << lab.output();
}

// Output piped to a file while the keys come from a terminal holds what the lines printed and
// none of the line editor's terminal codes, at the lab's prompt and at a server's.
class PipedPrompt : public Prompt, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PipedPrompt, KeepsTerminalCodesOutOfTheOutput) {
    std::filesystem::create_directories(folder);
    const auto log = folder / "piped.log";
    LabOnTerminal lab(folder, GetParam(), log);
    ASSERT_TRUE(lab.started());
    lab.type("echo piped-line\r");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto logged = [&log] {
        std::ifstream file(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    while (logged().find("piped-line\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    lab.type("quit\r");
    EXPECT_EQ(lab.wait_exit(30s), 0) << lab.output();
    const std::string output = logged();
    EXPECT_NE(output.find("piped-line\n"), std::string::npos) << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(LabAndServer, PipedPrompt,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"serve", "ttyS0=0", "-c",
                                                                    "cable com1 loopback", "--for", "60"}));

// Tab at the real prompt reaches the commands' own completion: a setting's key, then its
// values, then an stty word with its '-' form, and only the ttyS devices nr_uarts made.
TEST_F(Prompt, TabCompletesFromEachCommandsOwnWords) {
    LabOnTerminal lab(folder, {"-c", "insmod 8250 nr_uarts=2", "-i"});
    ASSERT_TRUE(lab.started());
    std::size_t seen = lab.wait_for(prompt, 60s);
    ASSERT_NE(seen, std::string::npos) << lab.output();

    lab.type("chip add 16550a io=0x3e8 g\t");
    seen = lab.wait_for("gate=", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    lab.type("\t\t");
    seen = lab.wait_for("gate=out2", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();

    // The first Tab puts the part all offers share, the next two list them.
    lab.type("\x15stty -F \t");
    seen = lab.wait_for("ttyS", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    lab.type("\t\t");
    seen = lab.wait_for("ttyS1", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();
    EXPECT_EQ(lab.output().find("ttyS2", seen), std::string::npos) << lab.output();
    lab.type("0 -crt\t");
    seen = lab.wait_for("-crtscts ", 10s, seen);
    ASSERT_NE(seen, std::string::npos) << lab.output();

    lab.type("\x15quit\r");
    EXPECT_EQ(lab.wait_exit(10s), 0) << lab.output();
}

}  // namespace
