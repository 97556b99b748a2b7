// The machine-readable form of what a process sees on a port (read, modem lines), of a wait for
// a condition, and of the kernel log: what a test harness checks most.
#include <fmt/format.h>

#include "tools/serial-lab/json/json_line.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/tty/received_format.h"

namespace lab {

std::string read_json(const ReadReport& report) {
    std::string hex;
    std::string text;
    JsonObject flags = JsonObject::array();
    for (const auto& item : report.received) {
        hex += fmt::format("{:02x}", item.character);
        text += static_cast<char>(item.character);
        flags.push_back(received_flag_name(item.flag));
    }
    // The text is the bytes as UTF-8; a byte that is not (binary data) reads as U+FFFD there,
    // and the hex keeps every byte as it came.
    return json_line(JsonObject{{"command", "read"},
                                {"device", fmt::format("ttyS{}", report.line)},
                                {"count", report.received.size()},
                                {"hex", hex},
                                {"text", text},
                                {"flags", std::move(flags)},
                                {"end_of_file", report.end_of_file},
                                {"hung_up", report.hung_up},
                                {"more_waiting", report.more_waiting},
                                {"waiting_for_newline", report.waiting_for_line},
                                {"unmarked_breaks", report.unmarked_breaks}});
}

std::string wait_json(const WaitReport& report) {
    JsonObject object{{"command", "wait"},
                      {"condition", report.condition},
                      {"met", report.met},
                      {"waited_ns", report.waited_ns},
                      {"time_ns", report.time_ns}};
    object["state"] = report.met ? JsonObject() : JsonObject(report.state);
    return json_line(object);
}

std::string modem_json(unsigned line, std::span<const ModemLineState> outputs,
                       std::span<const ModemLineState> inputs) {
    JsonObject driven = JsonObject::object();
    for (const auto& state : outputs) driven[std::string(state.name)] = state.asserted;
    JsonObject read = JsonObject::object();
    for (const auto& state : inputs) read[std::string(state.name)] = state.asserted;
    return json_line(JsonObject{{"command", "modem"},
                                {"device", fmt::format("ttyS{}", line)},
                                {"outputs", std::move(driven)},
                                {"inputs", std::move(read)}});
}

std::string dmesg_json(const std::deque<sim::kernel::LogRecord>& records) {
    JsonObject lines = JsonObject::array();
    for (const auto& record : records) {
        lines.push_back(JsonObject{{"priority", record.priority},
                                   {"time_ns", record.time.time_since_epoch().count()},
                                   {"text", record.text}});
    }
    return json_line(JsonObject{{"command", "dmesg"}, {"lines", std::move(lines)}});
}

}  // namespace lab
