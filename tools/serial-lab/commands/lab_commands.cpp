// The lab's own commands: help, quit; and what starts from the shell instead (bridge, serve).
#include <string>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/nearest_word.h"

namespace lab {
namespace {

// What a user wonders about on first meeting the lab.
constexpr std::string_view concepts =
    "virtual time   The machine keeps its own clock, not the wall clock's: nothing moves between\n"
    "               lines until a command lets it run (run, wait, read ... within, transfer).\n"
    "               A minute at 300 bit/s takes no longer than a millisecond at 115200 does;\n"
    "               'time' shows the clock. bridge and serve tie it to the wall clock.\n"
    "machine        One simulated computer: its chips and boards, cables, interrupt lines, and a\n"
    "               kernel into which the 8250 driver is loaded with insmod. 'machine' starts a\n"
    "               new one and everything of the old one goes.\n"
    "chip vs ttyS   A chip (com1, xr0, rsa0, ...) is hardware at an address, placed and named by\n"
    "               the lab. A ttyS device is the driver's port: it exists once the driver has\n"
    "               found a chip at a port it probes or was told of (platform add). Where a chip\n"
    "               is expected, its ttyS names it too once the driver has it.\n"
    "cable vs host  A cable joins two chips of this machine (a null-modem cable), or a chip to\n"
    "               itself (a loopback plug). A host endpoint is a far end that is no chip of\n"
    "               the machine, such as a modem or a terminal: it sends and captures bytes at\n"
    "               its own speed and framing ('host attach com1 baud=9600').\n"
    "probe byte     During insmod, a chip's far end receives one byte (0xFF, or 0x1F and the\n"
    "               like at another speed): the driver's interrupt-line probe sends it at the\n"
    "               chip's current rate, as on real hardware. A ttyS opened after the load has\n"
    "               dropped it; a host endpoint or a port held open meanwhile sees it. Cable\n"
    "               the chips after insmod to miss it.\n"
    "cooked default A ttyS opens as a kernel's does: 9600 bit/s 8N1, canonical and with echo.\n"
    "               Canonical: a read gets whole lines, so bytes without a newline wait (read\n"
    "               and wait say how many). Echo: every byte received is sent back, so two\n"
    "               fresh ports on a cable bounce each other's bytes ('write ttyS0 \"hi\\n\"'\n"
    "               comes back and goes round). 'open ttyS0 raw' (or 'stty -F ttyS0 raw -echo')\n"
    "               passes bytes as they come; 'stty -F ttyS0' shows what differs from sane.\n";

// With no word it writes the registry's overview. "concepts" is tested before the registry lookup,
// and registration caps the arguments at one, so only arguments[0] is ever read.
Result<void> help(Lab& lab, Arguments arguments) {
    if (arguments.empty()) {
        lab.console().write(lab.commands().overview());
        return ok();
    }
    if (arguments[0].text == "concepts") {
        lab.console().write(concepts);
        return ok();
    }
    const Command* command = lab.commands().find(arguments[0].text);
    if (command == nullptr) {
        // The suggestions add "concepts" to the command names, so a misspelling of it is offered
        // too.
        auto known = lab.commands().names();
        known.emplace_back("concepts");
        return error(
            fmt::format("no command '{}'{}", arguments[0].text, did_you_mean(arguments[0].text, known)));
    }
    // describe is static and builds its text from the Command entry alone, including its synopsis
    // and example.
    lab.console().write(CommandRegistry::describe(*command));
    return ok();
}

// bridge and serve hand the machine to real programs in real time: they are the program's own
// modes, started from the shell, and the prompt says so.
Handler started_from_shell(std::string name) {
    // The lambda captures name by value, so the handler keeps its own copy after this returns; it
    // ignores its arguments and always fails, for example "starts from the shell, not here:
    // serial-lab bridge ... (see 'help bridge')".
    return [name](Lab&, Arguments) -> Result<void> {
        return error(
            fmt::format("starts from the shell, not here: serial-lab {} ... (see 'help {}')", name, name));
    };
}

// It only calls request_quit and reports success; the lab itself acts on the request.
Result<void> quit(Lab& lab, Arguments) {
    lab.request_quit();
    return ok();
}

}  // namespace

// exit is registered separately with quit's handler, so both words end the lab the same way and
// both appear in help.
void add_lab_commands(CommandRegistry& registry) {
    registry.add({.name = "help",
                  .group = "lab",
                  .synopsis = "help [COMMAND|concepts]",
                  .summary = "list the commands, describe one with an example, or explain the lab's ideas",
                  .example = "help stty\nhelp concepts",
                  .complete =
                      [](Lab& lab, Arguments typed, std::string_view) {
                          // Completion is offered for the first word only, matching the cap of one
                          // argument; the list is every command name plus "concepts".
                          if (!typed.empty()) return std::vector<std::string>{};
                          auto words = lab.commands().names();
                          words.emplace_back("concepts");
                          return words;
                      },
                  .needs = {.most = 1},
                  .run = help});
    registry.add({.name = "quit",
                  .group = "lab",
                  .synopsis = "quit",
                  .summary = "leave the lab (also 'exit', or end of input)",
                  .example = "quit",
                  .needs = {.most = 0},
                  .run = quit});
    registry.add({.name = "exit",
                  .group = "lab",
                  .synopsis = "exit",
                  .summary = "leave the lab",
                  .example = "exit",
                  .needs = {.most = 0},
                  .run = quit});
    // bridge and serve are registered so that help lists and describes them under the shell group,
    // while their handlers only point the user to the shell form.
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
