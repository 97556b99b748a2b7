// `serial-lab serve ...`: the subcommand's options, defined beside the server they start.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/serial-lab/serve/serve.h"
#include "tools/serial-lab/setup_steps.h"

namespace lab {

class Lab;
class Session;

class ServeCommandLine {
public:
    // Adds "serve" to the program's command line.
    explicit ServeCommandLine(CLI::App& program);
    ServeCommandLine(const ServeCommandLine&) = delete;
    ServeCommandLine& operator=(const ServeCommandLine&) = delete;

    bool chosen() const { return command_->parsed(); }
    // Checks what was given, runs the setup, then serves; returns the exit status.
    int run(Lab& lab, Session& session);

private:
    CLI::App* command_;
    ServeOptions options_;
    std::vector<std::string> words_;  // ports (ttyS0=7000) and setup scripts, in any order
    SetupSteps setup_;
    double seconds_ = 0;
};

}  // namespace lab
