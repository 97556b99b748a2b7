/*
 * Maps COM-PORT-OPTION command codes to the names used in messages, and turns a received code byte
 * into a ComPortCommand, refusing any code above the last one.
 */
#include "tools/serial-lab/serve/com_port_option.h"

#include <array>

namespace lab::serve {
namespace {

// Indexed by command code, so the order must match the enum's values 0 through 12.
constexpr std::array<std::string_view, last_com_port_command + 1> command_names{
    "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
    "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
    "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
    "PURGE-DATA",
};

}  // namespace

std::string_view command_name(ComPortCommand command) {
    return command_names.at(static_cast<std::size_t>(command));
}

std::optional<ComPortCommand> command_from_code(std::uint8_t code) {
    if (code > last_com_port_command) return std::nullopt;
    return static_cast<ComPortCommand>(code);
}

}  // namespace lab::serve
