// `serial-lab stress ...`: the subcommand's options, defined beside the runs they start.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "tools/serial-lab/stress/stress.h"

namespace lab {

class Lab;
class Session;

class StressCommandLine {
public:
    // Adds "stress" to the program's command line.
    explicit StressCommandLine(CLI::App& program);
    StressCommandLine(const StressCommandLine&) = delete;
    StressCommandLine& operator=(const StressCommandLine&) = delete;

    bool chosen() const { return command_->parsed(); }
    // Checks what was given and runs every seed; returns the exit status.
    int run(Lab& lab, Session& session);

private:
    CLI::App* command_;
    StressOptions options_;
    std::string duration_ = "2s";
    std::string ports_ = "edge,level,polled";
    std::string shard_ = "1/1";
};

}  // namespace lab
