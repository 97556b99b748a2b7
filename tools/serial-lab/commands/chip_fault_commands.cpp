/*
 * Implements the chip fault, unplug and plug commands on a chip placed in the lab. Each switched
 * fault is one row of a table that holds its word, a pointer to its flag in the chip's fault
 * record and its meaning, so parsing, listing, help and completion all follow from that table.
 * stuck-iir carries a value, and random lives on the socket rather than the chip, so both are
 * handled beside the table. A fault is switched on by copying the chip's current faults, changing
 * one and setting them back, so faults already on stay on.
 */
#include "tools/serial-lab/commands/chip_fault_commands.h"
#include "tools/serial-lab/text_table.h"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

// A damaged part's fault that is simply on or off.
struct SwitchedFault {
    std::string_view word;
    // A pointer to a bool member of UartFaults, so one loop can read or set any row's flag with
    // .*.
    bool sim::hw::UartFaults::*member;
    std::string_view meaning;
};

constexpr std::array<SwitchedFault, 6> switched_faults{{
    {"dr-stuck", &sim::hw::UartFaults::dr_stuck, "LSR says data ready even when the receiver is empty"},
    {"dead-interrupt", &sim::hw::UartFaults::interrupt_output_dead, "the INTR pin never asserts"},
    {"thre-once", &sim::hw::UartFaults::thre_not_reasserted,
     "THRE is not raised again by re-enabling its interrupt"},
    {"thre-silent", &sim::hw::UartFaults::thre_silent_on_enable,
     "enabling the THRE interrupt with THR empty raises nothing"},
    {"ier-reads-zero", &sim::hw::UartFaults::ier_reads_zero, "IER reads back 0 whatever was written"},
    {"broken-loopback", &sim::hw::UartFaults::loopback_broken,
     "loopback mode connects neither data nor modem lines"},
}};

constexpr std::string_view stuck_iir_word = "stuck-iir";
constexpr std::string_view random_word = "random";
// What a stuck IIR reads when the user gives no value: received data available, forever.
constexpr std::uint8_t default_stuck_iir = 0x04;

std::string fault_words() {
    std::string words;
    for (const auto& fault : switched_faults) words += fmt::format("{}, ", fault.word);
    // Gives "dr-stuck, dead-interrupt, ... stuck-iir[=VALUE], random seed=N, clear" for the error
    // messages.
    return fmt::format("{}{}[=VALUE], {} seed=N, clear", words, stuck_iir_word, random_word);
}

// The faults on now, in the words that switch them on.
std::vector<std::string> faults_on(const PlacedChip& placed) {
    std::vector<std::string> on;
    const sim::hw::UartFaults& faults = placed.chip->faults();
    for (const auto& fault : switched_faults) {
        if (faults.*fault.member) on.emplace_back(fault.word);
    }
    if (faults.stuck_iir) on.push_back(fmt::format("{}={:#04x}", stuck_iir_word, *faults.stuck_iir));
    // Noise is kept on the socket, so it is shown with its seed beside the chip's own faults.
    if (const auto seed = placed.socket->noise_seed())
        on.push_back(fmt::format("{} seed={}", random_word, *seed));
    return on;
}

Result<PlacedChip*> faultable_chip(Lab& lab, std::string_view name) {
    PlacedChip* placed = TRY(find_chip(lab, name));
    // An empty socket has no fault record, so every command here needs a chip in it.
    if (!placed->chip) return error(fmt::format("{} is an empty socket", placed->name));
    return placed;
}

void show_faults(Lab& lab, const PlacedChip& placed) {
    const auto on = faults_on(placed);
    lab.console().print("{}: {}{}\n", placed.name,
                        on.empty() ? "no faults" : fmt::format("{}", fmt::join(on, ", ")),
                        placed.socket->plugged() ? "" : " (unplugged)");
}

