// The host kernel's own pty, run as a black box: the same stty words and the same bytes as a
// case gives the lab's line discipline, and what the host echoes, lets a reader read and sends
// of a process's writes. Settings go through the host's stty program, so that neither side
// needs the other's names for the flags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serial_core_test {

class HostTerminal {
public:
    // A fresh pty pair; nullopt, with the reason in `failure`, when the host has none.
    static std::optional<HostTerminal> open(std::string& failure);
    ~HostTerminal();
    HostTerminal(HostTerminal&& other) noexcept;
    HostTerminal& operator=(HostTerminal&&) = delete;
    HostTerminal(const HostTerminal&) = delete;
    HostTerminal& operator=(const HostTerminal&) = delete;

    // Runs `stty -F <the pty> words...`; the reason when it fails.
    std::optional<std::string> configure(const std::vector<std::string>& words);
    // A process writes `bytes`: what arrives at the far end, output processing done.
    std::string written(std::string_view bytes);
    // The far end types `bytes`: what comes back to it (echo).
    std::string typed(std::string_view bytes);
    // Every read(2) that finds something now, in order; an end of file reads as "".
    std::vector<std::string> reads();

private:
    HostTerminal(int far_end, int terminal, std::string path)
        : far_end_(far_end), terminal_(terminal), path_(std::move(path)) {}
    // What the far end receives until the host has been quiet for a while.
    std::string drain_far_end();

    int far_end_ = -1;   // the master side: the line's other end
    int terminal_ = -1;  // the slave side: what a process opens
    std::string path_;
};

}  // namespace serial_core_test
