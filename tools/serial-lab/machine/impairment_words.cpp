/*
 * Turns an impaired line into one line of text: impairment_settings_text lists only the settings
 * that damage, and impairment_text adds the dropped-now mark and the running counters after them.
 */
#include "tools/serial-lab/machine/impairment_words.h"

#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/numbers.h"

namespace lab {

namespace {

// Number then noun, singular only for exactly one: 1 gives "1 burst", while 0 and 2 give "0
// bursts" and "2 bursts".
std::string counted(std::uint64_t count, std::string_view one, std::string_view several) {
    return fmt::format("{} {}", count, count == 1 ? one : several);
}

}  // namespace

std::string impairment_settings_text(const sim::hw::ImpairmentSettings& settings) {
    std::vector<std::string> words;
    if (settings.bit_error_rate > 0) words.push_back(fmt::format("ber={}", settings.bit_error_rate));
    if (settings.mean_burst > 1) words.push_back(fmt::format("burst={}", settings.mean_burst));
    if (settings.glitches_per_second > 0) {
        words.push_back(fmt::format("glitches={} width={}", settings.glitches_per_second,
                                    typed_duration(settings.glitch_width)));
    }
    if (settings.delay > sim::hw::Duration::zero())
        words.push_back(fmt::format("delay={}", typed_duration(settings.delay)));
    if (settings.jitter > sim::hw::Duration::zero())
        words.push_back(fmt::format("jitter={}", typed_duration(settings.jitter)));
    // This check runs before the seed is added, so a line with no damaging setting reads "no
    // random damage" and never shows its seed.
    if (words.empty()) return "no random damage";
    words.push_back(fmt::format("seed={}", settings.seed));
    return fmt::format("{}", fmt::join(words, " "));
}

std::string impairment_text(const sim::hw::ImpairedLine& line) {
    const sim::hw::ImpairmentCounters& counters = line.counters();
    // The flipped count stays a bare number because it reads against the bit count before it ("7
    // flipped"). The dropped-now mark goes straight after the settings, before the semicolon.
    return fmt::format("{}{}; {}, {} flipped in {}, {}, {}", impairment_settings_text(line.settings()),
                       line.dropped() ? " (dropped now)" : "", counted(counters.bits, "bit", "bits"),
                       counters.bits_flipped, counted(counters.bursts, "burst", "bursts"),
                       counted(counters.glitches, "glitch", "glitches"),
                       counted(counters.drops, "drop", "drops"));
}

}  // namespace lab
