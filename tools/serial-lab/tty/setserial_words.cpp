/*
 * Translates setserial words into a SerialInfoChange, and serial-information records back into
 * setserial's report forms. The words are looked up in three fixed tables: UART type names by
 * number, port flag names with masks, and speed names with bit values. parse_setserial_words fills
 * the change's optional fields and two flag masks, then applied_to clears and sets flags on a
 * record. format_serial_flags and format_setserial read the same tables to print names, and
 * setserial_known_words lists their words for suggestions.
 */
#include "tools/serial-lab/tty/setserial_words.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/serial-lab/nearest_word.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

// The driver's type names, indexed by type number.
constexpr std::array<std::string_view, 16> type_names{
    "unknown", "8250",     "16450",      "16550",   "16550A",  "Cirrus", "ST16650",  "ST16650V2",
    "TI16750", "Startech", "16C950/954", "ST16654", "XR16850", "RSA",    "NS16550A", "XScale"};

// A flag name and the bits it stands for in the record's flags word.
struct FlagName {
    std::string_view name;
    std::uint32_t mask;
};

// The low fifteen bits keep the names setserial gives them; the higher bits are this kernel's
// own port flags and carry its names.
// clang-format off
constexpr std::array<FlagName, 18> flag_names{{
    {"hup_notify", 0x0001},      {"fourport", 0x0002},        {"sak", 0x0004},
    {"split_termios", 0x0008},   {"skip_test", 0x0040},       {"auto_irq", 0x0080},
    {"session_lockout", 0x0100}, {"pgrp_lockout", 0x0200},    {"callout_nohup", 0x0400},
    {"hardpps_cd", 0x0800},      {"low_latency", 0x2000},     {"buggy_uart", 0x4000},
    {"skip_txen_test", 0x8000},  {"high_speed_divisors", 0x10000},
    {"wait_flow_at_startup", 0x800000}, {"irq_shared", 0x1000000},
    {"configure_on_add", 0x10000000},   {"map_on_request", 0x80000000},
}};
// clang-format on

constexpr std::uint32_t speed_mask = 0x1030;

// A speed choice and the value the bits under speed_mask take for it; two of the eight
// combinations of those bits have no name here, and format_serial_flags prints no speed word for
// them.
struct SpeedName {
    std::string_view name;
    std::uint32_t bits;
};
// clang-format off
constexpr std::array<SpeedName, 6> speed_names{{
    {"spd_normal", 0x0000}, {"spd_hi", 0x0010}, {"spd_vhi", 0x0020},
    {"spd_shi", 0x1000},    {"spd_warp", 0x1010}, {"spd_cust", 0x0030}}};

// Exact, case-sensitive search; nullptr for a name not in the table.
const FlagName* find_flag(std::string_view name) {
    for (const auto& flag : flag_names) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}
// clang-format on

}  // namespace

// Seven value words, the six speed names, and each flag in plain and '^' form: 49 words in all.
// The '-' form that parse_setserial_words also takes is not listed.
std::vector<std::string> setserial_known_words() {
    std::vector<std::string> words{"port",    "irq",         "uart",        "baud_base",
                                   "divisor", "close_delay", "closing_wait"};
    for (const auto& speed : speed_names) words.emplace_back(speed.name);
    for (const auto& flag : flag_names) {
        words.emplace_back(flag.name);
        words.emplace_back(1, '^').append(flag.name);
    }
    return words;
}

namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    // The cast keeps bytes above 0x7f from reaching std::tolower as negative values.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

// True when any field is given or any flag is to change; clearing a flag that is already off still
// counts.
bool SerialInfoChange::changes_settings() const {
    return port || irq || type || baud_base || custom_divisor || close_delay || closing_wait ||
           flags_to_set != 0 || flags_to_clear != 0;
}

// Clears flags_to_clear before setting flags_to_set, so where both masks hold a bit, the set wins.
// For example spd_hi puts all of speed_mask in the clear mask and 0x0010 in the set mask, so a
// port at spd_vhi (0x0020) ends at 0x0010.
SerialInfo SerialInfoChange::applied_to(SerialInfo info) const {
    if (port) info.port = *port;
    if (irq) info.irq = *irq;
    if (type) info.type = *type;
    if (baud_base) info.baud_base = *baud_base;
    if (custom_divisor) info.custom_divisor = *custom_divisor;
    if (close_delay) info.close_delay = *close_delay;
    if (closing_wait) info.closing_wait = *closing_wait;
    info.flags = (info.flags & ~flags_to_clear) | flags_to_set;
    return info;
}

// Compares case-insensitively, first with none and unknown, both type 0, then with each named type
// from 1 up; a table name containing '/' also matches its part before the '/'. Any other word is
// read as a number with a limit of 255 and taken as the type even past the table.
std::optional<std::uint32_t> uart_type_from_name(std::string_view name) {
    const std::string wanted = lower(name);
    if (wanted == "none" || wanted == "unknown") return 0;
    for (std::uint32_t type = 1; type < type_names.size(); ++type) {
        const std::string known = lower(type_names[type]);
        // "16c950" names the 16C950/954 too, as setserial users write it.
        if (wanted == known ||
            (known.find('/') != std::string::npos && wanted == known.substr(0, known.find('/')))) {
            return type;
        }
    }
    if (auto number = parse_number(name, "uart", 255)) return static_cast<std::uint32_t>(*number);
    return std::nullopt;
}

std::string_view uart_type_name(std::uint32_t type) {
    // Types past the table fall back to entry 0, the unknown name.
    return type < type_names.size() ? type_names[type] : type_names[0];
}

