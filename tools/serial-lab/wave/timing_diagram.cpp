/*
 * Renders a window of a wave recording as an SVG timing diagram, one row per trace: control lines
 * as shaded level waveforms, and TX/RX lines with frame boxes, bit cells, sampling points and a
 * caption for each character. Drawing first turns TX frame records and RX character records into
 * per-source Annotations, then widens the plot until the narrowest bit cell is readable. It then
 * writes, in order, the header, title, grid, rows and time axis into one string. Time is held in
 * picoseconds in records and in nanoseconds for positions. x() maps the window's first and last
 * nanosecond onto the plot's left and right edges.
 */
#include "tools/serial-lab/wave/timing_diagram.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sim/hw/wave/wave_traces.h"
#include "tools/serial-lab/wave/wave_words.h"

namespace lab {
namespace {

using sim::hw::LineFormat;
using sim::hw::Picoseconds;
using sim::hw::WaveRecord;
using sim::hw::WaveSignal;
using sim::hw::WaveValue;

// Layout in pixels.
constexpr double label_column = 130;
constexpr double right_margin = 30;
constexpr double title_height = 58;
constexpr double axis_height = 44;
// Row heights: data rows are taller to fit cell roles above the wire and the caption below it.
constexpr double level_row = 28;
constexpr double data_row = 64;
// The plot width before choose_width widens it, and the most it may grow to.
constexpr double base_plot_width = 1000;
constexpr double widest_plot = 6000;
constexpr double wanted_bit_width = 10;  // a bit cell narrower than this is hard to read
constexpr double char_width = 7.2;       // of the 12 px label font, for fitting labels

constexpr const char* wire_colour = "#1f4e79";
constexpr const char* level_colour = "#2b2b2b";
constexpr const char* frame_fill = "#e6eff9";
constexpr const char* error_fill = "#fbdada";
constexpr const char* error_colour = "#c0001a";
constexpr const char* break_colour = "#8a4b00";
constexpr const char* asserted_fill = "#e3efd9";

// One character on a data line: where its cells lie and what it was.
struct Annotation {
    Picoseconds start = 0;
    // The length of one bit cell in picoseconds; start + bit × slots ends the frame.
    Picoseconds bit = 0;
    LineFormat format{};
    bool sampled = false;  // RX: cells as the receiver sampled them, with its sampling points
    std::uint8_t data = 0;
    bool parity_error = false;
    bool framing_error = false;
    bool break_condition = false;
    Picoseconds break_end = 0;  // TX break: until the line returns to mark
};

// Escapes the characters that would end an SVG text node or a double-quoted attribute. Every name
// and label taken from the recording passes through it.
std::string escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A short label for a character caption: names for common controls and space, the character itself
// for 0x21–0x7e, and hex otherwise (0x05 → "0x05", 0x7f → "0x7f").
std::string character_text(std::uint8_t data) {
    switch (data) {
    case 0x00:
        return "NUL";
    case 0x09:
        return "TAB";
    case 0x0a:
        return "LF";
    case 0x0d:
        return "CR";
    case 0x1b:
        return "ESC";
    case 0x20:
        return "SP";
    default:
        break;
    }
    if (data > 0x20 && data < 0x7f) return std::string(1, static_cast<char>(data));
    return fmt::format("{:#04x}", data);
}

class Drawing {
public:
    // The window's ends are rounded to whole nanoseconds, and every x position is measured against
    // that span.
    Drawing(const sim::hw::WaveRecorder& recorder, Picoseconds from, Picoseconds to)
        : recorder_(recorder),
          from_(from),
          to_(to),
          first_(sim::hw::nearest_ns(from)),
          last_(sim::hw::nearest_ns(to)) {}

