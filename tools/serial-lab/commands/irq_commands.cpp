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

// When a chip is unplugged that wins over its INTR level. Chips are joined with commas, in the
// order the view holds them.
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
        // Each handler is listed by name, with " (shared)" when it shares the line.
        text += handler.name + (handler.shared ? " (shared)" : "");
    }
    return text;
}

// Which processors serve a line and how often each did, on a machine with several.
std::string processors_text(sim::kernel::Machine& kernel, unsigned line) {
    const sim::kernel::Interrupts& interrupts = kernel.interrupts();
    std::string counts;
    // One count per processor, as "CPU0 12, CPU1 0".
    for (unsigned cpu = 0; cpu < kernel.processors().count(); ++cpu) {
        counts += fmt::format("{}CPU{} {}", cpu == 0 ? "" : ", ", cpu, interrupts.count_on(line, cpu));
    }
    std::string list = interrupts.affinity_list_text(line);
    // The list text ends in a newline, as the /proc file reads. It is stripped so the list fits
    // inside this line.
    if (!list.empty() && list.back() == '\n') list.pop_back();
    return fmt::format("  affinity:  {} (served on CPU{}); counts {}\n", list, interrupts.affinity(line),
                       counts);
}

Result<unsigned> line_number(std::string_view text) {
    // parse_number is bounded by nr_irq_lines - 1, so the cast to unsigned cannot lose anything.
    auto number = parse_number(text, "interrupt line", nr_irq_lines - 1);
    if (!number) return number.error();
    return static_cast<unsigned>(*number);
}

// irq N affinity [CPU[,CPU...]]: the processors line N may be served on, as
// /proc/irq/N/smp_affinity_list reads and takes them.
Result<void> irq_affinity(Lab& lab, Arguments arguments) {
    // Two words show the affinity; a third word sets it first.
    TRY(expect_count(arguments, 2, 3));
    if (arguments[1].text != "affinity")
        return error(fmt::format("unknown word '{}' (irq N affinity [CPU,...])", arguments[1].text));
    // The word affinity is checked before the line number, so a wrong word is reported even when
    // the number is also bad.
    auto line = line_number(arguments[0].text);
    if (!line) return line.error();
    sim::kernel::Interrupts& interrupts = lab.machine().kernel_machine().interrupts();
    if (arguments.size() == 3) {
        const unsigned cpus = lab.machine().kernel_machine().processors().count();
        // A nonzero return means the list was refused. It is reported as kernel_refused with
        // -kerr::inval, and the affinity stays as it was.
        if (interrupts.write_affinity_list(*line, arguments[2].text) != 0) {
            return kernel_refused(fmt::format("bad processor list '{}' (CPU numbers 0 to {}, as 0,2-3)",
                                              arguments[2].text, cpus - 1),
                                  -kerr::inval);
        }
    }
    // No newline is added: affinity_list_text carries its own.
    lab.console().print("irq {}: affinity {}", *line, interrupts.affinity_list_text(*line));
    return ok();
}

// Longer than any handler waits on a machine that still works: past it a latency is a typo.
constexpr sim::hw::Duration longest_latency = std::chrono::seconds(1);

Result<sim::hw::Duration> latency_setting(const Settings& settings, std::string_view key,
                                          sim::hw::Duration fallback) {
    const auto text = settings.text(key);
    // An absent key returns the fallback, which is the line's current value, so unnamed settings
    // stay as they were.
    if (!text) return fallback;
    const sim::hw::Duration value = TRY(parse_duration(*text));
    // Zero passes; only values above one second are refused.
    if (value > longest_latency)
        return error(
            fmt::format("{}={} is too long (at most {})", key, *text, typed_duration(longest_latency)));
    return value;
}

std::string latency_text(const sim::kernel::IrqLatency& latency) {
    // When jitter is zero, the seed is left out of the text.
    if (!latency.any()) return "none";
    if (latency.jitter == sim::hw::Duration::zero()) return typed_duration(latency.latency);
    return fmt::format("{} (jitter {}, seed {})", typed_duration(latency.latency),
                       typed_duration(latency.jitter), latency.seed);
}

// irq N latency=DURATION [jitter=DURATION seed=N]: a loaded machine's delay before the handlers
// of line N start.
Result<void> irq_latency(Lab& lab, unsigned line, Arguments words) {
    const auto settings = TRY(Settings::parse(words, {"latency", "jitter", "seed"}));
    sim::kernel::Interrupts& interrupts = lab.machine().kernel_machine().interrupts();
    // Starts from the line's current latency, so "irq 4 jitter=10us" keeps the latency already
    // set. The whole struct is stored back at the end.
    sim::kernel::IrqLatency latency = interrupts.latency(line);
    latency.latency = TRY(latency_setting(settings, "latency", latency.latency));
    latency.jitter = TRY(latency_setting(settings, "jitter", latency.jitter));
    latency.seed = TRY(settings.number("seed", latency.seed));
    interrupts.set_latency(line, latency);
    lab.console().print("irq {}: latency {}\n", line, latency_text(latency));
    return ok();
}

