// A long-running serial-lab (bridge, serve) for tests that drive it from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// In a forked child: becomes serial-lab with these arguments (status 127 when it cannot).
[[noreturn]] inline void exec_serial_lab(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    static std::string program = SERIAL_LAB_PATH;
    argv.push_back(program.data());
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// serial-lab as a child process (bridge, serve) whose output is read as it comes, with its
// standard input a pipe that the test writes lab commands to.
class LabProcess {
public:
    explicit LabProcess(const std::vector<std::string>& arguments) {
        int pipe_ends[2];
        int input_ends[2];
        if (pipe(pipe_ends) != 0) return;
        if (pipe(input_ends) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input_ends[0], STDIN_FILENO);
            dup2(pipe_ends[1], STDOUT_FILENO);
            dup2(pipe_ends[1], STDERR_FILENO);
            close(pipe_ends[0]);
            close(input_ends[1]);
            exec_serial_lab(arguments);
        }
        close(pipe_ends[1]);
        close(input_ends[0]);
        output_fd_ = pipe_ends[0];
        input_fd_ = input_ends[1];
    }
    ~LabProcess() {
        stop();
        if (output_fd_ >= 0) close(output_fd_);
        if (input_fd_ >= 0) close(input_fd_);
    }

    // Types lines on the program's standard input.
    bool send(const std::string& text) {
        return input_fd_ >= 0 &&
               write(input_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Reads output until a line at or after offset `from` starts with `prefix`, or `limit`
    // passes; the rest of that line. (Plain text search: std::regex trips GCC 12's
    // uninitialised-use warning under ASan.)
    std::string wait_for(const std::string& prefix, std::chrono::milliseconds limit, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t at = from;
            while ((at = output_.find(prefix, at)) != std::string::npos) {
                const bool line_start = at == 0 || output_[at - 1] == '\n';
                const auto end = output_.find('\n', at);
                if (line_start && end != std::string::npos)
                    return output_.substr(at + prefix.size(), end - at - prefix.size());
                at += prefix.size();
            }
            read_some(20);
        }
        return {};
    }
    // Reads output until it holds `text` anywhere or `limit` passes.
    bool wait_for_text(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            read_some(20);
        return output_.find(text) != std::string::npos;
    }
    // Stops the program (SIGTERM, then SIGKILL after a grace period) and returns all it printed.
    std::string stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                read_some(20);
            }
            pid_ = -1;
            while (read_some(0)) {
            }
        }
        return output_;
    }
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms) {
        pollfd descriptor{output_fd_, POLLIN, 0};
        if (poll(&descriptor, 1, timeout_ms) <= 0) return false;
        std::array<char, 4096> buffer{};
        const ssize_t got = read(output_fd_, buffer.data(), buffer.size());
        if (got <= 0) return false;
        output_.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int output_fd_ = -1;
    int input_fd_ = -1;
    std::string output_;
};

}  // namespace test_support
