/*
 * Builds the text the lab shows for a recording: signal labels, the note on changes dropped once
 * the store filled, and times rounded to the nanosecond.
 */
#include "tools/serial-lab/wave/wave_words.h"

#include <fmt/format.h>

#include "sim/hw/wave/wave_traces.h"
#include "tools/serial-lab/numbers.h"

namespace lab {

std::string signal_label(const sim::hw::WaveRecorder::Source& source, sim::hw::WaveSignal signal) {
    // Uses the numbered name only when the chip has an interrupt line; otherwise irq keeps its
    // generic name.
    if (signal == sim::hw::WaveSignal::irq && source.irq_line) return fmt::format("IRQ{}", *source.irq_line);
    return std::string(sim::hw::wave_signal_name(signal));
}

std::string dropped_note(const sim::hw::WaveRecorder& recorder) {
    // Tests whether the store ever filled, not whether any count is nonzero.
    if (!recorder.full_since()) return {};
    std::string by_signal;
    for (const auto signal : sim::hw::wave_signals) {
        // Leaves signals with no drops out, and adds the comma separator only after the first
        // entry.
        if (const auto count = recorder.dropped(signal)) {
            by_signal += fmt::format("{}{} {}", by_signal.empty() ? "" : ", ",
                                     sim::hw::wave_signal_name(signal), count);
        }
    }
    return fmt::format("the store was full at {} (limit {} records): {} later changes dropped{}",
                       format_wave_time(*recorder.full_since()), recorder.limit(), recorder.dropped(),
                       by_signal.empty() ? "" : " (" + by_signal + ")");
}

std::string format_wave_time(sim::hw::Picoseconds at) {
    // Rounds picoseconds to the nearest nanosecond before formatting, so 1204000400 ps reads as
    // 1.204ms.
    return format_duration(sim::hw::Duration{sim::hw::nearest_ns(at)});
}

}  // namespace lab
