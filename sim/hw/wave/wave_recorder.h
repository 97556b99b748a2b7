// A logic analyzer for the simulated machine: records the pins of chosen UARTs and the levels
// of the interrupt lines their boards drive, in virtual time, into a store of bounded size.
//
// Data lines are kept as the frames the line model already carries (one record per character,
// not per bit); modem lines, INTR and the interrupt line as level changes. A store that reaches
// its limit keeps what it has and counts what it drops, so a recording is always a true
// picture of the time it covers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hw/event_queue.h"
#include "sim/hw/interrupt_controller.h"
#include "sim/hw/line/line_frame.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/wave/pin_probe.h"

namespace sim::hw {

// The signals of one chip, in the order a viewer lists them.
enum class WaveSignal : std::uint8_t { tx, rx, rts, cts, dtr, dsr, dcd, ri, intr, irq };
inline constexpr std::size_t wave_signal_count = 10;
inline constexpr std::array<WaveSignal, wave_signal_count> wave_signals{
    WaveSignal::tx,  WaveSignal::rx,  WaveSignal::rts, WaveSignal::cts,  WaveSignal::dtr,
    WaveSignal::dsr, WaveSignal::dcd, WaveSignal::ri,  WaveSignal::intr, WaveSignal::irq};
// "TX", "RX", ..., "INTR", "IRQ".
std::string_view wave_signal_name(WaveSignal signal);
constexpr bool is_data_line(WaveSignal signal) {
    return signal == WaveSignal::tx || signal == WaveSignal::rx;
}

struct WaveRecord {
    enum class Kind : std::uint8_t {
        level,      // a modem line, INTR or the interrupt line changed
        frame,      // a stretch began on TX or RX
        character,  // the chip's receiver sampled a character
        watched,    // from here the source's pins are watched
        unknown,    // from here they are not (paused, or the chip is gone)
    };
    Picoseconds at = 0;      // level, watched, unknown: when; frame: its start; character: its start bit
    Picoseconds bit = 0;     // frame: as sent; character: the receiver's bit time
    Picoseconds length = 0;  // frame: as LineFrame; character: up to the end of its stop bit
    std::uint16_t levels = 0;
    std::uint16_t source = 0;  // index into sources(); for the interrupt line, the line number
    std::uint8_t slots = 0;
    Kind kind = Kind::level;
    WaveSignal signal = WaveSignal::tx;
    bool level = true;    // level: the new level; frame: its tail level
    LineFormat format{};  // frame on TX: the sender's framing; character: the receiver's
    std::uint8_t data = 0;
    bool parity_error = false;
    bool framing_error = false;
    bool break_condition = false;

    LineFrame line_frame() const;
};

class WaveRecorder final : private InterruptLineProbe {
public:
    static constexpr std::size_t default_limit = 1'000'000;
    static constexpr std::size_t largest_limit = 10'000'000;  // well under 1 GB

    WaveRecorder(EventQueue& events, InterruptController& controller);
    ~WaveRecorder();
    WaveRecorder(const WaveRecorder&) = delete;
    WaveRecorder& operator=(const WaveRecorder&) = delete;

    // Adds a chip under its name, or binds a name added before to the chip it names now.
    // `irq_line` is the interrupt line its board drives, if any. A chip that another probe
    // watches is refused (false). While recording, the chip is watched at once.
    bool add(std::string name, UartChip& chip, std::optional<std::uint32_t> irq_line);
    // Starts or resumes watching every bound chip.
    void start();
    // Pauses: nothing is watched, and every chip is unbound (see add) until named again.
    void stop();
    // Stops and forgets the chips and everything recorded.
    void clear();
    bool recording() const { return recording_; }

    // The number of records the store may hold; refused (false) below what it holds already.
    bool set_limit(std::size_t records);
    std::size_t limit() const { return limit_; }

    struct Source {
        std::string name;
        UartChip* chip = nullptr;  // null while paused, and once the chip is gone
        std::optional<std::uint32_t> irq_line;
        Picoseconds since = 0;  // when it was first watched
    };
    std::span<const Source> sources() const { return sources_; }
    const Source* source(std::string_view name) const;
    std::span<const WaveRecord> records() const { return records_; }
    bool empty() const { return sources_.empty(); }

    // The time the recording covers: from the first start to now while it runs, to the pause,
    // or to the first record the store had no room for.
    Picoseconds begin() const { return begin_; }
    Picoseconds end() const;

    // What the limit cost: records dropped, by signal, and when the first one was.
    std::size_t dropped() const;
    std::size_t dropped(WaveSignal signal) const { return dropped_[static_cast<std::size_t>(signal)]; }
    std::optional<Picoseconds> full_since() const { return full_since_; }

private:
    class Track;
    void watch(std::size_t index);
    void unwatch(std::size_t index);
    void push(const WaveRecord& record);
    void record_interrupt_line(std::uint32_t line, bool level);
    void interrupt_line_changed(std::uint32_t line, bool level) override;
    Picoseconds now() const { return to_picoseconds(events_.now()); }

    EventQueue& events_;
    InterruptController& controller_;
    std::vector<Source> sources_;
    std::vector<std::unique_ptr<Track>> tracks_;
    std::vector<WaveRecord> records_;
    std::size_t limit_ = default_limit;
    std::array<std::size_t, wave_signal_count> dropped_{};
    std::optional<Picoseconds> full_since_;
    struct LineLevel {
        std::uint32_t line;
        std::optional<bool> level;  // as last recorded
    };
    std::vector<LineLevel> irq_lines_;
    bool recording_ = false;
    Picoseconds begin_ = 0;
    Picoseconds stopped_at_ = 0;
};

}  // namespace sim::hw
