// Bytes a port lost while a real program or client used it, told on the lab's terminal: a
// program that reads too slowly without flow control loses data as it would on a real port,
// and its user hears how much and why rather than finding it missing.
#pragma once

#include <chrono>
#include <cstdint>

#include "sim/kernel/serial_core/serial_core.h"

namespace lab {

class Console;

class LossReport {
public:
    // Counts from what the port has lost so far: earlier losses are not this program's.
    LossReport(Console& console, sim::kernel::SerialCore& core, unsigned line, sim::kernel::FileHandle file);

    // Takes a look at the port's counters. A burst of losses is told once, when it is over
    // (nothing more lost for half a second), with the counts of the whole burst.
    void look();
    // Tells a burst still open; the file is about to close.
    void finish();

    std::uint64_t total_lost() const {
        return told_overruns_ + told_dropped_ + burst_overruns_ + burst_dropped_;
    }

private:
    struct Losses {
        std::uint64_t overruns = 0;  // the UART's receiver overran: the driver read too late
        std::uint64_t dropped = 0;   // the tty was full: its buffers could take no more
    };
    Losses read_now() const;
    void tell_burst();

    Console& console_;
    sim::kernel::SerialCore& core_;
    unsigned line_;
    sim::kernel::FileHandle file_;
    Losses seen_;
    std::chrono::steady_clock::time_point last_loss_;
    std::uint64_t burst_overruns_ = 0;
    std::uint64_t burst_dropped_ = 0;
    std::uint64_t told_overruns_ = 0;
    std::uint64_t told_dropped_ = 0;
};

}  // namespace lab
