// Waveforms: the lines and interrupt signals of chosen chips recorded in virtual time, saved as a
// value change dump for logic-analyzer tools or drawn as a timing diagram.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/wave/character_list.h"
#include "tools/serial-lab/wave/output_file.h"
#include "tools/serial-lab/wave/timing_diagram.h"
#include "tools/serial-lab/wave/value_change_dump.h"
#include "tools/serial-lab/wave/wave_words.h"

namespace lab {
namespace {

// The command is registered under this group name.
constexpr const char* group = "insight";

using sim::hw::Picoseconds;
using sim::hw::WaveRecorder;

// The interrupt line the chip's board wiring drives, if the chip is wired to one; the recorder
// records it alongside the chip's own lines.
std::optional<std::uint32_t> irq_line_of(const PlacedChip& chip) {
    if (!chip.wiring.line) return std::nullopt;
    return static_cast<std::uint32_t>(*chip.wiring.line);
}

// Joins the recorder's source names with ", ", so sources com1 and com2 give "com1, com2"; no
// sources give an empty string.
std::string source_names(const WaveRecorder& recorder) {
    std::string names;
    for (const auto& source : recorder.sources()) names += (names.empty() ? "" : ", ") + source.name;
    return names;
}

// "wave on" alone is accepted only when the recorder already has something, so that it resumes;
// with names, every name is resolved first, then the sources already recorded are added again from
// the hardware as it is now, then the new chips, and only then does recording start.
Result<void> start(Lab& lab, Arguments names) {
    auto& recorder = lab.machine().waves();
    if (names.empty() && recorder.empty())
        return error("nothing selected: name the chips to record (wave on CHIP|ttySN ...)");
    // Every name is checked before anything is recorded.
    std::vector<PlacedChip*> chosen;
    for (const auto& word : names) {
        auto chip = find_chip(lab, word.text);
        if (!chip) return chip.error();
        // A socket without a chip cannot be recorded, and one bad name fails the whole command
        // before anything is added.
        if (!(*chip)->chip)
            return error(fmt::format("{} is an empty socket: it has no lines to record", (*chip)->name));
        chosen.push_back(*chip);
    }
    // A resumed recording watches the chips it had, as they are now.
    auto& hardware = lab.machine().hardware();
    for (const auto& source : recorder.sources()) {
        PlacedChip* placed = hardware.chip(source.name);
        // A source whose chip is no longer found, or whose socket is now empty, is passed over
        // instead of failing the command.
        if (placed != nullptr && placed->chip) recorder.add(source.name, *placed->chip, irq_line_of(*placed));
    }
    for (PlacedChip* placed : chosen) recorder.add(placed->name, *placed->chip, irq_line_of(*placed));
    recorder.start();
    return ok();
}

// The part of the recording a command works on, in picoseconds.
struct Window {
    Picoseconds from = 0;
    Picoseconds to = 0;
};

// Two separate errors tell "never turned on" apart from "turned on but the machine has not run";
// otherwise the window is the whole span recorded.
Result<Window> recorded_window(const WaveRecorder& recorder) {
    if (recorder.empty()) return error("nothing recorded (wave on CHIP first)");
    if (recorder.end() <= recorder.begin())
        return error("the recording is empty: no time has passed since wave on (run the machine first)");
    return Window{recorder.begin(), recorder.end()};
}

Result<Picoseconds> parse_time(Arguments words, std::size_t& index) {
    auto duration = take_duration(words, index);
    if (!duration) return duration.error();
    // The duration's count is scaled by 1000 into picoseconds, so a count of 2500 becomes 2500000.
    return static_cast<Picoseconds>(duration->count()) * 1000;
}

Result<void> check_extension(const std::string& file, std::string_view extension, std::string_view what) {
    // The name must be longer than the extension, so ".vcd" alone is refused while "line.vcd"
    // passes; the match is case-sensitive, so "LINE.VCD" is refused.
    if (file.size() <= extension.size() || !file.ends_with(extension))
        return error(fmt::format("{}: give a file name ending in {}", what, extension));
    return ok();
}

Result<void> save(Lab& lab, Arguments arguments) {
    // Exactly one file name is taken; the extension and the recording are both checked before any
    // file is opened, so a refused command leaves nothing on disk.
    TRY(expect_count(arguments, 1, 1));
    const std::string& file = arguments[0].text;
    if (auto checked = check_extension(file, ".vcd", "save writes a value change dump"); !checked)
        return checked;
    const auto& recorder = lab.machine().waves();
    auto window = recorded_window(recorder);
    if (!window) return window.error();
    // The path as the file went: a script's relative names are taken from the script's folder.
    const auto path = lab.resolve_path(file);
    auto written = write_whole_file(path, path.string(), [&](std::ostream& out) {
        // The dump always covers the whole recording; only svg and list take a window.
        write_value_change_dump(out, recorder, window->from, window->to);
    });
    if (!written) return written;
    lab.console().print("wave: {} from {} to {} written to {}\n", source_names(recorder),
                        format_wave_time(window->from), format_wave_time(window->to), path.string());
    // full_since is set once the store reached its limit, and the note says what was dropped after
    // that.
    if (recorder.full_since()) lab.console().print("wave: {}\n", dropped_note(recorder));
    return ok();
}

// "[from TIME] [to TIME]": the part of the recording asked for, inside what was recorded.
Result<Window> chosen_window(const WaveRecorder& recorder, Arguments arguments) {
    std::optional<Picoseconds> from, to;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& key = arguments[index].text;
        if (key != "from" && key != "to")
            return error(fmt::format("unexpected argument '{}' (from TIME, to TIME)", key));
        auto& bound = key == "from" ? from : to;
        if (bound) return error(fmt::format("'{}' given twice", key));
        // A trailing "from" or "to" with no word after it is refused here; otherwise index is
        // moved onto the time before parse_time reads it.
        if (index + 1 >= arguments.size()) return error(fmt::format("'{}' needs a time", key));
        ++index;
        auto time = parse_time(arguments, index);
        if (!time) return time.error();
        bound = *time;
    }
    auto recorded = recorded_window(recorder);
    if (!recorded) return recorded.error();
    // Each bound is clamped inside the recording: with a recording from 1ms to 5ms, "from 0 to
    // 2ms" gives 1ms to 2ms, and "from 6ms" gives 6ms to 5ms, which is refused below.
    const Window window{std::max(from.value_or(recorded->from), recorded->from),
                        std::min(to.value_or(recorded->to), recorded->to)};
    if (window.to <= window.from) {
        // The error shows the bounds as they were asked for, not as clamped, next to the span
        // actually recorded.
        return error(fmt::format("the window from {} to {} is empty: the recording runs from {} to {}",
                                 format_wave_time(from.value_or(recorded->from)),
                                 format_wave_time(to.value_or(recorded->to)),
                                 format_wave_time(recorded->from), format_wave_time(recorded->to)));
    }
    return window;
}

Result<void> draw(Lab& lab, Arguments arguments) {
    // The first word is the file and the rest are the window words; the extension is checked
    // before the window is parsed.
    if (arguments.empty()) return error("wave svg FILE.svg [from TIME] [to TIME]");
    const std::string& file = arguments[0].text;
    if (auto checked = check_extension(file, ".svg", "svg draws an SVG picture"); !checked) return checked;
    const auto& recorder = lab.machine().waves();
    const auto window = TRY(chosen_window(recorder, arguments.subspan(1)));
    // The diagram is built in memory before the file is opened, so a failing window or drawing
    // leaves no file behind.
    const std::string drawing = timing_diagram(recorder, window.from, window.to);
    const auto path = lab.resolve_path(file);
    auto written = write_whole_file(path, path.string(), [&](std::ostream& out) { out << drawing; });
    if (!written) return written;
    lab.console().print("wave: {} from {} to {} drawn in {}\n", source_names(recorder),
                        format_wave_time(window.from), format_wave_time(window.to), path.string());
    return ok();
}

// wave list [from TIME] [to TIME]: the characters on the lines, as text.
Result<void> list(Lab& lab, Arguments arguments) {
    const auto& recorder = lab.machine().waves();
    const auto window = TRY(chosen_window(recorder, arguments));
    lab.console().write(character_list(recorder, window.from, window.to));
    // The dropped note is printed only if the store filled at or before the window's end; a window
    // that ends earlier lost nothing.
    if (recorder.full_since() && *recorder.full_since() <= window.to)
        lab.console().print("wave: {}\n", dropped_note(recorder));
    return ok();
}

Result<void> show(Lab& lab) {
    const auto& recorder = lab.machine().waves();
    if (recorder.empty()) {
        // The limit is shown even when nothing has been recorded, so it can be checked before
        // recording.
        lab.console().print("wave: nothing recorded (limit {} records)\n", recorder.limit());
        return ok();
    }
    lab.console().print("wave: {} {} from {} to {}: {} records (limit {})\n",
                        recorder.recording() ? "recording" : "paused, recorded", source_names(recorder),
                        format_wave_time(recorder.begin()), format_wave_time(recorder.end()),
                        recorder.records().size(), recorder.limit());
    if (recorder.full_since()) lab.console().print("wave: {}\n", dropped_note(recorder));
    return ok();
}

Result<void> set_limit(Lab& lab, Arguments arguments) {
    TRY(expect_count(arguments, 1, 1));
    auto records = parse_size(arguments[0].text);
    if (!records) return records.error();
    auto& recorder = lab.machine().waves();
    // The checks run in order: a number that parses, not zero, not above largest_limit, and only
    // then the recorder's own refusal, which is reported with the number of records it holds now.
    if (*records == 0) return error("a limit of 0 records would record nothing");
    if (*records > WaveRecorder::largest_limit)
        return error(fmt::format("a limit of {} records is more than the {} the lab allows", *records,
                                 WaveRecorder::largest_limit));
    if (!recorder.set_limit(*records)) {
        return error(fmt::format("the recording already holds {} records (wave clear first)",
                                 recorder.records().size()));
    }
    return ok();
}

Result<void> wave(Lab& lab, Arguments arguments) {
    // A bare "wave" means show; "show", "off" and "clear" refuse any extra words.
    if (arguments.empty()) return show(lab);
    const std::string& action = arguments[0].text;
    const Arguments rest = arguments.subspan(1);
    auto& recorder = lab.machine().waves();
    if (action == "on") return start(lab, rest);
    if (action == "off" || action == "clear") {
        TRY(expect_count(rest, 0, 0));
        if (action == "off")
            recorder.stop();
        else
            recorder.clear();
        return ok();
    }
    if (action == "save") return save(lab, rest);
    if (action == "svg") return draw(lab, rest);
    if (action == "list") return list(lab, rest);
    if (action == "limit") return set_limit(lab, rest);
    if (action == "show") {
        TRY(expect_count(rest, 0, 0));
        return show(lab);
    }
    return error(fmt::format("unknown action '{}' (on, off, clear, save, svg, list, limit, show)", action));
}

// Completion, from the same words wave takes.
std::vector<std::string> complete_wave(Lab& lab, Arguments typed, std::string_view partial) {
    // typed holds the words after "wave"; with none, the actions are offered.
    if (typed.empty()) return {"on", "off", "clear", "save", "svg", "list", "limit", "show"};
    const std::string& action = typed[0].text;
    // After "on", device names are offered for every further word, since any number of chips may
    // be named.
    if (action == "on") return lab.device_names();
    // File names are offered only for the word right after save or svg.
    if ((action == "save" || action == "svg") && typed.size() == 1) return host_file_names(partial);
    // After svg or list, from and to are offered unless the last word is one of them, where a time
    // is expected instead; "wave list" itself ends in "list", so it gets them too.
    if ((action == "svg" || action == "list") && typed.back().text != "from" && typed.back().text != "to")
        return {"from", "to"};
    return {};
}

}  // namespace

