// What a failed stress run shows of its shared interrupt lines when asked (--dump): every change
// of each watched chip's interrupt output and of the lines, with the processor, its context and
// the driver functions on its stack, and the bus access just before; at the end each chip's
// registers and its port's record, and the line's level, latch, handlers and the open ports on it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/virtual_time.h"
#include "sim/hw/wave/pin_probe.h"

namespace sim::kernel {
class Machine;
}

namespace lab {

class LabMachine;

class InterruptWatch final : public sim::hw::InterruptLineProbe {
public:
    InterruptWatch(LabMachine& machine, std::vector<unsigned> lines);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Clips onto the chip placed under `name` (again after its board was put back).
    void watch_chip(const std::string& name, std::uint32_t io, unsigned tty);
    void interrupt_line_changed(std::uint32_t line, bool level) override;

    // The events kept (the newest ones) and the state now.
    std::string report() const;

private:
    struct ChipProbe;
    struct Event {
        sim::hw::TimePoint time;
        std::uint64_t accesses;  // bus accesses traced before it, dropped ones included
        std::string text;
    };

    void note(std::string text);
    std::string where() const;
    std::string chip_state(const ChipProbe& probe) const;
    std::string line_users(unsigned line) const;
    std::uint64_t accesses() const;
    bool watched_address(std::uint64_t address) const;

    LabMachine& machine_;
    sim::kernel::Machine& kernel_;
    std::vector<unsigned> lines_;
    std::vector<std::unique_ptr<ChipProbe>> chips_;
    std::deque<Event> events_;
};

}  // namespace lab
