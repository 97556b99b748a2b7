// The stty words serial users type (speeds, cs5-cs8, parenb, -crtscts, ...) applied to a
// kernel termios record, and the record shown the way `stty -a` shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/serial/kernel/termios.h"
#include "tools/serial-lab/command_registry.h"
#include "tools/serial-lab/status.h"

namespace lab {

// Applies every word in order to a copy of `settings`; the first bad word fails the whole set,
// so nothing is applied. Accepts: a rate ("115200"), "ispeed N"/"ospeed N", cs5..cs8, the flags
// with "-" to clear, the output delays (nl1, tab3, ...), "tabs"/"-tabs", a control character
// and its value ("intr ^C", "eol undef"), "min N", "time N", and the combinations as stty has
// them: "raw" (no input processing, no signals, no line editing, no output processing; echo
// stays as it was), "-raw"/"cooked", "sane"; and the saved form `stty -g` prints.
Result<ktermios> apply_stty_words(const ktermios& settings, Arguments words);

// The `stty -a` report.
std::string format_stty_all(const ktermios& settings);
// The short report of a bare `stty`: the speed and the framing and control flags.
std::string format_stty_short(const ktermios& settings);
// The settings as `stty -g` prints them, a form the settings words take back: the flag words
// and the control characters in hex, separated by ':'.
std::string format_stty_saved(const ktermios& settings);
// The speed alone, as `stty speed` prints it.
std::string format_stty_speed(const ktermios& settings);

// What `stty -a` shows, as data: the same words and values in the same order.
struct SttyReport {
    struct ControlCharacter {
        std::string_view name;  // "intr"
        std::string shown;      // "^C", "<undef>"
        unsigned value = 0;     // 3; 0 for undef
    };
    struct Flag {
        std::string_view name;  // "parenb"
        bool on = false;
    };
    struct Delay {
        std::string_view kind;  // "nl", "cr", "tab", "bs", "vt", "ff"
        std::string_view word;  // "nl0"
    };
    std::optional<unsigned> speed_baud;  // none for a rate stty cannot name
    unsigned line = 0;
    std::vector<ControlCharacter> control_characters;
    unsigned min = 0;
    unsigned time = 0;  // tenths of a second
    unsigned data_bits = 8;
    std::vector<Flag> flags;
    std::vector<Delay> delays;
};
SttyReport stty_report(const ktermios& settings);

// Names of the words the lab knows, for help.
std::string stty_word_list();
// Every word stty takes on its own, flags also with their '-' form, for suggestions and
// completion.
std::vector<std::string> stty_known_words();
// Whether the word is followed by a value of its own ("ispeed 9600", "intr ^C", "min 1").
bool stty_word_takes_value(std::string_view word);

}  // namespace lab