    // Moves `out_` out on return, so each Drawing renders once.
    std::string render() {
        const auto traces = sim::hw::wave_traces(recorder_, from_, to_);
        // Annotation lists are indexed by source number, one list per recorder source for each
        // direction.
        std::vector<std::vector<Annotation>> tx(recorder_.sources().size()), rx(recorder_.sources().size());
        collect_annotations(tx, rx);
        // Every x position depends on `plot_width_`, so the width is fixed before anything is
        // written.
        choose_width(tx, rx);

        double height = title_height + axis_height;
        for (const auto& trace : traces) height += sim::hw::is_data_line(trace.signal) ? data_row : level_row;
        const double width = label_column + plot_width_ + right_margin;

        out_ += fmt::format(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" viewBox=\"0 0 "
            "{0:.0f} "
            "{1:.0f}\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">\n",
            width, height);
        out_ +=
            "<defs><pattern id=\"unknown\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
            "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#eeeeee\"/><line x1=\"0\" "
            "y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#bbbbbb\" stroke-width=\"2\"/></pattern></defs>\n";
        out_ += fmt::format("<rect width=\"{:.0f}\" height=\"{:.0f}\" fill=\"white\"/>\n", width, height);
        title();

        const double axis_y = height - axis_height;
        grid(title_height - 6, axis_y);
        double y = title_height;
        // Starting at the source count, which no trace has, means no separator is drawn above the
        // first row.
        std::size_t source = recorder_.sources().size();
        for (const auto& trace : traces) {
            const bool data = sim::hw::is_data_line(trace.signal);
            const double row = data ? data_row : level_row;
            // A grey rule separates consecutive rows that belong to different sources.
            if (trace.source != source && source != recorder_.sources().size()) {
                out_ += fmt::format(
                    "<line x1=\"8\" y1=\"{0:.1f}\" x2=\"{1:.1f}\" y2=\"{0:.1f}\" stroke=\"#999999\"/>\n",
                    y - 1, width - 8);
            }
            source = trace.source;
            if (data) {
                const auto& annotations = trace.signal == WaveSignal::tx ? tx[source] : rx[source];
                data_line(trace, annotations, y);
            } else {
                level_line(trace, y);
            }
            y += row;
        }
        axis(axis_y);
        out_ += "</svg>\n";
        return std::move(out_);
    }

private:
    // Linear map from a nanosecond to a pixel. With first_ 0, last_ 1,000,000 and a 1000 px plot,
    // 250,000 ns lands at 130 + 250 = 380.
    double x(std::int64_t ns) const {
        return label_column +
               static_cast<double>(ns - first_) * plot_width_ / static_cast<double>(last_ - first_);
    }
    double x_ps(Picoseconds ps) const { return x(sim::hw::nearest_ns(ps)); }
    // Pins a position inside the plot so frames cut by the window edge are drawn only up to the
    // edge.
    double clamp_x(double value) const { return std::clamp(value, label_column, label_column + plot_width_); }

    void collect_annotations(std::vector<std::vector<Annotation>>& tx,
                             std::vector<std::vector<Annotation>>& rx) {
        const auto records = recorder_.records();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const WaveRecord& record = records[i];
            if (record.kind == WaveRecord::Kind::character) {
                Annotation note;
                note.start = record.at;
                note.bit = record.bit;
                note.format = record.format;
                note.sampled = true;
                note.data = record.data;
                note.parity_error = record.parity_error;
                note.framing_error = record.framing_error;
                note.break_condition = record.break_condition;
                // An RX character is kept when any part of its sampled span falls inside the
                // window.
                if (overlaps(note.start, note.start + note.bit * note.format.sampled_slots()))
                    rx[record.source].push_back(note);
            } else if (record.kind == WaveRecord::Kind::frame && record.signal == WaveSignal::tx) {
                Annotation note;
                note.start = record.at;
                note.bit = record.bit;
                note.format = record.format;
                // A zero-slot TX record is a stretch of constant level rather than a frame; only a
                // low one is drawn, as a break.
                if (record.slots == 0) {
                    if (record.level) continue;  // the line back at mark
                    // A break lasts until the next stretch on the same line.
                    note.break_condition = true;
                    note.break_end = recorder_.end();
                    // The break runs to the next TX record of the same source, or to the end of
                    // the recording if there is none.
                    for (std::size_t j = i + 1; j < records.size(); ++j) {
                        if (records[j].kind == WaveRecord::Kind::frame &&
                            records[j].signal == WaveSignal::tx && records[j].source == record.source) {
                            note.break_end = records[j].at;
                            break;
                        }
                    }
                    // A break of zero length is dropped, and so is one wholly outside the window.
                    if (note.break_end > note.start && overlaps(note.start, note.break_end))
                        tx[record.source].push_back(note);
                    continue;
                }
                // Bit 0 of `levels` is the start slot, so data bit 0 comes after it; the mask
                // keeps `data_bits` bits.
                note.data =
                    static_cast<std::uint8_t>((record.levels >> 1) & ((1u << note.format.data_bits) - 1u));
                if (overlaps(note.start, note.start + note.bit * note.format.sampled_slots()))
                    tx[record.source].push_back(note);
            }
        }
    }
    // True for a span [start, end) that overlaps the half-open window [from_, to_).
    bool overlaps(Picoseconds start, Picoseconds end) const { return start < to_ && end > from_; }

