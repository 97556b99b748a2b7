// Virtual time paced to the wall clock, for the modes in which real programs use the machine
// (the pty bridge, the port server). Between turns the process sleeps until the machine next has
// something to do, so an idle machine costs nothing.
#pragma once

#include <chrono>

#include "sim/kernel/machine.h"

namespace lab {

class RealTimePacer {
public:
    explicit RealTimePacer(sim::kernel::Machine& kernel);

    // Runs the machine up to the wall clock. All of it at once: the process slept only while
    // nothing was due, so a long stretch is an idle one and costs nothing, and catching up in
    // parts would run the lines faster than real time afterwards. A machine ahead of the clock
    // (a `run` or `wait` typed at the prompt took it there) goes on in real time from where it
    // is, rather than standing still until the wall has caught up with it.
    void catch_up();
    // Wall-clock milliseconds until the next hardware event, timer or deferred work is due; -1
    // when nothing is scheduled. Events due within a millisecond are left for the next turn:
    // waking for every character at high rates would cost more than it gives.
    int milliseconds_to_next_event() const;

    std::chrono::steady_clock::duration wall_elapsed() const;
    sim::hw::Duration machine_elapsed() const;

private:
    sim::kernel::Machine& kernel_;
    std::chrono::steady_clock::time_point wall_start_;
    sim::hw::TimePoint machine_start_;
    // The machine instant that goes with wall_start_ for pacing: machine_start_ plus every
    // stretch the machine was run ahead of the clock.
    sim::hw::TimePoint paced_from_;
};

}  // namespace lab
