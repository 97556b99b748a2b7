// impair: a line that misbehaves on purpose, set on the end that sends (a chip, or a host
// endpoint sending toward its chip). Bit errors at a rate or in bursts, glitches, drops and delay
// with jitter, all from a seed; what each damaged character becomes is the receiving chip's own
// business.
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sim/hw/line/impairment.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/impairment_words.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

using sim::hw::Duration;
using sim::hw::ImpairmentSettings;

// The setting words in one string, shared by the command's synopsis and by the unknown-word error
// so both show the same keys; the bare words glitch, drop and clear are added around it where it
// is used.
constexpr std::string_view settings_synopsis =
    "[ber=RATE] [burst=LENGTH] [glitches=PER_SECOND width=DURATION] [delay=DURATION] [jitter=DURATION] "
    "[seed=N]";
// Longer than any lab runs for and short of overflowing the clock: past it a delay is a typo.
constexpr Duration longest_delay = std::chrono::seconds(60);
// Upper bounds for glitches= and burst=. parse_decimal turns away anything above them, so a typo
// such as glitches=1e12 fails at the command and never reaches the line's settings.
constexpr double most_glitches_per_second = 1e6;
constexpr double longest_burst = 1e6;

// A decimal number as a rate or a length is typed: 0.001, 1e-5, 8.
Result<double> parse_decimal(std::string_view key, std::string_view text, double least, double most) {
    double value = 0;
    // from_chars reads without locale and allows no leading spaces or '+', so " 0.5" and "+0.5"
    // are both bad numbers here.
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // One message covers several cases: characters left over ("1e-5x"), no number at all, or a
    // value beyond a double ("1e400"). isfinite turns away "inf" and "nan", which from_chars
    // accepts.
    if (status != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return error(fmt::format("bad {} '{}' (a number such as 0.001 or 1e-5)", key, text));
    // Both bounds are inclusive: ber=0 and ber=1 pass, and burst=1 is the shortest burst allowed.
    if (value < least || value > most)
        return error(fmt::format("{}={} is out of range ({} to {})", key, text, least, most));
    return value;
}

// Only the upper bound is checked. A zero length passes, and each caller decides whether zero
// makes sense (width= turns it away; delay= and jitter= keep it).
Result<Duration> parse_bounded_duration(std::string_view key, std::string_view text, Duration most) {
    // TRY returns a parse failure straight to the caller, so the error text is parse_duration's
    // own.
    const Duration value = TRY(parse_duration(text));
    if (value > most)
        return error(fmt::format("{}={} is too long (at most {})", key, text, typed_duration(most)));
    return value;
}

// The settings the words give, over those the line has now: what is not named stays.
Result<ImpairmentSettings> parse_settings(Arguments words, ImpairmentSettings settings) {
    // Only these seven keys are asked for; what Settings::parse does with any other key is its
    // own.
    const auto given =
        TRY(Settings::parse(words, {"ber", "burst", "glitches", "width", "delay", "jitter", "seed"}));
    // Each key changes the copy only when it is given, so an unnamed key keeps the line's current
    // value. Any failure returns before the caller touches the line.
    if (const auto text = given.text("ber")) settings.bit_error_rate = TRY(parse_decimal("ber", *text, 0, 1));
    if (const auto text = given.text("burst")) {
        // The mean burst is in bits, so a mean below one bit is refused.
        settings.mean_burst = TRY(parse_decimal("burst", *text, 1, longest_burst));
    }
    if (const auto text = given.text("glitches")) {
        settings.glitches_per_second = TRY(parse_decimal("glitches", *text, 0, most_glitches_per_second));
    }
    if (const auto text = given.text("width")) {
        settings.glitch_width = TRY(parse_bounded_duration("width", *text, sim::hw::longest_glitch));
        // Zero is refused even when no glitch rate is given, so the check after the loop can treat
        // a zero width as one never set.
        if (settings.glitch_width == Duration::zero())
            return error("width=0 is no glitch (give a time, as 20us)");
    }
    if (const auto text = given.text("delay"))
        settings.delay = TRY(parse_bounded_duration("delay", *text, longest_delay));
    if (const auto text = given.text("jitter"))
        settings.jitter = TRY(parse_bounded_duration("jitter", *text, longest_delay));
    // The line's own seed is the fallback, so a command without seed= keeps the damage sequence it
    // had.
    settings.seed = TRY(given.number("seed", settings.seed));
    // This runs on the merged settings, not the words alone. "glitches=5" passes on a line given a
    // width by an earlier command, and fails on a line whose width is still zero.
    if (settings.glitches_per_second > 0 && settings.glitch_width == Duration::zero())
        return error("glitches= needs width=DURATION (how long each pulse to space lasts)");
    return settings;
}

// The end whose line is meant: a host endpoint by its name, or a chip by its name or its ttyS.
Result<std::string> sender_name(Lab& lab, std::string_view word) {
    // Hosts are looked up first, so a host endpoint wins over a chip with the same name.
    if (const PlacedHost* host = lab.machine().hardware().host(word)) return host->name;
    // A word that is neither a known chip name nor shaped like a ttyS gets an error naming both
    // kinds. A ttyS word goes on to find_chip, which reports its own failure.
    if (!looks_like_tty(word) && lab.machine().hardware().chip(word) == nullptr)
        return error(fmt::format("no chip or host endpoint '{}' (see 'hardware')", word));
    const PlacedChip* placed = TRY(find_chip(lab, word));
    // The placed chip's name is returned, so a ttyS word becomes the chip's name. Matching against
    // impairments() later uses that name.
    return placed->name;
}

void show(Lab& lab, std::string_view sender, const sim::hw::ImpairedLine& line) {
    lab.console().print("{}: {}\n", sender, impairment_text(line));
}

// impair CHIP|HOST glitch DURATION | drop DURATION: one event now.
Result<void> one_shot(Lab& lab, std::string_view sender, std::string_view what, Arguments rest) {
    if (rest.empty()) return error(fmt::format("{} needs a time (impair {} {} 20us)", what, sender, what));
    // whole_duration reads every remaining word as the one duration.
    const Duration length = TRY(whole_duration(rest));
    if (length == Duration::zero()) return error(fmt::format("a {} of no length does nothing", what));
    // The same bound applies as for width=; a longer outage is meant to be a drop.
    if (what == "glitch" && length > sim::hw::longest_glitch)
        return error(
            fmt::format("a glitch of {} is no glitch (at most 1s; use drop)", typed_duration(length)));
    // A drop has the same 60 s bound as delay and jitter.
    if (what == "drop" && length > longest_delay)
        return error(fmt::format("a drop of {} is too long (at most {})", typed_duration(length),
                                 typed_duration(longest_delay)));
    // The line is fetched only after every check has passed, so a refused length leaves it as it
    // was.
    sim::hw::ImpairedLine* line = TRY(lab.machine().hardware().impaired_line(sender));
    if (what == "glitch")
        line->glitch(length);
    else
        line->drop(length);
    return ok();
}

// Dispatch by argument count. No words lists every impaired line. The sender alone shows that one
// line. Otherwise the second word is clear, glitch or drop, or else the words are KEY=VALUE
// settings.
Result<void> impair(Lab& lab, Arguments arguments) {
    Hardware& hardware = lab.machine().hardware();
    if (arguments.empty()) {
        const auto lines = hardware.impairments();
        if (lab.json_output()) {
            lab.console().json(impairments_json(lines));
            return ok();
        }
        // Only the text form says that nothing is impaired.
        if (lines.empty()) lab.console().print("no line is impaired\n");
        for (const ImpairedSender& impaired : lines) show(lab, impaired.name, *impaired.line);
        return ok();
    }
    const std::string sender = TRY(sender_name(lab, arguments[0].text));
    const Arguments rest = arguments.subspan(1);
    // Found by a linear scan of impairments() with the resolved name. A sender with no impaired
    // line is reported as not impaired, not as an error.
    if (rest.empty()) {
        for (const ImpairedSender& impaired : hardware.impairments()) {
            if (impaired.name == sender) {
                show(lab, sender, *impaired.line);
                return ok();
            }
        }
        lab.console().print("{}: not impaired\n", sender);
        return ok();
    }
    const std::string& word = rest[0].text;
    if (word == "clear") {
        // clear must stand alone; extra words are an error before anything is cleared.
        TRY(expect_count(rest, 1, 1));
        hardware.clear_impairment(sender);
        return ok();
    }
    // glitch and drop are bare words, so they are matched before the '=' test that sends
    // everything else to the settings.
    if (word == "glitch" || word == "drop") return one_shot(lab, sender, word, rest.subspan(1));
    // A word containing '=' is not checked here; parse_settings decides whether its key is known.
    if (word.find('=') == std::string::npos) {
        return error(fmt::format("unknown word '{}' (impair {} {}, glitch DURATION, drop DURATION or clear)",
                                 word, sender, settings_synopsis));
    }
    // Checked in full, against the line's settings now, before the line is touched.
    ImpairmentSettings current;
    // current keeps its default values when the sender has no impaired line, so settings for a
    // fresh line merge over ImpairmentSettings defaults. There is no break, so with duplicate
    // names the last match wins.
    for (const ImpairedSender& impaired : hardware.impairments()) {
        if (impaired.name == sender) current = impaired.line->settings();
    }
    const ImpairmentSettings settings = TRY(parse_settings(rest, current));
    sim::hw::ImpairedLine* line = TRY(hardware.impaired_line(sender));
    // The whole settings struct is replaced. Unnamed keys survive only because parse_settings
    // started from current.
    line->set_settings(settings);
    return ok();
}

}  // namespace