// Adds the wave command with its completer and runner to the registry.
void add_wave_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "wave",
         .group = group,
         .synopsis = "wave on CHIP|ttySN ... | off | clear | save FILE.vcd | svg FILE.svg [from TIME] "
                     "[to TIME] | list [from TIME] [to TIME] | limit N | [show]",
         .summary = "record the lines and interrupt signals of chips; save a VCD or draw a diagram",
         .details = "on adds chips to the recording and starts it (alone, it resumes after off): TX, RX,\n"
                    "RTS, CTS, DTR, DSR, DCD, RI, the chip's INTR and the interrupt line its board drives.\n"
                    "off pauses; clear forgets the recording and its chips.\n"
                    "save writes a value change dump (GTKWave, PulseView, sigrok-cli read it): one scope\n"
                    "per chip, each signal named after its chip (com2.TX, so that sigrok-cli -P\n"
                    "uart:rx=com2.TX picks it), machine time in ns, TX and RX 1 at mark, the other lines\n"
                    "1 while asserted. A relative name in a script is taken from the script's folder,\n"
                    "and the path written is the one shown.\n"
                    "svg draws a timing diagram of the window, with each character under its frame and\n"
                    "parity and framing errors marked; times are machine times, as 'time' shows them.\n"
                    "list prints the same characters as text: the instant of each start bit, the chip\n"
                    "and line, the byte, and the errors the receiver found (RX) or a break (TX).\n"
                    "The store holds at most N records (a character is one; default 1000000); past\n"
                    "that it keeps what it has, and show, save and svg say what it dropped.",
         .example = "wave on com1\nhost send far \"OK\"\nrun 5ms\nwave save line.vcd\n"
                    "wave svg line.svg from 0 to 2ms\nwave list from 0.5ms",
         .complete = complete_wave,
         .run = wave});
}

}  // namespace lab
