/*
 * Registers the bridge subcommand with CLI11 and gathers its devices, links, framing words, setup
 * and wall-time limit into members. run then checks them, runs the setup and hands over to
 * run_bridge. Framing words are kept as text and parsed in run, so their errors carry the bridge's
 * prefix and the usage exit status. In run the order is: framings, then bridge_usage_error, then
 * setup, then the time limit and the bridge itself.
 */
#include "tools/serial-lab/bridge/bridge_command_line.h"

#include <fmt/format.h>

#include "tools/serial-lab/command_line_checks.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/line_format_words.h"

namespace lab {

BridgeCommandLine::BridgeCommandLine(CLI::App& program)
    : command_(program.add_subcommand(
          "bridge",
          "Run the machine in real time and expose ttyS devices as host pseudo-terminals, so that\n"
          "real programs (pyserial, minicom, stty) use the simulated ports through the driver.\n"
          "The module is loaded if the setup did not load it. Stops on Ctrl-C or SIGTERM.")) {
    // Without devices the bridge says which it wants in its own words, before any setup runs.
    command_->add_option("devices", options_.devices, "ttyS devices to expose")->type_name("ttySN");
    // The scripts and commands gathered in setup_ run inside run, after the command line has been
    // checked and before the bridge starts.
    command_->add_option("--setup", setup_.scripts, "lab scripts to run first")->type_name("SCRIPT.lab");
    command_->add_option("-c,--commands", setup_.commands, "lab commands to run first")
        ->type_name("'CMD; CMD'");
    command_->add_option("--link", options_.links, "a symlink to each pty, in the order of the devices")
        ->type_name("PATH");
    command_
        ->add_option(
            "--line", framings_,
            "the wire framing of each port, in the order of the devices (8E1, 7E1, 8O2...), whatever "
            "a program sets on the pty: this host's ptys carry no parity or data bits")
        ->type_name("FRAMING");
    // seconds_ is validated by wall_seconds here and turned into options_.run_for through
    // wall_limit in run.
    command_->add_option("--for", seconds_, "stop after this many seconds of wall time")
        ->type_name("SECONDS")
        ->check(wall_seconds());
    // serial-lab bridge ttyS0 --module-dir DIR works as serial-lab --module-dir DIR bridge ttyS0.
    command_->fallthrough();
    command_->footer(
        "\nExamples:\n  serial-lab bridge ttyS0 ttyS1 -c 'cable com1 com2' --link /tmp/ttyS0 --link "
        "/tmp/ttyS1\n"
        "  serial-lab bridge ttyS0 --line 8E1 --link /tmp/modbus");
}

int BridgeCommandLine::run(Lab& lab, Session& session) {
    // A command line that names its devices or framings wrongly is told so before any setup runs.
    for (const auto& word : framings_) {
        auto framing = parse_line_format(word);
        if (!framing) {
            lab.console().error_line(fmt::format("serial-lab bridge: --line {}", framing.error().message));
            return exit_status::usage;
        }
        options_.framings.push_back(*framing);
    }
    if (auto wrong = bridge_usage_error(options_)) {
        lab.console().error_line(*wrong);
        return exit_status::usage;
    }
    // A nonzero setup status is returned as it is, and the bridge does not start.
    if (const int status = setup_.run(lab, session); status != 0) return status;
    options_.run_for = wall_limit(seconds_);
    return run_bridge(lab, session, options_);
}

}  // namespace lab
