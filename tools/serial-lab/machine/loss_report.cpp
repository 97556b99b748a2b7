/*
 * Watches one open ttyS file's overrun and tty-drop counters and reports losses in bursts. Each
 * look adds the growth since the previous look to the open burst. The burst is told once half a
 * second of wall time passes with no new loss, and finish tells whatever is still open. Counts
 * already told move into the told totals, so total_lost covers the whole session.
 */
#include "tools/serial-lab/machine/loss_report.h"

#include <string>

#include <fmt/format.h>

#include "sim/kernel/tty/tty.h"
#include "tools/serial-lab/console.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

constexpr auto burst_gap = 500ms;

// Plural unless the count is exactly one: "1 byte", "3 bytes".
std::string bytes(std::uint64_t count) { return fmt::format("{} byte{}", count, count == 1 ? "" : "s"); }

}  // namespace

LossReport::LossReport(Console& console, sim::kernel::SerialCore& core, unsigned line,
                       sim::kernel::FileHandle file)
    : console_(console), core_(core), line_(line), file_(file), seen_(read_now()) {}

LossReport::Losses LossReport::read_now() const {
    Losses now;
    if (auto counters = core_.get_counters(file_)) now.overruns = counters->overruns;
    if (const auto* tty = core_.tty_of(file_)) now.dropped = tty->dropped();
    return now;
}

void LossReport::look() {
    const Losses now = read_now();
    // Counters only grow while the file is open; anything else (a reload of the module under
    // the prompt) starts the count afresh.
    const std::uint64_t overruns = now.overruns >= seen_.overruns ? now.overruns - seen_.overruns : 0;
    const std::uint64_t dropped = now.dropped >= seen_.dropped ? now.dropped - seen_.dropped : 0;
    // seen_ takes the new reading even when a counter went down, so counting resumes from the
    // lower value.
    seen_ = now;
    const auto wall_now = std::chrono::steady_clock::now();
    if (overruns == 0 && dropped == 0) {
        // The machine runs in stretches: a look between two of them sees nothing new while
        // the burst goes on.
        if (wall_now - last_loss_ >= burst_gap) tell_burst();
        return;
    }
    last_loss_ = wall_now;
    burst_overruns_ += overruns;
    burst_dropped_ += dropped;
}

void LossReport::finish() {
    look();
    tell_burst();
}

void LossReport::tell_burst() {
    if (burst_overruns_ == 0 && burst_dropped_ == 0) return;
    std::string why;
    if (burst_overruns_ > 0) why += fmt::format("{} overrun at the UART", bytes(burst_overruns_));
    if (burst_dropped_ > 0) {
        if (!why.empty()) why += ", ";
        why += fmt::format("{} dropped with the tty full", bytes(burst_dropped_));
    }
    const bool flow_control = [&] {
        const auto settings = core_.get_termios(file_);
        // When termios cannot be read, the file counts as having no flow control, and the
        // explanation is printed.
        return settings && ((settings->c_cflag & CRTSCTS) != 0 || (settings->c_iflag & IXOFF) != 0);
    }();
    console_.print(
        "ttyS{}: {} lost ({}){}\n", line_, bytes(burst_overruns_ + burst_dropped_), why,
        flow_control
            ? ""
            : ": the reader was slower than the line, and no flow control (crtscts, ixoff) held the sender");
    told_overruns_ += burst_overruns_;
    told_dropped_ += burst_dropped_;
    burst_overruns_ = 0;
    burst_dropped_ = 0;
}

}  // namespace lab
