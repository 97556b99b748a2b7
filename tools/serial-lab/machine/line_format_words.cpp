/*
 * Converts framing between text such as "7E1" and a LineFormat. The text holds one data-bit digit
 * from 5 to 8, a parity letter in either case, and a stop count of 1, 1.5 or 2, which is stored in
 * half bits.
 */
#include "tools/serial-lab/machine/line_format_words.h"

#include <cctype>

#include <fmt/format.h>

namespace lab {

Result<sim::hw::LineFormat> parse_line_format(std::string_view text) {
    const auto bad = [&] { return error(fmt::format("bad framing '{}' (e.g. 8N1, 7E1, 8O2, 5N1.5)", text)); };
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') return bad();
    sim::hw::LineFormat format;
    format.data_bits = static_cast<std::uint8_t>(text[0] - '0');
    switch (std::toupper(static_cast<unsigned char>(text[1]))) {
    case 'N':
        format.parity = sim::hw::Parity::none;
        break;
    case 'E':
        format.parity = sim::hw::Parity::even;
        break;
    case 'O':
        format.parity = sim::hw::Parity::odd;
        break;
    case 'M':
        format.parity = sim::hw::Parity::mark;
        break;
    case 'S':
        format.parity = sim::hw::Parity::space;
        break;
    default:
        return bad();
    }
    const std::string_view stop = text.substr(2);
    if (stop == "1") {
        // Stop bits are kept in halves so that 1.5 stays exact: 1 becomes 2, 1.5 becomes 3, and 2
        // becomes 4.
        format.stop_half_bits = 2;
    } else if (stop == "1.5") {
        format.stop_half_bits = 3;
    } else if (stop == "2") {
        format.stop_half_bits = 4;
    } else {
        return bad();
    }
    return format;
}

std::string format_line_format(const sim::hw::LineFormat& format) {
    // The letter is picked by the parity's underlying value, so this table must follow the order
    // of the Parity enumerators. Any stop_half_bits other than 2 or 3 prints as "2".
    static constexpr char parity_letters[] = {'N', 'O', 'E', 'M', 'S'};
    const char* stop = format.stop_half_bits == 2 ? "1" : format.stop_half_bits == 3 ? "1.5" : "2";
    return fmt::format("{}{}{}", format.data_bits, parity_letters[static_cast<int>(format.parity)], stop);
}

}  // namespace lab
