/*
 * Builds a time-ordered text listing of the characters in a window of a recording: TX frames
 * decoded from their recorded bit levels, TX breaks with the instant each one ends, and RX
 * characters with the errors the receiver flagged. Records are filtered by their start instant and
 * turned into Listed lines. The lines are then stably sorted by instant, and each is printed after
 * its right-aligned time.
 */
#include "tools/serial-lab/wave/character_list.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/tokenizer.h"
#include "tools/serial-lab/wave/wave_words.h"

namespace lab {
namespace {

using sim::hw::Picoseconds;
using sim::hw::WaveRecord;
using sim::hw::WaveSignal;

// Each line keeps its instant so that lines from different sources and directions can be merged
// into one time order after collection.
struct Listed {
    Picoseconds at = 0;
    std::string line;  // "com1.TX  0x41 "A""
};

std::string shown_byte(std::uint8_t data) {
    return fmt::format("{:#04x} \"{}\"", data, escape_for_display(std::string(1, static_cast<char>(data))));
}

// A break on TX lasts until the next stretch its sender put on the line.
Picoseconds break_end(std::span<const WaveRecord> records, std::size_t index, Picoseconds recording_end) {
    // The search runs past the window to the last record. A break with no later TX frame from the
    // same source lasts until `recording_end`.
    for (std::size_t next = index + 1; next < records.size(); ++next) {
        if (records[next].kind == WaveRecord::Kind::frame && records[next].signal == WaveSignal::tx &&
            records[next].source == records[index].source)
            return records[next].at;
    }
    return recording_end;
}

}  // namespace

std::string character_list(const sim::hw::WaveRecorder& recorder, Picoseconds from, Picoseconds to) {
    const auto records = recorder.records();
    const auto sources = recorder.sources();
    std::vector<Listed> listed;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const WaveRecord& record = records[index];
        // The window is half-open, so a record at exactly `to` is left out. A record whose source
        // index has no entry in the source table is skipped.
        if (record.at < from || record.at >= to || record.source >= sources.size()) continue;
        const std::string& chip = sources[record.source].name;
        if (record.kind == WaveRecord::Kind::frame && record.signal == WaveSignal::tx) {
            // Zero slots marks a stretch of constant level rather than a frame; a low stretch
            // starts a break.
            if (record.slots == 0) {
                if (record.level) continue;  // the line back at mark
                listed.push_back(
                    {record.at, fmt::format("{}.TX  break until {}", chip,
                                            format_wave_time(break_end(records, index, recorder.end())))});
                continue;
            }
            // Bit 0 of `levels` is the start slot, so shifting by one puts data bit 0 lowest, and
            // the mask keeps only `data_bits` bits. With 7 data bits the mask is 0x7f, and higher
            // slots are dropped.
            const auto data =
                static_cast<std::uint8_t>((record.levels >> 1) & ((1u << record.format.data_bits) - 1u));
            listed.push_back({record.at, fmt::format("{}.TX  {}", chip, shown_byte(data))});
        } else if (record.kind == WaveRecord::Kind::character) {
            std::string line = fmt::format("{}.RX  {}", chip, shown_byte(record.data));
            // On a break the parity and framing flags are not listed.
            if (record.break_condition) {
                line += "  break";
            } else {
                if (record.parity_error) line += "  parity error";
                if (record.framing_error) line += "  framing error";
            }
            listed.push_back({record.at, std::move(line)});
        }
    }
    if (listed.empty()) return "wave: no characters in the window\n";
    // Stable, so records at the same instant keep the recorder's order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.at < b.at; });
    std::string text;
    // Times are right-aligned to 12 columns so the lines line up.
    for (const auto& item : listed) text += fmt::format("{:>12}  {}\n", format_wave_time(item.at), item.line);
    return text;
}

}  // namespace lab
