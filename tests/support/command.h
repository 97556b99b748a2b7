#pragma once

// Runs a program with arguments (no shell between) and collects what it wrote. The program reads
// only what the test hands it, never the test's own standard input.

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Where the program's standard error goes: apart, or into the standard output as a user at a
// terminal sees the two, interleaved as they were written.
enum class StandardError { separate, with_output };

struct CommandOptions {
    std::string standard_input;  // everything the program reads on its standard input
    StandardError standard_error = StandardError::separate;
};

struct CommandResult {
    std::string start_error;  // empty when the program ran
    int exit_status = -1;     // -1 when it did not exit normally
    std::string standard_output;
    std::string standard_error;  // empty with StandardError::with_output

    bool succeeded() const { return start_error.empty() && exit_status == 0; }
};

// `command` is the program (looked up on PATH when it names no folder) and its arguments.
CommandResult run_command(const std::vector<std::string>& command, const CommandOptions& options = {});

// The program's output as a user at a terminal sees it: standard output and error interleaved,
// in `standard_output`.
inline CommandResult run_command_interleaved(const std::vector<std::string>& command,
                                             std::string standard_input = {}) {
    return run_command(
        command, {.standard_input = std::move(standard_input), .standard_error = StandardError::with_output});
}

}  // namespace test_support
