// serial-lab: a simulated PC with 8250-family UARTs, the 8250 driver module and the tools a
// serial engineer knows, driven by scripts, -c commands or an interactive prompt.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "sim/kernel/base/stop.h"
#include "tools/serial-lab/bridge/bridge.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/host_file.h"
#include "tools/serial-lab/interactive.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/module_folders.h"
#include "tools/serial-lab/serve/serve.h"
#include "tools/serial-lab/session.h"
#include "tools/serial-lab/stress/stress.h"

namespace {

// A wall-time limit is a number of seconds above 0; anything else (a negative or zero limit, a
// word, not-a-number, or more seconds than the clock counts) is refused rather than taken as no
// limit or as an instant stop.
CLI::Validator wall_seconds() {
    static constexpr double longest = 1e9;  // about 31 years
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double seconds = 0;
            const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            const bool number = failure == std::errc() && end == text.data() + text.size();
            if (number && seconds > 0 && seconds <= longest) return {};
            return fmt::format("{}: not a number of seconds above 0 and at most {:.0f}", text, longest);
        },
        // No description of its own: the option's type name already says SECONDS in the help.
        "", "wall seconds");
}

// A seed is a whole number of 64 bits as written: a sign or more digits than fit is refused
// rather than wrapped or cut to the largest.
CLI::Validator whole_seed() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint64_t seed = 0;
            const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seed);
            if (!text.empty() && failure == std::errc() && end == text.data() + text.size()) return {};
            return fmt::format("{}: not a whole number from 0 to {}", text, UINT64_MAX);
        },
        "", "seed");
}

}  // namespace

