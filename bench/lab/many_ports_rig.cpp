/*
 * Builds a 32-port lab machine from a generated script and keeps every port busy. start opens each
 * ttyS line nonblocking in raw 115200 8N1. Each round writes what fits into every port, runs
 * machine time and reads back whatever arrived, adding to received_. start stops at its first
 * failure, leaving files_ with only the ports opened so far.
 */
#include "bench/lab/many_ports_rig.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace lab_bench {
namespace {

using namespace std::chrono_literals;

// Without checks, the script first chooses the PC machine with checks off; com1 and com2 need only
// a cable, while com3 and com4 are added at 0x3e8 and 0x2e8.
std::string many_ports_script(bool checks) {
    std::string script = checks ? "" : "machine pc checks=off\n";
    script +=
        "chip add 16550A io=0x3e8 irq=4 name=com3\n"
        "chip add 16550A io=0x2e8 irq=3 name=com4\n";
    constexpr std::array<unsigned, 7> lines{5, 7, 9, 10, 11, 12, 15};
    std::string boards;
    std::string cables = "cable com1 com2\ncable com3 com4\n";
    // Board b sits at 0x100 + 0x20*b on lines[b]. For b = 2 that gives io 0x140, irq 9 and ports
    // c0 to c3, cabled c0 to c1 and c2 to c3. Seven boards of four plus the four legacy ports make
    // 32.
    for (unsigned b = 0; b < lines.size(); ++b) {
        const std::string name(1, static_cast<char>('a' + b));
        script += fmt::format("board add fourport io={:#x} irq={} names={n}0,{n}1,{n}2,{n}3 name=four{n}\n",
                              0x100 + 0x20 * b, lines[b], fmt::arg("n", name));
        boards += " four" + name;
        cables += fmt::format("cable {n}0 {n}1\ncable {n}2 {n}3\n", fmt::arg("n", name));
    }
    script += "platform add serial8250" + boards + "\n";
    // nr_uarts is many_port_count, the same count start opens from ttyS0 upward.
    script += fmt::format("insmod 8250 nr_uarts={}\n", many_port_count);
    script += cables;
    return script;
}

}  // namespace

ManyPorts::ManyPorts(bool checks) : rig_{many_ports_script(checks)} { start(); }

void ManyPorts::start() {
    // A failed script leaves nothing to open, and error() then reports the rig's error.
    if (!rig_.error().empty()) return;
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<unsigned char>(i * 7 + 3);
    auto& core = rig_.core();
    for (unsigned line = 0; line < many_port_count; ++line) {
        const std::string device = fmt::format("ttyS{}", line);
        // Nonblocking, so the writes and reads in round return at once rather than wait on full or
        // empty queues.
        auto opened = core.open(device, sim::kernel::OpenMode::nonblocking);
        if (!opened.ok()) {
            error_ = "open " + device + " failed";
            return;
        }
        ktermios settings = *core.get_termios(*opened);
        settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        // Clearing the input, output and local flags gives raw transfer with no echo or mapping.
        settings.c_iflag = 0;
        settings.c_oflag = 0;
        settings.c_lflag = 0;
        if (!core.set_termios(*opened, settings)) {
            error_ = "raw 115200 8N1 on " + device + " refused";
            return;
        }
        files_.push_back(*opened);
    }
}

void ManyPorts::round(sim::hw::Duration machine_time) {
    auto& core = rig_.core();
    for (sim::kernel::FileHandle file : files_) {
        // Whatever fits: a full ring takes nothing more this round.
        (void)core.write(file, pattern_, 0ms);
    }
    rig_.machine().run_for(machine_time);
    for (sim::kernel::FileHandle file : files_) {
        auto got =
            core.read_into(file, sim::kernel::ReadRequest{.max = 4096, .min = 0, .limit = 0ms}, buffer_);
        // Each read takes up to 4096 bytes with no minimum and no wait; a failed read adds
        // nothing.
        if (got.ok()) received_ += *got;
    }
}

}  // namespace lab_bench
