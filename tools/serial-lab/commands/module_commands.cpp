// Module and kernel: insmod, rmmod, modinfo, lsmod, dmesg, cat and ls of the virtual files,
// echo (also into a parameter file).
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/module/modinfo.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/module_folders.h"

namespace lab {
namespace {

constexpr const char* group = "module and kernel";

// It keeps the message from naming the module twice: with module "8250", "8250: bad parameter"
// becomes "bad parameter" after "could not insert module 8250: ". A message without the prefix is
// returned unchanged.
std::string without_prefix(const std::string& message, const std::string& module) {
    const std::string prefix = module + ": ";
    return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
}

// "8250", "8250.ko" or "path/8250.ko" -> "8250"
std::string module_name_of(const std::string& file) {
    // Only the last path component counts, and a trailing ".ko" is cut: "path/8250.ko" and
    // "8250.ko" both give "8250".
    std::string name = std::filesystem::path(file).filename().string();
    if (name.ends_with(".ko")) name.resize(name.size() - 3);
    return name;
}

// A module name stays a name for the loader's folders; a path (anything with a slash, or a
// file name ending in .ko) is taken as it is, from the script's folder when it is relative.
std::string module_file_argument(Lab& lab, const std::string& file) {
    // "8250" is passed on as a name, while "8250.ko" or "mods/x" is turned into a path through the
    // lab's resolve_path.
    if (file.find('/') == std::string::npos && !file.ends_with(".ko")) return file;
    return lab.resolve_path(file).string();
}

// Said after "not found" when the lab has nowhere to look.
std::string folder_hint(const Lab& lab) {
    // The hint is empty whenever at least one module folder is known.
    if (!lab.module_folders().empty()) return {};
    return fmt::format(
        " (serial-lab runs neither from an installation nor from its build tree: give --module-dir "
        "DIR or set {})",
        module_dir_variable);
}

// The first word is the module and the later words become one space-separated parameter line;
// empty words are dropped.
Result<void> insmod(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing module (insmod 8250 [PARAM=VALUE ...])");
    std::string parameters;
    for (const auto& word : arguments.subspan(1)) {
        if (word.text.empty()) continue;
        const auto equals = word.text.find('=');
        std::string argument = word.text;
        // The kernel's parameter line groups a value with blanks in double quotes.
        if (equals != std::string::npos && argument.find(' ') != std::string::npos) {
            // Only a word holding both '=' and a blank is quoted, and only its value part: "opt=a
            // b" becomes opt="a b".
            argument = argument.substr(0, equals + 1) + "\"" + argument.substr(equals + 1) + "\"";
        }
        parameters += (parameters.empty() ? "" : " ") + argument;
    }
    const std::string file = module_file_argument(lab, arguments[0].text);
    const auto result = lab.machine().kernel_machine().modules().load(file, parameters);
    if (!result) {
        // After a failed load, resolve is asked again to tell "not found" apart from other
        // failures, so the folder hint appears only when the file could not be located.
        const bool not_found = !lab.machine().kernel_machine().modules().resolve(file);
        return kernel_refused(fmt::format("could not insert module {}: {}{}", arguments[0].text,
                                          without_prefix(result.error().message, module_name_of(file)),
                                          not_found ? folder_hint(lab) : ""),
                              result.error());
    }
    return ok();
}

Result<void> rmmod(Lab& lab, Arguments arguments) {
    // Registration requires exactly one word, so arguments[0] always exists; "8250.ko" or a path
    // is reduced to the bare module name.
    const std::string name = module_name_of(arguments[0].text);
    const auto result = lab.machine().kernel_machine().modules().unload(name);
    if (!result)
        return kernel_refused(fmt::format("could not remove module {}: {}", name, result.error().message),
                              result.error());
    return ok();
}

// The distribution's modinfo layout: the file name first, then each field in the file's
// order, the parameters last with their descriptions and types together.
std::string format_modinfo(const std::filesystem::path& file, const sim::kernel::ModInfo& info) {
    // Each label is padded to 16 columns, and the filename is made absolute and normalized
    // whatever form was typed.
    std::string text =
        fmt::format("{:<16}{}\n", "filename:", std::filesystem::absolute(file).lexically_normal().string());
    std::vector<std::string> parameter_order;
    // parm and parmtype entries are held back and only their names are gathered, once each, in
    // first-seen order; every other key is printed at once in the file's order.
    for (const auto& [key, value] : info.entries) {
        if (key == "parm" || key == "parmtype") {
            const std::string name = value.substr(0, value.find(':'));
            if (std::find(parameter_order.begin(), parameter_order.end(), name) == parameter_order.end()) {
                parameter_order.push_back(name);
            }
            continue;
        }
        text += fmt::format("{:<16}{}\n", key + ":", value);
    }
    // modinfo lists the parameters in the reverse of their order in the file.
    std::reverse(parameter_order.begin(), parameter_order.end());
    // For each name every entry is scanned again, so a description and a type are paired wherever
    // they sit: parm "x:desc" with parmtype "x:int" gives "x:desc (int)". Without a type there are
    // no parentheses.
    for (const auto& name : parameter_order) {
        std::string description;
        std::string type;
        for (const auto& [key, value] : info.entries) {
            if (value.substr(0, value.find(':')) != name || value.find(':') == std::string::npos) continue;
            const std::string rest = value.substr(value.find(':') + 1);
            if (key == "parm") description = rest;
            if (key == "parmtype") type = rest;
        }
        std::string line = name + ":" + description;
        if (!type.empty()) line += fmt::format(" ({})", type);
        text += fmt::format("{:<16}{}\n", "parm:", line);
    }
    return text;
}

Result<void> modinfo(Lab& lab, Arguments arguments) {
    const std::string file = module_file_argument(lab, arguments[0].text);
    auto& modules = lab.machine().kernel_machine().modules();
    // A name that cannot be resolved reports where the loader looked, plus the folder hint, with
    // the no-such-entry code.
    const auto path = modules.resolve(file);
    if (!path) {
        return kernel_refused(fmt::format("module {} not found; {}{}", arguments[0].text,
                                          modules.where_looked(), folder_hint(lab)),
                              -kerr::noent);
    }
    std::error_code missing;
    // The error_code overload keeps a failing filesystem check from throwing; its message, if any,
    // explains the failure.
    if (!std::filesystem::exists(*path, missing)) {
        const std::string why = missing ? missing.message() : "no such file";
        return kernel_refused(fmt::format("{}: {}", path->string(), why), -kerr::noent);
    }
    const auto read = sim::kernel::read_modinfo(*path);
    // A file that exists but cannot be parsed is reported as a plain error, not as a kernel
    // refusal.
    if (!read) return error(fmt::format("{}: {}", path->string(), read.error().message));
    lab.console().write(format_modinfo(*path, *read));
    return ok();
}

Result<void> lsmod(Lab& lab, Arguments) {
    auto& modules = lab.machine().kernel_machine().modules();
    // The header is printed even when nothing is loaded. Size is the span of the module's image,
    // and "Used by" is its reference count.
    lab.console().print("{:<19} {:>7}  {}\n", "Module", "Size", "Used by");
    for (const auto& name : modules.names()) {
        const auto info = modules.info(name);
        // A name whose info cannot be fetched is skipped rather than failing the listing.
        if (!info) continue;
        lab.console().print("{:<19} {:>7}  {}\n", name, info->image.high - info->image.low, info->references);
    }
    return ok();
}

Result<void> dmesg(Lab& lab, Arguments arguments) {
    bool raw = false;
    bool clear_after = false;
    bool clear_only = false;
    // Options can be combined; any other word fails before anything is shown or cleared.
    for (const auto& word : arguments) {
        if (word.text == "-r" || word.text == "--raw") {
            raw = true;
        } else if (word.text == "-c" || word.text == "--read-clear") {
            clear_after = true;
        } else if (word.text == "-C" || word.text == "--clear") {
            clear_only = true;
        } else {
            return error(fmt::format("unknown option '{}' (-r, -c, -C)", word.text));
        }
    }
    auto& log = lab.machine().kernel_machine().log();
    // With -C nothing is shown. JSON output replaces the text, and -r only changes the text
    // format, not the JSON.
    if (!clear_only && lab.json_output()) {
        lab.console().json(dmesg_json(log.records()));
    } else if (!clear_only) {
        lab.console().write(log.dmesg(raw ? sim::kernel::LogFormat::raw : sim::kernel::LogFormat::plain));
    }
    // Clearing comes after showing, so -c shows the log first and then empties it.
    if (clear_after || clear_only) log.clear();
    return ok();
}

Result<void> cat(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing file (cat /proc/tty/driver/serial)");
    // Every file is read before anything is shown, so a bad name shows nothing.
    std::string text;
    // Contents are joined with no separator, as cat does, and the first failing name stops the
    // command.
    for (const auto& word : arguments) {
        const auto read = lab.machine().kernel_machine().files().read(word.text);
        if (!read) return kernel_refused(word.text, read.error());
        text += *read;
    }
    lab.console().write(text);
    return ok();
}

Result<void> ls(Lab& lab, Arguments arguments) {
    std::string prefix = arguments.empty() ? std::string("/") : arguments[0].text;
    auto& files = lab.machine().kernel_machine().files();
    // A path naming a file prints just that path, as ls does for a file.
    if (files.exists(prefix)) {
        lab.console().print("{}\n", prefix);
        return ok();
    }
    // The slash keeps "/proc" from also matching names such as "/procx".
    if (!prefix.ends_with('/')) prefix += '/';
    const auto listed = files.list(prefix);
    // An empty listing is reported with the name as typed, or "/" when no word was given.
    if (listed.empty()) return kernel_refused(arguments.empty() ? "/" : arguments[0].text, -kerr::noent);
    std::vector<std::string> entries;
    for (const auto& path : listed) {
        // Only the first component after the prefix is listed, and a folder keeps its slash:
        // prefix "/sys/module/" and path "/sys/module/8250/parameters/nr_uarts" give "8250/". Each
        // entry is listed once, in first-seen order.
        const std::string rest = path.substr(prefix.size());
        const auto slash = rest.find('/');
        std::string entry = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    }
    for (const auto& entry : entries) lab.console().print("{}\n", entry);
    return ok();
}

Result<void> echo(Lab& lab, Arguments arguments) {
    std::string text;
    std::optional<std::string> target;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const Word& word = arguments[index];
        // Only an unquoted word starting with '>' redirects, so a quoted ">" is printed as text;
        // both ">FILE" and "> FILE" are accepted, and nothing may follow the file.
        if (!word.quoted && word.text.starts_with('>')) {
            std::string rest = word.text.substr(1);
            if (rest.empty()) {
                if (index + 1 >= arguments.size()) return error("'>' needs a file");
                rest = arguments[++index].text;
            }
            if (index + 1 < arguments.size())
                return error(fmt::format("unexpected '{}' after the file", arguments[index + 1].text));
            target = rest;
            break;
        }
        // Words are joined by single blanks, so the spacing of the original line is not kept.
        text += (text.empty() ? "" : " ") + word.text;
    }
    if (!target) {
        lab.console().print("{}\n", text);
        return ok();
    }
    // A newline is appended as shell echo adds one, and a nonzero result becomes a kernel refusal
    // that names the file.
    const int result = lab.machine().kernel_machine().files().write(*target, text + "\n");
    if (result != 0) return kernel_refused(fmt::format("write error on {}", *target), result);
    return ok();
}

// Completion, from the same words the commands above take.

// The driver's module by name, or a module file on the host.
std::vector<std::string> module_files(std::string_view partial) {
    // Host file names that fit the partial word come first, then the driver's module name.
    auto words = host_file_names(partial);
    words.emplace_back("8250");
    return words;
}

std::vector<std::string> complete_insmod(Lab&, Arguments typed, std::string_view partial) {
    if (typed.empty()) return module_files(partial);
    // After the module, only the settings not already typed are offered; share_irqs also proposes
    // its values 0 and 1.
    return settings_not_given(typed.subspan(1), {{"share_irqs", {"0", "1"}}, {"nr_uarts"}, {"probe_rsa"}});
}

std::vector<std::string> complete_rmmod(Lab& lab, Arguments typed, std::string_view) {
    if (!typed.empty()) return {};
    // Only the first word completes, and only to modules currently loaded.
    return lab.machine().kernel_machine().modules().names();
}

std::vector<std::string> complete_modinfo(Lab&, Arguments typed, std::string_view partial) {
    return typed.empty() ? module_files(partial) : std::vector<std::string>{};
}

std::vector<std::string> complete_cat(Lab& lab, Arguments, std::string_view partial) {
    return virtual_file_names(lab, partial);
}

std::vector<std::string> complete_ls(Lab& lab, Arguments typed, std::string_view partial) {
    return typed.empty() ? virtual_folder_names(lab, partial) : std::vector<std::string>{};
}

// After '>' the files a value is written to.
std::vector<std::string> complete_echo(Lab& lab, Arguments typed, std::string_view partial) {
    // Files are offered only after a separate ">" word; the ">FILE" form gets no completion.
    if (!typed.empty() && typed.back().text == ">") return virtual_file_names(lab, partial);
    return {};
}

// All three options are always offered, whatever has already been typed.
std::vector<std::string> complete_dmesg(Lab&, Arguments, std::string_view) { return {"-r", "-c", "-C"}; }

}  // namespace

