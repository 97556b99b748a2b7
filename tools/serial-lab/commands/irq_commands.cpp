// The interrupt lines: who drives each, what the kernel runs for it, and what it made of it.
#include <string>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/irq_view.h"

namespace lab {
namespace {

std::string wired_text(const IrqLineView& view) {
    if (view.wired.empty()) return "no chip placed";
    std::string text;
    for (const auto& chip : view.wired) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} (INTR {})", chip.name,
                            chip.unplugged   ? "unplugged"
                            : chip.intr_high ? "high"
                                             : "low");
    }
    return text;
}

std::string handlers_text(const IrqLineView& view) {
    if (view.handlers.empty()) return "none";
    std::string text;
    for (const auto& handler : view.handlers) {
        if (!text.empty()) text += ", ";
        text += handler.name + (handler.shared ? " (shared)" : "");
    }
    return text;
}

Result<void> irq(Lab& lab, Arguments arguments) {
    TRY(expect_count(arguments, 0, 0));
    const auto lines = gather_irq_lines(lab.machine());
    if (lab.json_output()) {
        lab.console().write(irq_json(lines));
        return ok();
    }
    if (lines.empty()) {
        lab.console().print("no interrupt line has a chip or a handler\n");
        return ok();
    }
    for (const auto& view : lines) {
        lab.console().print("irq {}: {}-triggered, wire {}{}, {} interrupt{}, {}\n", view.line,
                            view.trigger == sim::hw::Trigger::edge ? "edge" : "level",
                            view.level ? "high" : "low", view.pending ? " (pending)" : "", view.count,
                            view.count == 1 ? "" : "s", view.disabled ? "DISABLED by the kernel" : "enabled");
        lab.console().print("  driven by: {}\n", wired_text(view));
        lab.console().print("  handlers:  {}\n", handlers_text(view));
    }
    return ok();
}

}  // namespace

void add_irq_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "irq",
         .group = "insight",
         .synopsis = "irq",
         .summary = "the interrupt lines: level, trigger, the chips wired, handlers, counts, disabled",
         .details = "Lists each line that has a chip wired to it or a handler. A chip's INTR pin\n"
                    "may be high while its board holds it off the wire (OUT2 clear). A line the\n"
                    "kernel found stuck or unhandled is DISABLED until its handlers are freed\n"
                    "and requested again (the port closed and opened).",
         .example = "irq",
         .json_form = true,
         .run = irq});
}

}  // namespace lab
