/*
 * Translates stty words into changes to a kernel termios record, and prints that record in stty's
 * report forms. Fixed tables name every flag with its field and mask, each output delay value, and
 * each control character with its sane value. apply_stty_words walks the words in order over a
 * copy of the settings and looks each one up in those tables. The report functions read the same
 * tables, so a word's name and its place in every report come from one entry. make_sane and
 * sane_choice share the sane masks, so the flag lines of the short report are exactly the flags
 * sane would change.
 */
#include "tools/serial-lab/tty/stty_words.h"

#include <array>
#include <cctype>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sim/kernel/serial_core/baud.h"
#include "tools/serial-lab/nearest_word.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

// Picks which of the four flag words of ktermios a table entry lives in; field_of maps it to the
// member.
enum class Field { iflag, oflag, cflag, lflag };

// One stty flag: its name, the flag word it belongs to and its bit mask. An empty name marks a
// placeholder that every lookup, word list and report skips.
struct FlagWord {
    std::string_view name;
    Field field;
    tcflag_t mask;
};

// In the order `stty -a` prints them, line by line.
// clang-format off
constexpr std::array<FlagWord, 9> control_words{{
    {"parenb", Field::cflag, PARENB}, {"parodd", Field::cflag, PARODD},
    {"cmspar", Field::cflag, CMSPAR}, {"hupcl", Field::cflag, HUPCL},
    {"cstopb", Field::cflag, CSTOPB}, {"cread", Field::cflag, CREAD},
    {"clocal", Field::cflag, CLOCAL}, {"crtscts", Field::cflag, CRTSCTS},
    {"", Field::cflag, 0},  // placeholder for cs5..cs8, printed after cmspar
}};
// The order of these tables sets the order of words in the reports, in the known-word list and in
// stty_word_list.
constexpr std::array<FlagWord, 15> input_words{{
    {"ignbrk", Field::iflag, IGNBRK}, {"brkint", Field::iflag, BRKINT},
    {"ignpar", Field::iflag, IGNPAR}, {"parmrk", Field::iflag, PARMRK},
    {"inpck", Field::iflag, INPCK},   {"istrip", Field::iflag, ISTRIP},
    {"inlcr", Field::iflag, INLCR},   {"igncr", Field::iflag, IGNCR},
    {"icrnl", Field::iflag, ICRNL},   {"ixon", Field::iflag, IXON},
    {"ixoff", Field::iflag, IXOFF},   {"iuclc", Field::iflag, IUCLC},
    {"ixany", Field::iflag, IXANY},   {"imaxbel", Field::iflag, IMAXBEL},
    {"iutf8", Field::iflag, IUTF8},
}};
constexpr std::array<FlagWord, 8> output_words{{
    {"opost", Field::oflag, OPOST},   {"olcuc", Field::oflag, OLCUC},
    {"ocrnl", Field::oflag, OCRNL},   {"onlcr", Field::oflag, ONLCR},
    {"onocr", Field::oflag, ONOCR},   {"onlret", Field::oflag, ONLRET},
    {"ofill", Field::oflag, OFILL},   {"ofdel", Field::oflag, OFDEL},
}};
constexpr std::array<FlagWord, 15> local_words{{
    {"isig", Field::lflag, ISIG},       {"icanon", Field::lflag, ICANON},
    {"iexten", Field::lflag, IEXTEN},   {"echo", Field::lflag, ECHO},
    {"echoe", Field::lflag, ECHOE},     {"echok", Field::lflag, ECHOK},
    {"echonl", Field::lflag, ECHONL},   {"noflsh", Field::lflag, NOFLSH},
    {"xcase", Field::lflag, XCASE},     {"tostop", Field::lflag, TOSTOP},
    {"echoprt", Field::lflag, ECHOPRT}, {"echoctl", Field::lflag, ECHOCTL},
    {"echoke", Field::lflag, ECHOKE},   {"flusho", Field::lflag, FLUSHO},
    {"extproc", Field::lflag, EXTPROC},
}};