void add_module_commands(CommandRegistry& registry) {
    // insmod sets no .needs and checks for a missing module itself, so its usage hint reaches the
    // user.
    registry.add({.name = "insmod",
                  .group = group,
                  .synopsis = "insmod MODULE [PARAM=VALUE ...]",
                  .summary = "load a module (by name from the module folders, or a .ko path) with parameters",
                  .details = "The driver's parameters: share_irqs=0|1, nr_uarts=N (at most 32),\n"
                             "probe_rsa=PORT[,PORT...] (up to four I/O ports).",
                  .example = "insmod 8250\ninsmod 8250 nr_uarts=8 probe_rsa=0x100",
                  .complete = complete_insmod,
                  .run = insmod});
    // rmmod and modinfo need exactly one word, which lets their handlers read arguments[0] without
    // a check.
    registry.add({.name = "rmmod",
                  .group = group,
                  .synopsis = "rmmod MODULE",
                  .summary = "unload a module (refused while one of its ports is open)",
                  .example = "rmmod 8250",
                  .complete = complete_rmmod,
                  .needs = {.least = 1, .most = 1},
                  .run = rmmod});
    registry.add({.name = "modinfo",
                  .group = group,
                  .synopsis = "modinfo MODULE",
                  .summary = "show a module file's information, as the distribution's modinfo does",
                  .example = "modinfo 8250",
                  .complete = complete_modinfo,
                  .needs = {.least = 1, .most = 1},
                  .run = modinfo});
    registry.add({.name = "lsmod",
                  .group = group,
                  .synopsis = "lsmod",
                  .summary = "list the loaded modules",
                  .example = "lsmod",
                  .needs = {.most = 0},
                  .run = lsmod});
    // json_form lets dmesg take the json word; the handler then prints the log records as JSON.
    registry.add({.name = "dmesg",
                  .group = group,
                  .synopsis = "dmesg [-r] [-c|-C] [json]",
                  .summary = "show the kernel log (-r with priorities, -c and clear, -C clear only)",
                  .example = "dmesg\ndmesg -r",
                  .complete = complete_dmesg,
                  .json_form = true,
                  .run = dmesg});
    registry.add({.name = "cat",
                  .group = group,
                  .synopsis = "cat FILE...",
                  .summary = "show virtual files: /proc/tty/driver/serial, /proc/ioports, /proc/iomem, ...",
                  .details = "Also /proc/interrupts, /proc/modules and /sys/module/8250/parameters/<name>;\n"
                             "'ls /proc' and 'ls /sys/module/8250/parameters' list them.",
                  .example = "cat /proc/tty/driver/serial\ncat /sys/module/8250/parameters/nr_uarts",
                  .complete = complete_cat,
                  .run = cat});
    registry.add({.name = "ls",
                  .group = group,
                  .synopsis = "ls [FOLDER]",
                  .summary = "list the virtual files under a folder",
                  .example = "ls /sys/module/8250/parameters",
                  .complete = complete_ls,
                  .needs = {.most = 1},
                  .run = ls});
    registry.add({.name = "echo",
                  .group = group,
                  .synopsis = "echo TEXT... [> FILE]",
                  .summary = "print a text; with '> FILE' write it to a kernel file, as in a shell",
                  .details = "Writing a parameter file changes the parameter where its mode allows.",
                  .example = "echo \"sending the file\"\necho 0 > /sys/module/8250/parameters/share_irqs",
                  .complete = complete_echo,
                  .run = echo});
}

}  // namespace lab
