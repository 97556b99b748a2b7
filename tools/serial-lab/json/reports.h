// The machine-readable form of the lab's reports: each function returns one JSON object on one
// line (newline included). The README's "Machine-readable output" lists every field. The
// commands gather what they show; the same data goes to their text or here.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/serial/kernel/serial8250.h"
#include "drivers/serial/kernel/serial_core.h"
#include "drivers/serial/kernel/termios.h"
#include "sim/kernel/log/kernel_log.h"
#include "sim/kernel/tty/received_char.h"
#include "tools/serial-lab/machine/driver_port_fields.h"
#include "tools/serial-lab/machine/impairment_words.h"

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
std::string port_json(const uart_port& port, const DriverPortFields& uart, const PortRecordNames& names);

// regs CHIP
std::string registers_json(const PlacedChip& placed);

// hardware
std::string hardware_json(LabMachine& machine);

// impair: every impaired line, by the chip or host endpoint that sends on it.
std::string impairments_json(std::span<const ImpairedSender> lines);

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
    // Bytes that can no longer come: the sender was done and the line quiet. The receiver's
    // overruns and the characters its tty had no room for say where they went.
    std::size_t lost_bytes = 0;
    unsigned long overruns = 0;
    unsigned long tty_dropped = 0;
    bool equal = false;
    std::size_t flagged = 0;  // characters that arrived with an error flag
    unsigned data_bits = 8;
    std::int64_t time_ns = 0;
    double bits_per_character = 0;                 // 8.5 for 5 data bits, parity and one and a half stop bits
    std::optional<double> throughput_bytes_per_s;  // none for a transfer that took no time
    std::optional<double> line_utilisation_percent;
    std::optional<uart_icount> sender_counters;
    std::optional<uart_icount> receiver_counters;
};
std::string transfer_json(const TransferSummary& summary);

// read ttySN: the bytes as hex and as text, each byte's flag, and what the read found around them.
struct ReadReport {
    unsigned line = 0;
    std::span<const sim::kernel::ReceivedChar> received;
    bool end_of_file = false;  // the read returned nothing: end of file, or a hang-up
    bool hung_up = false;
    std::size_t more_waiting = 0;      // bytes the read left for the next one
    std::size_t waiting_for_line = 0;  // bytes held back until a newline ends their line
    // Breaks since the last read that came as plain 0 bytes (no brkint, no parmrk).
    std::uint32_t unmarked_breaks = 0;
};
std::string read_json(const ReadReport& report);

// wait CONDITION: whether it held, after how long, and what there was when it did not.
struct WaitReport {
    std::string_view condition;
    bool met = false;
    std::int64_t waited_ns = 0;
    std::int64_t time_ns = 0;
    std::string state;  // what there was at the end, as the error line says it
};
std::string wait_json(const WaitReport& report);

// modem ttySN: every line the port drives and every line it reads, true while asserted.
struct ModemLineState {
    std::string_view name;
    bool asserted = false;
};
std::string modem_json(unsigned line, std::span<const ModemLineState> outputs,
                       std::span<const ModemLineState> inputs);

// dmesg: the kernel log's lines with their priority and time.
std::string dmesg_json(const std::deque<sim::kernel::LogRecord>& records);

}  // namespace lab
