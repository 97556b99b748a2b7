// The lab's commands: each with its name, how to call it, what it does and an example. The
// help command, --help and completion all read this one registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/serial-lab/status.h"
#include "tools/serial-lab/tokenizer.h"

namespace lab {

class Lab;

// What the words after a command name are, for completion at the prompt, when the command has
// no completer of its own: none, the ttyS devices and chips, command names, host files, or
// `words` for the first word.
enum class Completion { none, device, command, file, words };

using Arguments = std::span<const Word>;
using Handler = std::function<Result<void>(Lab& lab, Arguments arguments)>;
// The words that may come after `typed` (the command's words before the one being completed).
// "KEY=VALUE" candidates are offered as "KEY=" until the '=' is typed; paths are offered a
// folder at a time. `partial` is the word being typed, for those that list host files.
using Completer =
    std::function<std::vector<std::string>(Lab& lab, Arguments typed, std::string_view partial)>;

// What must hold before a command's handler runs, declared with the command and checked once
// for every way in (a line, 'on cpuN ...'), as git's command table declares what a command
// needs: the handler relies on it and checks none of it again.
struct Preconditions {
    std::size_t least = 0;  // the words after the name (an unquoted 'json' taken out)
    std::size_t most = SIZE_MAX;
    // The first this many words name ttyS devices the lab holds open.
    std::size_t open_ports = 0;
    // The 8250 module is loaded.
    bool driver_loaded = false;
};

struct Command {
    std::string name{};
    std::string group{};     // "module and kernel", "hardware", ...
    std::string synopsis{};  // "insmod MODULE [PARAM=VALUE ...]"
    std::string summary{};   // one line
    std::string details{};   // further lines, may be empty
    std::string example{};   // one or more lines a user can type
    Completion completion = Completion::none;
    std::vector<std::string> words{};  // for Completion::words: the first argument's choices
    // Completes from the command's own grammar; `completion` is used when it is empty.
    Completer complete{};
    // It has a machine-readable form: the word 'json' among its arguments (or --json) asks for it.
    bool json_form = false;
    Preconditions needs{};
    Handler run{};
};

class CommandRegistry {
public:
    // Adding a name twice is a programming error and aborts.
    void add(Command command);
    const Command* find(std::string_view name) const;
    std::vector<const Command*> all() const;  // by group, then by name
    std::vector<std::string> names() const;

    // The full text of `help NAME`.
    static std::string describe(const Command& command);
    // The overview of `help`: every command's synopsis and summary, by group.
    std::string overview() const;
    // Every command described with its example, for --help.
    std::string reference() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
    std::vector<std::string> group_order_;
};

}  // namespace lab