// The output delays: one value of a field each, shown by the value in use.
struct DelayWord {
    std::string_view name;
    // field is a whole delay mask such as CRDLY and value one setting within it; a word is in use
    // when c_oflag & field equals value.
    tcflag_t field;
    tcflag_t value;
};
// Each delay field also lists its 0 entry (nl0, cr0, ...), so format_stty_all names the delay in
// use even when it is none, while format_stty_short names only the others.
constexpr std::array<DelayWord, 14> delay_words{{
    {"nl0", NLDLY, NL0},   {"nl1", NLDLY, NL1},
    {"cr0", CRDLY, CR0},   {"cr1", CRDLY, CR1},   {"cr2", CRDLY, CR2},   {"cr3", CRDLY, CR3},
    {"tab0", TABDLY, TAB0}, {"tab1", TABDLY, TAB1}, {"tab2", TABDLY, TAB2}, {"tab3", TABDLY, TAB3},
    {"bs0", BSDLY, BS0},   {"bs1", BSDLY, BS1},
    {"vt0", VTDLY, VT0},   {"vt1", VTDLY, VT1},
}};
// Kept in a table of its own, but every walk over the delays goes through both tables, form feed
// last.
constexpr std::array<DelayWord, 2> form_feed_words{{{"ff0", FFDLY, FF0}, {"ff1", FFDLY, FF1}}};

// The control characters, in the order `stty -a` prints them, with the values `sane` restores.
struct ControlWord {
    std::string_view name;
    // index is the slot in c_cc; sane is the value make_sane restores and format_stty_short
    // compares with.
    int index;
    cc_t sane;
};
// Traced through control_char, intr's 3 prints as ^C and erase's 127 as ^?; the entries holding 0
// print as <undef>.
constexpr std::array<ControlWord, 15> control_chars{{
    {"intr", VINTR, 3},     {"quit", VQUIT, 28},    {"erase", VERASE, 127}, {"kill", VKILL, 21},
    {"eof", VEOF, 4},       {"eol", VEOL, 0},       {"eol2", VEOL2, 0},     {"swtch", VSWTC, 0},
    {"start", VSTART, 17},  {"stop", VSTOP, 19},    {"susp", VSUSP, 26},    {"rprnt", VREPRINT, 18},
    {"werase", VWERASE, 23}, {"lnext", VLNEXT, 22}, {"discard", VDISCARD, 15},
}};
// clang-format on

// What `sane` sets and clears, as stty has it (the control characters go back to the values
// above, min 1 and time 0; the speed, the framing and the flow-control choices stay).
constexpr tcflag_t sane_iflag_set = BRKINT | ICRNL | IMAXBEL;
// Input flags in neither mask keep their value through sane: ignpar, parmrk, inpck, istrip and
// ixon.
constexpr tcflag_t sane_iflag_clear = IGNBRK | INLCR | IGNCR | IXOFF | IUCLC | IXANY | IUTF8;
constexpr tcflag_t sane_oflag_set = OPOST | ONLCR;
// Whole delay masks are cleared, so sane leaves every delay at its 0 setting.
constexpr tcflag_t sane_oflag_clear =
    OLCUC | OCRNL | ONOCR | ONLRET | OFILL | OFDEL | NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY;
constexpr tcflag_t sane_lflag_set = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
// Between them the local masks cover every flag in local_words, and the output masks every flag in
// output_words, so sane leaves alone only some input flags and every control flag except cread.
constexpr tcflag_t sane_lflag_clear = ECHONL | NOFLSH | XCASE | TOSTOP | ECHOPRT | FLUSHO | EXTPROC;

// Returns a reference so callers can set or clear bits in place; the final return serves only an
// enum value outside the four.
tcflag_t& field_of(ktermios& settings, Field field) {
    switch (field) {
    case Field::iflag:
        return settings.c_iflag;
    case Field::oflag:
        return settings.c_oflag;
    case Field::cflag:
        return settings.c_cflag;
    case Field::lflag:
        return settings.c_lflag;
    }
    return settings.c_cflag;
}

// Copies the whole record to reuse the reference overload, and returns the flag word by value.
tcflag_t field_of(const ktermios& settings, Field field) {
    ktermios copy = settings;
    return field_of(copy, field);
}

