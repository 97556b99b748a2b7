/*
 * Answers RFC 2217 COM-PORT-OPTION subnegotiations for one ttyS file and builds the line-state and
 * modem-state notifications. handle() checks the command byte and sends each command to a setter.
 * The setter changes termios or the core's line settings through SerialCore, then reads the port
 * back, so the reply states what the port actually took rather than what was asked. change_cflag
 * reports a described change only when cflag or iflag really moved. The notification methods keep
 * the last snapshot and the last levels sent between calls, so each call reports edges and counter
 * increases since the previous one and returns nothing when there is nothing new.
 */
#include "tools/serial-lab/serve/port_control.h"

#include <array>

#include <fmt/format.h>

#include "sim/kernel/serial_core/baud.h"
#include "tools/serial-lab/tty/pass_through.h"

namespace lab::serve {
namespace {

using sim::kernel::FlushQueues;

// Every value problem becomes an Error whose text names the command, e.g. "malformed SET-PARITY
// (parity 9)".
Error malformed(ComPortCommand command, std::string_view problem) {
    return error(fmt::format("malformed {} ({})", command_name(command), problem));
}

// For commands whose value is a single byte: any other length, including none, is malformed, e.g.
// two bytes give "2 value bytes, 1 expected".
Result<std::uint8_t> one_byte(ComPortCommand command, std::span<const std::uint8_t> value) {
    if (value.size() != 1) return malformed(command, fmt::format("{} value bytes, 1 expected", value.size()));
    return value[0];
}

// Builds the server's reply: the command code raised by server_reply_offset, so SET-BAUDRATE (1)
// is answered as 101, followed by the value bytes unchanged. Callers add settings_changed, refused
// or purged themselves.
CommandOutcome answer(ComPortCommand command, std::span<const std::uint8_t> value) {
    CommandOutcome outcome;
    outcome.reply.push_back(
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(command) + server_reply_offset));
    // Byte by byte: GCC 12 misjudges the bounds of a ranged insert here (-Warray-bounds).
    for (const std::uint8_t byte : value) outcome.reply.push_back(byte);
    return outcome;
}

// Single-byte form; the span points at the parameter, which lives until the inner call has pushed
// its byte into the reply.
CommandOutcome answer(ComPortCommand command, std::uint8_t value) {
    return answer(command, std::span<const std::uint8_t>(&value, 1));
}

// Any difference counts, not only a larger number, so a counter that wraps past its 32-bit limit
// still shows a change.
bool counted_more(std::uint32_t now, std::uint32_t before) { return now != before; }

}  // namespace

PortControl::PortControl(sim::kernel::SerialCore& core, sim::kernel::FileHandle file, unsigned line)
    : core_(core), file_(file), line_(line) {}

// If get_termios yields nothing, a zero-initialized ktermios is returned; the answers below then
// read five data bits (CS5 is 0), no parity and one stop bit.
ktermios PortControl::settings() {
    auto current = core_.get_termios(file_);
    return current ? *current : ktermios{};
}

// Applies a change to a copy of the current settings and returns describe_line's text only when
// c_cflag or c_iflag really moved. An empty string means no change was needed, set_termios refused
// it, or the port kept its old values.
template <typename Change>
std::string PortControl::change_cflag(Change&& change) {
    const ktermios before = settings();
    ktermios wanted = before;
    change(wanted);
    // Skipping a no-op keeps the port from being set again and the caller from logging a change,
    // e.g. SET-DATASIZE 8 on a line already at CS8.
    if (wanted.c_cflag == before.c_cflag && wanted.c_iflag == before.c_iflag) return {};
    // A refusal leaves the port as it was; the answer reads the settings back either way.
    if (!core_.set_termios(file_, wanted)) return {};
    const ktermios after = settings();
    // The core may adjust or ignore parts of the request, so success is judged on the values read
    // back.
    if (after.c_cflag == before.c_cflag && after.c_iflag == before.c_iflag) return {};
    return describe_line(after);
}

