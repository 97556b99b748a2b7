// What a client's Com Port Control commands do to its port. Every setting goes through the
// serial core to the driver as a process's ioctl would (TCSETS, TIOCMBIS/BIC, TIOCSBRK,
// TCFLSH), and every answer reports what the port took afterwards, read back the same way, so
// a client that asks for what the port cannot do learns so from the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/serve/com_port_option.h"
#include "tools/serial-lab/status.h"

namespace lab::serve {

struct CommandOutcome {
    std::vector<std::uint8_t> reply;     // the answer's bytes after the option number; none when empty
    std::string settings_changed;        // the port's settings, when a command changed them
    std::string refused;                 // what the client asked for that the port cannot take, and why
    std::optional<std::uint8_t> purged;  // the purge that was asked for
};

class PortControl {
public:
    PortControl(sim::kernel::SerialCore& core, sim::kernel::FileHandle file, unsigned line);

    // One subnegotiation of the option (command code and value). A malformed one is an Error
    // that names the command and what was wrong; the port is then left as it was.
    Result<CommandOutcome> handle(std::span<const std::uint8_t> subnegotiation);

    // NOTIFY-MODEMSTATE value to send when a line in the client's mask changed since the last
    // call (the first call reports the state as it is).
    std::optional<std::uint8_t> modem_state_notification();
    // NOTIFY-LINESTATE value to send when a condition in the client's mask arose.
    std::optional<std::uint8_t> line_state_notification();

    // The client asked for a pause in the data it receives (FLOWCONTROL-SUSPEND).
    bool client_suspended() const { return client_suspended_; }

private:
    struct Snapshot {
        unsigned modem_lines = 0;
        uart_icount counters{};
    };

    Result<CommandOutcome> set_baudrate(std::span<const std::uint8_t> value);
    Result<CommandOutcome> set_datasize(std::span<const std::uint8_t> value);
    Result<CommandOutcome> set_parity(std::span<const std::uint8_t> value);
    Result<CommandOutcome> set_stopsize(std::span<const std::uint8_t> value);
    Result<CommandOutcome> set_control(std::span<const std::uint8_t> value);
    Result<CommandOutcome> purge(std::span<const std::uint8_t> value);

    // Changes the control flags as `change` says; the answer's settings line when they changed.
    template <typename Change>
    std::string change_cflag(Change&& change);
    ktermios settings();
    std::uint8_t outbound_flow();
    std::uint8_t inbound_flow();
    std::uint8_t modem_state_levels();
    std::uint8_t line_state_levels();
    Snapshot snapshot();

    sim::kernel::SerialCore& core_;
    sim::kernel::FileHandle file_;
    unsigned line_;
    bool break_on_ = false;
    bool client_suspended_ = false;
    std::uint8_t modemstate_mask_ = default_modemstate_mask;
    std::uint8_t linestate_mask_ = default_linestate_mask;
    std::optional<Snapshot> modem_seen_;
    std::optional<std::uint8_t> modem_sent_;
    std::optional<uart_icount> line_counters_seen_;
    std::uint8_t line_levels_sent_ = 0;
};

}  // namespace lab::serve
