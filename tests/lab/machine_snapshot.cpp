/*
 * Builds a text picture of the machine by running listing commands through the session into the
 * captured console, then appending each /sys and /proc/tty file and, after them, the stty and
 * setserial settings of every open port. The console's earlier output and errors are restored, so
 * taking a snapshot leaves no visible trace.
 */
#include "tests/lab/machine_snapshot.h"

namespace lab::testing {

std::string machine_snapshot(Lab& lab, Session& session, CapturedConsole& captured) {
    std::string text;
    const auto saved_output = captured.output;
    const auto saved_errors = captured.errors;
    captured.output.clear();
    session.run_script(
        "hardware\nlsmod\nplatform list\ncat /proc/ioports /proc/iomem /proc/interrupts\ntime\n", "snapshot");
    auto& files = lab.machine().kernel_machine().files();
    for (const auto& path : files.list("/")) {
        if (path.starts_with("/sys/") || path.starts_with("/proc/tty/")) {
            const auto content = files.read(path);
            // An unreadable file still gets a line carrying its error message, so a change in
            // readability shows up when two snapshots are compared.
            text += path + ": " + (content ? *content : "unreadable: " + content.error().message + "\n");
        }
    }
    for (const auto& [line, file] : lab.machine().open_files()) {
        session.run_line("stty -a -F ttyS" + std::to_string(line), Location{"snapshot", 0});
        session.run_line("setserial -a ttyS" + std::to_string(line), Location{"snapshot", 0});
    }
    text += captured.output;
    captured.output = saved_output;
    captured.errors = saved_errors;
    return text;
}

}  // namespace lab::testing