int main(int argc, char** argv) {
    lab::Console console = lab::Console::standard();
    lab::Lab lab(console);
    lab::Session session(lab);

    CLI::App app{
        "serial-lab: a simulated PC with 8250-family UARTs, the 8250 driver module, and the tools\n"
        "a serial engineer knows (insmod, dmesg, stty, setserial, ...), in virtual time.\n"
        "Runs lab scripts (one command a line, '#' comments), -c commands, or a prompt.",
        "serial-lab"};
    std::vector<std::string> scripts;
    std::vector<std::string> commands;
    bool stay_interactive = false;
    app.add_option("scripts", scripts, "lab scripts to run in order")->type_name("SCRIPT.lab");
    app.add_option("-c,--commands", commands, "commands to run, separated by ';' (may be repeated)")
        ->type_name("'CMD; CMD'");
    app.add_flag("-i,--interactive", stay_interactive, "go on at the prompt after the scripts and -c");
    bool json = false;
    app.add_flag("--json", json,
                 "commands with a machine-readable form (counters, port, regs, hardware, transfer, time, "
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

    lab::BridgeOptions bridge;
    std::vector<std::string> bridge_setup_scripts;
    std::vector<std::string> bridge_setup_commands;
    double bridge_seconds = 0;
    CLI::App* bridge_app = app.add_subcommand(
        "bridge",
        "Run the machine in real time and expose ttyS devices as host pseudo-terminals, so that\n"
        "real programs (pyserial, minicom, stty) use the simulated ports through the driver.\n"
        "The module is loaded if the setup did not load it. Stops on Ctrl-C or SIGTERM.");
    // Without devices the bridge says which it wants in its own words, before any setup runs.
    bridge_app->add_option("devices", bridge.devices, "ttyS devices to expose")->type_name("ttySN");
    bridge_app->add_option("--setup", bridge_setup_scripts, "lab scripts to run first")
        ->type_name("SCRIPT.lab");
    bridge_app->add_option("-c,--commands", bridge_setup_commands, "lab commands to run first")
        ->type_name("'CMD; CMD'");
    bridge_app->add_option("--link", bridge.links, "a symlink to each pty, in the order of the devices")
        ->type_name("PATH");
    bridge_app->add_option("--for", bridge_seconds, "stop after this many seconds of wall time")
        ->type_name("SECONDS")
        ->check(wall_seconds());
    // serial-lab bridge ttyS0 --module-dir DIR works as serial-lab --module-dir DIR bridge ttyS0.
    bridge_app->fallthrough();
    bridge_app->footer(
        "\nExample:\n  serial-lab bridge ttyS0 ttyS1 -c 'cable com1 com2' --link /tmp/ttyS0 --link "
        "/tmp/ttyS1");

    lab::ServeOptions serve;
    std::vector<std::string> serve_words;
    std::vector<std::string> serve_setup_commands;
    double serve_seconds = 0;
    CLI::App* serve_app = app.add_subcommand(
        "serve",
        "Run the machine in real time and offer ttyS devices over TCP as RFC 2217 ports (the Telnet\n"
        "Com Port Control Option; pyserial's rfc2217:// URLs), so that real programs set speed,\n"
        "framing, flow control, modem lines and breaks through the driver. Each connection opens\n"
        "its device and closes it when the client goes. Stops on Ctrl-C or SIGTERM.");
    serve_app
        ->add_option("ports", serve_words,
                     "ttySN=TCPPORT for each device to offer (TCP port 0: one the system picks, shown at "
                     "start), then lab scripts to run first")
        ->type_name("ttySN=PORT [SCRIPT.lab]");
    serve_app->add_option("-c,--commands", serve_setup_commands, "lab commands to run first")
        ->type_name("'CMD; CMD'");
    serve_app->add_option("--address", serve.address, "the IPv4 address to listen on (default 127.0.0.1)")
        ->type_name("ADDRESS");
    serve_app->add_option("--for", serve_seconds, "stop after this many seconds of wall time")
        ->type_name("SECONDS")
        ->check(wall_seconds());
    serve_app->fallthrough();
    serve_app->footer(
        "\nExample:\n  serial-lab serve ttyS0=7000 ttyS1=7001 -c 'cable com1 com2'\n"
        "  python3 -c \"import serial; p = serial.serial_for_url('rfc2217://127.0.0.1:7000', "
        "baudrate=9600)\"");

    lab::StressOptions stress;
    std::string stress_for = "2s";
    std::string stress_ports = "edge,level,polled";
    CLI::App* stress_app = app.add_subcommand(
        "stress",
        "Work ports on shared edge lines, a shared level line and polled ports, cabled in pairs, from a\n"
        "task on every processor at once: opens, settings (also mid-transfer), writes checked byte by\n"
        "byte at the far end, counters, modem lines, breaks, closes, and a module reload. Every byte\n"
        "must arrive intact and in order, nothing may stay behind after the last unload, and the kernel\n"
        "must not stop. Opens and closes start together on several processors, some on a timer's tick,\n"
        "some meeting a refused interrupt request. The same seed gives the same run; a failure prints\n"
        "the command that replays it.");
    stress_app->add_option("--cpus", stress.cpus, "processors, 1 to 8 (default 2)")->check(CLI::Range(1, 8));
    stress_app->add_option("--seed", stress.seed, "the schedule's seed (default 1)")->check(whole_seed());
    stress_app->add_option("--seeds", stress.seeds, "run this many seeds from --seed on (default 1)")
        ->check(CLI::Range(1, 1000000));
    stress_app->add_option("--for", stress_for, "virtual time of each run, e.g. 500ms, 2s (default 2s)")
        ->type_name("DURATION");
    stress_app
        ->add_option(
            "--pct-points", stress.pct_points,
            "preemption points in each round of the schedule (default 50 for a run in phases, 100 otherwise)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000000}));
    stress_app
        ->add_option("--pct-depth", stress.pct_depth, "priority changes in a round, plus one (default 3)")
        ->check(CLI::Range(1u, 64u));
    stress_app
        ->add_option("--ports", stress_ports, "kinds of port pair: edge,level,polled (default), fourport")
        ->type_name("KIND,...");
    stress_app->add_flag(
        "--dump", stress.dump,
        "on a failure, show the shared lines' last events (each chip's interrupt output and the "
        "line, with processor, context and driver functions) and their chips' state");
    stress_app
        ->add_option("--races", stress.races,
                     "the race detector: off (default), stop (the machine stops at the first race) or "
                     "count (every race of every seed reported, the sweep going on)")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, sim::kernel::RaceMode>{{"off", sim::kernel::RaceMode::off},
                                                         {"stop", sim::kernel::RaceMode::stop},
                                                         {"count", sim::kernel::RaceMode::count}}))
        ->type_name("MODE");
    stress_app->fallthrough();
    stress_app->footer("\nExample:\n  serial-lab stress --cpus 4 --seed 1 --seeds 20 --for 1s");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& failure) {
        // --help and --version end here too, successfully; every other case is a usage error.
        return app.exit(failure) == 0 ? lab::exit_status::success : lab::exit_status::usage;
    }
    lab.set_json_output(json);
    // A bug the kernel catches ends the program with a status of its own, after its message.
    sim::kernel::set_stop_exit_status(lab::exit_status::machine_stopped);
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

    if (stress_app->parsed()) {
        const auto duration = lab::parse_stress_duration(stress_for);
        if (!duration) {
            console.error_line(fmt::format(
                "serial-lab stress: --for {}: not a duration from 1ms to 24 hours, like 500ms or 2s "
                "(units: us, ms, s)",
                stress_for));
            return lab::exit_status::usage;
        }
        stress.duration = *duration;
        stress.ports.clear();
        for (std::size_t at = 0; at <= stress_ports.size();) {
            const std::size_t comma = std::min(stress_ports.find(',', at), stress_ports.size());
            stress.ports.push_back(stress_ports.substr(at, comma - at));
            at = comma + 1;
        }
        return lab::run_stress(lab, session, stress);
    }

    if (bridge_app->parsed()) {
        // A command line that names its devices wrongly is told so before any setup runs.
        if (auto wrong = lab::bridge_usage_error(bridge)) {
            console.error_line(*wrong);
            return lab::exit_status::usage;
        }
        for (const auto& script : bridge_setup_scripts) {
            if (const int status = session.run_script_file(script); status != 0) return status;
        }
        for (const auto& text : bridge_setup_commands) {
            if (const int status = session.run_command_string(text); status != 0) return status;
        }
        if (bridge_seconds > 0) {
            bridge.run_for = std::chrono::milliseconds(static_cast<long long>(bridge_seconds * 1000));
        }
        return lab::run_bridge(lab, session, bridge);
    }

    if (serve_app->parsed()) {
        // Words with '=' (or a bare ttyS name) name ports; the others are setup scripts, run in
        // order before -c.
        const auto names_port = [](const std::string& word) {
            return word.find('=') != std::string::npos || lab::looks_like_tty(word);
        };
        for (const auto& word : serve_words) {
            if (!names_port(word)) continue;
            auto port = lab::parse_served_port(word);
            if (!port) {
                console.error_line("serial-lab serve: " + port.error().message);
                return lab::exit_status::usage;
            }
            serve.ports.push_back(*port);
        }
        if (auto wrong = lab::serve_usage_error(serve)) {
            console.error_line(*wrong);
            return lab::exit_status::usage;
        }
        for (const auto& word : serve_words) {
            if (names_port(word)) continue;
            if (const int status = session.run_script_file(word); status != 0) return status;
        }
        for (const auto& text : serve_setup_commands) {
            if (const int status = session.run_command_string(text); status != 0) return status;
        }
        if (serve_seconds > 0)
            serve.run_for = std::chrono::milliseconds(static_cast<long long>(serve_seconds * 1000));
        return lab::run_serve(lab, session, serve);
    }

    for (const auto& script : scripts) {
        if (const int status = session.run_script_file(script); status != 0) return status;
        if (lab.quit_requested()) return lab::exit_status::success;
    }
    for (const auto& text : commands) {
        if (const int status = session.run_command_string(text); status != 0) return status;
        if (lab.quit_requested()) return lab::exit_status::success;
    }
    const bool ran_something = !scripts.empty() || !commands.empty();
    if (ran_something && !stay_interactive) return lab::exit_status::success;
    if (isatty(STDIN_FILENO)) return lab::run_prompt(lab, session);
    // Input from a pipe or a file is a script read from standard input.
    const auto text = lab::read_standard_input();
    if (!text) {
        console.error_line(fmt::format("serial-lab: {}", text.error().message));
        return lab::exit_status::bad_line;
    }
    return session.run_script(*text, "<stdin>");
}
