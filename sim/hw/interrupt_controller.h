// The interrupt controller: 4096 lines, each driven by the devices wired to it (wired-OR) and
// edge- or level-triggered. The controller latches; the kernel takes and acknowledges.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sim::hw {

enum class Trigger : std::uint8_t { edge, level };

enum class InterruptLine : std::uint32_t {};
inline constexpr std::uint32_t interrupt_line_count = 4096;

class InterruptController;
class InterruptLineProbe;

// One device output wired to one line. Devices own their pins; a pin wired to no line does
// nothing. Destroying a pin releases what it drove.
class InterruptPin {
public:
    InterruptPin() = default;
    InterruptPin(InterruptController& controller, InterruptLine line);
    ~InterruptPin();
    InterruptPin(const InterruptPin&) = delete;
    InterruptPin& operator=(const InterruptPin&) = delete;
    InterruptPin(InterruptPin&& other) noexcept;
    InterruptPin& operator=(InterruptPin&& other) noexcept;

    // Devices set their outputs on most register accesses: an unchanged level costs one test.
    void set(bool asserted) {
        if (asserted == asserted_) return;
        change(asserted);
    }
    bool asserted() const;
    bool wired() const;
    std::optional<InterruptLine> line() const;

private:
    void change(bool asserted);

    InterruptController* controller_ = nullptr;
    InterruptLine line_{};
    bool asserted_ = false;
};

class InterruptController {
public:
    InterruptController();

    void set_trigger(InterruptLine line, Trigger trigger);  // default: edge
    Trigger trigger(InterruptLine line) const { return lines_[index(line)].trigger; }

    // Current wire level: true while any pin wired to the line asserts it.
    bool level(InterruptLine line) const { return lines_[index(line)].drivers > 0; }
    // Edge lines: a rising edge latched and not yet acknowledged. Level lines: the level.
    bool pending(InterruptLine line) const {
        const auto i = index(line);
        return ((pending_words_[i / word_bits] >> (i % word_bits)) & 1u) != 0;
    }
    // Clears an edge line's latch (the kernel does it when it starts the line's handlers).
    // A line never becomes pending by it, so the observer has nothing to hear.
    void acknowledge(InterruptLine line) {
        const auto i = index(line);
        Line& l = lines_[i];
        l.latched = false;
        if (!compute_pending(l)) pending_words_[i / word_bits] &= ~(std::uint64_t{1} << (i % word_bits));
    }
    // The lowest pending line, if any.
    std::optional<InterruptLine> lowest_pending() const;
    // The pending lines `word * pending_word_bits` and up, one bit each: lets the kernel look at
    // the lines it serves several at a time.
    static constexpr std::size_t pending_word_bits = 64;
    std::uint64_t pending_word(std::size_t word) const { return pending_words_[word]; }

    // Rising edges seen on each line since the last call of clear_edge_history (for autoprobing).
    bool rose_since_cleared(InterruptLine line) const;
    void clear_edge_history();

    // Called whenever a line becomes pending.
    void set_pending_observer(std::function<void(InterruptLine)> observer);

    // A logic analyzer told when any line's level changes; null takes it off.
    void set_line_probe(InterruptLineProbe* probe) { probe_ = probe; }

    // Used by InterruptPin, whose line is known to exist: one more pin asserting the line, or
    // one fewer.
    void raise(InterruptLine line);
    void lower(InterruptLine line);

    // Number of pins currently asserting the line.
    unsigned drivers(InterruptLine line) const;

private:
    struct Line {
        std::uint32_t drivers = 0;
        Trigger trigger = Trigger::edge;
        bool latched = false;
        bool rose = false;
    };
    static constexpr std::size_t word_bits = pending_word_bits;

    // The kernel asks about lines on every delivery point, so these are inline.
    static std::uint32_t index(InterruptLine line) {
        const auto i = static_cast<std::uint32_t>(line);
        if (i >= interrupt_line_count) [[unlikely]]
            out_of_range(i);
        return i;
    }
    [[noreturn]] static void out_of_range(std::uint32_t line);
    [[noreturn, gnu::noinline]] static void released_undriven(std::uint32_t line);
    // The wire went high or low: the latch, the edge history, the analyzer and what is pending.
    void wire_changed(std::uint32_t line, bool high);
    // Tells the observer; out of line, so that a drive that makes nothing pending keeps no frame.
    [[gnu::noinline]] void became_pending(std::uint32_t line);
    // Keeps the pending bitmap in step with one line; tells the observer when it became pending.
    void settle_pending(std::uint32_t line);
    // The same with the logic analyzer told first; apart, so that the common drive keeps no frame.
    [[gnu::noinline]] void drive_probed(std::uint32_t line, bool high);
    static bool compute_pending(const Line& line) {
        return line.trigger == Trigger::edge ? line.latched : line.drivers > 0;
    }

    std::vector<Line> lines_;
    std::array<std::uint64_t, interrupt_line_count / word_bits> pending_words_{};
    std::array<std::uint64_t, interrupt_line_count / word_bits> rose_words_{};
    std::function<void(InterruptLine)> observer_;
    InterruptLineProbe* probe_ = nullptr;
};

}  // namespace sim::hw