Result<void> irq(Lab& lab, Arguments arguments) {
    // Any second word containing '=' selects the latency form, so "irq 4 seed=3" goes there too.
    // Every other non-empty command goes to irq_affinity, which checks its own words.
    if (arguments.size() >= 2 && arguments[1].text.find('=') != std::string::npos) {
        const unsigned line = TRY(line_number(arguments[0].text));
        return irq_latency(lab, line, arguments.subspan(1));
    }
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
    sim::kernel::Machine& kernel = lab.machine().kernel_machine();
    // One block per line. Processor details appear only on machines with several processors, and a
    // latency line only when one is set.
    for (const auto& view : lines) {
        lab.console().print("irq {}: {}-triggered, wire {}{}, {} interrupt{}, {}\n", view.line,
                            view.trigger == sim::hw::Trigger::edge ? "edge" : "level",
                            view.level ? "high" : "low", view.pending ? " (pending)" : "", view.count,
                            view.count == 1 ? "" : "s", view.disabled ? "DISABLED by the kernel" : "enabled");
        lab.console().print("  driven by: {}\n", wired_text(view));
        lab.console().print("  handlers:  {}\n", handlers_text(view));
        if (kernel.processors().several()) lab.console().print("{}", processors_text(kernel, view.line));
        if (const auto latency = kernel.interrupts().latency(view.line); latency.any())
            lab.console().print("  latency:   {}\n", latency_text(latency));
    }
    return ok();
}

// The first word offers line numbers below irq_proc_lines. The second offers affinity and the
// latency keys. After a non-affinity second word the keys are offered again. Straight after
// affinity, processor numbers are offered.
std::vector<std::string> complete_irq(Lab& lab, Arguments typed, std::string_view) {
    std::vector<std::string> words;
    if (typed.empty()) {
        for (unsigned line = 0; line < sim::kernel::irq_proc_lines; ++line)
            words.push_back(std::to_string(line));
    } else if (typed.size() == 1) {
        words = {"affinity", "latency=", "jitter=", "seed="};
    } else if (typed.size() >= 2 && typed[1].text != "affinity") {
        words = {"latency=", "jitter=", "seed="};
    } else if (typed.size() == 2 && typed[1].text == "affinity") {
        for (unsigned cpu = 0; cpu < lab.machine().kernel_machine().processors().count(); ++cpu) {
            words.push_back(std::to_string(cpu));
        }
    }
    return words;
}

}  // namespace

// No argument bounds are given, so irq and irq_affinity count their own words.
void add_irq_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "irq",
         .group = "insight",
         .synopsis = "irq [json] | irq N affinity [CPU[,CPU...]] | irq N latency=DURATION "
                     "[jitter=DURATION seed=N]",
         .summary = "the interrupt lines: level, trigger, the chips wired, handlers, counts, disabled",
         .details = "Lists each line that has a chip wired to it or a handler. A chip's INTR pin\n"
                    "may be high while its board holds it off the wire (OUT2 clear). A line the\n"
                    "kernel found stuck or unhandled is DISABLED until its handlers are freed\n"
                    "and requested again (the port closed and opened). On a machine with several\n"
                    "processors each line shows the processors it may be served on and the count\n"
                    "each served; 'irq N affinity 1' (or 0,2-3) moves line N, as writing\n"
                    "/proc/irq/N/smp_affinity_list does (echo 1 > /proc/irq/4/smp_affinity_list);\n"
                    "the line goes to the lowest processor listed.\n"
                    "'irq 4 latency=200us' makes the machine as loaded as a real one: each\n"
                    "interrupt of line 4 reaches its handlers that long after the kernel takes\n"
                    "it, the processor busy with it meanwhile; jitter=50us adds up to that much\n"
                    "more, drawn from seed=N. A FIFO-less UART then overruns as it does in life.\n"
                    "latency=0s takes it off.",
         .example = "machine pc cpus=2\nirq 4 affinity 1\ncat /proc/irq/4/smp_affinity\n"
                    "irq 4 latency=200us jitter=50us seed=3",
         .complete = complete_irq,
         .json_form = true,
         .run = irq});
}

}  // namespace lab
