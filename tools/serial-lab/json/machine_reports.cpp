// The machine-readable form of what the lab shows about the whole machine: the clock, the
// placed hardware, and a transfer between two ports.
#include "sim/hw/line/impairment.h"
#include "tools/serial-lab/json/json_line.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/machine/irq_view.h"
#include "tools/serial-lab/machine/lab_machine.h"
#include "tools/serial-lab/machine/line_format_words.h"

namespace lab {
namespace {

// A value outside the listed enumerators is written as "?" rather than failing.
std::string_view access_name(RegisterAccess access) {
    switch (access) {
    case RegisterAccess::port_io:
        return "io";
    case RegisterAccess::hub6:
        return "hub6";
    case RegisterAccess::mem8:
        return "mem8";
    case RegisterAccess::mem32:
        return "mem32";
    case RegisterAccess::mem8_quirk:
        return "mem8_quirk";
    }
    return "?";
}

// An absent value becomes JSON null, so the key is still there and every object has the same
// fields.
JsonObject or_null(bool present, JsonObject value) {
    return present ? std::move(value) : JsonObject(nullptr);
}

// One placed chip with its board. When no chip model is fitted (placed.chip is null), part and
// clock_hz are null while the address and wiring fields are still given.
JsonObject chip_object(const PlacedChip& placed, const PlacedBoard& board) {
    const bool fitted = placed.chip != nullptr;
    JsonObject object{
        {"name", placed.name},
        {"part", or_null(fitted, fitted ? JsonObject(placed.chip->features().part) : JsonObject())},
        {"board", board.name},
        {"board_kind", board_kind_name(board.kind)},
        {"access", access_name(placed.address.access)},
        {"base", placed.address.base},
        {"reg_shift", placed.address.reg_shift},
    };
    // Only hub6 access has this field; it is hub6_index shifted right by 3, so indexes 0 to 7 give
    // 0 and 19 gives 2.
    if (placed.address.access == RegisterAccess::hub6) object["hub6_port"] = placed.address.hub6_index >> 3;
    const auto& wiring = placed.wiring;
    // With no interrupt line wired, irq and trigger are both null rather than a number and a
    // default trigger.
    object["irq"] =
        or_null(wiring.line.has_value(),
                wiring.line ? JsonObject(static_cast<std::uint32_t>(*wiring.line)) : JsonObject());
    object["trigger"] =
        or_null(wiring.line.has_value(), wiring.trigger == sim::hw::Trigger::edge ? "edge" : "level");
    object["clock_hz"] = or_null(fitted, placed.clock_hz);
    // Null when nothing is attached, not an empty value.
    object["attached"] = or_null(!placed.attached.empty(), placed.attached);
    return object;
}

// One impaired sender, keyed "host" or "chip" by which side sends, with its settings beside the
// counters the line has kept. Durations go out as their count() under the _ns keys.
JsonObject impairment_object(const ImpairedSender& sender) {
    const sim::hw::ImpairedLine& line = *sender.line;
    const sim::hw::ImpairmentSettings& settings = line.settings();
    const sim::hw::ImpairmentCounters& counters = line.counters();
    const auto nanoseconds = [](sim::hw::Duration d) { return d.count(); };
    // A mean burst of 1 or less is written as 1.0 (0 gives 1.0, 3.5 stays 3.5).
    return JsonObject{{sender.host ? "host" : "chip", sender.name},
                      {"ber", settings.bit_error_rate},
                      {"burst", settings.mean_burst > 1 ? settings.mean_burst : 1.0},
                      {"glitches_per_second", settings.glitches_per_second},
                      {"glitch_width_ns", nanoseconds(settings.glitch_width)},
                      {"delay_ns", nanoseconds(settings.delay)},
                      {"jitter_ns", nanoseconds(settings.jitter)},
                      {"seed", settings.seed},
                      {"dropped", line.dropped()},
                      {"bits", counters.bits},
                      {"bits_flipped", counters.bits_flipped},
                      {"bursts", counters.bursts},
                      {"glitches", counters.glitches},
                      {"drops", counters.drops}};
}

// Shared by impairments_json and hardware_json, so both show impairments in the same form; an
// empty span gives [].
JsonObject impairments_array(std::span<const ImpairedSender> lines) {
    JsonObject objects = JsonObject::array();
    for (const ImpairedSender& sender : lines) objects.push_back(impairment_object(sender));
    return objects;
}

}  // namespace

std::string impairments_json(std::span<const ImpairedSender> lines) {
    return json_line(JsonObject{{"command", "impair"}, {"lines", impairments_array(lines)}});
}

// One object per interrupt line, with the chips wired to it and the handlers registered on it as
// nested arrays. A line with neither gets empty arrays, not null.
std::string irq_json(std::span<const IrqLineView> lines) {
    JsonObject objects = JsonObject::array();
    for (const auto& view : lines) {
        JsonObject wired = JsonObject::array();
        for (const auto& chip : view.wired)
            wired.push_back(
                {{"name", chip.name}, {"intr_high", chip.intr_high}, {"unplugged", chip.unplugged}});
        JsonObject handlers = JsonObject::array();
        for (const auto& handler : view.handlers)
            handlers.push_back({{"name", handler.name}, {"shared", handler.shared}});
        objects.push_back({
            {"irq", view.line},
            {"trigger", view.trigger == sim::hw::Trigger::edge ? "edge" : "level"},
            {"wire_high", view.level},
            {"pending", view.pending},
            {"drivers", view.drivers},
            {"wired", std::move(wired)},
            {"handlers", std::move(handlers)},
            {"count", view.count},
            {"disabled", view.disabled},
            {"latency_ns", view.latency_ns},
            {"jitter_ns", view.jitter_ns},
        });
    }
    return json_line(JsonObject{{"command", "irq"}, {"lines", std::move(objects)}});
}

std::string time_json(const ClockReading& clock) {
    return json_line(JsonObject{
        {"command", "time"}, {"time_ns", clock.time_ns}, {"jiffies", clock.jiffies}, {"hz", clock.hz}});
}

// Chips are listed board by board, in each board's own chip order; a name the hardware cannot
// resolve to a placed chip is left out rather than written as null.
std::string hardware_json(LabMachine& machine) {
    Hardware& hardware = machine.hardware();
    JsonObject chips = JsonObject::array();
    for (const PlacedBoard* board : hardware.boards()) {
        for (const auto& chip_name : board->chips) {
            if (const PlacedChip* placed = hardware.chip(chip_name))
                chips.push_back(chip_object(*placed, *board));
        }
    }
    JsonObject hosts = JsonObject::array();
    for (const PlacedHost* placed : hardware.hosts()) {
        // A host's baud and framing come from its endpoint's current settings, so they show any
        // change made since it was placed.
        const auto& settings = placed->endpoint->settings();
        hosts.push_back(JsonObject{{"name", placed->name},
                                   {"chip", placed->chip},
                                   {"baud", settings.baud},
                                   {"framing", format_line_format(settings.format)}});
    }
    JsonObject devices = JsonObject::array();
    for (const auto& device : machine.board_devices())
        devices.push_back(JsonObject{{"bus_id", device.bus_id}, {"described_as", device.described_as}});
    return json_line(JsonObject{{"command", "hardware"},
                                {"chips", std::move(chips)},
                                {"hosts", std::move(hosts)},
                                {"impairments", impairments_array(hardware.impairments())},
                                {"board_devices", std::move(devices)}});
}

// Absent optional values (throughput, utilisation, either side's counters) become null, so the
// line always has the same keys.
std::string transfer_json(const TransferSummary& summary) {
    const auto optional_number = [](const std::optional<double>& value) {
        return value ? JsonObject(*value) : JsonObject(nullptr);
    };
    const auto optional_counters = [](const std::optional<uart_icount>& counts) {
        return counts ? counters_object(*counts) : JsonObject(nullptr);
    };
    // Overruns and tty-buffer drops are grouped under lost_to. bits_per_character is written as an
    // integer when whole: 10.0 gives 10, 10.5 stays 10.5.
    return json_line(JsonObject{
        {"command", "transfer"},
        {"from", summary.from},
        {"to", summary.to},
        {"what", summary.what},
        {"rate_baud", summary.rate_baud},
        {"discarded_bytes", summary.discarded_bytes},
        {"sent_bytes", summary.sent_bytes},
        {"received_bytes", summary.received_bytes},
        {"lost_bytes", summary.lost_bytes},
        {"lost_to", {{"overruns", summary.overruns}, {"tty_full", summary.tty_dropped}}},
        {"equal", summary.equal},
        {"flagged", summary.flagged},
        {"data_bits", summary.data_bits},
        {"time_ns", summary.time_ns},
        // A whole number stays an integer; one and a half stop bits make a half.
        {"bits_per_character", summary.bits_per_character == static_cast<int>(summary.bits_per_character)
                                   ? JsonObject(static_cast<int>(summary.bits_per_character))
                                   : JsonObject(summary.bits_per_character)},
        {"throughput_bytes_per_s", optional_number(summary.throughput_bytes_per_s)},
        {"line_utilisation_percent", optional_number(summary.line_utilisation_percent)},
        {"counters",
         {{"from", optional_counters(summary.sender_counters)},
          {"to", optional_counters(summary.receiver_counters)}}},
    });
}

}  // namespace lab
