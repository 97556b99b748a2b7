#include "sim/hw/wave/wave_traces.h"

#include <algorithm>
#include <optional>

namespace sim::hw {

namespace {

struct LevelChange {
    Picoseconds at;
    bool level;
};

// A level signal may change and change back at one instant (an interrupt raised and served
// before time moves on); both changes are kept.
void append_level(std::vector<LevelChange>& changes, Picoseconds at, bool level) {
    if (!changes.empty() && changes.back().level == level) return;
    changes.push_back({at, level});
}

// A data line's stretches override each other: one entry per instant (the later wins), none
// that repeats.
void append(std::vector<LevelChange>& changes, Picoseconds at, bool level) {
    while (!changes.empty() && changes.back().at >= at) changes.pop_back();
    if (!changes.empty() && changes.back().level == level) return;
    changes.push_back({at, level});
}

// The wire's level from a sequence of stretches: each one holds from its start until the next
// one starts, as the line model has it.
// A character that starts in the instant watching began (its start bit right after the idle
// line the watch found) keeps that idle for its first nanosecond: otherwise the picture starts
// at space, and a decoder, finding no falling edge, misreads the first characters.
constexpr Picoseconds idle_shown_before_a_first_start_bit = 1000;

std::vector<LevelChange> data_line_changes(const std::vector<LineFrame>& frames) {
    std::vector<LevelChange> changes;
    // A watch's idle line, cut off by a character at once (a plain pair: GCC 12 takes an
    // optional 128-bit time for uninitialised).
    bool idle_cut_off = false;
    Picoseconds idle_at = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const LineFrame& frame = frames[k];
        const Picoseconds limit = k + 1 < frames.size() ? frames[k + 1].start : far_future;
        if (frame.slots == 0 && frame.length == 0 && frame.tail_level && limit == frame.start) {
            idle_cut_off = true;
            idle_at = frame.start;
            continue;
        }
        const std::size_t first_of_frame = changes.size();
        for (unsigned slot = 0; slot < frame.slots; ++slot) {
            const Picoseconds at = frame.start + slot * frame.bit;
            if (at >= limit) break;
            append(changes, at, (frame.levels >> slot) & 1u);
        }
        const Picoseconds tail = frame.start + frame.slots * frame.bit;
        if (tail < limit && tail < frame.end()) append(changes, tail, frame.tail_level);
        const Picoseconds idle = std::max(tail, frame.end());
        if (idle < limit) append(changes, idle, true);
        if (idle_cut_off && changes.size() > first_of_frame) {
            const LevelChange start_bit = changes[first_of_frame];
            const bool room =
                changes.size() == first_of_frame + 1 ||
                changes[first_of_frame + 1].at > start_bit.at + idle_shown_before_a_first_start_bit;
            if (start_bit.at == idle_at && !start_bit.level && room) {
                changes[first_of_frame].at += idle_shown_before_a_first_start_bit;
                changes.insert(changes.begin() + static_cast<std::ptrdiff_t>(first_of_frame),
                               {idle_at, true});
            }
        }
        idle_cut_off = false;
    }
    return changes;
}

struct KnownChange {
    Picoseconds at;
    bool known;
};

// Levels where known, 'x' elsewhere, in nanoseconds, cut to the window.
std::vector<WaveChange> merge(const std::vector<LevelChange>& levels, const std::vector<KnownChange>& known,
                              Picoseconds from, Picoseconds to) {
    std::vector<WaveChange> all;
    std::optional<bool> level;
    bool watched = false;
    auto value = [&] {
        if (!watched || !level) return WaveValue::unknown;
        return *level ? WaveValue::high : WaveValue::low;
    };
    // Changes at one nanosecond: a pulse that ends where it began is drawn one nanosecond
    // wide, so that it shows; anything else there is one change to the latest value.
    auto emit = [&](std::int64_t ns) {
        const WaveValue now = value();
        if (all.empty() || ns > all.back().ns) {
            if (all.empty() || all.back().value != now) all.push_back({ns, now});
            return;
        }
        if (all.back().value == now) return;
        if (all.size() >= 2 && all[all.size() - 2].value == now) {
            all.push_back({all.back().ns + 1, now});
        } else {
            all.back().value = now;
        }
    };
    std::size_t l = 0, k = 0;
    while (l < levels.size() || k < known.size()) {
        // At one instant, watching starts before the levels it snapshots and ends after them.
        const bool take_known = k < known.size() && (l == levels.size() || known[k].at < levels[l].at ||
                                                     (known[k].at == levels[l].at && known[k].known));
        Picoseconds at = 0;
        if (take_known) {
            at = known[k].at;
            watched = known[k].known;
            ++k;
        } else {
            at = levels[l].at;
            level = levels[l].level;
            ++l;
        }
        emit(nearest_ns(at));
    }

    const std::int64_t first = nearest_ns(from), last = nearest_ns(to);
    std::vector<WaveChange> window{{first, WaveValue::unknown}};
    for (const auto& change : all) {
        if (change.ns > last) break;
        if (change.ns <= first) {
            window.front().value = change.value;
        } else if (change.value != window.back().value) {
            window.push_back(change);
        }
    }
    return window;
}

}  // namespace

std::vector<WaveTrace> wave_traces(const WaveRecorder& recorder, Picoseconds from, Picoseconds to) {
    const auto sources = recorder.sources();
    const auto records = recorder.records();
    std::vector<WaveTrace> traces;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        std::vector<KnownChange> known;
        for (const auto& record : records) {
            if (record.source != index || record.signal == WaveSignal::irq) continue;
            if (record.kind == WaveRecord::Kind::watched) known.push_back({record.at, true});
            if (record.kind == WaveRecord::Kind::unknown) known.push_back({record.at, false});
        }
        for (const WaveSignal signal : wave_signals) {
            std::vector<LevelChange> levels;
            if (is_data_line(signal)) {
                std::vector<LineFrame> frames;
                for (const auto& record : records) {
                    if (record.kind == WaveRecord::Kind::frame && record.source == index &&
                        record.signal == signal)
                        frames.push_back(record.line_frame());
                }
                levels = data_line_changes(frames);
            } else if (signal == WaveSignal::irq) {
                if (!sources[index].irq_line) continue;
                // Interrupt lines are recorded by line, since several chips may share one.
                for (const auto& record : records) {
                    if (record.kind == WaveRecord::Kind::level && record.signal == WaveSignal::irq &&
                        record.source == *sources[index].irq_line)
                        append_level(levels, record.at, record.level);
                }
            } else {
                for (const auto& record : records) {
                    if (record.kind == WaveRecord::Kind::level && record.source == index &&
                        record.signal == signal)
                        append_level(levels, record.at, record.level);
                }
            }
            traces.push_back({index, signal, merge(levels, known, from, to)});
        }
    }
    return traces;
}

}  // namespace sim::hw