    // Wide enough that the narrowest bit cell in the window can be read, within reason.
    void choose_width(const std::vector<std::vector<Annotation>>& tx,
                      const std::vector<std::vector<Annotation>>& rx) {
        plot_width_ = base_plot_width;
        std::optional<Picoseconds> narrowest;
        for (const auto* side : {&tx, &rx}) {
            for (const auto& notes : *side) {
                for (const auto& note : notes) {
                    // A break's bit length says nothing about cell width, so only frames and
                    // characters count.
                    if (!note.break_condition && (!narrowest || note.bit < *narrowest)) narrowest = note.bit;
                }
            }
        }
        if (!narrowest) return;
        // The narrowest bit's width in pixels at the base plot width. A bit of 8,680 ns in a
        // 1,000,000 ns window gives 8.68 px, under 10, so the width becomes 1000 × 10 / 8.68 ≈
        // 1152. It is capped at 6000 however narrow the bit.
        const double bit_px =
            static_cast<double>(*narrowest) / 1000.0 * base_plot_width / static_cast<double>(last_ - first_);
        if (bit_px < wanted_bit_width)
            plot_width_ = std::min(widest_plot, base_plot_width * wanted_bit_width / bit_px);
    }

    void title() {
        std::string chips;
        for (const auto& source : recorder_.sources()) chips += (chips.empty() ? "" : ", ") + source.name;
        out_ += fmt::format(
            "<text x=\"{}\" y=\"22\" font-size=\"15\" font-weight=\"bold\">{} from {} to {}</text>\n",
            label_column, escape(chips), format_wave_time(from_), format_wave_time(to_));
        out_ += fmt::format(
            "<text x=\"{}\" y=\"40\" fill=\"#555555\">TX and RX high at mark; other lines high while "
            "asserted; "
            "hatched: not recorded. Cells on RX are the receiver's samples.</text>\n",
            label_column);
        // When the recorder reports it has been full since an instant at or before the window's
        // end, a red warning line is added under the title.
        if (recorder_.full_since() && *recorder_.full_since() <= to_) {
            out_ += fmt::format("<text x=\"{}\" y=\"{}\" fill=\"{}\">{}</text>\n", label_column, 54,
                                error_colour, escape(dropped_note(recorder_)));
        }
    }

