// The lab's prompt while real programs use the machine (serve, bridge): lines typed on the
// terminal that started it (or piped to it) run as lab commands between turns of the real-time
// loop, so a user can watch and disturb the machine (modem, counters, trace, host lines, regs,
// stty) meanwhile. Nothing is read while the program runs in the background of a
// shell.
#pragma once

#include <string>

namespace lab {

class Lab;
class Session;

class ControlPrompt {
public:
    ControlPrompt(Lab& lab, Session& session);
    ~ControlPrompt();
    ControlPrompt(const ControlPrompt&) = delete;
    ControlPrompt& operator=(const ControlPrompt&) = delete;

    // The descriptor to wait on for input; -1 while the prompt is off.
    int descriptor() const;
    // Input is waiting: reads it and runs each complete line.
    void take_input();
    // The run is ending: the prompt goes off, and a line half typed there is ended on the
    // terminal so that what the run prints last starts on a line of its own.
    void stop_reading();

private:
    void run(const std::string& line);
    static void on_terminal_line(char* line);

    Lab& lab_;
    Session& session_;
    bool reading_ = false;
    bool terminal_ = false;
    std::string partial_;  // a piped line not yet ended
};

}  // namespace lab
