// The Telnet Com Port Control Option (RFC 2217): its option number, command codes and values.
// A client sends a command with its code; the server answers with the code plus 100.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lab::serve {

inline constexpr std::uint8_t com_port_option = 44;
inline constexpr std::uint8_t server_reply_offset = 100;

enum class ComPortCommand : std::uint8_t {
    signature = 0,
    set_baudrate = 1,
    set_datasize = 2,
    set_parity = 3,
    set_stopsize = 4,
    set_control = 5,
    notify_linestate = 6,
    notify_modemstate = 7,
    flowcontrol_suspend = 8,
    flowcontrol_resume = 9,
    set_linestate_mask = 10,
    set_modemstate_mask = 11,
    purge_data = 12,
};
inline constexpr std::uint8_t last_com_port_command = 12;

// The name the RFC gives a command, for messages: "SET-BAUDRATE".
std::string_view command_name(ComPortCommand command);
std::optional<ComPortCommand> command_from_code(std::uint8_t code);

// Value 0 of SET-DATASIZE, SET-PARITY and SET-STOPSIZE, and 0 as SET-BAUDRATE's rate, asks for
// the current setting without changing it.
inline constexpr std::uint8_t request_current = 0;

namespace parity_value {
inline constexpr std::uint8_t none = 1, odd = 2, even = 3, mark = 4, space = 5;
}
namespace stopsize_value {
inline constexpr std::uint8_t one = 1, two = 2, one_and_a_half = 3;
}

// SET-CONTROL values.
namespace control_value {
inline constexpr std::uint8_t request_outbound_flow = 0;
inline constexpr std::uint8_t outbound_flow_none = 1;
inline constexpr std::uint8_t outbound_flow_xon_xoff = 2;
inline constexpr std::uint8_t outbound_flow_hardware = 3;
inline constexpr std::uint8_t request_break = 4;
inline constexpr std::uint8_t break_on = 5;
inline constexpr std::uint8_t break_off = 6;
inline constexpr std::uint8_t request_dtr = 7;
inline constexpr std::uint8_t dtr_on = 8;
inline constexpr std::uint8_t dtr_off = 9;
inline constexpr std::uint8_t request_rts = 10;
inline constexpr std::uint8_t rts_on = 11;
inline constexpr std::uint8_t rts_off = 12;
inline constexpr std::uint8_t request_inbound_flow = 13;
inline constexpr std::uint8_t inbound_flow_none = 14;
inline constexpr std::uint8_t inbound_flow_xon_xoff = 15;
inline constexpr std::uint8_t inbound_flow_hardware = 16;
inline constexpr std::uint8_t outbound_flow_dcd = 17;
inline constexpr std::uint8_t inbound_flow_dtr = 18;
inline constexpr std::uint8_t outbound_flow_dsr = 19;
inline constexpr std::uint8_t last = 19;
}  // namespace control_value

// NOTIFY-LINESTATE bits.
namespace linestate_bit {
inline constexpr std::uint8_t data_ready = 0x01;
inline constexpr std::uint8_t overrun_error = 0x02;
inline constexpr std::uint8_t parity_error = 0x04;
inline constexpr std::uint8_t framing_error = 0x08;
inline constexpr std::uint8_t break_detect = 0x10;
inline constexpr std::uint8_t holding_register_empty = 0x20;
inline constexpr std::uint8_t shift_register_empty = 0x40;
inline constexpr std::uint8_t timeout_error = 0x80;
// Events rather than levels: reported once when they happen.
inline constexpr std::uint8_t errors = overrun_error | parity_error | framing_error | break_detect;
}  // namespace linestate_bit

// NOTIFY-MODEMSTATE bits.
namespace modemstate_bit {
inline constexpr std::uint8_t delta_cts = 0x01;
inline constexpr std::uint8_t delta_dsr = 0x02;
inline constexpr std::uint8_t trailing_edge_ri = 0x04;
inline constexpr std::uint8_t delta_cd = 0x08;
inline constexpr std::uint8_t cts = 0x10;
inline constexpr std::uint8_t dsr = 0x20;
inline constexpr std::uint8_t ri = 0x40;
inline constexpr std::uint8_t cd = 0x80;
}  // namespace modemstate_bit

// PURGE-DATA values.
namespace purge_value {
inline constexpr std::uint8_t receive = 1, transmit = 2, both = 3;
}

// The masks a connection starts with: every modem-state change, no line-state change.
inline constexpr std::uint8_t default_modemstate_mask = 0xff;
inline constexpr std::uint8_t default_linestate_mask = 0x00;

}  // namespace lab::serve
