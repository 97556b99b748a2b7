// The machine-readable form of what the lab shows about one port or chip: counters, the
// driver's port record, a chip's registers, the stty settings and the serial information.
#include <fmt/format.h>

#include "tools/serial-lab/json/json_line.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/machine/hardware.h"
#include "tools/serial-lab/machine/line_format_words.h"
#include "tools/serial-lab/machine/port_flag_words.h"
#include "tools/serial-lab/tty/setserial_words.h"
#include "tools/serial-lab/tty/stty_words.h"

namespace lab {
namespace {

std::string tty_name(unsigned line) { return fmt::format("ttyS{}", line); }

}  // namespace

// Returns an object rather than a line so that counters_json can merge the counters into each
// port's entry after its device name.
JsonObject counters_object(const uart_icount& counts) {
    return JsonObject{{"rx", counts.rx_chars},        {"tx", counts.tx_chars},
                      {"frame", counts.frame_errors}, {"parity", counts.parity_errors},
                      {"overrun", counts.overruns},   {"break", counts.breaks},
                      {"cts", counts.cts_changes},    {"dsr", counts.dsr_changes},
                      {"dcd", counts.dcd_changes},    {"ri", counts.ring_edges}};
}

// One array entry per port, in the order given; an empty span still yields a "ports" key holding
// an empty array.
std::string counters_json(std::span<const PortCounters> ports) {
    JsonObject list = JsonObject::array();
    for (const auto& port : ports) {
        // The device key is set first and the counters merged after it, so every entry begins with
        // its device name.
        JsonObject entry{{"device", tty_name(port.line)}};
        entry.update(counters_object(port.counts));
        list.push_back(std::move(entry));
    }
    return json_line(JsonObject{{"command", "counters"}, {"ports", std::move(list)}});
}

// Joins three sources: the serial core's port record, the driver's own fields read by name, and
// the names the text form prints beside the numbers. The mapped window and the open state are
// printed as whether their pointers are set, never as the pointers; the port flags come both as a
// number and as the words of their text form, split on '|'.
std::string port_json(const uart_port& port, const DriverPortFields& uart, const PortRecordNames& names) {
    JsonObject object{
        {"command", "port"},
        {"device", tty_name(port.line_index)},
        {"type", port.uart_type},
        {"type_name", names.type_name},
        {"access", names.access},
        {"io_base", port.io_base},
        {"reg_window_phys", port.reg_window_phys},
        {"window_mapped", port.reg_window != nullptr},
        {"reg_shift", port.reg_shift},
        {"hub6_index", port.hub6_index},
        {"irq", port.irq_line},
        {"clock_hz", port.uart_clock_hz},
        {"fifo_depth", port.fifo_depth},
        {"tx_load_size", uart.tx_load_size},
        {"fifo_timeout_ticks", port.fifo_timeout},
        {"port_flags", port.port_flags},
        {"port_flag_names", split_words(format_port_flags(port.port_flags), '|')},
        {"cap_flags", uart.cap_flags},
        {"quirk_flags", uart.quirk_flags},
        {"modem_ctrl", port.modem_ctrl},
        {"shadows",
         {{"IER", uart.ier_shadow},
          {"LCR", uart.lcr_shadow},
          {"MCR", uart.mcr_shadow},
          {"ACR", uart.acr_shadow}}},
        {"mcr_mask", uart.mcr_mask},
        {"mcr_force", uart.mcr_force},
        {"rx_status_mask", port.rx_status_mask},
        {"rx_ignore_mask", port.rx_ignore_mask},
        {"open", port.core_state != nullptr},
    };
    return json_line(object);
}

// An empty socket yields only the command, the chip name and empty_socket set to true, since there
// is no chip to read registers or settings from.
std::string registers_json(const PlacedChip& placed) {
    JsonObject object{{"command", "regs"}, {"chip", placed.name}, {"empty_socket", !placed.chip}};
    if (!placed.chip) return json_line(object);
    sim::hw::UartChip& chip = *placed.chip;
    JsonObject registers = JsonObject::object();
    // Every register index from 0 up to the count is read with peek and keyed by the chip's own
    // register name for that index.
    for (unsigned reg = 0; reg < sim::hw::uart_reg::count; ++reg)
        registers[std::string(chip.register_name(reg, false))] = chip.peek(reg);
    const unsigned divisor = chip.divisor();
    const auto path = chip.clock_path();
    // The rate is 1e12 divided by the bit time, so a bit time of 104166667 gives about 9600; a bit
    // time of 0 gives a rate of 0.0 rather than a division by zero.
    object.update(JsonObject{
        {"part", chip.features().part},
        {"registers", std::move(registers)},
        {"divisor", divisor},
        // The rate the chip runs at, through its prescaler and sample clock.
        {"rate_bps", chip.bit_time() == 0 ? 0.0 : 1e12 / static_cast<double>(chip.bit_time())},
        {"clock_hz", chip.input_clock()},
        {"prescaler", {path.prescale_numerator, path.prescale_denominator}},
        {"samples_per_bit", path.samples_per_bit},
        {"framing", format_line_format(chip.line_format())},
        {"efr", chip.efr()},
        {"loopback", chip.loopback()},
        {"break", chip.break_active()},
        {"asleep", chip.asleep()},
        {"fifo_enabled", chip.fifo_enabled()},
        {"fifo_depth", chip.fifo_depth()},
        {"rx_trigger_level", chip.rx_trigger_level()},
        {"rx_fifo_bytes", chip.rx_level()},
        {"tx_fifo_bytes", chip.tx_level()},
        {"shifting", chip.transmitter_busy()},
        {"interrupt_output", chip.interrupt_output()},
        {"rts", chip.rts_output()},
        {"dtr", chip.dtr_output()},
        {"out1", chip.out1()},
        {"out2", chip.out2()},
    });
    return json_line(object);
}

// Every value except the four raw flag words comes from stty_report, so the JSON and the text show
// the same reading of the settings.
std::string stty_json(unsigned line, const ktermios& settings) {
    const SttyReport report = stty_report(settings);
    JsonObject shown = JsonObject::object();
    JsonObject values = JsonObject::object();
    // Each control character goes into two maps under the same name: one with the text shown for
    // it, one with its value.
    for (const auto& control : report.control_characters) {
        shown[std::string(control.name)] = control.shown;
        values[std::string(control.name)] = control.value;
    }
    JsonObject flags = JsonObject::object();
    for (const auto& flag : report.flags) flags[std::string(flag.name)] = flag.on;
    JsonObject delays = JsonObject::object();
    for (const auto& delay : report.delays) delays[std::string(delay.kind)] = delay.word;
    // A speed the report could not give is written as null rather than left out, so the key is
    // always present.
    JsonObject object{
        {"command", "stty"},
        {"device", tty_name(line)},
        {"speed_baud", report.speed_baud ? JsonObject(*report.speed_baud) : JsonObject(nullptr)},
        {"line", report.line},
        {"control_characters", std::move(shown)},
        {"control_character_values", std::move(values)},
        {"min", report.min},
        {"time_ds", report.time},
        {"data_bits", report.data_bits},
        {"flags", std::move(flags)},
        {"delays", std::move(delays)},
        {"iflag", settings.c_iflag},
        {"oflag", settings.c_oflag},
        {"cflag", settings.c_cflag},
        {"lflag", settings.c_lflag},
    };
    return json_line(object);
}

// The flag names come from the same words the text form prints, split on spaces.
std::string setserial_json(const SerialInfo& info) {
    JsonObject object{
        {"command", "setserial"},
        {"device", fmt::format("ttyS{}", info.line)},
        {"line", info.line},
        {"uart", info.type_name},
        {"type", info.type},
        {"port", info.port},
        {"iomem_base", info.iomem_base},
        {"irq", info.irq},
        {"baud_base", info.baud_base},
        {"close_delay_cs", info.close_delay},
        {"divisor", info.custom_divisor},
        {"closing_wait_cs", info.closing_wait},
        {"xmit_fifo_size", info.xmit_fifo_size},
        {"io_type", info.io_type},
        {"hub6", info.hub6},
        {"reg_shift", info.reg_shift},
        {"flags", info.flags},
        {"flag_names", split_words(format_serial_flags(info.flags), ' ')},
    };
    return json_line(object);
}

}  // namespace lab
