// serial-lab: a simulated PC with 8250-family UARTs, the 8250 driver module and the tools a
// serial engineer knows, driven by scripts, -c commands or an interactive prompt.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/kernel/base/panic.h"
#include "tools/serial-lab/bridge/bridge_command_line.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/host_file.h"
#include "tools/serial-lab/interactive.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/module_folders.h"
#include "tools/serial-lab/serve/serve_command_line.h"
#include "tools/serial-lab/session.h"
#include "tools/serial-lab/setup_steps.h"
#include "tools/serial-lab/stress/stress_command_line.h"

int main(int argc, char** argv) {
    lab::Console console = lab::Console::standard();
    lab::Lab lab(console);
    lab::Session session(lab);

    CLI::App app{
        "serial-lab: a simulated PC with 8250-family UARTs, the 8250 driver module, and the tools\n"
        "a serial engineer knows (insmod, dmesg, stty, setserial, ...), in virtual time.\n"
        "Runs lab scripts (one command a line, '#' comments; '-' reads standard input), -c commands,\n"
        "or a prompt.",
        "serial-lab"};
    lab::SetupSteps steps;
    bool stay_interactive = false;
    app.add_option("scripts", steps.scripts, "lab scripts to run in order ('-': standard input)")
        ->type_name("SCRIPT.lab");
    app.add_option("-c,--commands", steps.commands, "commands to run, separated by ';' (may be repeated)")
        ->type_name("'CMD; CMD'");
    app.add_flag("-i,--interactive", stay_interactive, "go on at the prompt after the scripts and -c");
    bool json = false;
    app.add_flag(
        "--json", json,
        "commands with a machine-readable form (counters, port, regs, hardware, irq, transfer, time, "
        "stty, setserial) print one JSON object a line; a line's own 'json' word does it for one");
    std::string module_dir;
    CLI::Option* module_dir_option =
        app.add_option("--module-dir", module_dir,
                       std::string("look for module files here first (also: the environment variable ") +
                           lab::module_dir_variable +
                           "); then in the installation's module folder, or the "
                           "build tree's modules/ when run from a build tree")
            ->type_name("DIR");
    app.set_version_flag("--version", "serial-lab (corvane2-native) " SERIAL_LAB_VERSION,
                         "print the version and exit");
    app.footer([&lab] { return "\nCommands:\n" + lab.commands().reference(); });
    lab::BridgeCommandLine bridge(app);
    lab::ServeCommandLine serve(app);
    lab::StressCommandLine stress(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        // --help and --version end here too, successfully; every other case is a usage error.
        return app.exit(failure) == 0 ? lab::exit_status::success : lab::exit_status::usage;
    }
    lab.set_json_output(json);
    // A bug the kernel catches ends the program with a status of its own, after its message.
    sim::kernel::set_panic_exit_status(lab::exit_status::machine_stopped);
    // Ctrl-C stops the command that runs (a script: with status 130), not the lab.
    lab::catch_interrupts();

    // A folder the user named that cannot serve stops the lab before anything is loaded.
    const auto given =
        lab::given_module_folder(module_dir_option->count() > 0 ? std::optional(module_dir) : std::nullopt,
                                 std::getenv(lab::module_dir_variable));
    if (!given) {
        console.error_line("serial-lab: " + given.error().message);
        return lab::exit_status::bad_line;
    }
    lab.set_module_folders(lab::module_folders(*given, lab::running_program(argc > 0 ? argv[0] : nullptr)));

    if (stress.chosen()) return stress.run(lab, session);
    if (bridge.chosen()) return bridge.run(lab, session);
    if (serve.chosen()) return serve.run(lab, session);

    if (const int status = steps.run(lab, session); status != 0 || lab.quit_requested()) return status;
    if (!steps.empty() && !stay_interactive) return lab::exit_status::success;
    if (isatty(STDIN_FILENO)) return lab::run_prompt(lab, session);
    // Input from a pipe or a file is a script read from standard input.
    return session.run_script_file(std::string(lab::standard_input_name));
}