// Byte 0 is the command code and the rest is its value. An empty body, an unknown code or a
// malformed value returns an error; a CommandOutcome with no reply bytes means nothing is to be
// answered.
Result<CommandOutcome> PortControl::handle(std::span<const std::uint8_t> subnegotiation) {
    if (subnegotiation.empty()) return error("empty COM-PORT-OPTION subnegotiation");
    const auto command = command_from_code(subnegotiation[0]);
    if (!command) return error(fmt::format("unknown COM-PORT-OPTION command {}", subnegotiation[0]));
    const auto value = subnegotiation.subspan(1);
    switch (*command) {
    case ComPortCommand::signature: {
        // A client's own signature needs no answer; an empty one asks for ours.
        if (!value.empty()) return CommandOutcome{};
        const std::string text = fmt::format("serial-lab ttyS{}", line_);
        return answer(*command, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    case ComPortCommand::set_baudrate:
        return set_baudrate(value);
    case ComPortCommand::set_datasize:
        return set_datasize(value);
    case ComPortCommand::set_parity:
        return set_parity(value);
    case ComPortCommand::set_stopsize:
        return set_stopsize(value);
    case ComPortCommand::set_control:
        return set_control(value);
    case ComPortCommand::notify_linestate:
        // Not a client command in the RFC; clients that poll send it to ask for the state.
        return answer(*command, line_state_levels());
    // Answered like a poll: the current modem levels in the high four bits, with no delta bits.
    case ComPortCommand::notify_modemstate:
        return answer(*command, modem_state_levels());
    case ComPortCommand::flowcontrol_suspend:
    case ComPortCommand::flowcontrol_resume:
        if (!value.empty()) return malformed(*command, "a value where none belongs");
        // Neither command is answered; only this flag records whether the client has paused.
        client_suspended_ = *command == ComPortCommand::flowcontrol_suspend;
        return CommandOutcome{};
    case ComPortCommand::set_linestate_mask:
    case ComPortCommand::set_modemstate_mask: {
        auto mask = one_byte(*command, value);
        if (!mask) return mask.error();
        (*command == ComPortCommand::set_linestate_mask ? linestate_mask_ : modemstate_mask_) = *mask;
        // Forgetting what was last sent makes the next modem_state_notification send the levels
        // under the new mask even if no line moved.
        if (*command == ComPortCommand::set_modemstate_mask) modem_sent_.reset();
        return answer(*command, *mask);
    }
    case ComPortCommand::purge_data:
        return purge(value);
    }
    // Reached only for an enum value with no case above; command_from_code never yields one.
    return error("unknown COM-PORT-OPTION command");
}

// The value is the rate as four bytes, most significant first, e.g. 00 01 C2 00 is 115200 bit/s.
Result<CommandOutcome> PortControl::set_baudrate(std::span<const std::uint8_t> value) {
    if (value.size() != 4)
        return malformed(ComPortCommand::set_baudrate,
                         fmt::format("{} value bytes, 4 expected", value.size()));
    const std::uint32_t rate = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                               (std::uint32_t{value[2]} << 8) | value[3];
    CommandOutcome outcome;
    // A rate without a speed code is one this kernel cannot ask for: the port keeps its own.
    if (rate != 0) {
        if (const auto code = sim::kernel::baud::code_of(rate)) {
            outcome.settings_changed =
                change_cflag([&](ktermios& t) { t.c_cflag = (t.c_cflag & ~CBAUD) | *code; });
        }
    }
    // The reply carries the rate in force, read back, or 0 if rate_of cannot name it, encoded
    // big-endian like the request.
    const std::uint32_t taken = sim::kernel::baud::rate_of(settings().c_cflag).value_or(0);
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(taken >> 24), static_cast<std::uint8_t>(taken >> 16),
        static_cast<std::uint8_t>(taken >> 8), static_cast<std::uint8_t>(taken)};
    auto reply = answer(ComPortCommand::set_baudrate, bytes);
    reply.settings_changed = std::move(outcome.settings_changed);
    // E.g. if a request for 12345 leaves the port at 9600, the answer is 9600 and refused explains
    // why.
    if (rate != 0 && taken != rate)
        reply.refused =
            fmt::format("asked for {} bit/s; the port cannot run at it and stays at {} bit/s", rate, taken);
    return reply;
}

// Accepts 5 to 8 data bits, or 0 to ask; anything else is malformed and changes nothing.
Result<CommandOutcome> PortControl::set_datasize(std::span<const std::uint8_t> value) {
    auto size = one_byte(ComPortCommand::set_datasize, value);
    if (!size) return size.error();
    if (*size != request_current && (*size < 5 || *size > 8))
        return malformed(ComPortCommand::set_datasize, fmt::format("{} data bits", *size));
    // Indexed by data bits minus 5, so 7 selects CS7.
    static constexpr std::array<tcflag_t, 4> sizes{CS5, CS6, CS7, CS8};
    std::string changed;
    if (*size != request_current)
        changed = change_cflag([&](ktermios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | sizes[*size - 5]; });
    // The size is derived from the CSIZE field: shifted right by 4 it is 0 to 3 in Linux termios,
    // so CS8 (0x30) gives 5 + 3 = 8.
    auto reply = answer(ComPortCommand::set_datasize,
                        static_cast<std::uint8_t>(5 + ((settings().c_cflag & CSIZE) >> 4)));
    reply.settings_changed = std::move(changed);
    return reply;
}

Result<CommandOutcome> PortControl::set_parity(std::span<const std::uint8_t> value) {
    auto parity = one_byte(ComPortCommand::set_parity, value);
    if (!parity) return parity.error();
    // Values 0 (ask) to 5 (space) are accepted; 6 and up are malformed.
    if (*parity > parity_value::space)
        return malformed(ComPortCommand::set_parity, fmt::format("parity {}", *parity));
    std::string changed;
    if (*parity != request_current) {
        // Indexed by the RFC parity value. Entry 1 (none) clears all three bits; with CMSPAR set,
        // PARODD selects mark and its absence space.
        static constexpr std::array<tcflag_t, 6> flags{
            0, 0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR,
        };
        changed = change_cflag(
            [&](ktermios& t) { t.c_cflag = (t.c_cflag & ~(PARENB | PARODD | CMSPAR)) | flags[*parity]; });
    }
    const tcflag_t cflag = settings().c_cflag;
    // Read back with the same mapping, so the answer reports the parity in force even when the
    // change was refused.
    const std::uint8_t taken = (cflag & PARENB) == 0 ? parity_value::none
                               : (cflag & CMSPAR) != 0
                                   ? ((cflag & PARODD) != 0 ? parity_value::mark : parity_value::space)
                               : (cflag & PARODD) != 0 ? parity_value::odd
                                                       : parity_value::even;
    auto reply = answer(ComPortCommand::set_parity, taken);
    reply.settings_changed = std::move(changed);
    return reply;
}

Result<CommandOutcome> PortControl::set_stopsize(std::span<const std::uint8_t> value) {
    auto stop = one_byte(ComPortCommand::set_stopsize, value);
    if (!stop) return stop.error();
    if (*stop > stopsize_value::one_and_a_half)
        return malformed(ComPortCommand::set_stopsize, fmt::format("stop size {}", *stop));
    std::string changed;
    const bool five_bits = (settings().c_cflag & CSIZE) == CS5;
    // The UART's long stop is one and a half bits on five-bit words and two bits otherwise, so
    // each of the two can only be had with its own word length.
    const bool possible = *stop == stopsize_value::one || (*stop == stopsize_value::two && !five_bits) ||
                          (*stop == stopsize_value::one_and_a_half && five_bits);
    // An impossible request changes nothing; e.g. 1.5 on an eight-bit line leaves CSTOPB as it is,
    // answers the current stop size and sets a refusal.
    if (*stop != request_current && possible) {
        // Both 2 and 1.5 set the same CSTOPB bit; only the word length tells them apart.
        changed = change_cflag([&](ktermios& t) {
            if (*stop == stopsize_value::one)
                t.c_cflag &= ~CSTOPB;
            else
                t.c_cflag |= CSTOPB;
        });
    }
    const tcflag_t cflag = settings().c_cflag;
    // CSTOPB on a five-bit word is reported as 1.5 and otherwise as 2, matching the check above.
    const std::uint8_t taken = (cflag & CSTOPB) == 0    ? stopsize_value::one
                               : (cflag & CSIZE) == CS5 ? stopsize_value::one_and_a_half
                                                        : stopsize_value::two;
    auto reply = answer(ComPortCommand::set_stopsize, taken);
    reply.settings_changed = std::move(changed);
    if (*stop != request_current && !possible)
        reply.refused = fmt::format("asked for {} stop bits; the UART has them only with {} data bits",
                                    *stop == stopsize_value::two ? "2" : "1.5",
                                    *stop == stopsize_value::two ? "6 to 8" : "5");
    return reply;
}

// Checked in order: CRTSCTS, then the line's dsr_flow setting, then IXON; when several are on, the
// first one found is reported.
std::uint8_t PortControl::outbound_flow() {
    const ktermios t = settings();
    if ((t.c_cflag & CRTSCTS) != 0) return control_value::outbound_flow_hardware;
    if (core_.line_settings(line_).dsr_flow) return control_value::outbound_flow_dsr;
    if ((t.c_iflag & IXON) != 0) return control_value::outbound_flow_xon_xoff;
    return control_value::outbound_flow_none;
}

// CRTSCTS is checked before IXOFF; DTR inbound flow is never reported, as nothing here turns it
// on.
std::uint8_t PortControl::inbound_flow() {
    const ktermios t = settings();
    if ((t.c_cflag & CRTSCTS) != 0) return control_value::inbound_flow_hardware;
    if ((t.c_iflag & IXOFF) != 0) return control_value::inbound_flow_xon_xoff;
    return control_value::inbound_flow_none;
}

Result<CommandOutcome> PortControl::set_control(std::span<const std::uint8_t> value) {
    namespace cv = control_value;
    auto control = one_byte(ComPortCommand::set_control, value);
    if (!control) return control.error();
    if (*control > cv::last) return malformed(ComPortCommand::set_control, fmt::format("value {}", *control));
    std::string changed;
    // DSR flow lives in the core's line settings, not in termios; it is written only when it
    // differs, and the answer reads it back through outbound_flow.
    const auto set_dsr_flow = [&](bool on) {
        auto line_settings = core_.line_settings(line_);
        if (line_settings.dsr_flow == on) return;
        line_settings.dsr_flow = on;
        (void)core_.set_line_settings(line_, line_settings);
    };
    // Every accepted value 0 to 19 sets this below, either in the switch or in the DTR/RTS block
    // after it.
    std::uint8_t taken = 0;
    switch (*control) {
    case cv::outbound_flow_none:
    case cv::outbound_flow_xon_xoff:
    case cv::outbound_flow_hardware:
    case cv::outbound_flow_dsr:
        // Termios has one switch for hardware flow both ways, and the software switches for
        // each way: IXON obeys what arrives, IXOFF sends.
        set_dsr_flow(*control == cv::outbound_flow_dsr);
        // Any outbound choice first clears hardware flow and both software flags, so e.g. outbound
        // none also drops IXOFF and inbound hardware flow.
        changed = change_cflag([&](ktermios& t) {
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag &= ~(IXON | IXOFF);
            if (*control == cv::outbound_flow_hardware) t.c_cflag |= CRTSCTS;
            if (*control == cv::outbound_flow_xon_xoff) t.c_iflag |= IXON | IXOFF;
        });
        [[fallthrough]];
    case cv::request_outbound_flow:
    case cv::outbound_flow_dcd:  // no such flow control in this kernel: the answer says so
        taken = outbound_flow();
        break;
    case cv::inbound_flow_none:
    case cv::inbound_flow_xon_xoff:
    case cv::inbound_flow_hardware:
        // Inbound choices touch only IXOFF and CRTSCTS and leave IXON; since CRTSCTS serves both
        // ways, inbound none also ends outbound hardware flow.
        changed = change_cflag([&](ktermios& t) {
            t.c_iflag &= ~IXOFF;
            t.c_cflag &= ~CRTSCTS;
            if (*control == cv::inbound_flow_hardware) t.c_cflag |= CRTSCTS;
            if (*control == cv::inbound_flow_xon_xoff) t.c_iflag |= IXOFF;
        });
        [[fallthrough]];
    case cv::request_inbound_flow:
    case cv::inbound_flow_dtr:
        taken = inbound_flow();
        break;
    case cv::break_on:
    case cv::break_off:
        // break_on_ changes only when set_break succeeds, so after a failure the answer reports
        // the break state as it was.
        if (core_.set_break(file_, *control == cv::break_on).ok()) break_on_ = *control == cv::break_on;
        [[fallthrough]];
    case cv::request_break:
        taken = break_on_ ? cv::break_on : cv::break_off;
        break;
    // These cases only act; the block below reads the line back for the answer.
    case cv::dtr_on:
    case cv::rts_on:
        (void)core_.raise_modem_lines(file_, *control == cv::dtr_on ? TIOCM_DTR : TIOCM_RTS);
        break;
    case cv::dtr_off:
    case cv::rts_off:
        (void)core_.lower_modem_lines(file_, *control == cv::dtr_off ? TIOCM_DTR : TIOCM_RTS);
        break;
    default:
        break;
    }
    // Values 7 to 9 concern DTR and 10 to 12 RTS; the answer is the level read from the port, or
    // off when the modem lines cannot be read.
    if (*control >= cv::request_dtr && *control <= cv::rts_off) {
        const bool dtr = *control <= cv::dtr_off;
        const auto lines = core_.get_modem_lines(file_);
        const bool up = lines && (*lines & (dtr ? TIOCM_DTR : TIOCM_RTS)) != 0;
        taken = dtr ? (up ? cv::dtr_on : cv::dtr_off) : (up ? cv::rts_on : cv::rts_off);
    }
    auto reply = answer(ComPortCommand::set_control, taken);
    reply.settings_changed = std::move(changed);
    return reply;
}

// Accepts only 1 (receive), 2 (transmit) and 3 (both).
Result<CommandOutcome> PortControl::purge(std::span<const std::uint8_t> value) {
    auto which = one_byte(ComPortCommand::purge_data, value);
    if (!which) return which.error();
    if (*which < purge_value::receive || *which > purge_value::both)
        return malformed(ComPortCommand::purge_data, fmt::format("value {}", *which));
    // The server's receive buffer is what the port received for the client; its transmit
    // buffer what the client sent for the line.
    const FlushQueues queues = *which == purge_value::receive    ? FlushQueues::input
                               : *which == purge_value::transmit ? FlushQueues::output
                                                                 : FlushQueues::both;
    (void)core_.flush(file_, queues);
    // Besides the reply, the outcome carries which buffers were purged, 1 to 3, for the caller.
    auto reply = answer(ComPortCommand::purge_data, *which);
    reply.purged = *which;
    return reply;
}

// Reads modem lines and counters once; a part the core cannot read keeps Snapshot's default value.
PortControl::Snapshot PortControl::snapshot() {
    Snapshot now;
    if (auto lines = core_.get_modem_lines(file_)) now.modem_lines = *lines;
    if (auto counters = core_.get_counters(file_)) now.counters = *counters;
    return now;
}

// Levels only, in the high four bits, for answering polls.
std::uint8_t PortControl::modem_state_levels() {
    namespace mb = modemstate_bit;
    const unsigned lines = snapshot().modem_lines;
    std::uint8_t state = 0;
    if (lines & TIOCM_CTS) state |= mb::cts;
    if (lines & TIOCM_DSR) state |= mb::dsr;
    if (lines & TIOCM_RNG) state |= mb::ri;
    if (lines & TIOCM_CAR) state |= mb::cd;
    return state;
}

// Levels in the high four bits plus changes since the previous call in the low four. The first
// call has nothing to compare and reports levels only.
std::optional<std::uint8_t> PortControl::modem_state_notification() {
    namespace mb = modemstate_bit;
    const Snapshot now = snapshot();
    std::uint8_t state = 0;
    if (now.modem_lines & TIOCM_CTS) state |= mb::cts;
    if (now.modem_lines & TIOCM_DSR) state |= mb::dsr;
    if (now.modem_lines & TIOCM_RNG) state |= mb::ri;
    if (now.modem_lines & TIOCM_CAR) state |= mb::cd;
    if (modem_seen_) {
        // A change is seen in the levels, or in the driver's counters when a line went and
        // came back between two looks.
        const Snapshot& before = *modem_seen_;
        const unsigned moved = now.modem_lines ^ before.modem_lines;
        if ((moved & TIOCM_CTS) || counted_more(now.counters.cts_changes, before.counters.cts_changes))
            state |= mb::delta_cts;
        if ((moved & TIOCM_DSR) || counted_more(now.counters.dsr_changes, before.counters.dsr_changes))
            state |= mb::delta_dsr;
        if ((moved & TIOCM_CAR) || counted_more(now.counters.dcd_changes, before.counters.dcd_changes))
            state |= mb::delta_cd;
        if (((moved & TIOCM_RNG) && !(now.modem_lines & TIOCM_RNG)) ||
            counted_more(now.counters.ring_edges, before.counters.ring_edges))
            state |= mb::trailing_edge_ri;
    }
    modem_seen_ = now;
    const std::uint8_t masked = state & modemstate_mask_;
    // Sent when an unmasked delta bit is set, when the masked levels differ from the last sent, or
    // when nothing has been sent yet; e.g. CTS dropping from 0x30 to 0x20 gives 0x21 under the
    // default mask.
    const bool changed = (state & 0x0f & modemstate_mask_) != 0;
    if (modem_sent_ && !changed && (masked & 0xf0) == (*modem_sent_ & 0xf0)) return std::nullopt;
    modem_sent_ = masked;
    return masked;
}

// data_ready while input waits; both empty bits together when nothing awaits transmission; a query
// the core cannot answer sets no bit.
std::uint8_t PortControl::line_state_levels() {
    namespace lb = linestate_bit;
    std::uint8_t state = 0;
    if (auto waiting = core_.input_pending(file_); waiting && *waiting > 0) state |= lb::data_ready;
    if (auto pending = core_.output_pending(file_); pending && *pending == 0)
        state |= lb::holding_register_empty | lb::shift_register_empty;
    return state;
}

// Error bits are events: a call adds one only when its counter moved since the last call, and an
// unmasked error is always sent. Levels are sent only when they change.
std::optional<std::uint8_t> PortControl::line_state_notification() {
    namespace lb = linestate_bit;
    std::uint8_t state = line_state_levels();
    const uart_icount counters = snapshot().counters;
    if (line_counters_seen_) {
        const uart_icount& before = *line_counters_seen_;
        if (counted_more(counters.overruns, before.overruns)) state |= lb::overrun_error;
        if (counted_more(counters.parity_errors, before.parity_errors)) state |= lb::parity_error;
        if (counted_more(counters.frame_errors, before.frame_errors)) state |= lb::framing_error;
        if (counted_more(counters.breaks, before.breaks)) state |= lb::break_detect;
    }
    line_counters_seen_ = counters;
    const std::uint8_t masked = state & linestate_mask_;
    if ((masked & lb::errors) == 0 && masked == line_levels_sent_) return std::nullopt;
    // The remembered value leaves out the error bits, so a report with errors does not hide the
    // next level change.
    line_levels_sent_ = masked & static_cast<std::uint8_t>(~lb::errors);
    return masked;
}

}  // namespace lab::serve
