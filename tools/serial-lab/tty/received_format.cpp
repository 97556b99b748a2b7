/*
 * Renders received characters, each a byte together with the flag it arrived with, either as
 * quoted text or as a hex dump. received_flag_name and flag_letter give a flag's long and
 * one-letter names, and an unlisted flag value shows as "flag?" or '?'.
 */
#include "tools/serial-lab/tty/received_format.h"

#include <fmt/format.h>

#include "tools/serial-lab/tokenizer.h"

namespace lab {

std::string_view received_flag_name(char flag) {
    switch (flag) {
    case TTY_NORMAL:
        return "normal";
    case TTY_BREAK:
        return "break";
    case TTY_FRAME:
        return "frame";
    case TTY_PARITY:
        return "parity";
    case TTY_OVERRUN:
        return "overrun";
    default:
        return "flag?";
    }
}

namespace {

// A normal byte gets a blank, which keeps the hex columns aligned and is trimmed at the end of a
// line.
char flag_letter(char flag) {
    switch (flag) {
    case TTY_NORMAL:
        return ' ';
    case TTY_BREAK:
        return 'b';
    case TTY_FRAME:
        return 'f';
    case TTY_PARITY:
        return 'p';
    case TTY_OVERRUN:
        return 'o';
    default:
        return '?';
    }
}

}  // namespace

// Collects consecutive normal characters into run and writes it as one quoted, escaped string when
// a flagged character or the end arrives. For example h, i and then a break carrying 0 give "hi"
// [break 0x00], and an empty span gives an empty string.
std::string format_received(std::span<const sim::kernel::ReceivedChar> received) {
    std::string shown;
    std::string run;
    const auto end_run = [&] {
        if (run.empty()) return;
        shown += fmt::format("{}\"{}\"", shown.empty() ? "" : " ", escape_for_display(run));
        run.clear();
    };
    for (const auto& item : received) {
        if (item.flag == TTY_NORMAL) {
            run += static_cast<char>(item.character);
            continue;
        }
        end_run();
        shown += fmt::format("{}[{} {:#04x}]", shown.empty() ? "" : " ", received_flag_name(item.flag),
                             item.character);
    }
    end_run();
    return shown;
}

// Each line starts with its offset in four hex digits and holds up to sixteen entries of two hex
// digits plus a flag letter; 20 entries give lines at 0000 and 0010, the second with four entries,
// and no entries give an empty string.
std::string format_received_hex(std::span<const sim::kernel::ReceivedChar> received) {
    std::string shown;
    for (std::size_t offset = 0; offset < received.size(); offset += 16) {
        shown += fmt::format("{:04x}:", offset);
        for (std::size_t index = offset; index < offset + 16 && index < received.size(); ++index) {
            shown += fmt::format(" {:02x}{}", received[index].character, flag_letter(received[index].flag));
        }
        // Trailing blanks of a short line help no one.
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        // The trim above only reaches into this line, since the one before ends in a new line.
        shown += '\n';
    }
    return shown;
}

}  // namespace lab
