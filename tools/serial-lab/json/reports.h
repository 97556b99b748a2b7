// The machine-readable form of the lab's reports: each function returns one JSON object on one
// line (newline included). The README's "Machine-readable output" lists every field. The
// commands gather what they show; the same data goes to their text or here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/serial/kernel/serial8250.h"
#include "drivers/serial/kernel/serial_core.h"
#include "drivers/serial/kernel/termios.h"

namespace sim::hw {
class ImpairedLine;
}

namespace lab {

class LabMachine;
struct IrqLineView;
struct PlacedChip;
struct SerialInfo;

// counters ttyS0 ttyS1
struct PortCounters {
    unsigned line = 0;
    uart_icount counts{};
};
std::string counters_json(std::span<const PortCounters> ports);

// time
struct ClockReading {
    std::int64_t time_ns = 0;
    unsigned long jiffies = 0;
    unsigned hz = 0;
};
std::string time_json(const ClockReading& clock);

// port ttyS0: the driver's record, with the names the text shows beside its numbers.
struct PortRecordNames {
    std::string_view type_name;
    std::string_view access;
};
std::string port_json(const uart_port& port, const serial8250_uart& uart, const PortRecordNames& names);

// regs CHIP
std::string registers_json(const PlacedChip& placed);

// hardware
std::string hardware_json(LabMachine& machine);

// impair: every impaired line, by chip.
std::string impairments_json(std::span<const std::pair<std::string, const sim::hw::ImpairedLine*>> lines);

// irq: every line with a chip wired or a handler.
std::string irq_json(std::span<const IrqLineView> lines);

// stty -a
std::string stty_json(unsigned line, const ktermios& settings);

// setserial -a
std::string setserial_json(const SerialInfo& info);

// transfer FROM TO ...: what arrived against what was sent, and both ends' counters after.
struct TransferSummary {
    std::string_view from;
    std::string_view to;
    std::string what;  // a file name or "N pattern bytes"
    std::uint32_t rate_baud = 0;
    std::size_t discarded_bytes = 0;  // waiting at the receiver before the transfer, flushed
    std::size_t sent_bytes = 0;
    std::size_t received_bytes = 0;
    bool equal = false;
    std::size_t flagged = 0;  // characters that arrived with an error flag
    unsigned data_bits = 8;
    std::int64_t time_ns = 0;
    unsigned bits_per_character = 0;
    std::optional<double> throughput_bytes_per_s;  // none for a transfer that took no time
    std::optional<double> line_utilisation_percent;
    std::optional<uart_icount> sender_counters;
    std::optional<uart_icount> receiver_counters;
};
std::string transfer_json(const TransferSummary& summary);

}  // namespace lab
