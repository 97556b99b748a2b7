/*
 * Writes the recorded window as a value change dump: a header comment (with the dropped-changes
 * note when the store filled), one scope per run of consecutive traces from the same chip, and one
 * short identifier per trace. It then writes each trace's first value under $dumpvars at the
 * window start, then every later change merged by time, and a closing timestamp at the window end.
 * The traces from wave_traces must each hold at least one change, because the first one is read
 * unconditionally.
 */
#include "tools/serial-lab/wave/value_change_dump.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "sim/hw/wave/wave_traces.h"
#include "tools/serial-lab/wave/wave_words.h"

namespace lab {
namespace {

// Identifier codes are strings of the printable characters from '!' to '~'.
std::string identifier(std::size_t index) {
    // Uses 94 printable characters, least significant digit first: index 0 gives "!", 93 gives
    // "~", and 94 gives "!\"".
    constexpr std::size_t base = '~' - '!' + 1;
    std::string code;
    do {
        code += static_cast<char>('!' + index % base);
        index /= base;
    } while (index > 0);
    return code;
}

}  // namespace

void write_value_change_dump(std::ostream& out, const sim::hw::WaveRecorder& recorder,
                             sim::hw::Picoseconds from, sim::hw::Picoseconds to) {
    const auto traces = sim::hw::wave_traces(recorder, from, to);
    const auto sources = recorder.sources();

    fmt::print(out, "$version serial-lab $end\n");
    fmt::print(
        out,
        "$comment\n  Machine time in nanoseconds. Each signal is named after its chip (com1.TX). TX and\n"
        "  RX are 1 at mark (idle) and 0 at space; the modem lines, INTR and the interrupt line\n"
        "  are 1 while asserted; x while not watched.\n");
    if (recorder.full_since()) fmt::print(out, "  {}\n", dropped_note(recorder));
    fmt::print(out, "$end\n$timescale 1ns $end\n");

    std::vector<std::string> codes;
    // sources.size() marks that no scope is open yet, so the first trace always opens one.
    std::size_t source = sources.size();
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const auto& trace = traces[i];
        // A scope opens only when the source differs from the previous trace's, so a chip's traces
        // must be adjacent, or that chip gets a second scope.
        if (trace.source != source) {
            if (source != sources.size()) fmt::print(out, "$upscope $end\n");
            source = trace.source;
            fmt::print(out, "$scope module {} $end\n", sources[source].name);
        }
        codes.push_back(identifier(i));
        // Tools that list signals without their scope (sigrok, PulseView) still tell two chips'
        // TX apart: each name carries its chip's ("com2.TX").
        fmt::print(out, "$var wire 1 {} {}.{} $end\n", codes.back(), sources[source].name,
                   signal_label(sources[source], trace.signal));
    }
    // Closes the last scope; with no traces none was opened.
    if (source != sources.size()) fmt::print(out, "$upscope $end\n");
    fmt::print(out, "$enddefinitions $end\n");

    const auto first = sim::hw::nearest_ns(from), last = sim::hw::nearest_ns(to);
    fmt::print(out, "#{}\n$dumpvars\n", first);
    for (std::size_t i = 0; i < traces.size(); ++i) {
        // Each trace's first change is its value at the window start.
        fmt::print(out, "{}{}\n", static_cast<char>(traces[i].changes.front().value), codes[i]);
    }
    fmt::print(out, "$end\n");

    // Every later change, by time, the traces' order kept within one instant.
    struct Change {
        std::int64_t ns;
        std::size_t trace;
        sim::hw::WaveValue value;
    };
    std::vector<Change> changes;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        // Starts at index 1 because change 0 was already written under $dumpvars.
        for (std::size_t c = 1; c < traces[i].changes.size(); ++c) {
            changes.push_back({traces[i].changes[c].ns, i, traces[i].changes[c].value});
        }
    }
    // A stable sort keeps same-nanosecond changes in trace order.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.ns < b.ns; });
    std::int64_t at = first;
    for (const auto& change : changes) {
        // Writes a timestamp only when time moves on; changes at the window start follow $dumpvars
        // without one.
        if (change.ns != at) fmt::print(out, "#{}\n", change.ns);
        at = change.ns;
        fmt::print(out, "{}{}\n", static_cast<char>(change.value), codes[change.trace]);
    }
    // Ends on the window's last nanosecond, so viewers show the whole window even after the last
    // change.
    if (last != at) fmt::print(out, "#{}\n", last);
}

}  // namespace lab