// The four flag tables in one order (control, input, output, local) for every walk over all flags;
// format_stty_short follows this order and recognizes the output table by its data pointer.
constexpr std::array<std::span<const FlagWord>, 4> flag_tables{
    std::span<const FlagWord>(control_words), std::span<const FlagWord>(input_words),
    std::span<const FlagWord>(output_words), std::span<const FlagWord>(local_words)};

// Exact, case-sensitive search through all four tables; the placeholder's empty name never
// matches, so a bare "-" is an unknown setting.
const FlagWord* find_flag(std::string_view name) {
    for (auto table : flag_tables) {
        for (const auto& word : table) {
            if (!word.name.empty() && word.name == name) return &word;
        }
    }
    return nullptr;
}

const DelayWord* find_delay(std::string_view name) {
    for (auto table :
         {std::span<const DelayWord>(delay_words), std::span<const DelayWord>(form_feed_words)}) {
        for (const auto& word : table) {
            if (word.name == name) return &word;
        }
    }
    return nullptr;
}

// Linear search; nullptr when the word names no control character.
const ControlWord* find_control(std::string_view name) {
    for (const auto& word : control_chars) {
        if (word.name == name) return &word;
    }
    return nullptr;
}

// Replaces only the CBAUD bits, keeping size, parity and the other control flags.
void set_speed(ktermios& settings, tcflag_t code) { settings.c_cflag = (settings.c_cflag & ~CBAUD) | code; }

// Parses the rate with a limit of 4000000, then asks code_of for its speed code; a rate with no
// code is an error naming the word.
Result<tcflag_t> speed_from_word(std::string_view word) {
    const auto rate = TRY(parse_number(word, "speed", 4'000'000));
    auto code = sim::kernel::baud::code_of(static_cast<unsigned>(rate));
    if (!code) return error(fmt::format("invalid speed '{}' (not a standard rate)", word));
    return *code;
}

// A control character as stty takes it: "^C", "^?", "^-" or "undef" (none), one character, or
// a number (0x1b, 033, 27).
Result<cc_t> control_char_from_word(std::string_view name, std::string_view word) {
    if (word == "^-" || word == "undef") return cc_t{0};
    if (word.size() == 2 && word[0] == '^') {
        if (word[1] == '?') return cc_t{0x7f};
        return static_cast<cc_t>(std::toupper(static_cast<unsigned char>(word[1])) & 0x1f);
    }
    if (word.size() == 1) return static_cast<cc_t>(word[0]);
    if (std::isdigit(static_cast<unsigned char>(word[0]))) {
        const auto number = TRY(parse_number(word, name, 255));
        return static_cast<cc_t>(number);
    }
    return error(
        fmt::format("invalid character '{}' for {} (^C, ^?, ^-, one character or a number)", word, name));
}

// The control characters a saved form carries: as many as a program's terminal record holds,
// the kernel's own first and zeros after them.
constexpr std::size_t saved_control_characters = 32;

// "500:5:bf:8a3b:3:1c:...": the four flag words and the control characters in hex, as
// `stty -g` writes them.
Result<ktermios> saved_settings_from_word(const ktermios& settings, std::string_view word) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto colon = word.find(':', start);
        fields.push_back(
            word.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // Fewer than four fields count as zero characters, which the check below refuses.
    const std::size_t characters = fields.size() < 4 ? 0 : fields.size() - 4;
    if (characters < static_cast<std::size_t>(kernel_nccs) || characters > saved_control_characters) {
        return error(
            fmt::format("invalid saved settings '{}' (as 'stty -g' prints them: four flag words and "
                        "{} control characters, in hex, separated by ':')",
                        word, saved_control_characters));
    }
    const auto hex = [&](std::string_view text, std::uint64_t max) -> Result<std::uint64_t> {
        const auto value = parse_number(fmt::format("0x{}", text), "saved setting", max);
        if (!value) return error(fmt::format("invalid saved settings '{}': bad field '{}'", word, text));
        return value;
    };
    ktermios result = settings;
    result.c_iflag = static_cast<tcflag_t>(TRY(hex(fields[0], UINT32_MAX)));
    result.c_oflag = static_cast<tcflag_t>(TRY(hex(fields[1], UINT32_MAX)));
    result.c_cflag = static_cast<tcflag_t>(TRY(hex(fields[2], UINT32_MAX)));
    result.c_lflag = static_cast<tcflag_t>(TRY(hex(fields[3], UINT32_MAX)));
    for (std::size_t index = 0; index < characters; ++index) {
        const auto value = TRY(hex(fields[4 + index], 0xff));
        if (index < static_cast<std::size_t>(kernel_nccs)) result.c_cc[index] = static_cast<cc_t>(value);
    }
    return result;
}

