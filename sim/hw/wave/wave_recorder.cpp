/*
 * Turns what each watched UART reports into records in one bounded store, plus level changes of
 * the interrupt lines their boards drive. Each source has a Track at the same index, and the Track
 * is set as that chip's pin probe only while it is watched. add() binds a name to a chip. start()
 * watches every bound chip and the interrupt controller. stop() unwatches them all and unbinds
 * every chip, so add() must bind each name again before a resumed recording sees it. Every record
 * goes through push(), which enforces the limit and counts what it drops.
 */
#include "sim/hw/wave/wave_recorder.h"

#include <algorithm>

namespace sim::hw {

namespace {

// Indexed by the numeric value of WaveSignal, so the names must stay in the order of the enum.
constexpr std::array<std::string_view, wave_signal_count> signal_names{"TX",  "RX",  "RTS", "CTS",  "DTR",
                                                                       "DSR", "DCD", "RI",  "INTR", "IRQ"};

// Maps by name rather than by value, so UartPin and WaveSignal may be ordered differently.
constexpr WaveSignal signal_of(UartPin pin) {
    switch (pin) {
    case UartPin::tx:
        return WaveSignal::tx;
    case UartPin::rx:
        return WaveSignal::rx;
    case UartPin::rts:
        return WaveSignal::rts;
    case UartPin::cts:
        return WaveSignal::cts;
    case UartPin::dtr:
        return WaveSignal::dtr;
    case UartPin::dsr:
        return WaveSignal::dsr;
    case UartPin::dcd:
        return WaveSignal::dcd;
    case UartPin::ri:
        return WaveSignal::ri;
    case UartPin::intr:
        return WaveSignal::intr;
    }
    // Reached only for a value outside the enumerators; such a value is shown as TX.
    return WaveSignal::tx;
}

}  // namespace

// For example, WaveSignal::irq has value 9 and gives "IRQ"; no range check is made.
std::string_view wave_signal_name(WaveSignal signal) {
    return signal_names[static_cast<std::size_t>(signal)];
}

// Reverses the field copy that pin_frame makes, so a viewer can redraw the stretch with the line
// model's own frame type.
LineFrame WaveRecord::line_frame() const {
    LineFrame frame;
    frame.start = at;
    frame.bit = bit;
    frame.length = length;
    frame.levels = levels;
    frame.slots = slots;
    frame.tail_level = level;
    return frame;
}

// The probe on one chip: turns what the chip reports into records, dropping reports that
// change nothing (the null modem drives DSR and DCD from one wire, and says so for each).
class WaveRecorder::Track final : public PinProbe {
public:
    // `index` is the position in both sources_ and tracks_; add() appends to both together, so
    // they stay aligned.
    Track(WaveRecorder& recorder, std::size_t index) : recorder_(recorder), index_(index) {}

    // The pins as they are now, recorded as changes so a resumed recording starts in step. A
    // character already under way on a data line is not shown (the line keeps its level until
    // the next stretch): the chip keeps no copy of what it is sending, so a recording is best
    // started on an idle line.
    void snapshot(const UartChip& chip) {
        // Clearing the last known levels first makes every pin_level call below record, even for a
        // level unchanged since before a pause.
        last_.fill(std::nullopt);
        const Picoseconds now = recorder_.now();
        // A data line is shown as a stretch starting now, at mark or break as the pin stands.
        pin_frame(UartPin::tx, chip.tx_pin_level() ? make_mark(now) : make_break(now));
        pin_frame(UartPin::rx, chip.rx_pin_level() ? make_mark(now) : make_break(now));
        pin_level(UartPin::rts, chip.rts_output());
        pin_level(UartPin::cts, chip.modem_input(ModemSignal::cts));
        pin_level(UartPin::dtr, chip.dtr_output());
        pin_level(UartPin::dsr, chip.modem_input(ModemSignal::dsr));
        pin_level(UartPin::dcd, chip.modem_input(ModemSignal::dcd));
        pin_level(UartPin::ri, chip.modem_input(ModemSignal::ri));
        pin_level(UartPin::intr, chip.interrupt_output());
    }
    void forget() { last_.fill(std::nullopt); }

