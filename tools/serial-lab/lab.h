// The lab: one simulated machine, the commands that work on it, and where output goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/serial-lab/command_registry.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/machine/lab_machine.h"

namespace lab {

class Lab {
public:
    // Starts with the default machine, a legacy PC.
    explicit Lab(Console& console);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    Console& console() { return console_; }
    const CommandRegistry& commands() const { return commands_; }

    LabMachine& machine() { return *machine_; }
    // Powers the current machine off and builds a new one.
    void replace_machine(MachinePreset preset, MachineOptions options);

    // The folders every machine of this lab looks for module files in, in order; none until
    // they are set (the program sets them from where it runs).
    void set_module_folders(std::vector<std::filesystem::path> folders);
    const std::vector<std::filesystem::path>& module_folders() const { return module_folders_; }

    // Something outside the commands (the port server) holds files of this machine open, so
    // it must not be replaced; `holder` says what, for the refusal.
    void hold_machine(std::string holder) { machine_holder_ = std::move(holder); }
    const std::string& machine_holder() const { return machine_holder_; }

    // Commands with a machine-readable form print it, one JSON object a line, for the whole run
    // (--json) or for the one line that carries the word 'json'.
    void set_json_output(bool on) {
        json_output_ = on;
        console_.set_text_beside_json(on);
    }
    void set_json_for_this_line(bool on) { json_for_this_line_ = on; }
    bool json_output() const { return json_output_ || json_for_this_line_; }

    bool quit_requested() const { return quit_requested_; }
    void request_quit() { quit_requested_ = true; }

    // Relative file names in a script are taken from the script's folder, so that a script
    // runs the same from anywhere; at the prompt and in -c they are taken from the current one.
    std::filesystem::path resolve_path(const std::string& name) const;
    void set_script_folder(std::filesystem::path folder) { script_folder_ = std::move(folder); }
    const std::filesystem::path& script_folder() const { return script_folder_; }

    // The break count of each ttyS line as a read last told of it, so that the next read tells
    // only of breaks that came later.
    std::map<unsigned, std::uint32_t>& breaks_told() { return breaks_told_; }

    // Names a user may type where a device is expected (ttyS0.., chip names), for completion.
    std::vector<std::string> device_names() const;

private:
    Console& console_;
    CommandRegistry commands_;
    std::unique_ptr<LabMachine> machine_;
    std::vector<std::filesystem::path> module_folders_;
    std::filesystem::path script_folder_;
    std::string machine_holder_;
    std::map<unsigned, std::uint32_t> breaks_told_;
    bool quit_requested_ = false;
    bool json_output_ = false;
    bool json_for_this_line_ = false;
};

}  // namespace lab