// Clears every input flag, output processing, and the signal, canonical and xcase local flags,
// with min 1 and time 0; the echo flags stay as they are.
void make_raw(ktermios& settings) {
    settings.c_iflag = 0;
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ISIG | ICANON | XCASE);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

// Only sets bits and leaves min and time alone, so cooked after raw brings back just these input
// flags and not, for example, imaxbel.
void make_cooked(ktermios& settings) {
    settings.c_iflag |= BRKINT | IGNPAR | ISTRIP | ICRNL | IXON;
    settings.c_oflag |= OPOST;
    settings.c_lflag |= ISIG | ICANON;
}

// Of the control flags only CREAD is touched, so speed, size, parity and flow control stay; each
// listed control character returns to its sane value, and min and time to 1 and 0.
void make_sane(ktermios& settings) {
    settings.c_cflag |= CREAD;
    settings.c_iflag = (settings.c_iflag & ~sane_iflag_clear) | sane_iflag_set;
    settings.c_oflag = (settings.c_oflag & ~sane_oflag_clear) | sane_oflag_set;
    settings.c_lflag = (settings.c_lflag & ~sane_lflag_clear) | sane_lflag_set;
    for (const auto& control : control_chars) settings.c_cc[control.index] = control.sane;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

// Shows name when the mask is set and -name when it is not.
std::string flag_text(const ktermios& settings, const FlagWord& word) {
    const bool on = (field_of(settings, word.field) & word.mask) != 0;
    return fmt::format("{}{}", on ? "" : "-", word.name);
}

// CSIZE holds one of four values, so the default stands for CS8.
std::string size_word(const ktermios& settings) {
    switch (settings.c_cflag & CSIZE) {
    case CS5:
        return "cs5";
    case CS6:
        return "cs6";
    case CS7:
        return "cs7";
    default:
        return "cs8";
    }
}

// A rate rate_of cannot name prints as '?'.
std::string speed_text(const ktermios& settings) {
    const auto rate = sim::kernel::baud::rate_of(settings.c_cflag);
    return rate ? fmt::format("{}", *rate) : std::string("?");
}

// Bytes from 0x80 up get M- and lose the high bit; then 0x7f shows as ^? and values below 0x20 as
// ^ followed by value + '@'. For example 3 gives ^C and 0x9b gives M-^[, while 0 is <undef>, the
// value control_char_from_word gives for undef.
std::string control_char(cc_t value) {
    if (value == 0) return "<undef>";
    std::string text;
    if (value >= 0x80) {
        text = "M-";
        value = static_cast<cc_t>(value - 0x80);
    }
    if (value == 0x7f) return text + "^?";
    if (value < 0x20) return text + fmt::format("^{}", static_cast<char>(value + '@'));
    return text + static_cast<char>(value);
}

// Items separated by blanks, a new line started before one that would pass column 80, as stty
// lays out its report.
class WrappedLines {
public:
    // Puts one blank before an item unless the item opens the line, and starts a new line instead
    // when column + 1 + size would pass 80: at column 75, an item of five characters goes to the
    // next line. An item longer than 80 still goes on a line of its own, unbroken.
    void add(const std::string& item) {
        if (column_ > 0) {
            if (column_ + 1 + item.size() > width) {
                text_ += '\n';
                column_ = 0;
            } else {
                text_ += ' ';
                ++column_;
            }
        }
        text_ += item;
        column_ += item.size();
    }
    // Ends the line only if it holds something, so a group with nothing to show leaves no blank
    // line.
    void end_line() {
        if (column_ > 0) text_ += '\n';
        column_ = 0;
    }
    const std::string& text() const { return text_; }

private:
    static constexpr std::size_t width = 80;
    std::string text_;
    // Characters on the current line so far.
    std::size_t column_ = 0;
};

}  // namespace