void add_impair_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "impair",
         .group = "hardware",
         .synopsis = fmt::format("impair [json] | impair CHIP|HOST {} | impair CHIP|HOST glitch|drop "
                                 "DURATION | impair CHIP|HOST clear",
                                 settings_synopsis),
         .summary = "make the line a chip or host endpoint sends on misbehave: bit errors, glitches, drops, "
                    "delay, by seed",
         .details = "Set on the end that sends: a chip (by name or ttyS), or a host endpoint, whose\n"
                    "line runs to its chip. What changes is the electrical bit stream, and the\n"
                    "receiving chip samples it as it samples any line: a flipped data bit is wrong\n"
                    "data, a flipped parity bit a parity error, a flipped stop bit a framing error,\n"
                    "a pulse still low at the middle of a start bit a false character.\n"
                    "ber=RATE       each bit inverted with this probability (0 to 1)\n"
                    "burst=LENGTH   errors come in bursts of LENGTH bits on average (a good/bad\n"
                    "               two-state channel whose bad bits are all inverted), at the same rate\n"
                    "glitches=N     pulses to space at random instants, N a second on average,\n"
                    "width=TIME     each this long (at most 1s)\n"
                    "delay=TIME     every character that much later; jitter=TIME up to that much more,\n"
                    "               never out of order\n"
                    "seed=N         the same seed gives the same damage at the same instants (default 1)\n"
                    "Words not given keep their values; a change takes effect from the next bit.\n"
                    "impair CHIP glitch TIME   one pulse to space now\n"
                    "impair CHIP drop TIME     the sender disconnected that long: its data line idles\n"
                    "                          at mark and the modem lines it drives read inactive at\n"
                    "                          the far end (a chip's RTS and DTR; a host endpoint's CTS,\n"
                    "                          DSR, DCD and RI)\n"
                    "impair CHIP clear         a perfect line again; 'impair' lists every impaired line\n"
                    "                          with the bits it flipped, bursts, glitches and drops",
         .example = "impair com1 ber=1e-5\nimpair com1 ber=1e-3 burst=8 seed=7\n"
                    "impair com2 glitches=5 width=30us\nimpair com1 glitch 60us\nimpair com1 drop 50ms\n"
                    "impair host0 ber=1e-4 seed=3\n"
                    "impair\nimpair com1 clear",
         .completion = Completion::words,
         .words = {},
         .complete =
             [](Lab& lab, Arguments typed, std::string_view) {
                 // The first word offers senders: chips whose attached list is not empty, and
                 // every host endpoint. After that the same fixed list is offered whatever was
                 // typed before.
                 std::vector<std::string> words;
                 if (typed.empty()) {
                     for (const PlacedChip* placed : lab.machine().hardware().chips()) {
                         // Chips with an empty attached list are never offered, though sender_name
                         // still accepts them.
                         if (!placed->attached.empty()) words.push_back(placed->name);
                     }
                     for (const PlacedHost* placed : lab.machine().hardware().hosts())
                         words.push_back(placed->name);
                 } else {
                     words = {"ber=",    "burst=", "glitches=", "width=", "delay=",
                              "jitter=", "seed=",  "glitch",    "drop",   "clear"};
                 }
                 return words;
             },
         .json_form = true,
         .run = impair});
}

}  // namespace lab
