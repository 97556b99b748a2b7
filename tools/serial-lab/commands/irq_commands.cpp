// The interrupt lines: who drives each, what the kernel runs for it, and what it made of it.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/irq/interrupts.h"
#include "sim/kernel/machine.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/irq_view.h"
#include "tools/serial-lab/numbers.h"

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

// Which processors serve a line and how often each did, on a machine with several.
std::string processors_text(sim::kernel::Machine& kernel, unsigned line) {
    const sim::kernel::Interrupts& interrupts = kernel.interrupts();
    std::string counts;
    for (unsigned cpu = 0; cpu < kernel.processors().count(); ++cpu) {
        counts += fmt::format("{}CPU{} {}", cpu == 0 ? "" : ", ", cpu, interrupts.count_on(line, cpu));
    }
    std::string list = interrupts.affinity_list_text(line);
    if (!list.empty() && list.back() == '\n') list.pop_back();
    return fmt::format("  affinity:  {} (served on CPU{}); counts {}\n", list, interrupts.affinity(line),
                       counts);
}

Result<unsigned> line_number(std::string_view text) {
    auto number = parse_number(text, "interrupt line", nr_irq_lines - 1);
    if (!number) return number.error();
    return static_cast<unsigned>(*number);
}

// irq N affinity [CPU[,CPU...]]: the processors line N may be served on, as
// /proc/irq/N/smp_affinity_list reads and takes them.
Result<void> irq_affinity(Lab& lab, Arguments arguments) {
    TRY(expect_count(arguments, 2, 3));
    if (arguments[1].text != "affinity")
        return error(fmt::format("unknown word '{}' (irq N affinity [CPU,...])", arguments[1].text));
    auto line = line_number(arguments[0].text);
    if (!line) return line.error();
    sim::kernel::Interrupts& interrupts = lab.machine().kernel().interrupts();
    if (arguments.size() == 3) {
        const unsigned cpus = lab.machine().kernel().processors().count();
        if (interrupts.write_affinity_list(*line, arguments[2].text) != 0) {
            return kernel_refused(fmt::format("bad processor list '{}' (CPU numbers 0 to {}, as 0,2-3)",
                                              arguments[2].text, cpus - 1),
                                  -kerr::inval);
        }
    }
    lab.console().print("irq {}: affinity {}", *line, interrupts.affinity_list_text(*line));
    return ok();
}

Result<void> irq(Lab& lab, Arguments arguments) {
    if (!arguments.empty()) return irq_affinity(lab, arguments);
    const auto lines = gather_irq_lines(lab.machine());
    if (lab.json_output()) {
        lab.console().json(irq_json(lines));
        return ok();
    }
    if (lines.empty()) {
        lab.console().print("no interrupt line has a chip or a handler\n");
        return ok();
    }
    sim::kernel::Machine& kernel = lab.machine().kernel();
    for (const auto& view : lines) {
        lab.console().print("irq {}: {}-triggered, wire {}{}, {} interrupt{}, {}\n", view.line,
                            view.trigger == sim::hw::Trigger::edge ? "edge" : "level",
                            view.level ? "high" : "low", view.pending ? " (pending)" : "", view.count,
                            view.count == 1 ? "" : "s", view.disabled ? "DISABLED by the kernel" : "enabled");
        lab.console().print("  driven by: {}\n", wired_text(view));
        lab.console().print("  handlers:  {}\n", handlers_text(view));
        if (kernel.processors().several()) lab.console().print("{}", processors_text(kernel, view.line));
    }
    return ok();
}

std::vector<std::string> complete_irq(Lab& lab, Arguments typed, std::string_view) {
    std::vector<std::string> words;
    if (typed.empty()) {
        for (unsigned line = 0; line < sim::kernel::irq_proc_lines; ++line)
            words.push_back(std::to_string(line));
    } else if (typed.size() == 1) {
        words.emplace_back("affinity");
    } else if (typed.size() == 2 && typed[1].text == "affinity") {
        for (unsigned cpu = 0; cpu < lab.machine().kernel().processors().count(); ++cpu) {
            words.push_back(std::to_string(cpu));
        }
    }
    return words;
}

}  // namespace

void add_irq_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "irq",
         .group = "insight",
         .synopsis = "irq [json] | irq N affinity [CPU[,CPU...]]",
         .summary = "the interrupt lines: level, trigger, the chips wired, handlers, counts, disabled",
         .details = "Lists each line that has a chip wired to it or a handler. A chip's INTR pin\n"
                    "may be high while its board holds it off the wire (OUT2 clear). A line the\n"
                    "kernel found stuck or unhandled is DISABLED until its handlers are freed\n"
                    "and requested again (the port closed and opened). On a machine with several\n"
                    "processors each line shows the processors it may be served on and the count\n"
                    "each served; 'irq N affinity 1' (or 0,2-3) moves line N, as writing\n"
                    "/proc/irq/N/smp_affinity_list does (echo 1 > /proc/irq/4/smp_affinity_list);\n"
                    "the line goes to the lowest processor listed.",
         .example = "machine pc cpus=2\nirq 4 affinity 1\ncat /proc/irq/4/smp_affinity",
         .complete = complete_irq,
         .json_form = true,
         .run = irq});
}

}  // namespace lab