    // Frames are never deduplicated: each stretch is recorded as reported.
    void pin_frame(UartPin pin, const LineFrame& frame) override {
        WaveRecord record;
        record.kind = WaveRecord::Kind::frame;
        record.signal = signal_of(pin);
        record.source = static_cast<std::uint16_t>(index_);
        record.at = frame.start;
        record.bit = frame.bit;
        record.length = frame.length;
        record.levels = frame.levels;
        record.slots = frame.slots;
        record.level = frame.tail_level;
        // The sender's framing names the bits of what it sends; what arrives on RX is named by
        // the receiver, in character records.
        const UartChip* chip = recorder_.sources_[index_].chip;
        // Frames on RX keep the default format.
        if (pin == UartPin::tx && chip != nullptr) record.format = chip->line_format();
        recorder_.push(record);
    }

    void pin_level(UartPin pin, bool asserted) override {
        // Indexed by the UartPin value; the nine entries cover tx through intr. An empty entry
        // means unknown, so the first report after snapshot or forget always records.
        auto& last = last_[static_cast<std::size_t>(pin)];
        if (last == asserted) return;
        last = asserted;
        WaveRecord record;
        record.kind = WaveRecord::Kind::level;
        record.signal = signal_of(pin);
        record.source = static_cast<std::uint16_t>(index_);
        record.at = recorder_.now();
        record.level = asserted;
        recorder_.push(record);
    }

    void character_sampled(const ReceivedCharacter& character) override {
        const UartChip* chip = recorder_.sources_[index_].chip;
        if (chip == nullptr) return;
        // The receiver reports at the middle of the stop bit it sampled.
        const LineFormat format = chip->line_format();
        const Picoseconds bit = chip->bit_time();
        const auto slots = static_cast<Picoseconds>(format.sampled_slots());
        WaveRecord record;
        record.kind = WaveRecord::Kind::character;
        record.signal = WaveSignal::rx;
        record.source = static_cast<std::uint16_t>(index_);
        // The report comes at the middle of the last sampled slot, so the start bit began slots
        // minus a half bits earlier. With 10 slots and a 100 ps bit, at = now − 19·100/2 = now −
        // 950.
        record.at = recorder_.now() - (2 * slots - 1) * bit / 2;
        record.bit = bit;
        // Covers every sampled slot, up to the end of the stop bit.
        record.length = slots * bit;
        record.format = format;
        record.data = character.data;
        record.parity_error = character.parity_error;
        record.framing_error = character.framing_error;
        record.break_condition = character.break_condition;
        recorder_.push(record);
    }

    // Unwatch runs while the chip pointer is still set, so it can clear the probe and mark the
    // source unknown; the null then makes watch() skip it.
    void chip_gone() override {
        recorder_.unwatch(index_);
        recorder_.sources_[index_].chip = nullptr;
    }

private:
    WaveRecorder& recorder_;
    std::size_t index_;
    std::array<std::optional<bool>, 9> last_{};
};

WaveRecorder::WaveRecorder(EventQueue& events, InterruptController& controller)
    : events_(events), controller_(controller) {}

WaveRecorder::~WaveRecorder() { clear(); }

// Binding a name again to the chip it already names succeeds at once with no change.
bool WaveRecorder::add(std::string name, UartChip& chip, std::optional<std::uint32_t> irq_line) {
    auto known =
        std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.name == name; });
    if (known != sources_.end() && known->chip == &chip) return true;
    // Any existing probe refuses the chip, including this recorder's Track under another name.
    if (chip.pin_probe() != nullptr) return false;
    std::size_t index = 0;
    if (known != sources_.end()) {
        // The same name again after a pause (or after its board was replaced): watch what is
        // there now.
        index = static_cast<std::size_t>(known - sources_.begin());
        unwatch(index);
        known->chip = &chip;
        known->irq_line = irq_line;
    } else {
        index = sources_.size();
        // `since` is taken when the name is first added and is not changed when the name is bound
        // again.
        sources_.push_back(Source{std::move(name), &chip, irq_line, now()});
        tracks_.push_back(std::make_unique<Track>(*this, index));
    }
    // Each interrupt line is listed once, however many chips share it; while recording, its
    // present level is recorded at once.
    if (irq_line && std::none_of(irq_lines_.begin(), irq_lines_.end(),
                                 [&](const LineLevel& line) { return line.line == *irq_line; })) {
        irq_lines_.push_back({*irq_line, std::nullopt});
        if (recording_) record_interrupt_line(*irq_line, controller_.level(InterruptLine{*irq_line}));
    }
    if (recording_) watch(index);
    return true;
}

void WaveRecorder::start() {
    // begin_ is set only when nothing is recorded yet, so a resumed recording keeps its original
    // start.
    if (recording_ || sources_.empty()) return;
    if (records_.empty()) begin_ = now();
    recording_ = true;
    controller_.set_line_probe(this);
    for (auto& line : irq_lines_) {
        // Forgetting the last level forces the current one to be recorded.
        line.level.reset();
        record_interrupt_line(line.line, controller_.level(InterruptLine{line.line}));
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) watch(i);
}

