// 32 ports moving data both ways at once at 115200 bit/s: the PC's four legacy ports (two
// pairs of them sharing irq 4 and irq 3) and seven four-port boards, each sharing its line,
// every port joined to a neighbour by a null-modem cable. Each round refills every transmit
// ring, runs some machine time and reads what arrived, as 32 busy programs would.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/lab/lab_rig.h"
#include "sim/hw/virtual_time.h"

namespace lab_bench {

inline constexpr unsigned many_port_count = 32;

class ManyPorts {
public:
    // `checks`: the machine's lock checks on (as a machine comes) or off.
    explicit ManyPorts(bool checks);

    // Empty when every port is open, raw, at 115200 8N1; otherwise what went wrong.
    std::string error() const { return rig_.error() + error_; }
    sim::kernel::Machine& machine() { return rig_.machine(); }

    // One round: every ring topped up, `machine_time` run, everything that arrived read.
    void round(sim::hw::Duration machine_time);
    // Characters read on all ports so far.
    std::size_t received() const { return received_; }

private:
    void start();

    LabRig rig_;
    std::vector<sim::kernel::FileHandle> files_;
    std::vector<unsigned char> pattern_ = std::vector<unsigned char>(4096);
    std::size_t received_ = 0;
    sim::kernel::ReadResult buffer_;  // one read buffer, as a program keeps its own
    std::string error_;
};

}  // namespace lab_bench