// Reads the words left to right into one change, so a later word overrides an earlier one: "irq 3
// irq 4" asks for irq 4, and "skip_test ^skip_test" leaves skip_test in the clear mask only. Each
// word is tried as a value word, then as a speed name, then as a flag with an optional '^' or '-'.
// Anything else stops the parse with an error suggesting the nearest known word.
Result<SerialInfoChange> parse_setserial_words(Arguments words) {
    SerialInfoChange change;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const std::string& word = words[index].text;
        // Takes the following word as this word's value and moves index past it, so the loop never
        // reads the value as a word of its own; a value word at the end is an error.
        const auto value = [&](std::uint64_t max) -> Result<std::uint64_t> {
            if (index + 1 >= words.size()) return error(fmt::format("missing value after '{}'", word));
            return parse_number(words[++index].text, word, max);
        };
        // Numbers are only held to what the serial-information record can carry; whether the
        // port takes them is the kernel's to say, as it is for setserial itself.
        if (word == "port") {
            const auto number = TRY(value(UINT32_MAX));
            change.port = static_cast<std::uint32_t>(number);
        } else if (word == "irq") {
            const auto number = TRY(value(INT32_MAX));
            change.irq = static_cast<int>(number);
        } else if (word == "uart") {
            // uart takes a name through uart_type_from_name rather than a number through value(),
            // so it checks for a missing value itself.
            if (index + 1 >= words.size()) return error("missing value after 'uart'");
            const std::string& name = words[++index].text;
            const auto type = uart_type_from_name(name);
            if (!type) return error(fmt::format("unknown UART type '{}'", name));
            change.type = *type;
        } else if (word == "baud_base") {
            const auto number = TRY(value(INT32_MAX));
            change.baud_base = static_cast<std::uint32_t>(number);
        } else if (word == "divisor") {
            const auto number = TRY(value(INT32_MAX));
            change.custom_divisor = static_cast<std::int32_t>(number);
        } else if (word == "close_delay") {
            const auto number = TRY(value(0xffff));
            change.close_delay = static_cast<std::uint32_t>(number);
        } else if (word == "closing_wait") {
            const auto number = TRY(value(0xffff));
            change.closing_wait = static_cast<std::uint32_t>(number);
        } else if (const auto speed = std::find_if(speed_names.begin(), speed_names.end(),
                                                   [&](const SpeedName& s) { return s.name == word; });
                   speed != speed_names.end()) {
            // A speed word clears every speed bit and replaces the speed bits of the set mask, so
            // of two speed words the last one wins.
            change.flags_to_clear |= speed_mask;
            change.flags_to_set = (change.flags_to_set & ~speed_mask) | speed->bits;
        } else {
            // Both '^' and '-' mark a clear; a flag without a prefix is set.
            const bool clear = word.starts_with('^') || word.starts_with('-');
            const FlagName* flag = find_flag(clear ? std::string_view(word).substr(1) : word);
            if (flag == nullptr) {
                // Built on first use and kept for later errors.
                static const std::vector<std::string> known = setserial_known_words();
                return error(fmt::format("unknown word '{}'{}", word, did_you_mean(word, known)));
            }
            // Each side also removes the bit from the other mask, so set and clear never share a
            // flag bit.
            if (clear) {
                change.flags_to_clear |= flag->mask;
                change.flags_to_set &= ~flag->mask;
            } else {
                change.flags_to_set |= flag->mask;
                change.flags_to_clear &= ~flag->mask;
            }
        }
    }
    return change;
}

// Prints the speed name whose value equals flags & speed_mask (at most one, since the values
// differ), then each flag whose whole mask is set, in table order; 0x0040 gives "spd_normal
// skip_test".
std::string format_serial_flags(std::uint32_t flags) {
    std::string text;
    const auto add = [&](std::string_view name) {
        text += fmt::format("{}{}", text.empty() ? "" : " ", name);
    };
    for (const auto& speed : speed_names) {
        if ((flags & speed_mask) == speed.bits) add(speed.name);
    }
    for (const auto& flag : flag_names) {
        if ((flags & flag.mask) == flag.mask) add(flag.name);
    }
    return text;
}

// Names the device from the line number and formats the record in one of four layouts. Port uses
// {:#06x}, so port 1016 prints as 0x03f8. gets and all add baud_base and the flag names; all also
// adds the delays and the divisor and ends with an empty line.
std::string format_setserial(const SerialInfo& info, SetserialReport style) {
    const std::string device = fmt::format("/dev/ttyS{}", info.line);
    switch (style) {
    case SetserialReport::plain:
        return fmt::format("{}, UART: {}, Port: {:#06x}, IRQ: {}\n", device, info.type_name, info.port,
                           info.irq);
    case SetserialReport::all:
        return fmt::format(
            "{}, Line {}, UART: {}, Port: {:#06x}, IRQ: {}\n"
            "\tBaud_base: {}, close_delay: {}, divisor: {}\n"
            "\tclosing_wait: {}\n"
            "\tFlags: {}\n\n",
            device, info.line, info.type_name, info.port, info.irq, info.baud_base, info.close_delay,
            info.custom_divisor, info.closing_wait, format_serial_flags(info.flags));
    case SetserialReport::gets:
        return fmt::format("{} uart {} port {:#06x} irq {} baud_base {} {}\n", device, info.type_name,
                           info.port, info.irq, info.baud_base, format_serial_flags(info.flags));
    case SetserialReport::boot:
        return fmt::format("{} at {:#06x} (irq = {}) is a {}\n", device, info.port, info.irq, info.type_name);
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

}  // namespace lab
