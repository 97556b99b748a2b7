// The things a lab line names, for the commands' completers: the ttyS devices that exist, the
// placed chips and hosts, chip models, the machine's virtual files, host files, KEY= settings.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tools/serial-lab/command_registry.h"

namespace lab {

// ttyS names of the ports the driver registered (none before insmod; nr_uarts of them after).
std::vector<std::string> existing_ttys(Lab& lab);
std::vector<std::string> chip_names(Lab& lab);
std::vector<std::string> board_names(Lab& lab);
std::vector<std::string> host_names(Lab& lab);
// The chip model keys 'chip add' takes, and 'none'.
std::vector<std::string> chip_model_names();
// The machine's own /proc and /sys files beside the partial path `typed`, a folder at a time:
// "/proc/t" gives "/proc/tty/".
std::vector<std::string> virtual_file_names(Lab& lab, std::string_view typed);
// The machine's folders beside `typed`, each ending in '/'.
std::vector<std::string> virtual_folder_names(Lab& lab, std::string_view typed);
// The host's files and folders (folders ending in '/') beside the partial path `typed`.
std::vector<std::string> host_file_names(std::string_view typed);

// One setting a command takes: its key and the values worth offering (none for a free value).
struct SettingChoice {
    std::string_view key;
    std::vector<std::string_view> values{};
};
// "KEY=" and "KEY=VALUE" for each setting not yet among `typed`.
std::vector<std::string> settings_not_given(Arguments typed, std::initializer_list<SettingChoice> choices);

// Appends `more` to `words`.
void add_words(std::vector<std::string>& words, const std::vector<std::string>& more);

}  // namespace lab
