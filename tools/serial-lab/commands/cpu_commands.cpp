// Running a command's kernel calls on a chosen processor of a machine with several.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/machine.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/command_runner.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/completion/completion.h"
#include "tools/serial-lab/lab.h"

namespace lab {
namespace {

// Commands that replace the machine, leave the lab or run one of their own: they cannot run on
// one of the machine's processors.
constexpr std::array<std::string_view, 7> whole_lab_commands = {"on",   "machine", "exit", "quit",
                                                                "help", "bridge",  "serve"};

// Accepts "cpu" followed by one or two characters, all of which must be digits. Each character is
// still folded into value, but `digits` then stays false and the word is refused. For example,
// with count 2, "cpu1" gives 1, while "cpu2" and "cpux" fail with "cpu0 to cpu1". The refusal
// carries -EINVAL as a kernel error.
Result<unsigned> processor_named(Lab& lab, std::string_view word) {
    const unsigned count = lab.machine().kernel_machine().processors().count();
    const std::string range = count == 1 ? "cpu0 only" : fmt::format("cpu0 to cpu{}", count - 1);
    std::optional<unsigned> number;
    if (word.starts_with("cpu") && word.size() > 3 && word.size() <= 5) {
        unsigned value = 0;
        bool digits = true;
        for (const char c : word.substr(3)) {
            digits = digits && c >= '0' && c <= '9';
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits) number = value;
    }
    // `count` comes from the running machine, so the same word can be valid on one machine and
    // refused after 'machine' changes the processor count.
    if (!number || *number >= count) {
        return kernel_refused(fmt::format("no processor '{}' (this machine has {}: {})", word, count, range),
                              -kerr::inval);
    }
    return *number;
}

// The JSON word of the inner command counts as it would at the start of a line.
class JsonForTheCommand {
public:
    // Sets the lab's per-line JSON flag only when `on` is true, and clears it in the destructor.
    // An early return from the inner command therefore still leaves the flag off. Copying is
    // deleted so that two objects can never clear the flag for one set.
    JsonForTheCommand(Lab& lab, bool on) : lab_(lab), on_(on) {
        if (on_) lab_.set_json_for_this_line(true);
    }
    ~JsonForTheCommand() {
        if (on_) lab_.set_json_for_this_line(false);
    }
    JsonForTheCommand(const JsonForTheCommand&) = delete;
    JsonForTheCommand& operator=(const JsonForTheCommand&) = delete;

private:
    Lab& lab_;
    bool on_;
};

// Checks the processor word before the command name, and the name against the registry before the
// whole-lab list. An unknown name therefore reports as unknown, not as refused.
Result<void> on(Lab& lab, Arguments arguments) {
    if (arguments.size() < 2) return error("missing the processor or the command (on cpu1 open ttyS0)");
    auto cpu = processor_named(lab, arguments[0].text);
    if (!cpu) return cpu.error();
    const std::string& name = arguments[1].text;
    const Command* command = lab.commands().find(name);
    if (command == nullptr) return error(fmt::format("unknown command '{}'", name));
    if (std::find(whole_lab_commands.begin(), whole_lab_commands.end(), name) != whole_lab_commands.end()) {
        return error(fmt::format("'{}' cannot run on one processor: it acts on the whole lab", name));
    }
    // A copy of the remaining words, so that json words can be erased without touching the
    // caller's arguments.
    Words words(arguments.begin() + 2, arguments.end());
    bool json = false;
    if (command->json_form) {
        // Every unquoted "json" word is removed, not just the first, and only for commands that
        // declare a JSON form. A quoted "json" stays as an ordinary word.
        json = std::erase_if(words, [](const Word& word) { return !word.quoted && word.text == "json"; }) > 0;
    }
    const JsonForTheCommand json_scope(lab, json);

    sim::kernel::Machine& kernel = lab.machine().kernel_machine();
    // cpu0 and single-processor machines run the command in place, with no task and no scheduling
    // loop.
    if (*cpu == 0 || !kernel.processors().several()) return run_command(lab, *command, words);
    std::optional<Result<void>> outcome;
    // `outcome` is set only if the task actually runs the command; the empty case is reported
    // after the loop.
    kernel.run_on(*cpu, [&] { outcome = run_command(lab, *command, words); });
    // The command's own waits move time; until it returns, this processor only lets it run.
    while (kernel.processors().unfinished_tasks() != 0) {
        // Each pass lets the tasks run through up to a day of virtual time. When run_tasks returns
        // false, the loop waits on the other processors before trying again, until no task is
        // unfinished.
        if (!kernel.run_tasks(std::chrono::hours(24)))
            kernel.wait_for_other_cpu("a command on another processor");
    }
    if (!outcome) return error("the command did not return");
    return *std::move(outcome);
}

// on CPU COMMAND WORDS...: the processors, then the commands, then what the command completes.
std::vector<std::string> complete_on(Lab& lab, Arguments typed, std::string_view partial) {
    // The first word completes to the processors cpu0 to cpuN-1 of the current machine. After
    // that, the words following the processor, plus the partial word, are completed as a line of
    // their own. For example, typed "cpu1 write" with partial "tt" is completed as "write tt".
    if (typed.empty()) {
        std::vector<std::string> names;
        for (unsigned cpu = 0; cpu < lab.machine().kernel_machine().processors().count(); ++cpu) {
            names.push_back(fmt::format("cpu{}", cpu));
        }
        return names;
    }
    std::string rest;
    for (const Word& word : typed.subspan(1)) rest += word.text + " ";
    return complete_line(lab, rest + std::string(partial));
}

}  // namespace

void add_cpu_commands(CommandRegistry& registry) {
    // The help text names only some of the refused commands; the refusal itself follows the
    // seven-name list above.
    registry.add({.name = "on",
                  .group = "process side",
                  .synopsis = "on cpuN COMMAND [WORD...]",
                  .summary = "run a command's kernel calls on processor N of a machine with several",
                  .details = "The command runs as a task on that processor's process side while the\n"
                             "others go on with their interrupts and timers; its timers are armed\n"
                             "there too. On a machine with one processor only cpu0 exists. Commands\n"
                             "that act on the whole lab (machine, on, help, exit) are refused.",
                  .example = "machine pc cpus=2\non cpu1 open ttyS0\non cpu1 write ttyS0 \"hello\\n\"",
                  .complete = complete_on,
                  .run = on});
}

}  // namespace lab
