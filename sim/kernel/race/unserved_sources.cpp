// The race detector's check of shared edge lines: every source that raises one must be looked at
// by a handler run on it (race_detector.h).
#include <execinfo.h>

#include <algorithm>

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"
#include "sim/kernel/race/race_detector.h"

namespace sim::kernel {

void RaceDetector::source_rises(unsigned line, std::uint16_t source, std::string name,
                                std::function<std::string()> handlers) {
    if (paused_[running_thread()] != 0) return;
    for (const Rise& rise : rises_) {
        if (rise.line == line && rise.source == source) return;  // the first rise stands for it
    }
    Rise rise;
    rise.line = line;
    rise.source = source;
    rise.runs_before = line_runs_[line].begun;
    rise.name = std::move(name);
    rise.handlers = std::move(handlers);
    const Cpu& here = cpus_.current();
    rise.cpu = here.number();
    rise.context = here.context();
    rise.irqs_enabled = here.irqs_enabled();
    rise.lockset = current_lockset();
    rise.depth = backtrace(rise.frames.data(), static_cast<int>(rise.frames.size()));
    rises_.push_back(std::move(rise));
}

void RaceDetector::name_source(unsigned line, std::uint16_t source, std::string name) {
    source_names_.insert_or_assign({line, source}, std::move(name));
}

void RaceDetector::source_retired(unsigned line, std::uint16_t source) {
    std::erase_if(rises_,
                  [line, source](const Rise& rise) { return rise.line == line && rise.source == source; });
}

void RaceDetector::register_file_reached(std::uint16_t source) {
    const Cpu& here = cpus_.current();
    if (!here.in_hardirq()) return;
    const auto line = static_cast<unsigned>(here.context() - hardirq_context_base);
    LineRuns& runs = line_runs_[line];
    if (std::find(runs.looked_at.begin(), runs.looked_at.end(), source) == runs.looked_at.end())
        runs.looked_at.push_back(source);
    std::erase_if(rises_,
                  [line, source](const Rise& rise) { return rise.line == line && rise.source == source; });
}

std::string RaceDetector::source_name(unsigned line, std::uint16_t source) const {
    if (auto known = source_names_.find({line, source}); known != source_names_.end()) return known->second;
    return fmt::format("the UART with LCR at {:#06x}", source);
}

void RaceDetector::judge_rises(unsigned line) {
    const LineRuns& runs = line_runs_[line];
    const Cpu& here = cpus_.current();
    for (auto rise = rises_.begin(); rise != rises_.end();) {
        // Only a run begun after the rise had to look at it: one under way may have looked
        // before it rose, and then the rise made its own edge.
        if (rise->line != line || rise->runs_before >= runs.begun) {
            ++rise;
            continue;
        }
        const Rise unserved = std::move(*rise);
        rise = rises_.erase(rise);
        // The chain from the module's code that made the source rise on: what lies above it is
        // the chip, the bus and the watch that told.
        const std::span<void* const> all(unserved.frames.data(), static_cast<std::size_t>(unserved.depth));
        auto from = std::find_if(all.begin(), all.end(),
                                 [](void* frame) { return symbol_at(frame).object.ends_with(".ko"); });
        if (from == all.end()) from = all.begin();
        const std::span<void* const> chain(from, all.end());
        const std::string place = chain.empty() ? std::string("?") : describe_address(chain.front());
        if (!unserved_reported_.insert({line, place}).second) continue;
        std::vector<std::string> looked;
        for (const std::uint16_t source : runs.looked_at) looked.push_back(source_name(line, source));
        std::string text = fmt::format(
            "unserved interrupt source on shared edge line {}: {} raised it while no handler on it serves "
            "it\n"
            "  {} rising at {}\n    CPU{}, {}, interrupts {}, holding {}\n    call chain:{}\n"
            "and\n  the line's handlers {}, run on CPU{} after the rise, looked at {}",
            line, unserved.name, unserved.name, place, unserved.cpu, describe_context(unserved.context),
            unserved.irqs_enabled ? "enabled" : "disabled", lockset_texts_[unserved.lockset],
            describe_chain(chain), unserved.handlers(), here.number(),
            looked.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(looked, ", ")));
        if (mode_ == RaceMode::stop) kernel_panic(text);
        reports_.push_back(std::move(text));
    }
}

}  // namespace sim::kernel