// One fault switched on, parsed in full before the chip is touched.
Result<void> switch_on(PlacedChip& placed, const Word& word, Arguments rest) {
    const std::string& text = word.text;
    if (text == random_word) {
        // random reads seed=N from the words after it, while every other fault takes none.
        const auto settings = TRY(Settings::parse(rest, {"seed"}));
        if (!settings.has("seed")) return error("random needs seed=N (the same seed gives the same answers)");
        const auto seed = TRY(settings.number("seed", 0, UINT32_MAX));
        placed.socket->answer_noise(static_cast<std::uint32_t>(seed));
        return ok();
    }
    // Every fault except random must be the last word.
    TRY(expect_count(rest, 0, 0));
    sim::hw::UartFaults faults = placed.chip->faults();
    if (text == stuck_iir_word || text.starts_with(fmt::format("{}=", stuck_iir_word))) {
        std::uint8_t value = default_stuck_iir;
        // A word longer than the bare one means "stuck-iir=VALUE", so the value starts one past
        // the '='. stuck-iir=0xc1 reads 0xc1, and a bare stuck-iir reads 0x04.
        if (text.size() > stuck_iir_word.size()) {
            value = static_cast<std::uint8_t>(TRY(
                parse_number(std::string_view(text).substr(stuck_iir_word.size() + 1), "IIR value", 0xff)));
        }
        faults.stuck_iir = value;
        placed.chip->set_faults(faults);
        return ok();
    }
    // A word that matches no row, such as stuck-iirx, ends at the error below, which lists every
    // accepted word.
    for (const auto& fault : switched_faults) {
        if (text == fault.word) {
            faults.*fault.member = true;
            placed.chip->set_faults(faults);
            return ok();
        }
    }
    return error(fmt::format("no fault '{}' ({})", text, fault_words()));
}

}  // namespace

std::string chip_fault_help() {
    std::string text = "chip fault CHIP FAULT switches one fault on (several may be on at once):\n";
    TextTable table;
    for (const auto& fault : switched_faults)
        table.add({"  " + std::string(fault.word), std::string(fault.meaning)});
    table.add({fmt::format("  {}[=VALUE]", stuck_iir_word),
               "IIR always reads VALUE (0x04) and INTR stays asserted"});
    table.add({fmt::format("  {} seed=N", random_word),
               "every register read answers a byte from a generator started at N"});
    text += table.text();
    text +=
        "chip fault CHIP clear switches them all off; chip fault CHIP lists those on.\n"
        "chip unplug CHIP pulls the chip, even with its port open: reads float to 0xff,\n"
        "writes go nowhere, its interrupt output and modem outputs stop driving.\n"
        "chip plug CHIP puts it back as after power-on (registers at their reset values).";
    return text;
}

Result<void> chip_fault(Lab& lab, Arguments arguments) {
    // With no words, the error spells out the command's whole syntax and its fault words.
    if (arguments.empty()) return error(fmt::format("missing chip (chip fault CHIP {})", fault_words()));
    PlacedChip* placed = TRY(faultable_chip(lab, arguments[0].text));
    // A chip name alone lists the faults that are on rather than changing any.
    if (arguments.size() == 1) {
        show_faults(lab, *placed);
        return ok();
    }
    const Word& word = arguments[1];
    if (word.text == "clear") {
        // clear takes no further words. It empties the chip's fault record and stops the socket's
        // noise, the two places where faults live.
        TRY(expect_count(arguments, 2, 2));
        placed->chip->set_faults({});
        placed->socket->stop_noise();
        return ok();
    }
    return switch_on(*placed, word, arguments.subspan(2));
}

Result<void> chip_unplug(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing chip (chip unplug CHIP)");
    TRY(expect_count(arguments, 1, 1));
    PlacedChip* placed = TRY(faultable_chip(lab, arguments[0].text));
    // The chip is checked to be present before the hardware is asked to pull it by name.
    return lab.machine().hardware().unplug_chip(placed->name);
}

Result<void> chip_plug(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return error("missing chip (chip plug CHIP)");
    TRY(expect_count(arguments, 1, 1));
    PlacedChip* placed = TRY(faultable_chip(lab, arguments[0].text));
    return lab.machine().hardware().plug_chip(placed->name);
}

// The words offered for completion after a chip: the table's words, then stuck-iir, random, seed=
// for the word after random, and clear.
std::vector<std::string> chip_fault_words() {
    std::vector<std::string> words;
    for (const auto& fault : switched_faults) words.emplace_back(fault.word);
    words.emplace_back(stuck_iir_word);
    words.emplace_back(random_word);
    words.emplace_back("seed=");
    words.emplace_back("clear");
    return words;
}

}  // namespace lab
