/*
 * Registers the "serve" subcommand and, once it has been chosen, sorts its free words into ports
 * and setup scripts, checks them, runs the setup and then hands over to run_serve. The constructor
 * only binds options to members, so run must follow the program's parse, which fills them.
 */
#include "tools/serial-lab/serve/serve_command_line.h"

#include "tools/serial-lab/command_line_checks.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/lab.h"

namespace lab {

ServeCommandLine::ServeCommandLine(CLI::App& program)
    : command_(program.add_subcommand(
          "serve",
          "Run the machine in real time and offer ttyS devices over TCP as RFC 2217 ports (the Telnet\n"
          "Com Port Control Option; pyserial's rfc2217:// URLs), so that real programs set speed,\n"
          "framing, flow control, modem lines and breaks through the driver. Each connection opens\n"
          "its device and closes it when the client goes. Stops on Ctrl-C or SIGTERM.")) {
    // Every free word lands here in the order given, ports and scripts alike; run sorts them apart
    // afterwards.
    command_
        ->add_option("ports", words_,
                     "ttySN=TCPPORT for each device to offer (TCP port 0: one the system picks, shown at "
                     "start), then lab scripts to run first")
        ->type_name("ttySN=PORT [SCRIPT.lab]");
    command_->add_option("-c,--commands", setup_.commands, "lab commands to run first")
        ->type_name("'CMD; CMD'");
    command_->add_option("--address", options_.address, "the IPv4 address to listen on (default 127.0.0.1)")
        ->type_name("ADDRESS");
    command_->add_option("--for", seconds_, "stop after this many seconds of wall time")
        ->type_name("SECONDS")
        ->check(wall_seconds());
    // Options the subcommand does not define are handed on to the parent program's parser rather
    // than being refused here.
    command_->fallthrough();
    command_->footer(
        "\nExample:\n  serial-lab serve ttyS0=7000 ttyS1=7001 -c 'cable com1 com2'\n"
        "  python3 -c \"import serial; p = serial.serial_for_url('rfc2217://127.0.0.1:7000', "
        "baudrate=9600)\"");
}

int ServeCommandLine::run(Lab& lab, Session& session) {
    // Words with '=' (or a bare ttyS name) name ports; the others are setup scripts, run in
    // order before -c. A port named wrongly is told before any setup runs.
    const auto names_port = [](const std::string& word) {
        // A bare "ttyS0" also counts as a port, so parse_served_port refuses it for lacking a TCP
        // port instead of it being run as a script of that name.
        return word.find('=') != std::string::npos || looks_like_tty(word);
    };
    for (const auto& word : words_) {
        if (!names_port(word)) {
            setup_.scripts.push_back(word);
            continue;
        }
        // The first malformed port stops everything with the usage status; ports named before it
        // are not served.
        auto port = parse_served_port(word);
        if (!port) {
            lab.console().error_line("serial-lab serve: " + port.error().message);
            return exit_status::usage;
        }
        options_.ports.push_back(*port);
    }
    // Duplicate lines and a bad --address are caught here, before any setup script or -c command
    // runs.
    if (auto wrong = serve_usage_error(options_)) {
        lab.console().error_line(*wrong);
        return exit_status::usage;
    }
    // A failing setup ends the command with the setup's own status, and no port listens.
    if (const int status = setup_.run(lab, session); status != 0) return status;
    options_.run_for = wall_limit(seconds_);
    return run_serve(lab, session, options_);
}

}  // namespace lab
