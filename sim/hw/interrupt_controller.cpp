/*
 * Pins count themselves in and out of a line's driver count, so the wire is the wired-OR of its
 * pins, and only a change between zero and one driver reaches wire_changed. A rise sets the line's
 * latch and its rose bit, tells the probe if one is set, and then settle_pending recomputes the
 * line's pending bit from its trigger. The observer is called only when that bit goes from clear
 * to set. Pending and rose state are kept as bits in 64-bit words, so lowest_pending scans words
 * rather than lines.
 */
#include "sim/hw/interrupt_controller.h"

#include <bit>

#include "sim/hw/logging.h"
#include "sim/hw/wave/pin_probe.h"

namespace sim::hw {

InterruptPin::InterruptPin(InterruptController& controller, InterruptLine line)
    : controller_(&controller), line_(line) {
    // The line is checked once here, so raise and lower can index lines_ without checking again.
    if (static_cast<std::uint32_t>(line) >= interrupt_line_count) {
        fatal("interrupt line {} does not exist (the controller has {} lines)",
              static_cast<std::uint32_t>(line), interrupt_line_count);
    }
}

InterruptPin::~InterruptPin() {
    // A pin destroyed while asserting gives back its one driver count, so the line does not stay
    // high without it.
    if (controller_ && asserted_) controller_->lower(line_);
}

InterruptPin::InterruptPin(InterruptPin&& other) noexcept
    : controller_(other.controller_), line_(other.line_), asserted_(other.asserted_) {
    // The moved-from pin is left unwired and deasserted, so its destructor lowers nothing and the
    // drive is released exactly once.
    other.controller_ = nullptr;
    other.asserted_ = false;
}

InterruptPin& InterruptPin::operator=(InterruptPin&& other) noexcept {
    if (this != &other) {
        // Releases this pin's own drive before taking over the other pin's line and state.
        if (controller_ && asserted_) controller_->lower(line_);
        controller_ = other.controller_;
        line_ = other.line_;
        asserted_ = other.asserted_;
        other.controller_ = nullptr;
        other.asserted_ = false;
    }
    return *this;
}

void InterruptPin::change(bool asserted) {
    // Recorded even on an unwired pin, so set's early return compares against what the device last
    // asked for.
    asserted_ = asserted;
    if (controller_ == nullptr) return;
    if (asserted)
        controller_->raise(line_);
    else
        controller_->lower(line_);
}

bool InterruptPin::asserted() const { return asserted_; }

bool InterruptPin::wired() const { return controller_ != nullptr; }

std::optional<InterruptLine> InterruptPin::line() const {
    if (!controller_) return std::nullopt;
    return line_;
}

InterruptController::InterruptController() : lines_(interrupt_line_count) {}

void InterruptController::out_of_range(std::uint32_t line) { panic("interrupt line {} out of range", line); }

[[gnu::always_inline]] inline void InterruptController::settle_pending(std::uint32_t i) {
    std::uint64_t& pending = pending_words_[i / word_bits];
    const std::uint64_t bit = std::uint64_t{1} << (i % word_bits);
    const bool was_pending = (pending & bit) != 0;
    if (compute_pending(lines_[i])) {
        pending |= bit;
        // Only a clear-to-set change is reported, so a level line that stays high is not reported
        // again.
        if (!was_pending) became_pending(i);
    } else {
        pending &= ~bit;
    }
}

void InterruptController::set_trigger(InterruptLine line, Trigger trigger) {
    const auto i = index(line);
    lines_[i].trigger = trigger;
    // An edge line starts with nothing latched; a level line shows its wire at once.
    lines_[i].latched = false;
    // Switching a driven line from edge to level makes it pending at once and tells the observer.
    settle_pending(i);
}

unsigned InterruptController::drivers(InterruptLine line) const { return lines_[index(line)].drivers; }

std::optional<InterruptLine> InterruptController::lowest_pending() const {
    for (std::size_t w = 0; w < pending_words_.size(); ++w) {
        if (pending_words_[w] != 0) {
            // For example, if word 1 holds 0b1000, countr_zero gives 3 and the line is 67.
            return static_cast<InterruptLine>(w * word_bits +
                                              static_cast<std::size_t>(std::countr_zero(pending_words_[w])));
        }
    }
    return std::nullopt;
}

bool InterruptController::rose_since_cleared(InterruptLine line) const {
    const auto i = index(line);
    return (rose_words_[i / word_bits] >> (i % word_bits)) & 1u;
}

// Clears only the edge history; latches and pending bits are left as they are.
void InterruptController::clear_edge_history() { rose_words_.fill(0); }

void InterruptController::set_pending_observer(std::function<void(InterruptLine)> observer) {
    observer_ = std::move(observer);
}

void InterruptController::released_undriven(std::uint32_t line) {
    panic("interrupt line {} released by a pin that did not drive it", line);
}

void InterruptController::became_pending(std::uint32_t line) {
    if (observer_) observer_(static_cast<InterruptLine>(line));
}

[[gnu::always_inline]] inline void InterruptController::wire_changed(std::uint32_t i, bool high) {
    if (high) {
        // Only a rise sets the latch, so an edge line stays pending after the wire falls until
        // acknowledge clears it.
        lines_[i].latched = true;
        rose_words_[i / word_bits] |= std::uint64_t{1} << (i % word_bits);
    }
    // With a probe set, the analyzer hears the change before settle_pending can call the observer.
    if (probe_ != nullptr) [[unlikely]]
        return drive_probed(i, high);
    settle_pending(i);
}

// Another pin of a shared line coming or going while the wire stays where it was changes
// neither the latch nor what is pending.
void InterruptController::raise(InterruptLine line) {
    const auto i = static_cast<std::uint32_t>(line);
    // The post-increment means only the step from zero to one driver changes the wire.
    if (lines_[i].drivers++ == 0) wire_changed(i, true);
}

void InterruptController::lower(InterruptLine line) {
    const auto i = static_cast<std::uint32_t>(line);
    Line& l = lines_[i];
    if (l.drivers == 0) [[unlikely]]
        released_undriven(i);
    if (--l.drivers == 0) wire_changed(i, false);
}

void InterruptController::drive_probed(std::uint32_t line, bool high) {
    probe_->interrupt_line_changed(line, high);
    settle_pending(line);
}

}  // namespace sim::hw
