// `serial-lab bridge ...`: the subcommand's options, defined beside the bridge they start.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/serial-lab/bridge/bridge.h"
#include "tools/serial-lab/setup_steps.h"

namespace lab {

class Lab;
class Session;

class BridgeCommandLine {
public:
    // Adds "bridge" to the program's command line.
    explicit BridgeCommandLine(CLI::App& program);
    BridgeCommandLine(const BridgeCommandLine&) = delete;
    BridgeCommandLine& operator=(const BridgeCommandLine&) = delete;

    bool chosen() const { return command_->parsed(); }
    // Checks what was given, runs the setup, then bridges; returns the exit status.
    int run(Lab& lab, Session& session);

private:
    CLI::App* command_;
    BridgeOptions options_;
    std::vector<std::string> framings_;
    SetupSteps setup_;
    double seconds_ = 0;
};

}  // namespace lab
