/*
 * Runs a command by first checking the preconditions its table entry declares, then calling its
 * handler. The checks go in a fixed order: the word count, then an open file for each of the
 * leading `open_ports` words that were given, then the loaded 8250 module.
 */
#include "tools/serial-lab/commands/command_runner.h"

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/lab.h"

namespace lab {
namespace {

// Each TRY returns the first failure, so a word-count error hides a missing open file. Only words
// that exist are looked up: with `open_ports` 2 and one word, only that one word is checked.
Result<void> check(Lab& lab, const Preconditions& needs, Arguments arguments) {
    TRY(expect_count(arguments, needs.least, needs.most));
    for (std::size_t index = 0; index < needs.open_ports && index < arguments.size(); ++index)
        TRY(open_file_of(lab, arguments[index].text));
    if (needs.driver_loaded && !lab.machine().kernel_machine().modules().loaded("8250"))
        return error("the driver is not loaded (insmod 8250)");
    return ok();
}

}  // namespace

Result<void> run_command(Lab& lab, const Command& command, Arguments arguments) {
    TRY(check(lab, command.needs, arguments));
    return command.run(lab, arguments);
}

}  // namespace lab