    // A round step for about ten ticks, and the unit to show it in.
    struct Ticks {
        std::int64_t step_ns;
        double unit_ns;
        const char* unit;
        int decimals;
    };
    // Picks a 1-2-5 step near one tick per 100 px. For a span of 1,000,000 ns on 1000 px, rough is
    // 100,000, power is 1e5, and factor 1 gives a step of 100,000 ns. That is at least 1e5, so the
    // unit is ms. It is 0.1 ms in that unit, so one decimal is shown.
    Ticks ticks() const {
        const double span = static_cast<double>(last_ - first_);
        const double rough = span / std::max(4.0, plot_width_ / 100.0);
        const double power = std::pow(10.0, std::floor(std::log10(rough)));
        double step = power;
        for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
            if (power * factor >= rough) {
                step = power * factor;
                break;
            }
        }
        Ticks result{std::max<std::int64_t>(1, std::llround(step)), 1e3, "µs", 0};
        if (step >= 1e5) {
            result.unit_ns = 1e6;
            result.unit = "ms";
        }
        const double in_unit = static_cast<double>(result.step_ns) / result.unit_ns;
        // Enough decimals to show the step. The 1e-9 keeps a log10 that is exact in theory but
        // slightly off in floating point from adding a digit.
        result.decimals = in_unit >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(in_unit) - 1e-9));
        return result;
    }

    void grid(double top, double bottom) {
        const Ticks t = ticks();
        // The first tick is `first_` rounded up to a multiple of the step: first_ 1,234 with step
        // 500 gives 1,500.
        for (std::int64_t ns = (first_ + t.step_ns - 1) / t.step_ns * t.step_ns; ns <= last_;
             ns += t.step_ns) {
            out_ += fmt::format(
                "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#eeeeee\"/>\n",
                x(ns), top, bottom);
        }
    }

    void axis(double y) {
        const Ticks t = ticks();
        out_ += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"#333333\"/>\n",
            label_column, y + 4, label_column + plot_width_);
        // Ticks and labels use the same steps as the grid, so each label sits on a grid line.
        for (std::int64_t ns = (first_ + t.step_ns - 1) / t.step_ns * t.step_ns; ns <= last_;
             ns += t.step_ns) {
            out_ += fmt::format(
                "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#333333\"/>\n",
                x(ns), y + 4, y + 9);
            out_ += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{:.{}f} {}</text>\n",
                                x(ns), y + 23, static_cast<double>(ns) / t.unit_ns, t.decimals, t.unit);
        }
        out_ += fmt::format("<text x=\"8\" y=\"{:.1f}\" fill=\"#555555\">machine time</text>\n", y + 23);
    }

    void row_label(const sim::hw::WaveTrace& trace, double y_mid) {
        const auto& source = recorder_.sources()[trace.source];
        out_ += fmt::format(
            "<text x=\"8\" y=\"{:.1f}\" dominant-baseline=\"middle\"><tspan fill=\"#777777\">{}</tspan> "
            "<tspan font-weight=\"bold\">{}</tspan></text>\n",
            y_mid, escape(source.name), escape(signal_label(source, trace.signal)));
    }

    // The waveform between `high` and `low`, hatched where the value is unknown; with `fill`,
    // the time spent high is shaded so that a line held asserted reads at a glance.
    void waveform(const sim::hw::WaveTrace& trace, double high, double low, const char* colour,
                  const char* fill = nullptr) {
        // Builds one SVG path of moves (M), vertical edges (V) and horizontal runs (H). An unknown
        // stretch breaks the path, so the next known value starts a fresh move instead of joining
        // across the gap.
        std::string path;
        bool drawing = false;
        double previous_y = 0;
        const auto& changes = trace.changes;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const double x1 = x(changes[i].ns);
            // The last change holds until the end of the window.
            const double x2 = i + 1 < changes.size() ? x(changes[i + 1].ns) : x(last_);
            if (changes[i].value == WaveValue::unknown) {
                out_ += fmt::format(
                    "<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" "
                    "fill=\"url(#unknown)\"/>\n",
                    x1, high, std::max(0.0, x2 - x1), low - high);
                drawing = false;
                continue;
            }
            const double level_y = changes[i].value == WaveValue::high ? high : low;
            // The shading is written before the path, so the line is drawn over it.
            if (fill != nullptr && changes[i].value == WaveValue::high) {
                out_ += fmt::format(
                    "<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" fill=\"{}\"/>\n", x1,
                    high, std::max(0.0, x2 - x1), low - high, fill);
            }
            if (!drawing) {
                path += fmt::format("M{:.2f} {:.1f}", x1, level_y);
            } else if (level_y != previous_y) {
                path += fmt::format("V{:.1f}", level_y);
            }
            path += fmt::format("H{:.2f}", x2);
            drawing = true;
            previous_y = level_y;
        }
        if (!path.empty()) {
            out_ += fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.6\"/>\n", path,
                                colour);
        }
    }

    void level_line(const sim::hw::WaveTrace& trace, double y) {
        row_label(trace, y + level_row / 2);
        waveform(trace, y + 6, y + level_row - 6, level_colour, asserted_fill);
    }

    void data_line(const sim::hw::WaveTrace& trace, const std::vector<Annotation>& notes, double y) {
        // Cell boxes come first, then the waveform over them, then the captions; later SVG
        // elements paint over earlier ones.
        const double high = y + 16, low = y + 34;
        row_label(trace, (high + low) / 2);
        for (const auto& note : notes) cells(note, y, high, low);
        waveform(trace, high, low, wire_colour);
        for (const auto& note : notes) caption(note, y + 52);
    }

    // The frame's box and its bit cells: start, data bits from bit 0, parity, stop.
    void cells(const Annotation& note, double y, double high, double low) {
        // A TX break has no cells, only a tan band from its start to where the line returns to
        // mark. A sampled RX break falls through and is drawn as an error frame.
        if (note.break_condition && !note.sampled) {
            const double x1 = clamp_x(x_ps(note.start)), x2 = clamp_x(x_ps(note.break_end));
            out_ += fmt::format(
                "<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" fill=\"#f6e7d2\"/>\n", x1,
                high - 3, x2 - x1, low - high + 6);
            return;
        }
        const unsigned slots = note.format.sampled_slots();
        const bool bad = note.parity_error || note.framing_error || note.break_condition;
        const double x1 = clamp_x(x_ps(note.start)), x2 = clamp_x(x_ps(note.start + note.bit * slots));
        // Frames narrower than a pixel are left to the waveform, unless they carry an error.
        if (x2 - x1 < 1 && !bad) return;
        out_ +=
            fmt::format("<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.1f}\" fill=\"{}\"/>\n",
                        x1, high - 3, std::max(0.0, x2 - x1), low - high + 6, bad ? error_fill : frame_fill);
        // The width of one bit cell in pixels: under 3 px no cell lines, under 9 px no cell roles,
        // and under 5 px no sampling dots.
        const double bit_px = x_ps(note.bit) - x_ps(0);
        if (bit_px < 3) return;
        // There are slots + 1 boundaries, the last closing the stop cell. Boundaries outside the
        // plot are skipped, as are cell centres below.
        for (unsigned slot = 0; slot <= slots; ++slot) {
            const double at = x_ps(note.start + note.bit * slot);
            if (at < label_column || at > label_column + plot_width_) continue;
            out_ += fmt::format(
                "<line x1=\"{0:.2f}\" y1=\"{1:.1f}\" x2=\"{0:.2f}\" y2=\"{2:.1f}\" stroke=\"#9db4cc\" "
                "stroke-dasharray=\"2 2\"/>\n",
                at, high - 3, low + 3);
        }
        for (unsigned slot = 0; slot < slots; ++slot) {
            const double mid = x_ps(note.start + note.bit * slot + note.bit / 2);
            if (mid < label_column || mid > label_column + plot_width_) continue;
            if (bit_px >= 9) {
                out_ += fmt::format(
                    "<text x=\"{:.2f}\" y=\"{:.1f}\" font-size=\"9\" fill=\"#6b7f95\" "
                    "text-anchor=\"middle\">{}</text>\n",
                    mid, y + 9, escape(cell_role(note.format, slot, note, slot == slots - 1)));
            }
            if (note.sampled && bit_px >= 5) {
                out_ += fmt::format("<circle cx=\"{:.2f}\" cy=\"{:.1f}\" r=\"1.6\" fill=\"#6b7f95\"/>\n", mid,
                                    low + 6);
            }
        }
    }

    // Slot 0 is the start bit and the last slot is the stop bit. Slots 1 to data_bits are data
    // bits 0 upward, and any slot left between is parity. With 7 data bits and a stop in slot 9,
    // slot 3 shows "2" and slot 8 shows "P".
    static std::string cell_role(const LineFormat& format, unsigned slot, const Annotation& note, bool stop) {
        if (slot == 0) return "S";
        if (stop) return note.framing_error ? "!" : "T";
        if (slot <= format.data_bits) return fmt::format("{}", slot - 1);
        return note.parity_error ? "P!" : "P";
    }

    void caption(const Annotation& note, double baseline) {
        std::string text;
        const char* colour = "#000000";
        // A sampled RX break keeps the frame's end; only a TX break stretches to `break_end`.
        Picoseconds end = note.start + note.bit * note.format.sampled_slots();
        if (note.break_condition) {
            text = "BREAK";
            colour = break_colour;
            if (!note.sampled) end = note.break_end;
        } else {
            text = character_text(note.data);
            if (note.parity_error) text += " PE";
            if (note.framing_error) text += " FE";
            if (note.parity_error || note.framing_error) colour = error_colour;
        }
        const double x1 = clamp_x(x_ps(note.start)), x2 = clamp_x(x_ps(end));
        // A label too wide for its frame shrinks to a mark of what happened, or goes; the
        // frame's colour still shows an error.
        const auto fits = [&](const std::string& label) {
            // Estimates the text width from the 7.2 px character width and allows 6 px of
            // overhang: "A PE" is 28.8 px and needs a frame of at least 22.8 px.
            return static_cast<double>(label.size()) * char_width <= x2 - x1 + 6;
        };
        if (!fits(text)) {
            std::string mark;
            if (note.break_condition) {
                mark = std::string(1, 'B');
            } else if (note.parity_error || note.framing_error) {
                mark = std::string(1, '!');
            }
            // A plain character that does not fit gets no caption, and neither does a mark that
            // does not fit.
            if (mark.empty() || !fits(mark)) return;
            text = std::move(mark);
        }
        out_ += fmt::format(
            "<text x=\"{:.2f}\" y=\"{:.1f}\" text-anchor=\"middle\" font-family=\"DejaVu Sans Mono, "
            "monospace\" "
            "font-weight=\"bold\" fill=\"{}\">{}</text>\n",
            (x1 + x2) / 2, baseline, colour, escape(text));
    }

    // Held by reference, so the recorder must outlive the Drawing.
    const sim::hw::WaveRecorder& recorder_;
    Picoseconds from_, to_;
    std::int64_t first_, last_;
    double plot_width_ = base_plot_width;
    std::string out_;
};

}  // namespace

// A temporary Drawing per call, since render() hands over its buffer.
std::string timing_diagram(const sim::hw::WaveRecorder& recorder, Picoseconds from, Picoseconds to) {
    return Drawing(recorder, from, to).render();
}

}  // namespace lab
