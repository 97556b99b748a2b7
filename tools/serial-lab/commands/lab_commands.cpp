// The lab's own commands: help, quit; and what starts from the shell instead (bridge, serve).
#include <string>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/nearest_word.h"

namespace lab {
namespace {

Result<void> help(Lab& lab, Arguments arguments) {
    TRY(expect_count(arguments, 0, 1));
    if (arguments.empty()) {
        lab.console().write(lab.commands().overview());
        return ok();
    }
    const Command* command = lab.commands().find(arguments[0].text);
    if (command == nullptr) {
        const auto known = lab.commands().names();
        return error(
            fmt::format("no command '{}'{}", arguments[0].text, did_you_mean(arguments[0].text, known)));
    }
    lab.console().write(CommandRegistry::describe(*command));
    return ok();
}

// bridge and serve hand the machine to real programs in real time: they are the program's own
// modes, started from the shell, and the prompt says so.
Handler started_from_shell(std::string name) {
    return [name](Lab&, Arguments) -> Result<void> {
        return error(
            fmt::format("starts from the shell, not here: serial-lab {} ... (see 'help {}')", name, name));
    };
}

Result<void> quit(Lab& lab, Arguments arguments) {
    TRY(expect_count(arguments, 0, 0));
    lab.request_quit();
    return ok();
}

}  // namespace

void add_lab_commands(CommandRegistry& registry) {
    registry.add({.name = "help",
                  .group = "lab",
                  .synopsis = "help [COMMAND]",
                  .summary = "list the commands, or describe one with an example",
                  .example = "help stty",
                  .completion = Completion::command,
                  .run = help});
    registry.add({.name = "quit",
                  .group = "lab",
                  .synopsis = "quit",
                  .summary = "leave the lab (also 'exit', or end of input)",
                  .example = "quit",
                  .run = quit});
    registry.add({.name = "exit",
                  .group = "lab",
                  .synopsis = "exit",
                  .summary = "leave the lab",
                  .example = "exit",
                  .run = quit});
    registry.add(
        {.name = "bridge",
         .group = "from the shell (serial-lab bridge ..., serial-lab serve ...)",
         .synopsis = "bridge ttySN... [--setup SCRIPT] [-c 'CMD; CMD'] [--link PATH]... [--for S]",
         .summary = "run the machine in real time with ttyS devices as host pseudo-terminals",
         .details = "Real programs (pyserial, minicom, stty) use the simulated ports through the driver.\n"
                    "The setup scripts and -c run first; the module is loaded if they did not load it.\n"
                    "The lab's prompt stays live meanwhile; quit, Ctrl-D, Ctrl-C or SIGTERM stop it.\n"
                    "'serial-lab bridge --help' lists every option.",
         .example = "serial-lab bridge ttyS0 ttyS1 -c 'cable com1 com2' --link /tmp/ttyS0 --link /tmp/ttyS1",
         .run = started_from_shell("bridge")});
    registry.add({.name = "serve",
                  .group = "from the shell (serial-lab bridge ..., serial-lab serve ...)",
                  .synopsis = "serve ttySN=PORT... [SCRIPT.lab...] [-c 'CMD; CMD'] [--address A] [--for S]",
                  .summary = "run the machine in real time and offer ttyS devices over TCP as RFC 2217 ports",
                  .details =
                      "Clients (pyserial's rfc2217:// URLs) set speed, framing, flow control, modem lines\n"
                      "and breaks through the driver; each connection opens its device and closes it\n"
                      "when the client goes. TCP port 0: one the system picks, shown at start.\n"
                      "The lab's prompt stays live meanwhile; quit, Ctrl-D, Ctrl-C or SIGTERM stop it.\n"
                      "'serial-lab serve --help' lists every option.",
                  .example = "serial-lab serve ttyS0=7000 ttyS1=7001 -c 'cable com1 com2'",
                  .run = started_from_shell("serve")});
}

}  // namespace lab
