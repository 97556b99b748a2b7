// The real-time run that bridge and serve share: the machine paced to the wall clock, the
// process asleep in poll() until the next hardware event, a program's move or a line at the
// lab's prompt, and the run ended by Ctrl-C, SIGTERM, its time limit or 'quit' at the prompt.
// What differs between the two (ptys or sockets) is a `RealTimeDoor`.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/serial-lab/control_prompt.h"
#include "tools/serial-lab/machine/real_time_pacer.h"

namespace lab {

class Lab;
class Session;

// From construction to destruction, Ctrl-C and SIGTERM end the run in order (Ctrl-C also stops
// a command typed at the prompt, at the instant its machine run has reached), and a peer that
// went away is a write error rather than SIGPIPE. Made before a door sets anything up, so that
// what it made (links, sockets) is undone however the run is stopped; the lab's own handlers
// come back at the end.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static bool stop_requested();

private:
    struct sigaction interrupt_before_ {};
    struct sigaction terminate_before_ {};
    struct sigaction pipe_before_ {};
};

// What a mode that lets real programs in does at each turn of the run.
class RealTimeDoor {
public:
    virtual ~RealTimeDoor() = default;
    // Before the machine catches up with the clock: take what the programs did.
    virtual void before_catch_up() {}
    // After it: hand the programs what the machine did.
    virtual void after_catch_up() = 0;
    // The descriptors to sleep on, appended to `waits` (whose first entry is the prompt's).
    virtual void add_waits(std::vector<pollfd>& waits) = 0;
    // The longest sleep this door allows now, in milliseconds; -1 for no limit of its own.
    virtual int longest_sleep_ms() const { return -1; }
    // poll() found something on `waits` (the same vector `add_waits` filled).
    virtual void on_ready(std::span<const pollfd> waits) = 0;
};

class RealTimeRun {
public:
    // Holds the machine for `holder` ("serial-lab bridge": the lab must not replace it while
    // programs hold its files) and opens the prompt beside the run.
    RealTimeRun(Lab& lab, Session& session, std::string holder);
    ~RealTimeRun();
    RealTimeRun(const RealTimeRun&) = delete;
    RealTimeRun& operator=(const RealTimeRun&) = delete;

    // Turns until stopped. Returns with the prompt off and the Ctrl-C that stopped it spent,
    // so that the closing runs of the machine go on.
    void run(RealTimeDoor& door, std::optional<std::chrono::milliseconds> run_for);

    RealTimePacer& pacer() { return pacer_; }

private:
    Lab& lab_;
    ControlPrompt prompt_;
    RealTimePacer pacer_;
};

}  // namespace lab