void WaveRecorder::watch(std::size_t index) {
    Source& source = sources_[index];
    if (source.chip == nullptr) return;
    source.chip->set_pin_probe(tracks_[index].get());
    WaveRecord record;
    record.kind = WaveRecord::Kind::watched;
    record.source = static_cast<std::uint16_t>(index);
    record.at = now();
    // The watched marker goes in before the snapshot's records, so they read as the state from
    // that point.
    push(record);
    tracks_[index]->snapshot(*source.chip);
}

void WaveRecorder::unwatch(std::size_t index) {
    Source& source = sources_[index];
    // When another probe has replaced this Track, it is left in place and no unknown marker is
    // written.
    if (source.chip == nullptr || source.chip->pin_probe() != tracks_[index].get()) return;
    source.chip->set_pin_probe(nullptr);
    tracks_[index]->forget();
    WaveRecord record;
    record.kind = WaveRecord::Kind::unknown;
    record.source = static_cast<std::uint16_t>(index);
    record.at = now();
    push(record);
}

void WaveRecorder::stop() {
    if (!recording_) return;
    // Chips are forgotten, not just unwatched: one may be destroyed while nothing listens, and
    // add() binds each name again before a resumed recording.
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        unwatch(i);
        // Unbinding means a chip destroyed while paused is never touched again.
        sources_[i].chip = nullptr;
    }
    controller_.set_line_probe(nullptr);
    recording_ = false;
    stopped_at_ = now();
}

void WaveRecorder::clear() {
    stop();
    sources_.clear();
    tracks_.clear();
    irq_lines_.clear();
    records_.clear();
    // Frees the store's memory, not just its contents.
    records_.shrink_to_fit();
    dropped_.fill(0);
    full_since_.reset();
    begin_ = 0;
    stopped_at_ = 0;
}

bool WaveRecorder::set_limit(std::size_t records) {
    // A limit of zero, or one below the records already held, would contradict the store, so it is
    // refused.
    if (records == 0 || records < records_.size()) return false;
    limit_ = records;
    return true;
}

const WaveRecorder::Source* WaveRecorder::source(std::string_view name) const {
    for (const auto& source : sources_) {
        if (source.name == name) return &source;
    }
    return nullptr;
}

Picoseconds WaveRecorder::end() const {
    const Picoseconds last = recording_ ? now() : stopped_at_;
    // Once the store is full, the picture ends at the first record it could not hold.
    return full_since_ ? std::min(*full_since_, last) : last;
}

std::size_t WaveRecorder::dropped() const {
    std::size_t total = 0;
    for (const auto count : dropped_) total += count;
    return total;
}

void WaveRecorder::push(const WaveRecord& record) {
    // Markers for watched and unknown are dropped without being counted, since they carry no real
    // signal.
    if (records_.size() >= limit_) {
        if (!full_since_) full_since_ = now();
        if (record.kind != WaveRecord::Kind::unknown && record.kind != WaveRecord::Kind::watched)
            ++dropped_[static_cast<std::size_t>(record.signal)];
        return;
    }
    // Grow by doubling, but never past the limit: the limit is what the store may cost.
    if (records_.size() == records_.capacity()) {
        // From empty this reserves 1024, then doubles. With limit 1,000,000 it goes 1024, 2048, …,
        // 524288, then min(1,000,000, 1,048,576) = 1,000,000.
        records_.reserve(std::min(limit_, std::max<std::size_t>(1024, 2 * records_.capacity())));
    }
    records_.push_back(record);
}

void WaveRecorder::record_interrupt_line(std::uint32_t line, bool level) {
    // Lines never registered by add() are ignored, and a level equal to the one last recorded adds
    // nothing.
    for (auto& known : irq_lines_) {
        if (known.line != line) continue;
        if (known.level == level) return;
        known.level = level;
        WaveRecord record;
        record.kind = WaveRecord::Kind::level;
        record.signal = WaveSignal::irq;
        // For the interrupt line, source holds the line number rather than an index into sources_.
        record.source = static_cast<std::uint16_t>(line);
        record.at = now();
        record.level = level;
        push(record);
        return;
    }
}

void WaveRecorder::interrupt_line_changed(std::uint32_t line, bool level) {
    record_interrupt_line(line, level);
}

}  // namespace sim::hw