// Every word apply_stty_words knows, for suggestions: flags in plain and '-' form, delays and
// control characters in plain form only, placeholder skipped.
std::vector<std::string> stty_known_words() {
    std::vector<std::string> words{"ispeed", "ospeed", "cs5",    "cs6",     "cs7",  "cs8",  "min",  "time",
                                   "raw",    "-raw",   "cooked", "-cooked", "sane", "tabs", "-tabs"};
    for (auto table : flag_tables) {
        for (const auto& word : table) {
            if (word.name.empty()) continue;
            words.emplace_back(word.name);
            words.emplace_back(1, '-').append(word.name);
        }
    }
    for (auto table :
         {std::span<const DelayWord>(delay_words), std::span<const DelayWord>(form_feed_words)}) {
        for (const auto& word : table) words.emplace_back(word.name);
    }
    for (const auto& control : control_chars) words.emplace_back(control.name);
    return words;
}

// Applies the words left to right to a copy, so later words win ("cs7 cs8" ends at cs8) and an
// error leaves the caller's settings as they were. The checks run in a fixed order: a ':' anywhere
// makes a saved form and a leading digit a speed. Then come the named words, delays and control
// characters, and last flags with an optional '-'.
Result<ktermios> apply_stty_words(const ktermios& settings, Arguments words) {
    ktermios result = settings;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const std::string& word = words[index].text;
        // Takes the next word as this word's argument by advancing index, so the loop skips it.
        const auto next_value = [&](std::string_view name) -> Result<std::string> {
            if (index + 1 >= words.size()) return error(fmt::format("missing argument to '{}'", name));
            return words[++index].text;
        };
        if (word.find(':') != std::string::npos) {
            result = TRY(saved_settings_from_word(result, word));
        } else if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
            const auto code = TRY(speed_from_word(word));
            set_speed(result, code);
        } else if (word == "ispeed" || word == "ospeed") {
            // The kernel keeps one speed for both directions in c_cflag.
            const auto value = TRY(next_value(word));
            const auto code = TRY(speed_from_word(value));
            set_speed(result, code);
        } else if (word == "cs5" || word == "cs6" || word == "cs7" || word == "cs8") {
            static constexpr std::array<tcflag_t, 4> sizes{CS5, CS6, CS7, CS8};
            // word[2] is the size digit: cs7 gives index 2, which is CS7.
            result.c_cflag = (result.c_cflag & ~CSIZE) | sizes[static_cast<std::size_t>(word[2] - '5')];
        } else if (word == "min" || word == "time") {
            const auto value = TRY(next_value(word));
            const auto number = TRY(parse_number(value, word, 255));
            // min and time take a number up to 255 into their c_cc slot.
            result.c_cc[word == "min" ? VMIN : VTIME] = static_cast<cc_t>(number);
        } else if (word == "raw" || word == "-cooked") {
            make_raw(result);
        } else if (word == "-raw" || word == "cooked") {
            make_cooked(result);
        } else if (word == "sane") {
            make_sane(result);
        } else if (word == "tabs" || word == "-tabs") {
            result.c_oflag = (result.c_oflag & ~TABDLY) | (word == "tabs" ? TAB0 : TAB3);
        } else if (const DelayWord* delay = find_delay(word)) {
            // A delay word replaces its whole field, so "cr1 cr2" leaves cr2.
            result.c_oflag = (result.c_oflag & ~delay->field) | delay->value;
        } else if (const ControlWord* control = find_control(word)) {
            const auto value = TRY(next_value(word));
            const auto character = TRY(control_char_from_word(word, value));
            result.c_cc[control->index] = character;
        } else {
            const bool clear = word.starts_with('-');
            const FlagWord* flag = find_flag(clear ? std::string_view(word).substr(1) : word);
            if (flag == nullptr) {
                static const std::vector<std::string> known = stty_known_words();
                return error(fmt::format("unknown setting '{}'{}", word, did_you_mean(word, known)));
            }
            tcflag_t& field = field_of(result, flag->field);
            field = clear ? (field & ~flag->mask) : (field | flag->mask);
        }
    }
    return result;
}

