/*
 * Builds one record for each interrupt line that has a chip wired to it or a kernel handler. It
 * takes the placed chips' wiring and INTR pins first, then the kernel's handler chains, then the
 * controller's wire state and the kernel's counts and latency. A map keyed by line number merges a
 * line found both ways into one record and hands the records back in ascending order.
 */
#include "tools/serial-lab/machine/irq_view.h"

#include <algorithm>
#include <map>

#include "tools/serial-lab/machine/lab_machine.h"

namespace lab {

std::vector<IrqLineView> gather_irq_lines(LabMachine& machine) {
    std::map<unsigned, IrqLineView> lines;
    const auto view_of = [&](unsigned line) -> IrqLineView& {
        IrqLineView& view = lines[line];
        view.line = line;
        return view;
    };
    Hardware& hardware = machine.hardware();
    for (const PlacedChip* placed : hardware.chips()) {
        if (!placed->wiring.line) continue;
        IrqWiredChip wired;
        wired.name = placed->name;
        // A chip with no socket counts as plugged; it is marked unplugged only when it has a
        // socket that reports unplugged.
        wired.unplugged = placed->socket && !placed->socket->plugged();
        PlacedChip* chip = hardware.chip(placed->name);
        wired.intr_high = chip->registers().interrupt_output();
        view_of(static_cast<std::uint32_t>(*placed->wiring.line)).wired.push_back(std::move(wired));
    }
    sim::kernel::Interrupts& interrupts = machine.kernel_machine().interrupts();
    // A line the kernel has handlers on gets a record here even when no chip is wired to it.
    for (unsigned line : interrupts.active_lines()) {
        IrqLineView& view = view_of(line);
        for (const auto& action : interrupts.actions(line))
            view.handlers.push_back({action.name, (action.flags & IRQF_SHARED) != 0});
    }
    const sim::hw::InterruptController& controller = machine.kernel_machine().interrupt_controller();
    std::vector<IrqLineView> result;
    for (auto& [line, view] : lines) {
        const auto wire = static_cast<sim::hw::InterruptLine>(line);
        view.trigger = controller.trigger(wire);
        view.level = controller.level(wire);
        view.pending = controller.pending(wire);
        view.drivers = controller.drivers(wire);
        view.count = interrupts.count(line);
        view.disabled = interrupts.disabled(line);
        const auto latency = interrupts.latency(line);
        view.latency_ns = latency.latency.count();
        view.jitter_ns = latency.jitter.count();
        result.push_back(std::move(view));
    }
    return result;
}

}  // namespace lab
