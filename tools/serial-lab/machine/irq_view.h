// What the interrupt lines of a lab machine look like now: for each line that has a chip wired
// to it or a handler, its wire level, trigger, the chips wired to it, the handlers the kernel
// runs for it, how many interrupts it took and whether the kernel disabled it. Plain data, so
// that any view (text, JSON) can show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hw/interrupt_controller.h"

namespace lab {

class LabMachine;

struct IrqWiredChip {
    std::string name;
    bool intr_high = false;  // its INTR pin is asserted (the board may still gate it off the wire)
    bool unplugged = false;
};

struct IrqHandlerView {
    std::string name;  // as given to request_irq
    bool shared = false;
};

struct IrqLineView {
    unsigned line = 0;
    sim::hw::Trigger trigger = sim::hw::Trigger::edge;
    bool level = false;    // the wire is high
    bool pending = false;  // latched (edge) or high (level), not yet served
    unsigned drivers = 0;  // outputs asserting the wire
    std::vector<IrqWiredChip> wired;
    std::vector<IrqHandlerView> handlers;
    std::uint64_t count = 0;      // interrupts taken, as /proc/interrupts counts them
    bool disabled = false;        // the kernel turned the line off as stuck or unhandled
    std::int64_t latency_ns = 0;  // before its handlers start (irq N latency=)
    std::int64_t jitter_ns = 0;
};

// The lines with a chip wired or a handler, ascending.
std::vector<IrqLineView> gather_irq_lines(LabMachine& machine);

}  // namespace lab
