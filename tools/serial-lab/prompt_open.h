// The lab's prompt beside a real program: while a program (through the bridge) or a client
// (through the server) holds a ttyS, the prompt's commands reach the port through a file of
// their own, as a second process on a real machine would open the device. Closing it at the
// prompt closes only that file: the program's stays open, and its close still drops the lines.
#pragma once

#include <optional>

#include "sim/kernel/serial_core/serial_core.h"

namespace lab {

class Lab;

class PromptOpen {
public:
    // Opens ttyS `line` for the prompt, unless the lab holds it open already (then the
    // prompt goes on with that file, and nothing is opened or closed here).
    PromptOpen(Lab& lab, unsigned line);
    // Closes the prompt's file, unless it was closed at the prompt meanwhile.
    ~PromptOpen();
    PromptOpen(const PromptOpen&) = delete;
    PromptOpen& operator=(const PromptOpen&) = delete;

private:
    Lab& lab_;
    unsigned line_;
    std::optional<sim::kernel::FileHandle> file_;
};

}  // namespace lab
