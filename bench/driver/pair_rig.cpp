/*
 * Builds and drives the two-port rig. The constructor loads the 8250 module, opens ttyS0 and
 * ttyS1, optionally moves them onto the poll timer, sets raw 115200 8N1 and drains stray traffic.
 * move and exchange then write data and check it through receive. The first setup failure is
 * recorded in error_ and ends construction at that point.
 */
#include "bench/driver/pair_rig.h"

#include <chrono>
#include <vector>

#include "sim/kernel/tty/raw_mode.h"

namespace driver_bench {

using namespace std::chrono_literals;
using sim::hw::InterruptWiring;

namespace {

// Polled wiring leaves the card's interrupt output unconnected; otherwise the card raises edge
// interrupts on the given line (4 for ttyS0's card, 3 for ttyS1's).
InterruptWiring wiring_for(PairRig::Wiring wiring, std::uint32_t line) {
    return wiring == PairRig::Wiring::polled ? InterruptWiring::none() : InterruptWiring::edge(line);
}

sim::kernel::MachineSettings settings_for(PairRig::Checks checks) {
    sim::kernel::MachineSettings settings;
    settings.checks = checks == PairRig::Checks::on;
    return settings;
}

}  // namespace

// The header declares machine first and the chips before the cards, so the bus, the interrupt
// controller and both chips exist when the cards attach to them.
PairRig::PairRig(Wiring wiring, Checks checks)
    : machine(settings_for(checks)),
      wiring_(wiring),
      card0_(machine.bus(), machine.interrupt_controller(), chip0_, 0x3f8, wiring_for(wiring, 4)),
      card1_(machine.bus(), machine.interrupt_controller(), chip1_, 0x2f8, wiring_for(wiring, 3)) {
    if (const auto loaded = machine.modules().load(SERIAL_8250_MODULE_PATH); !loaded) {
        error_ = "insmod 8250: " + loaded.error().message;
        return;
    }
    auto open = [this](const char* device, sim::kernel::FileHandle& file) {
        auto opened = core().open(device);
        if (!opened.ok()) {
            error_ = std::string("open ") + device + " failed";
            return false;
        }
        file = *opened;
        // With no interrupt line wired, irq 0 has the driver serve the port from its poll timer.
        if (wiring_ == Wiring::polled) {
            requested_settings info = *core().get_serial_info(file);
            info.req_irq = 0;
            if (!core().set_serial_info(file, info)) {
                error_ = std::string("irq 0 on ") + device + " refused";
                return false;
            }
        }
        ktermios settings = *core().get_termios(file);
        sim::kernel::make_raw(settings);
        settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        if (!core().set_termios(file, settings)) {
            error_ = std::string("raw 115200 8N1 on ") + device + " refused";
            return false;
        }
        return true;
    };
    // A failure on ttyS0 skips ttyS1, and error_ keeps that first failure.
    if (!open("ttyS0", tty0_) || !open("ttyS1", tty1_)) return;
    // The interrupt probe at load left a byte on its way at the chips' power-on rate.
    machine.run_for(100ms);
    (void)core().flush(tty0_, sim::kernel::FlushQueues::both);
    (void)core().flush(tty1_, sim::kernel::FlushQueues::both);
}

PairRig::~PairRig() {
    // Handles are closed only after a setup that finished; the module is unloaded in every case.
    if (error_.empty()) {
        (void)core().close(tty0_);
        (void)core().close(tty1_);
    }
    machine.modules().unload_all();
}

bool PairRig::receive(sim::kernel::FileHandle file, std::span<const unsigned char> expected) {
    std::size_t got = 0;
    // Each read asks for exactly the remaining count as both max and min, with a 1 s limit, and a
    // failed or empty read returns false. Example: with 256 expected and 100 read, the next
    // request has max = min = 156.
    while (got < expected.size()) {
        const auto part = core().read_into(
            file,
            sim::kernel::ReadRequest{.max = expected.size() - got, .min = expected.size() - got, .limit = 1s},
            received_);
        if (!part.ok() || *part == 0) return false;
        // got carries over between reads, so each read's bytes are compared at their own place in
        // expected.
        for (unsigned char byte : received_.bytes) {
            if (byte != expected[got++]) return false;
        }
    }
    return true;
}

bool PairRig::move(std::span<const unsigned char> bytes) {
    const auto written = core().write(tty0_, bytes);
    // A short write counts as failure, and reading starts only after all bytes were accepted.
    return written.ok() && *written == bytes.size() && receive(tty1_, bytes);
}

bool PairRig::exchange(std::span<const unsigned char> bytes) {
    // Both writes are made before either read, so both directions are in flight together; ttyS1 is
    // read first while ttyS0's characters keep arriving.
    const auto forth = core().write(tty0_, bytes);
    const auto back = core().write(tty1_, bytes);
    if (!forth.ok() || !back.ok() || *forth != bytes.size() || *back != bytes.size()) return false;
    return receive(tty1_, bytes) && receive(tty0_, bytes);
}

}  // namespace driver_bench