// Lays out stty -a's groups, each closed by end_line: speed and line; the control characters with
// min and time; parity, size and the other control flags; input flags; output flags with the delay
// in use; local flags.
std::string format_stty_all(const ktermios& settings) {
    WrappedLines lines;
    lines.add(fmt::format("speed {} baud;", speed_text(settings)));
    lines.add(fmt::format("line = {};", settings.c_line));
    lines.end_line();
    for (const auto& control : control_chars)
        lines.add(fmt::format("{} = {};", control.name, control_char(settings.c_cc[control.index])));
    lines.add(fmt::format("min = {};", settings.c_cc[VMIN]));
    lines.add(fmt::format("time = {};", settings.c_cc[VTIME]));
    lines.end_line();
    for (const auto& item :
         {std::string_view("parenb"), std::string_view("parodd"), std::string_view("cmspar")})
        lines.add(flag_text(settings, *find_flag(item)));
    lines.add(size_word(settings));
    // Entries 3 to 7 of control_words, hupcl to crtscts, follow the size word; the placeholder at
    // the end is left out.
    for (const auto& word : std::span(control_words).subspan(3, 5)) lines.add(flag_text(settings, word));
    lines.end_line();
    for (const auto& word : input_words) lines.add(flag_text(settings, word));
    lines.end_line();
    for (const auto& word : output_words) lines.add(flag_text(settings, word));
    for (const auto& word : delay_words) {
        if ((settings.c_oflag & word.field) == word.value) lines.add(std::string(word.name));
    }
    for (const auto& word : form_feed_words) {
        if ((settings.c_oflag & word.field) == word.value) lines.add(std::string(word.name));
    }
    lines.end_line();
    for (const auto& word : local_words) lines.add(flag_text(settings, word));
    lines.end_line();
    return lines.text();
}

// Always writes 32 control characters in lowercase hex without padding, with zeros past
// kernel_nccs, which is the form saved_settings_from_word accepts; reading it back restores the
// four flag words and the kernel's control characters.
std::string format_stty_saved(const ktermios& settings) {
    std::string text = fmt::format("{:x}:{:x}:{:x}:{:x}", settings.c_iflag, settings.c_oflag,
                                   settings.c_cflag, settings.c_lflag);
    for (std::size_t index = 0; index < saved_control_characters; ++index) {
        text +=
            fmt::format(":{:x}", index < static_cast<std::size_t>(kernel_nccs) ? settings.c_cc[index] : 0);
    }
    return text + "\n";
}

std::string format_stty_speed(const ktermios& settings) { return speed_text(settings) + "\n"; }

// Whether `sane` sets the flag (+1), clears it (-1) or leaves it be (0): the rate, the framing
// and the flow-control choices are the user's own, and sane has no opinion on them.
int sane_choice(const FlagWord& word) {
    const auto [set, clear] = [&]() -> std::pair<tcflag_t, tcflag_t> {
        switch (word.field) {
        case Field::iflag:
            return {sane_iflag_set, sane_iflag_clear};
        case Field::oflag:
            return {sane_oflag_set, sane_oflag_clear};
        case Field::lflag:
            return {sane_lflag_set, sane_lflag_clear};
        case Field::cflag:
            return {CREAD, 0};
        }
        return {0, 0};
    }();
    if ((word.mask & set) != 0) return 1;
    if ((word.mask & clear) != 0) return -1;
    return 0;
}

