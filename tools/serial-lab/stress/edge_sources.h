// Tells the race detector whenever a watched chip starts raising a shared edge-triggered line that
// has handlers on it: the detector then expects a handler run on the line to look at the chip
// (race_detector.h). A chip raises the line when its interrupt output gets past its board onto
// it (a four-port board's OUT1 off and the board enabled; a PC card's OUT2 on).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lab {

class LabMachine;

class EdgeSourceWatch {
public:
    explicit EdgeSourceWatch(LabMachine& machine);
    ~EdgeSourceWatch();
    EdgeSourceWatch(const EdgeSourceWatch&) = delete;
    EdgeSourceWatch& operator=(const EdgeSourceWatch&) = delete;

    // Clips onto the chip placed under `name` (again after its board was put back), beside any
    // probe already on it, which goes on hearing everything.
    void watch_chip(const std::string& name, std::uint32_t io, unsigned tty, unsigned line);

    // The port of the chip placed under `name` is about to be closed (race_detector.h).
    void port_closing(const std::string& name);

private:
    struct ChipProbe;
    void rose(const ChipProbe& probe);
    bool drives_line(const ChipProbe& probe) const;
    std::string handlers_on(unsigned line);

    LabMachine& machine_;
    std::vector<std::unique_ptr<ChipProbe>> chips_;
};

}  // namespace lab
