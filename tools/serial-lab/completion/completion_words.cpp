/*
 * Supplies the candidate words that completers choose from: the ttyS names of ports that exist,
 * the names of placed chips, boards and hosts, the chip models from the UART presets plus "none",
 * paths from the machine's virtual file table and the host's file system, and KEY=VALUE settings
 * not yet typed. The path helpers hand back one folder level at a time through next_step. None of
 * these functions filters by the partial word or removes repeats; complete_line does both
 * afterwards.
 */
#include "tools/serial-lab/completion/completion_words.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "sim/hw/uart/uart_presets.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/lab.h"

namespace lab {

std::vector<std::string> existing_ttys(Lab& lab) {
    std::vector<std::string> names;
    // Every line from 0 up to lab_tty_lines is asked for its port, and only those with a port get
    // a ttyS name, so a gap gives no name for that line.
    for (unsigned line = 0; line < lab_tty_lines; ++line) {
        if (lab.machine().port(line) != nullptr) names.push_back(fmt::format("ttyS{}", line));
    }
    return names;
}

std::vector<std::string> chip_names(Lab& lab) {
    std::vector<std::string> names;
    for (const auto* placed : lab.machine().hardware().chips()) names.push_back(placed->name);
    return names;
}

std::vector<std::string> board_names(Lab& lab) {
    std::vector<std::string> names;
    for (const auto* placed : lab.machine().hardware().boards()) names.push_back(placed->name);
    return names;
}

std::vector<std::string> host_names(Lab& lab) {
    std::vector<std::string> names;
    for (const auto* placed : lab.machine().hardware().hosts()) names.push_back(placed->name);
    return names;
}

std::vector<std::string> chip_model_names() {
    std::vector<std::string> names;
    for (const auto& preset : sim::hw::uart_presets()) names.emplace_back(preset.key);
    names.emplace_back("none");
    return names;
}

namespace {

// "/proc/tty/driver/serial" typed as "/proc/t" -> "/proc/tty/": up to the end of the next folder.
std::string next_step(const std::string& path, std::string_view typed) {
    // The search for '/' starts at the length of what was typed, so a slash already typed is not
    // counted again: "/proc/tty/driver/serial" with "/proc/t" (7 characters) stops at the slash at
    // 9 and gives "/proc/tty/", while with "/proc/tty/" (10 characters) it stops at 16 and gives
    // "/proc/tty/driver/". With no further slash the whole path is offered.
    const auto slash = path.find('/', typed.size());
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

}  // namespace

std::vector<std::string> virtual_file_names(Lab& lab, std::string_view typed) {
    std::vector<std::string> names;
    for (const auto& path : lab.machine().kernel_machine().files().list()) {
        if (path.starts_with(typed)) names.push_back(next_step(path, typed));
    }
    return names;
}

std::vector<std::string> virtual_folder_names(Lab& lab, std::string_view typed) {
    std::vector<std::string> names;
    for (const auto& path : lab.machine().kernel_machine().files().list()) {
        // A path without a slash has no folder and is skipped; "/x" gives the folder "/".
        const auto last_slash = path.rfind('/');
        if (last_slash == std::string::npos) continue;
        const std::string folder = path.substr(0, last_slash + 1);
        // Requiring the folder to be longer than the typed text keeps a folder that is already
        // typed out in full from being offered again.
        if (folder.starts_with(typed) && folder.size() > typed.size())
            names.push_back(next_step(folder, typed));
    }
    return names;
}

std::vector<std::string> host_file_names(std::string_view typed) {
    namespace fs = std::filesystem;
    // Only the folder part of the typed text is listed, or the current directory when no slash was
    // typed; each entry is prefixed with that folder text exactly as typed, so the candidates line
    // up with the partial word.
    const auto slash = typed.rfind('/');
    const std::string folder_text(slash == std::string_view::npos ? std::string_view()
                                                                  : typed.substr(0, slash + 1));
    const fs::path folder = folder_text.empty() ? fs::path(".") : fs::path(folder_text);
    std::vector<std::string> names;
    std::error_code failure;
    // An error opening or stepping through the folder ends the listing quietly with whatever was
    // found so far; every entry is returned, hidden ones included, and prefix filtering is left to
    // the caller.
    for (fs::directory_iterator entry(folder, failure), end; !failure && entry != end;
         entry.increment(failure)) {
        std::string name = folder_text + entry->path().filename().string();
        std::error_code kind_failure;
        // If the entry's kind cannot be read, it is offered as a plain file without the trailing
        // '/'.
        if (entry->is_directory(kind_failure)) name += '/';
        names.push_back(std::move(name));
    }
    return names;
}

// A key counts as given once any typed word starts with "KEY=", and then none of its words are
// offered. Otherwise "KEY=" and each "KEY=value" are offered; for a key gate with values on and
// off that is "gate=", "gate=on" and "gate=off", which one_step shows as "gate=" until the '=' is
// typed.
std::vector<std::string> settings_not_given(Arguments typed, std::initializer_list<SettingChoice> choices) {
    std::vector<std::string> words;
    for (const auto& choice : choices) {
        const std::string key = fmt::format("{}=", choice.key);
        const bool given = std::any_of(typed.begin(), typed.end(),
                                       [&](const Word& word) { return word.text.starts_with(key); });
        if (given) continue;
        words.push_back(key);
        for (const auto value : choice.values) words.push_back(key + std::string(value));
    }
    return words;
}

void add_words(std::vector<std::string>& words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
}

}  // namespace lab