std::string format_stty_short(const ktermios& settings) {
    // As stty prints it: the speed and line, the control characters that differ from sane's
    // (min and time whenever the port is not canonical), then each group of flags that differ
    // from what sane would make them, a line a group.
    WrappedLines lines;
    lines.add(fmt::format("speed {} baud;", speed_text(settings)));
    lines.add(fmt::format("line = {};", settings.c_line));
    lines.end_line();
    const bool canonical = (settings.c_lflag & ICANON) != 0;
    for (const auto& control : control_chars) {
        const cc_t value = settings.c_cc[control.index];
        // Only characters that differ from their sane value are shown.
        if (value == control.sane) continue;
        lines.add(fmt::format("{} = {};", control.name, control_char(value)));
    }
    if (!canonical) lines.add(fmt::format("min = {}; time = {};", settings.c_cc[VMIN], settings.c_cc[VTIME]));
    lines.end_line();
    for (auto table : flag_tables) {
        for (const auto& word : table) {
            if (word.name.empty()) continue;
            const bool on = (field_of(settings, word.field) & word.mask) != 0;
            const int sane = sane_choice(word);
            // A flag sane leaves alone is never shown, whatever its state.
            if (sane == 1 && !on) lines.add(fmt::format("-{}", word.name));
            if (sane == -1 && on) lines.add(std::string(word.name));
        }
        // The output table is recognized by its data pointer, so the delays join the output line.
        if (table.data() == output_words.data()) {
            // An output delay other than none is one sane would take away.
            for (auto delays :
                 {std::span<const DelayWord>(delay_words), std::span<const DelayWord>(form_feed_words)}) {
                for (const auto& word : delays) {
                    if (word.value != 0 && (settings.c_oflag & word.field) == word.value)
                        lines.add(std::string(word.name));
                }
            }
        }
        // Closes each group's line; a group with nothing to show adds no line.
        lines.end_line();
    }
    return lines.text();
}

// The facts of the text reports as data: each control character with its shown form and value,
// every named flag with its state, and each delay word in use.
SttyReport stty_report(const ktermios& settings) {
    SttyReport report;
    report.speed_baud = sim::kernel::baud::rate_of(settings.c_cflag);
    report.line = settings.c_line;
    for (const auto& control : control_chars) {
        const cc_t value = settings.c_cc[control.index];
        report.control_characters.push_back({control.name, control_char(value), value});
    }
    report.min = settings.c_cc[VMIN];
    report.time = settings.c_cc[VTIME];
    // CSIZE's two bits shifted down give 0 to 3, so CS7 counts 5 + 2 = 7 data bits.
    report.data_bits = 5 + ((settings.c_cflag & CSIZE) >> 4);
    for (auto table : flag_tables) {
        for (const auto& word : table) {
            if (!word.name.empty())
                report.flags.push_back({word.name, (field_of(settings, word.field) & word.mask) != 0});
        }
    }
    const auto add_delay = [&](std::string_view name) {
        // The field name is the word up to its first digit: cr2 gives cr and cr2.
        report.delays.push_back({name.substr(0, name.find_first_of("0123456789")), name});
    };
    for (const auto& word : delay_words) {
        if ((settings.c_oflag & word.field) == word.value) add_delay(word.name);
    }
    for (const auto& word : form_feed_words) {
        if ((settings.c_oflag & word.field) == word.value) add_delay(word.name);
    }
    return report;
}

// True for exactly the words after which apply_stty_words reads an argument.
bool stty_word_takes_value(std::string_view word) {
    return word == "ispeed" || word == "ospeed" || word == "min" || word == "time" ||
           find_control(word) != nullptr;
}

// A one-line help text built from the same tables, so it lists every named flag with its [-] form
// and every control character.
std::string stty_word_list() {
    std::string list = "N (a rate: 50 .. 4000000), ispeed N, ospeed N, cs5 cs6 cs7 cs8, ";
    for (auto table : flag_tables) {
        for (const auto& word : table) {
            if (!word.name.empty()) list += fmt::format("[-]{} ", word.name);
        }
    }
    list += "nl0 nl1 cr0..cr3 tab0..tab3 [-]tabs bs0 bs1 vt0 vt1 ff0 ff1, ";
    for (const auto& control : control_chars) list += fmt::format("{} CHAR ", control.name);
    list +=
        "(CHAR: ^C, ^?, ^- or undef, one character, a number), min N, time N, raw, -raw, cooked, sane, "
        "and the saved form 'stty -g' prints";
    return list;
}

}  // namespace lab
