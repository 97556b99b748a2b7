// Processor I/O: port accesses go to the machine's I/O space, memory accesses through the
// windows __ioremap handed out.
#include "drivers/serial/kernel/io.h"

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"
#include "sim/kernel/race/register_banks.h"

using sim::kernel::Machine;
namespace hw = sim::hw;

namespace {

std::uint64_t physical_of(Machine& machine, const volatile void* address, unsigned width, const char* service,
                          const void* caller) {
    const auto physical = machine.mappings().physical(address, width);
    if (!physical) {
        sim::kernel::kernel_panic(fmt::format("{} at {}, which no __ioremap window covers; called from {}",
                                              service, const_cast<const void*>(address),
                                              sim::kernel::describe_address(caller)));
    }
    return *physical;
}

// A watched register access, before it reaches the chip: the register it meets there is the
// place, so a read of IIR and a write of FCR at one address are two places. An access at an
// offset its UART banks depends on LCR too. Reached only while some machine watches races; this
// one may not.
void note_port(std::uint16_t port, bool write, const void* caller) {
    Machine& machine = Machine::current();
    sim::kernel::RaceDetector* races = machine.races();
    if (races == nullptr) return;
    const hw::Bus& bus = machine.bus();
    const std::string_view reached = bus.port_register(port, write);
    races->note_access(sim::kernel::AccessSpace::io_port, port, write, caller, reached.data());
    const auto selector = races->banks().selector_of(bus, port);
    if (!selector) return;
    races->register_file_reached(*selector);
    if (*selector != port)
        races->note_banked_access(sim::kernel::AccessSpace::io_port, *selector, port, write, caller);
}

// A watched port write; one to LCR that changes what the UART's other offsets reach switches
// its bank, seen by the names of the registers they reach before and after.
void watched_write(std::uint8_t value, std::uint16_t port, const void* caller, bool pause) {
    note_port(port, true, caller);
    Machine& machine = Machine::current();
    hw::Bus& bus = machine.bus();
    sim::kernel::RaceDetector* races = machine.races();
    if (races == nullptr || !sim::kernel::RegisterBanks::is_selector(bus, port)) {
        bus.outb(port, value);
        if (pause) bus.outb(io_pause_port, 0);
        return;
    }
    const sim::kernel::BankView before = sim::kernel::RegisterBanks::view(bus, port);
    bus.outb(port, value);
    if (pause) bus.outb(io_pause_port, 0);
    // The machine is looked up again: the write may have let another processor run.
    Machine& after = Machine::current();
    if (after.races() == nullptr) return;
    const sim::kernel::BankView now = sim::kernel::RegisterBanks::view(after.bus(), port);
    after.races()->note_bank_switch(sim::kernel::AccessSpace::io_port, port,
                                    sim::kernel::RegisterBanks::switched_offsets(before, now), caller);
}

// The port accesses while races are watched (or with no machine, which stops there), out of
// line so that the common ones keep nothing across a call.
[[gnu::noinline, gnu::cold]] std::uint8_t watched_inb(std::uint16_t port, const void* caller) {
    note_port(port, false, caller);
    return Machine::current().bus().inb(port);
}

[[gnu::noinline, gnu::cold]] void watched_outb(std::uint8_t value, std::uint16_t port, const void* caller) {
    watched_write(value, port, caller, false);
}

[[gnu::noinline, gnu::cold]] void note_memory(Machine& machine, std::uint64_t physical, unsigned width,
                                              bool write, const void* caller) {
    const std::string_view reached = machine.bus().memory_register(physical, width, write);
    machine.races()->note_access(sim::kernel::AccessSpace::io_memory, physical, write, caller,
                                 reached.data());
}

}  // namespace

// Port accesses are the driver's hot path: with no race detector anywhere, finding the machine
// and the watch cost one test together (the way of a watched access also stops when there is
// no machine). The machine is found again after the device's call, not kept across it, so that
// the common case saves nothing on the stack.
extern "C" std::uint8_t inb(std::uint16_t port) {
    Machine* const machine = Machine::current_unwatched();
    if (machine == nullptr) [[unlikely]]
        return watched_inb(port, __builtin_return_address(0));
    const std::uint8_t value = machine->bus().read_port(port);
    return Machine::current_known().bus().after_port_read(value);
}

extern "C" void outb(std::uint8_t value, std::uint16_t port) {
    Machine* const machine = Machine::current_unwatched();
    if (machine == nullptr) [[unlikely]]
        return watched_outb(value, port, __builtin_return_address(0));
    machine->bus().write_port(port, value);
    Machine::current_known().bus().after_port_write();
}

extern "C" std::uint8_t inb_p(std::uint16_t port) {
    if (Machine::races_watched_anywhere()) [[unlikely]]
        note_port(port, false, __builtin_return_address(0));
    hw::Bus& bus = Machine::current().bus();
    const std::uint8_t value = bus.inb(port);
    bus.outb(io_pause_port, 0);
    return value;
}

extern "C" void outb_p(std::uint8_t value, std::uint16_t port) {
    if (Machine::races_watched_anywhere()) [[unlikely]]
        return watched_write(value, port, __builtin_return_address(0), true);
    hw::Bus& bus = Machine::current().bus();
    bus.outb(port, value);
    bus.outb(io_pause_port, 0);
}

extern "C" std::uint8_t readb(const volatile void* address) {
    Machine& machine = Machine::current();
    const auto physical = physical_of(machine, address, 1, "readb", __builtin_return_address(0));
    if (machine.races() != nullptr) [[unlikely]]
        note_memory(machine, physical, 1, false, __builtin_return_address(0));
    return static_cast<std::uint8_t>(machine.bus().read_memory(physical, 1));
}

extern "C" void writeb(std::uint8_t value, volatile void* address) {
    Machine& machine = Machine::current();
    const auto physical = physical_of(machine, address, 1, "writeb", __builtin_return_address(0));
    if (machine.races() != nullptr) [[unlikely]]
        note_memory(machine, physical, 1, true, __builtin_return_address(0));
    machine.bus().write_memory(physical, 1, value);
}

extern "C" std::uint32_t readl(const volatile void* address) {
    Machine& machine = Machine::current();
    const auto physical = physical_of(machine, address, 4, "readl", __builtin_return_address(0));
    if (machine.races() != nullptr) [[unlikely]]
        note_memory(machine, physical, 4, false, __builtin_return_address(0));
    return machine.bus().read_memory(physical, 4);
}

extern "C" void writel(std::uint32_t value, volatile void* address) {
    Machine& machine = Machine::current();
    const auto physical = physical_of(machine, address, 4, "writel", __builtin_return_address(0));
    if (machine.races() != nullptr) [[unlikely]]
        note_memory(machine, physical, 4, true, __builtin_return_address(0));
    machine.bus().write_memory(physical, 4, value);
}
