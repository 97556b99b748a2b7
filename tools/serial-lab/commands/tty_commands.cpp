// The process side, as serial users drive a port: open, close, stty, setserial, write, read,
// modem lines, break, counters, and a whole file transfer between two ports.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/serial_core/baud.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/host_file.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"
#include "tools/serial-lab/tty/received_format.h"
#include "tools/serial-lab/tty/setserial_words.h"
#include "tools/serial-lab/tty/stty_words.h"

namespace lab {
namespace {

using sim::kernel::FileHandle;

constexpr const char* group = "process side";

std::string tty_name(unsigned line) { return fmt::format("ttyS{}", line); }

// What cfmakeraw leaves of a port's settings: bytes pass as they come, in both directions, with
// no echo, no line editing, no signals and no character mapping. Rate and framing stay.
ktermios raw_settings(ktermios settings) {
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return settings;
}

Result<void> open_tty(Lab& lab, Arguments arguments) {
    const auto line = TRY(parse_tty(arguments[0].text));
    sim::kernel::OpenMode mode = sim::kernel::OpenMode::blocking;
    bool raw = false;
    for (const auto& word : arguments.subspan(1)) {
        if (word.text == "nonblock" || word.text == "O_NONBLOCK") {
            mode = sim::kernel::OpenMode::nonblocking;
        } else if (word.text == "raw") {
            raw = true;
        } else {
            return error(fmt::format("unexpected argument '{}' (nonblock, raw)", word.text));
        }
    }
    if (lab.machine().open_file(line)) return error(fmt::format("ttyS{} is already open", line));
    auto& core = lab.machine().serial_core();
    auto opened = core.open(tty_name(line), mode);
    if (!opened) return kernel_refused(fmt::format("cannot open ttyS{}", line), opened.error());
    if (raw) {
        // As a program that calls cfmakeraw right after open; if the port refuses, it is closed
        // again, so the line leaves nothing open.
        auto current = core.get_termios(*opened);
        const Result<void> made_raw =
            current ? core.set_termios(*opened, raw_settings(*current)) : Result<void>(current);
        if (!made_raw) {
            (void)core.close(*opened);
            return kernel_refused(fmt::format("ttyS{}: cannot set raw mode", line), made_raw.error());
        }
    }
    lab.machine().remember_open(line, *opened);
    // A read tells of breaks that come while the port is open.
    if (auto counted = core.get_counters(*opened)) lab.breaks_told()[line] = counted->breaks;
    return ok();
}

Result<void> close_tty(Lab& lab, Arguments arguments) {
    const auto file = held_file(lab, arguments[0].text);
    const unsigned line = *parse_tty(arguments[0].text);
    const Result<void> closed = lab.machine().serial_core().close(file);
    // The file is gone whatever close reports, as for close(2).
    lab.machine().forget_open(line);
    if (!closed) return kernel_refused(fmt::format("ttyS{}: close", line), closed.error());
    return ok();
}

bool same_settings(const ktermios& a, const ktermios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// stty -F DEVICE [-a|-g] [SETTING...]; "-F/dev/ttyS0", "--file=ttyS0" and "stty ttyS0 ..." too.
Result<void> stty(Lab& lab, Arguments arguments) {
    std::optional<std::string> device;
    bool show_all = false;
    bool show_saved = false;
    bool show_speed = false;
    Words settings;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& word = arguments[index].text;
        if (word == "-F" || word == "--file") {
            if (index + 1 >= arguments.size()) return error("option requires an argument -- 'F'");
            device = arguments[++index].text;
        } else if (word.starts_with("--file=")) {
            device = word.substr(7);
        } else if (word.starts_with("-F") && word.size() > 2) {
            device = word.substr(2);
        } else if (word == "-a" || word == "--all") {
            show_all = true;
        } else if (word == "-g" || word == "--save") {
            show_saved = true;
        } else if (word == "speed") {
            show_speed = true;
        } else if (!device && looks_like_tty(word)) {
            device = word;
        } else {
            settings.push_back(arguments[index]);
        }
    }
    if (!device) return error("which device? (stty -F ttyS0 ...)");
    const auto line = TRY(parse_tty(*device));
    if (show_all && show_saved)
        return error("the options for verbose and stty-readable output styles are mutually exclusive");
    if ((show_all || show_saved) && !settings.empty())
        return error("the options for verbose output and for changing settings are mutually exclusive");
    // Every word is checked before the port is opened: opening and closing a port nobody holds
    // moves its modem lines, which a far end on a cable sees.
    TRY(apply_stty_words(ktermios{}, settings));
    return with_file(lab, line, [&](FileHandle file) -> Result<void> {
        auto& core = lab.machine().serial_core();
        auto current = core.get_termios(file);
        if (!current)
            return kernel_refused(fmt::format("{}: cannot get the settings", *device), current.error());
        // Every report has one machine-readable form, the whole record.
        if (lab.json_output() && (show_speed || show_saved)) {
            lab.console().json(stty_json(line, *current));
            if (show_saved) return ok();
        } else {
            // 'speed' shows the speed as it is, before any change the same line asks for.
            if (show_speed) lab.console().write(format_stty_speed(*current));
            if (show_saved) {
                lab.console().write(format_stty_saved(*current));
                return ok();
            }
        }
        if (show_speed && settings.empty()) return ok();
        if (settings.empty()) {
            if (lab.json_output()) {
                lab.console().json(stty_json(line, *current));
            } else {
                lab.console().write(show_all ? format_stty_all(*current) : format_stty_short(*current));
            }
            return ok();
        }
        const auto wanted = TRY(apply_stty_words(*current, settings));
        if (auto set = core.set_termios(file, wanted); !set)
            return kernel_refused(fmt::format("{}: cannot set the settings", *device), set.error());
        // The kernel takes what it can and keeps the rest as it was (a rate the UART cannot
        // make, for one); as stty does, the settings are read back to tell the user.
        const auto taken = core.get_termios(file);
        if (!taken) return kernel_refused(fmt::format("{}: cannot get the settings", *device), taken.error());
        if (!same_settings(*taken, wanted)) {
            // A refused line leaves the port as it found it, not with the half the kernel took.
            (void)core.set_termios(file, *current);
            const auto asked_rate = sim::kernel::baud::rate_of(wanted.c_cflag);
            const auto kept_rate = sim::kernel::baud::rate_of(taken->c_cflag);
            const std::string why = asked_rate && kept_rate && *asked_rate != *kept_rate
                                        ? fmt::format(": the port cannot run at {} bit/s", *asked_rate)
                                        : std::string();
            return error(fmt::format("{}: unable to perform all requested operations{}; nothing was changed",
                                     *device, why));
        }
        return ok();
    });
}

SerialInfo info_from(const requested_settings& settings) {
    SerialInfo info;
    info.line = settings.line;
    info.type = static_cast<std::uint32_t>(settings.req_type);
    info.type_name = std::string(uart_type_name(info.type));
    info.port = settings.port;
    info.iomem_base = reinterpret_cast<std::uintptr_t>(settings.iomem_base);
    info.irq = settings.req_irq;
    info.flags = static_cast<std::uint32_t>(settings.flags);
    info.baud_base = static_cast<std::uint32_t>(settings.req_baud_base);
    info.close_delay = settings.close_delay;
    info.closing_wait = settings.closing_wait;
    info.custom_divisor = settings.custom_divisor;
    info.xmit_fifo_size = settings.xmit_fifo_size;
    info.io_type = static_cast<std::uint32_t>(settings.io_type);
    info.hub6 = static_cast<std::uint32_t>(settings.hub6);
    info.reg_shift = settings.iomem_reg_shift;
    return info;
}

Result<void> setserial(Lab& lab, Arguments arguments) {
    SetserialReport style = SetserialReport::plain;
    std::size_t index = 0;
    for (; index < arguments.size() && arguments[index].text.starts_with('-') &&
           !looks_like_tty(arguments[index].text);
         ++index) {
        const std::string& option = arguments[index].text;
        if (option == "-a") {
            style = SetserialReport::all;
        } else if (option == "-G") {
            style = SetserialReport::gets;
        } else if (option == "-b") {
            style = SetserialReport::boot;
        } else if (option != "-q" && option != "-v") {
            return error(fmt::format("unknown option '{}' (-a, -G, -b)", option));
        }
    }
    if (index >= arguments.size()) return error("which device? (setserial ttyS0 ...)");
    const auto line = TRY(parse_tty(arguments[index].text));
    const auto change = TRY(parse_setserial_words(arguments.subspan(index + 1)));
    return with_file(lab, line, [&](FileHandle file) -> Result<void> {
        auto& core = lab.machine().serial_core();
        auto current = core.get_serial_info(file);
        if (!current)
            return kernel_refused(fmt::format("/dev/ttyS{}: cannot get the serial information", line),
                                  current.error());
        if (!change.changes_settings()) {
            const SerialInfo info = info_from(*current);
            if (lab.json_output())
                lab.console().json(setserial_json(info));
            else
                lab.console().write(format_setserial(info, style));
            return ok();
        }
        requested_settings wanted = *current;
        if (change.port) wanted.port = *change.port;
        if (change.irq) wanted.req_irq = *change.irq;
        if (change.type) wanted.req_type = static_cast<std::int32_t>(*change.type);
        if (change.baud_base) wanted.req_baud_base = static_cast<std::int32_t>(*change.baud_base);
        if (change.custom_divisor) wanted.custom_divisor = *change.custom_divisor;
        if (change.close_delay) wanted.close_delay = static_cast<std::uint16_t>(*change.close_delay);
        if (change.closing_wait) wanted.closing_wait = static_cast<std::uint16_t>(*change.closing_wait);
        wanted.flags = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(wanted.flags) & ~change.flags_to_clear) | change.flags_to_set);
        if (auto set = core.set_serial_info(file, wanted); !set)
            return kernel_refused(fmt::format("/dev/ttyS{}: cannot set the serial information", line),
                                  set.error());
        return ok();
    });
}

Result<std::string> read_file(Lab& lab, const std::string& name) {
    return read_host_file(lab.resolve_path(name));
}

Result<void> write_tty(Lab& lab, Arguments arguments) {
    const auto file = held_file(lab, arguments[0].text);
    std::string bytes;
    if (!arguments[1].quoted && (arguments[1].text == "-f" || arguments[1].text == "--file")) {
        TRY(expect_count(arguments, 3, 3));
        bytes = TRY(read_file(lab, arguments[2].text));
    } else {
        for (const auto& word : arguments.subspan(1)) bytes += (bytes.empty() ? "" : " ") + word.text;
    }
    if (bytes.empty()) return ok();
    const auto data = std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    auto& kernel = lab.machine().kernel_machine();
    const auto start = kernel.now();
    auto written = lab.machine().serial_core().write(file, data);
    if (kernel.signal_pending()) {
        return error(fmt::format("{}: write {}, {} of {} bytes taken", arguments[0].text,
                                 interrupted_at(kernel.now() - start, sim::kernel::default_wait_limit),
                                 written ? *written : 0, bytes.size()));
    }
    if (!written) return kernel_refused(fmt::format("{}: write", arguments[0].text), written.error());
    if (*written < bytes.size()) {
        lab.console().print("{}: {} of {} bytes taken\n", arguments[0].text, *written, bytes.size());
    }
    return ok();
}

std::vector<sim::kernel::ReceivedChar> pairs_of(const sim::kernel::ReadResult& result) {
    std::vector<sim::kernel::ReceivedChar> pairs;
    for (std::size_t index = 0; index < result.bytes.size(); ++index) {
        pairs.push_back(
            {result.bytes[index], index < result.flags.size() ? result.flags[index] : TTY_NORMAL});
    }
    return pairs;
}

std::string_view signal_name(int number) {
    switch (number) {
    case sim::kernel::signal_interrupt:
        return "SIGINT";
    case sim::kernel::signal_quit:
        return "SIGQUIT";
    case sim::kernel::signal_stop:
        return "SIGTSTP";
    default:
        return "signal?";
    }
}

// The signals the line raised for the process holding the port since it last looked; true if
// there were any.
bool show_signals(Lab& lab, std::string_view device, FileHandle file) {
    auto signals = lab.machine().serial_core().take_signals(file);
    if (!signals || signals->empty()) return false;
    for (const int number : *signals) lab.console().print("{}: {}\n", device, signal_name(number));
    return true;
}

// read ttyS1 [COUNT] [within DURATION] [hex] [partial]
// The words after the device of a read line.
struct ReadOptions {
    std::optional<std::uint64_t> count;
    sim::hw::Duration limit = sim::kernel::default_wait_limit;
    bool hex = false;
    // Fewer bytes than COUNT within the limit is what the script expects, not a failure.
    bool partial = false;
};

Result<ReadOptions> parse_read_options(Arguments words) {
    ReadOptions options;
    for (std::size_t index = 0; index < words.size(); ++index) {
        const std::string& word = words[index].text;
        if (word == "hex") {
            options.hex = true;
        } else if (word == "partial") {
            options.partial = true;
        } else if (word == "within") {
            if (index + 1 >= words.size()) return error("'within' needs a time");
            options.limit = TRY(take_duration(words, ++index));
        } else if (!options.count) {
            const auto number = TRY(parse_size(word));
            if (number == 0) return error("count must not be 0");
            if (number > (1u << 20)) return error("count is at most 1M");
            options.count = number;
        } else {
            return error(fmt::format("unexpected argument '{}'", word));
        }
    }
    return options;
}

// Breaks that came since the last read and went to the reader as plain 0 bytes: the driver
// flags a break only under brkint or parmrk (as a kernel's does), so the read itself cannot
// tell it from a 0 that was sent; the port's break counter can.
std::uint32_t unmarked_breaks(Lab& lab, unsigned line, FileHandle file) {
    auto& core = lab.machine().serial_core();
    const auto settings = core.get_termios(file);
    const auto counted = core.get_counters(file);
    if (!settings || !counted) return 0;
    std::uint32_t& told = lab.breaks_told()[line];
    const std::uint32_t since = counted->breaks > told ? counted->breaks - told : 0;
    told = counted->breaks;
    if ((settings->c_iflag & (IGNBRK | BRKINT | PARMRK)) != 0) return 0;
    return since;
}

// What a read returned, shown as asked: text, a hex dump or one JSON object. No bytes at all
// is an end of file (a hang-up, or an end-of-file character under icanon), named in every form.
void show_read(Lab& lab, std::string_view device, FileHandle file, const sim::kernel::ReadResult& result,
               bool hex) {
    auto& core = lab.machine().serial_core();
    const auto pairs = pairs_of(result);
    const auto state = core.poll(file);
    const bool hung_up = pairs.empty() && state && state->hangup;
    const auto waiting = core.input_pending(file);
    const std::size_t more_waiting = waiting ? *waiting : 0;
    const unsigned line = *parse_tty(device);
    const std::uint32_t breaks = unmarked_breaks(lab, line, file);
    if (lab.json_output()) {
        lab.console().json(read_json({line, pairs, pairs.empty(), hung_up, more_waiting,
                                      bytes_waiting_for_newline(lab, file), breaks}));
        return;
    }
    if (pairs.empty()) {
        lab.console().print("{}: 0 bytes (end of file{})\n", device, hung_up ? ": hung up" : "");
    } else if (hex) {
        lab.console().print("{}: {} byte{}\n{}", device, pairs.size(), pairs.size() == 1 ? "" : "s",
                            format_received_hex(pairs));
    } else {
        lab.console().print("{}: {} byte{}: {}\n", device, pairs.size(), pairs.size() == 1 ? "" : "s",
                            format_received(pairs));
    }
    // What the read left behind is worth knowing: the next read starts with it.
    if (more_waiting > 0)
        lab.console().print("{}: {} more byte{} waiting\n", device, more_waiting,
                            more_waiting == 1 ? "" : "s");
    if (breaks > 0) {
        lab.console().print(
            "{}: {} break{} came in as a plain 0 byte (breaks are marked only under brkint or "
            "parmrk: 'stty -F {} parmrk')\n",
            device, breaks, breaks == 1 ? "" : "s", device);
    }
}

// A read that found nothing to return: nothing arrived, or what did waits for a newline.
void show_nothing_read(Lab& lab, std::string_view device, FileHandle file, std::string_view why) {
    const std::size_t unfinished = bytes_waiting_for_newline(lab, file);
    if (lab.json_output()) {
        lab.console().json(read_json({*parse_tty(device), {}, false, false, 0, unfinished}));
        return;
    }
    const std::string note = newline_note(unfinished, device);
    if (!note.empty()) {
        lab.console().print("{}: 0 bytes{}\n", device, note);
    } else {
        lab.console().print("{}: 0 bytes{}\n", device, why);
    }
}

Result<void> read_tty(Lab& lab, Arguments arguments) {
    const std::string& device = arguments[0].text;
    const auto file = held_file(lab, device);
    const auto options = TRY(parse_read_options(arguments.subspan(1)));
    auto& core = lab.machine().serial_core();
    sim::kernel::ReadRequest request;
    if (options.count) {
        request.max = *options.count;
        request.min = *options.count;
        request.limit = options.limit;
    } else if (auto state = core.poll(file); state && !state->hangup) {
        auto pending = core.input_pending(file);
        if (!pending) return kernel_refused(fmt::format("{}: read", device), pending.error());
        // Nothing readable: no line finished yet (and no end of file typed) under icanon.
        if (*pending == 0 && !state->readable) {
            show_signals(lab, device, file);
            show_nothing_read(lab, device, file, "");
            return ok();
        }
        request.max = std::max<std::size_t>(*pending, 1);
        request.min = request.max;
    }
    auto& kernel = lab.machine().kernel_machine();
    const auto start = kernel.now();
    auto result = core.read(file, request);
    const bool signalled = show_signals(lab, device, file);
    if (kernel.signal_pending()) {
        // What came before Ctrl-C is shown; the read stops there.
        if (result && !result->bytes.empty()) show_read(lab, device, file, *result, options.hex);
        return error(fmt::format("{}: read {}, {} of {} bytes", device,
                                 interrupted_at(kernel.now() - start, request.limit),
                                 result ? result->bytes.size() : 0, request.min));
    }
    if (!result) {
        // A signal from the line (^C, a break under brkint) ends the read, as it would end cat.
        if (result.error().number == -kerr::intr && signalled) return ok();
        if (result.error().number == -kerr::intr && options.partial) {
            show_nothing_read(lab, device, file,
                              fmt::format(" (none arrived within {})", format_duration(options.limit)));
            return ok();
        }
        if (result.error().number == -kerr::intr) {
            // The wait's limit ends the read as a timer's signal would; the time ran out, and
            // that is what the line says (no interrupted call).
            return error(fmt::format("{}: nothing arrived within {}{}", device,
                                     format_duration(options.limit),
                                     newline_note(bytes_waiting_for_newline(lab, file), device)));
        }
        return kernel_refused(fmt::format("{}: read", device), result.error());
    }
    show_read(lab, device, file, *result, options.hex);
    const bool hung_up = result->bytes.empty();
    if (options.count && !hung_up && result->bytes.size() < *options.count && !options.partial) {
        return error(fmt::format("only {} of {} bytes arrived within {} (add 'partial' if fewer will do){}",
                                 result->bytes.size(), *options.count, format_duration(options.limit),
                                 newline_note(bytes_waiting_for_newline(lab, file), device)));
    }
    return ok();
}

struct ModemLineName {
    std::string_view name;
    unsigned bit;
};
// clang-format off
constexpr std::array<ModemLineName, 5> output_lines{{
    {"DTR", TIOCM_DTR}, {"RTS", TIOCM_RTS}, {"OUT1", TIOCM_OUT1}, {"OUT2", TIOCM_OUT2}, {"LOOP", TIOCM_LOOP}}};
constexpr std::array<ModemLineName, 4> input_lines{{
    {"CTS", TIOCM_CTS}, {"DSR", TIOCM_DSR}, {"CD", TIOCM_CAR}, {"RI", TIOCM_RNG}}};

std::string format_modem_lines(unsigned lines) {
    std::string text;
    for (const auto& line : output_lines) text += fmt::format(" {}{}", (lines & line.bit) ? "" : "-", line.name);
    text += "  |";
    for (const auto& line : input_lines) text += fmt::format(" {}{}", (lines & line.bit) ? "" : "-", line.name);
    return text;
}
// clang-format on

// modem ttyS0 [set LINE...] [clear LINE...]
Result<void> modem(Lab& lab, Arguments arguments) {
    const auto file = held_file(lab, arguments[0].text);
    unsigned to_set = 0;
    unsigned to_clear = 0;
    unsigned* target = nullptr;
    for (const auto& word : arguments.subspan(1)) {
        std::string upper = word.text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "SET") {
            target = &to_set;
            continue;
        }
        if (upper == "CLEAR") {
            target = &to_clear;
            continue;
        }
        const auto found = std::find_if(output_lines.begin(), output_lines.end(),
                                        [&](const ModemLineName& line) { return line.name == upper; });
        if (found == output_lines.end())
            return error(
                fmt::format("'{}' is not a line the port drives (DTR RTS OUT1 OUT2 LOOP)", word.text));
        if (target == nullptr) return error(fmt::format("set or clear {}?", word.text));
        *target |= found->bit;
    }
    if ((to_set & to_clear) != 0) return error("a line cannot be set and cleared at once");
    auto& core = lab.machine().serial_core();
    if (to_set != 0) {
        if (auto raised = core.raise_modem_lines(file, to_set); !raised) {
            return kernel_refused(fmt::format("{}: TIOCMBIS", arguments[0].text), raised.error());
        }
    }
    if (to_clear != 0) {
        if (auto lowered = core.lower_modem_lines(file, to_clear); !lowered) {
            return kernel_refused(fmt::format("{}: TIOCMBIC", arguments[0].text), lowered.error());
        }
    }
    auto lines = core.get_modem_lines(file);
    if (!lines) return kernel_refused(fmt::format("{}: TIOCMGET", arguments[0].text), lines.error());
    if (lab.json_output()) {
        const auto states = [&](std::span<const ModemLineName> names) {
            std::vector<ModemLineState> shown;
            for (const auto& line : names) shown.push_back({line.name, (*lines & line.bit) != 0});
            return shown;
        };
        lab.console().json(
            modem_json(*parse_tty(arguments[0].text), states(output_lines), states(input_lines)));
        return ok();
    }
    lab.console().print("{}:{}\n", arguments[0].text, format_modem_lines(*lines));
    return ok();
}

Result<void> send_break(Lab& lab, Arguments arguments) {
    const bool on_or_off = arguments.size() >= 2 && (arguments[1].text == "on" || arguments[1].text == "off");
    if (on_or_off && arguments.size() > 2)
        return error(fmt::format("unexpected argument '{}'", arguments[2].text));
    const auto file = held_file(lab, arguments[0].text);
    auto& core = lab.machine().serial_core();
    Result<void> result;
    if (arguments.size() == 2 && (arguments[1].text == "on" || arguments[1].text == "off")) {
        result = core.set_break(file, arguments[1].text == "on");
    } else {
        sim::hw::Duration length = std::chrono::milliseconds(250);
        if (arguments.size() >= 2) {
            const auto parsed = TRY(whole_duration(arguments.subspan(1)));
            // A break of no length leaves the line as it was: the far end sees nothing at all.
            if (parsed.count() == 0)
                return error("a break of no length sends nothing (give one above 0, or none for 250ms)");
            length = parsed;
        }
        auto& kernel = lab.machine().kernel_machine();
        const auto start = kernel.now();
        result = core.send_break(file, length);
        if (kernel.signal_pending()) {
            return error(fmt::format("{}: break {} (the break is over)", arguments[0].text,
                                     interrupted_at(kernel.now() - start, length)));
        }
    }
    if (!result) return kernel_refused(fmt::format("{}: break", arguments[0].text), result.error());
    return ok();
}

// "ttyS1: rx 2993 tx 0 frame 0 ...", one line a port; with several ports each number is as
// wide as the widest of its column, so that the columns line up.
std::string format_counter_lines(const std::vector<std::pair<std::string, uart_icount>>& ports) {
    static constexpr std::array<std::string_view, 10> names{"rx",    "tx",  "frame", "parity", "overrun",
                                                            "break", "cts", "dsr",   "dcd",    "ri"};
    const auto values = [](const uart_icount& counts) {
        return std::array<std::string, 10>{
            std::to_string(counts.rx_chars),     std::to_string(counts.tx_chars),
            std::to_string(counts.frame_errors), std::to_string(counts.parity_errors),
            std::to_string(counts.overruns),     std::to_string(counts.breaks),
            std::to_string(counts.cts_changes),  std::to_string(counts.dsr_changes),
            std::to_string(counts.dcd_changes),  std::to_string(counts.ring_edges)};
    };
    std::size_t name_width = 0;
    std::array<std::size_t, 10> widths{};
    for (const auto& [name, counts] : ports) {
        name_width = std::max(name_width, name.size());
        const auto shown = values(counts);
        for (std::size_t index = 0; index < shown.size(); ++index)
            widths[index] = std::max(widths[index], shown[index].size());
    }
    std::string text;
    for (const auto& [name, counts] : ports) {
        std::string line = fmt::format("{}:{:<{}}", name, "", name_width - name.size());
        const auto shown = values(counts);
        for (std::size_t index = 0; index < shown.size(); ++index)
            line += fmt::format(" {} {:<{}}", names[index], shown[index], widths[index]);
        while (line.back() == ' ') line.pop_back();
        text += line + '\n';
    }
    return text;
}

Result<void> counters(Lab& lab, Arguments arguments) {
    // All the devices are named rightly before the first is opened.
    std::vector<unsigned> lines;
    for (const auto& word : arguments) lines.push_back(TRY(parse_tty(word.text)));
    std::vector<PortCounters> ports;
    for (const unsigned line : lines) {
        Result<void> status = with_file(lab, line, [&](FileHandle file) -> Result<void> {
            auto counted = lab.machine().serial_core().get_counters(file);
            if (!counted)
                return kernel_refused(fmt::format("{}: TIOCGICOUNT", tty_name(line)), counted.error());
            ports.push_back({line, *counted});
            return ok();
        });
        if (!status) return status;
    }
    if (lab.json_output()) {
        lab.console().json(counters_json(ports));
        return ok();
    }
    std::vector<std::pair<std::string, uart_icount>> shown;
    for (const auto& port : ports) shown.emplace_back(tty_name(port.line), port.counts);
    lab.console().write(format_counter_lines(shown));
    return ok();
}

// The first stop bit and those after it, in half bits: one and a half for 5 data bits under
// cstopb, as the UART sends them.
unsigned stop_half_bits(tcflag_t cflag) {
    if ((cflag & CSTOPB) == 0) return 2;
    return (cflag & CSIZE) == CS5 ? 3 : 4;
}

// A character's length on the line, in half bits: start, data, parity and stop bits.
unsigned half_bits_per_character(tcflag_t cflag) {
    const unsigned data = 5 + ((cflag & CSIZE) >> 4);
    return 2 * (1 + data + ((cflag & PARENB) ? 1 : 0)) + stop_half_bits(cflag);
}

// Whole bits, rounded up: enough time for a character wherever a wait is sized by them.
unsigned bits_per_character(tcflag_t cflag) { return (half_bits_per_character(cflag) + 1) / 2; }

// A deterministic pattern that is not all one byte: a receiver that drops or doubles one shows.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 0x2545f491u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}

// Both ends' counters and settings as a transfer finds them. The first call that fails is the
// one reported, with its own error number.
struct TransferEnds {
    uart_icount sender_counters;
    uart_icount receiver_counters;
    ktermios sender_settings;
    ktermios receiver_settings;
};

Result<TransferEnds> read_transfer_ends(sim::kernel::SerialCore& core, FileHandle sender,
                                        FileHandle receiver) {
    TransferEnds ends{};
    ends.sender_counters = TRY(core.get_counters(sender));
    ends.receiver_counters = TRY(core.get_counters(receiver));
    ends.sender_settings = TRY(core.get_termios(sender));
    ends.receiver_settings = TRY(core.get_termios(receiver));
    return ends;
}

// What a transfer line asks for.
struct TransferRequest {
    std::string_view sender_name, receiver_name;
    FileHandle sender, receiver;
    std::string data;
    std::string what;  // the data in words: a file name or the pattern's size
    sim::hw::Duration limit{};
};

Result<TransferRequest> parse_transfer(Lab& lab, Arguments arguments) {
    TransferRequest request;
    request.sender_name = arguments[0].text;
    request.receiver_name = arguments[1].text;
    request.sender = held_file(lab, arguments[0].text);
    request.receiver = held_file(lab, arguments[1].text);
    if (request.sender == request.receiver) return error("sender and receiver are the same file");
    const auto settings = TRY(Settings::parse(arguments.subspan(2), {"file", "size", "within"}));
    if (settings.has("file") == settings.has("size")) return error("give file=PATH or size=N");
    if (const auto name = settings.text("file")) {
        request.data = TRY(read_file(lab, *name));
        request.what = std::filesystem::path(*name).filename().string();
    } else {
        const auto size = TRY(parse_size(*settings.text("size")));
        if (size > (64u << 20)) return error("size is at most 64M");
        request.data = pattern_bytes(size);
        request.what = fmt::format("{} pattern bytes", size);
    }
    if (request.data.empty()) return error("nothing to send");
    request.limit = TRY(parse_duration(settings.text("within").value_or("600s")));
    // No time at all would write the bytes and leave them going after the failure.
    if (request.limit.count() == 0) return error("within=0 leaves no time for a byte to arrive");
    return request;
}

// Like a file-transfer program, the transfer has both lines pass bytes unchanged while it runs
// (rate, framing and flow control stay) and gives them their settings back afterwards.
class RawWhileTransferring {
public:
    RawWhileTransferring(sim::kernel::SerialCore& core, const TransferRequest& request,
                         const TransferEnds& ends)
        : core_(core), request_(request), ends_(ends) {}
    RawWhileTransferring(const RawWhileTransferring&) = delete;
    RawWhileTransferring& operator=(const RawWhileTransferring&) = delete;
    ~RawWhileTransferring() {
        (void)core_.set_termios(request_.sender, ends_.sender_settings);
        (void)core_.set_termios(request_.receiver, ends_.receiver_settings);
    }

    // The sender obeys STOP and START from the far end; the receiver may send them.
    Result<void> enter() {
        if (auto set = core_.set_termios(request_.sender, passing_bytes(ends_.sender_settings, IXON | IXANY));
            !set)
            return kernel_refused(fmt::format("{}: cannot set the settings", request_.sender_name),
                                  set.error());
        if (auto set = core_.set_termios(request_.receiver, passing_bytes(ends_.receiver_settings, IXOFF));
            !set)
            return kernel_refused(fmt::format("{}: cannot set the settings", request_.receiver_name),
                                  set.error());
        return ok();
    }

private:
    static ktermios passing_bytes(ktermios settings, tcflag_t flow_kept) {
        settings.c_iflag &= flow_kept;
        settings.c_oflag &= ~OPOST;
        settings.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        return settings;
    }

    sim::kernel::SerialCore& core_;
    const TransferRequest& request_;
    const TransferEnds& ends_;
};

// What arrived, and how long it took.
struct TransferOutcome {
    std::string received;
    std::vector<char> flags_seen;
    sim::hw::Duration elapsed{};
    // The sender was done and nothing more arrived: what is missing was lost on the way.
    bool ended_with_losses = false;
};

// The line's time for a character beyond its landing: the receiver takes a character at the
// middle of its (first) stop bit, and the line is busy until the last stop bit ends.
sim::hw::Duration rest_of_frame(tcflag_t cflag) {
    const auto baud = sim::kernel::baud::rate_of(cflag).value_or(0);
    if (baud == 0) return {};
    const std::int64_t half_bits = stop_half_bits(cflag) - 1;
    // Rounded up: a nanosecond short would put the line above full.
    return sim::hw::Duration((500'000'000LL * half_bits + baud - 1) / baud);
}

// How long a receiver may stay quiet, once its sender is done, before nothing more can come:
// its FIFO's character timeout, a polled port's timer and an interrupt's latency all fit.
sim::hw::Duration quiet_after_sending(tcflag_t cflag) {
    const auto baud = sim::kernel::baud::rate_of(cflag).value_or(0);
    const sim::hw::Duration character =
        baud == 0 ? sim::hw::Duration(std::chrono::milliseconds(1))
                  : sim::hw::Duration(1'000'000'000LL * bits_per_character(cflag) / baud);
    return 16 * character + std::chrono::milliseconds(100);
}

// Fills the transmit ring as it empties and reads as data arrives, a few milliseconds of machine
// time at a time, as a sending and a receiving program would; prints progress by quarters.
Result<TransferOutcome> run_transfer(Lab& lab, const TransferRequest& request, tcflag_t cflag) {
    auto& core = lab.machine().serial_core();
    auto& kernel = lab.machine().kernel_machine();
    const std::string& data = request.data;
    const auto start = kernel.now();
    auto last_arrival = start;
    // Since when the sender has had nothing left to send and the receiver got nothing new.
    bool quiet = false;
    sim::hw::TimePoint quiet_since = start;
    const auto quiet_limit = quiet_after_sending(cflag);
    uart_port* sending_port = lab.machine().port(*parse_tty(request.sender_name));
    std::size_t sent = 0;
    TransferOutcome outcome;
    std::string& received = outcome.received;
    received.reserve(data.size());
    outcome.flags_seen.reserve(data.size());
    // One read buffer for the whole transfer, as a receiving program keeps its own.
    sim::kernel::ReadResult got;
    got.bytes.reserve(4096);
    got.flags.reserve(4096);
    unsigned next_progress = 1;
    while (received.size() < data.size()) {
        if (kernel.signal_pending()) {
            // Ctrl-C stops the sending at once, as a terminal's interrupt flushes its output:
            // what waits in the sender's queue is dropped, and only what its UART already
            // holds still goes out.
            const auto queued = core.output_pending(request.sender);
            const bool dropped =
                queued && *queued > 0 && core.flush(request.sender, sim::kernel::FlushQueues::output).ok();
            return error(fmt::format(
                "{}: {} of {} bytes arrived (sent {}{})", interrupted_at(kernel.now() - start, request.limit),
                received.size(), data.size(), sent,
                dropped
                    ? fmt::format("; the {} still queued in {} were dropped", *queued, request.sender_name)
                    : std::string()));
        }
        if (kernel.now() - start > request.limit) {
            // The sender gives up as a program whose write a timer cut short: what it wrote
            // stays in the port's queue and goes on, so the user hears of it, and of the rest.
            const std::size_t on_their_way = sent - received.size();
            std::string written = fmt::format("; {} were written to {}", sent, request.sender_name);
            if (on_their_way > 0)
                written += fmt::format(" and the {} of them still on their way go on", on_their_way);
            if (sent < data.size())
                written += fmt::format("; the other {} were not written", data.size() - sent);
            return error(fmt::format("only {} of {} bytes arrived within {}{}", received.size(), data.size(),
                                     format_duration(request.limit), written));
        }
        if (sent < data.size()) {
            auto pending = core.output_pending(request.sender);
            if (!pending)
                return kernel_refused(fmt::format("{}: TIOCOUTQ", request.sender_name), pending.error());
            const std::size_t room = *pending < 4095 ? 4095 - *pending : 0;
            const std::size_t chunk = std::min(room, data.size() - sent);
            if (chunk > 0) {
                auto written =
                    core.write(request.sender,
                               std::span(reinterpret_cast<const unsigned char*>(data.data()) + sent, chunk),
                               std::chrono::milliseconds(1));
                if (!written && written.error().number != -kerr::again &&
                    written.error().number != -kerr::intr) {
                    return kernel_refused(fmt::format("{}: write", request.sender_name), written.error());
                }
                if (written) sent += *written;
            }
        }
        // Run until a good piece has arrived (or all that is still to come), at most 2 ms, so
        // the end of the transfer is seen when it happens.
        const std::size_t still_to_come = data.size() - received.size();
        const auto* receiving_tty = core.tty_of(request.receiver);
        kernel.run_until(
            [&] {
                return receiving_tty != nullptr &&
                       receiving_tty->readable() >= std::min<std::size_t>(still_to_come, 256);
            },
            std::chrono::milliseconds(2));
        auto available = core.input_pending(request.receiver);
        if (!available)
            return kernel_refused(fmt::format("{}: TIOCINQ", request.receiver_name), available.error());
        if (*available > 0) {
            auto read = core.read_into(
                request.receiver, sim::kernel::ReadRequest{*available, *available, std::chrono::seconds(1)},
                got);
            if (!read) return kernel_refused(fmt::format("{}: read", request.receiver_name), read.error());
            if (std::find(got.flags.begin(), got.flags.end(), TTY_OVERRUN) == got.flags.end()) {
                // As characters: appending a range of another type builds a temporary string first.
                received.append(reinterpret_cast<const char*>(got.bytes.data()), got.bytes.size());
                outcome.flags_seen.insert(outcome.flags_seen.end(), got.flags.begin(), got.flags.end());
            } else {
                // The 0 the driver puts where an overrun lost characters is no byte of the
                // sender's: the loss is counted by the overrun counter instead.
                for (std::size_t index = 0; index < got.bytes.size(); ++index) {
                    const char flag = index < got.flags.size() ? got.flags[index] : TTY_NORMAL;
                    if (flag == TTY_OVERRUN) continue;
                    received += static_cast<char>(got.bytes[index]);
                    outcome.flags_seen.push_back(flag);
                }
            }
            if (!got.bytes.empty()) {
                last_arrival = kernel.now();
                quiet = false;
            }
        }
        // Once the sender's queue and transmitter are empty, what has not come within the
        // receiver's quiet time was lost (an overrun, a full tty): waiting longer helps nothing.
        if (sent == data.size() && received.size() < data.size()) {
            const auto queued = core.output_pending(request.sender);
            const bool idle = sending_port == nullptr || sending_port->port_ops->tx_empty == nullptr ||
                              sending_port->port_ops->tx_empty(sending_port) != 0;
            if (queued && *queued == 0 && idle) {
                if (!quiet) {
                    quiet = true;
                    quiet_since = kernel.now();
                }
                if (kernel.now() - quiet_since >= quiet_limit) {
                    outcome.ended_with_losses = true;
                    break;
                }
            } else {
                quiet = false;
            }
        }
        while (next_progress <= 4 && received.size() * 4 >= data.size() * next_progress) {
            if (!lab.json_output())
                lab.console().print("  {:>3}%  {:>9} bytes  {}\n", next_progress * 25,
                                    std::min(received.size(), data.size() * next_progress / 4),
                                    format_duration(kernel.now() - start));
            ++next_progress;
        }
    }
    // The transfer ends with the last character's frame on the line, not at its stop bit's
    // sample; timed to the sample it would run faster than the line can carry.
    outcome.elapsed =
        (outcome.ended_with_losses ? last_arrival : kernel.now()) - start + rest_of_frame(cflag);
    return outcome;
}

// The summary: what arrived against what was sent, the time, the throughput and the counters.
TransferSummary summarise_transfer(Lab& lab, const TransferRequest& request, const TransferEnds& ends,
                                   const TransferOutcome& outcome, std::size_t discarded,
                                   unsigned long dropped_before) {
    const std::string& data = request.data;
    const tcflag_t cflag = ends.sender_settings.c_cflag;
    TransferSummary summary;
    summary.from = request.sender_name;
    summary.to = request.receiver_name;
    summary.what = request.what;
    summary.rate_baud = sim::kernel::baud::rate_of(cflag).value_or(0);
    summary.discarded_bytes = discarded;
    summary.sent_bytes = data.size();
    summary.received_bytes = outcome.received.size();
    // With fewer than 8 data bits only the low bits of each byte travel.
    summary.data_bits = 5 + ((cflag & CSIZE) >> 4);
    std::string expected = data;
    for (char& byte : expected)
        byte = static_cast<char>(static_cast<unsigned char>(byte) & ((1u << summary.data_bits) - 1));
    summary.equal = outcome.received.substr(0, data.size()) == expected;
    summary.flagged = static_cast<std::size_t>(std::count_if(
        outcome.flags_seen.begin(), outcome.flags_seen.end(), [](char flag) { return flag != TTY_NORMAL; }));
    summary.time_ns = outcome.elapsed.count();
    summary.bits_per_character = half_bits_per_character(cflag) / 2.0;
    const double seconds = static_cast<double>(outcome.elapsed.count()) / 1e9;
    if (seconds > 0) {
        summary.throughput_bytes_per_s = static_cast<double>(data.size()) / seconds;
        summary.line_utilisation_percent = summary.rate_baud == 0 ? 0.0
                                                                  : 100.0 * static_cast<double>(data.size()) *
                                                                        summary.bits_per_character /
                                                                        (seconds * summary.rate_baud);
    }
    auto& core = lab.machine().serial_core();
    if (auto counted = core.get_counters(request.sender)) summary.sender_counters = *counted;
    if (auto counted = core.get_counters(request.receiver)) summary.receiver_counters = *counted;
    if (outcome.ended_with_losses) summary.lost_bytes = data.size() - outcome.received.size();
    if (summary.receiver_counters)
        summary.overruns = summary.receiver_counters->overruns - ends.receiver_counters.overruns;
    if (const auto* tty = core.tty_of(request.receiver))
        summary.tty_dropped = tty->dropped() - dropped_before;
    return summary;
}

// " (ttyS1 overran 3 times; its tty had no room for 40)": where lost bytes went, as the
// receiver counted them; an overrun loses one or more characters each time.
std::string loss_reasons(const TransferSummary& summary) {
    std::vector<std::string> reasons;
    if (summary.overruns > 0)
        reasons.push_back(fmt::format("{} overran {} time{}", summary.to, summary.overruns,
                                      summary.overruns == 1 ? "" : "s"));
    if (summary.tty_dropped > 0)
        reasons.push_back(fmt::format("its tty had no room for {}", summary.tty_dropped));
    if (reasons.empty()) return {};
    std::string text = " (" + reasons[0];
    for (std::size_t index = 1; index < reasons.size(); ++index) text += "; " + reasons[index];
    return text + ")";
}

void print_transfer_summary(Lab& lab, const TransferSummary& summary) {
    const bool clean = summary.equal && summary.flagged == 0;
    lab.console().print(
        "sent {} bytes, received {} bytes, {} in {} of virtual time\n", summary.sent_bytes,
        summary.received_bytes,
        clean ? (summary.data_bits < 8 ? fmt::format("all equal in their {} data bits", summary.data_bits)
                                       : std::string("all equal"))
        : summary.lost_bytes > 0
            ? fmt::format("{} lost{}", summary.lost_bytes, loss_reasons(summary))
            : fmt::format("{} flagged, {}", summary.flagged, summary.equal ? "equal" : "NOT EQUAL"),
        format_duration(sim::hw::Duration(summary.time_ns)));
    if (summary.throughput_bytes_per_s) {
        lab.console().print("throughput {:.0f} bytes/s, line utilisation {:.1f}% ({:g} bits a character)\n",
                            *summary.throughput_bytes_per_s, summary.line_utilisation_percent.value_or(0.0),
                            summary.bits_per_character);
    }
    if (summary.sender_counters && summary.receiver_counters) {
        std::vector<std::pair<std::string, uart_icount>> ends;
        ends.emplace_back(summary.from, *summary.sender_counters);
        ends.emplace_back(summary.to, *summary.receiver_counters);
        lab.console().write(format_counter_lines(ends));
    }
}

// transfer FROM TO file=PATH|size=N [within DURATION]
Result<void> transfer(Lab& lab, Arguments arguments) {
    const auto request = TRY(parse_transfer(lab, arguments));
    auto& core = lab.machine().serial_core();
    const auto ends = read_transfer_ends(core, request.sender, request.receiver);
    if (!ends) return kernel_refused("cannot read the ports' state", ends.error());
    RawWhileTransferring raw_while_transferring(core, request, *ends);
    TRY(raw_while_transferring.enter());
    if (!lab.json_output()) {
        lab.console().print("{} -> {}: {} ({} bytes) at {} bit/s\n", request.sender_name,
                            request.receiver_name, request.what, request.data.size(),
                            sim::kernel::baud::rate_of(ends->sender_settings.c_cflag).value_or(0));
    }
    // Like a file-transfer program, the receiver starts from an empty input queue; what was
    // waiting there is no part of the transfer, and the user is told it went. What the sender
    // still had on its way goes out first and is given the receiver's character timeout to
    // arrive, so none of it lands among the transfer's bytes.
    if (auto drained = core.drain(request.sender, request.limit); !drained)
        return kernel_refused(fmt::format("{}: tcdrain", request.sender_name), drained.error());
    const tcflag_t cflag = ends->receiver_settings.c_cflag;
    const auto baud = sim::kernel::baud::rate_of(cflag).value_or(0);
    const auto character = baud == 0
                               ? std::chrono::nanoseconds(std::chrono::milliseconds(1))
                               : std::chrono::nanoseconds(1'000'000'000LL * bits_per_character(cflag) / baud);
    lab.machine().kernel_machine().run_for(6 * character);
    const auto waiting = core.input_pending(request.receiver);
    if (!waiting) return kernel_refused(fmt::format("{}: TIOCINQ", request.receiver_name), waiting.error());
    if (*waiting > 0) {
        if (auto flushed = core.flush(request.receiver, sim::kernel::FlushQueues::input); !flushed)
            return kernel_refused(fmt::format("{}: TCFLSH", request.receiver_name), flushed.error());
        if (!lab.json_output()) {
            lab.console().print("{}: {} bytes already waiting were discarded first\n", request.receiver_name,
                                *waiting);
        }
    }
    const auto* receiving_tty = core.tty_of(request.receiver);
    const unsigned long dropped_before = receiving_tty != nullptr ? receiving_tty->dropped() : 0;
    const auto outcome = TRY(run_transfer(lab, request, ends->sender_settings.c_cflag));
    const auto summary = summarise_transfer(lab, request, *ends, outcome, *waiting, dropped_before);
    if (lab.json_output()) {
        lab.console().json(transfer_json(summary));
    } else {
        print_transfer_summary(lab, summary);
    }
    if (summary.lost_bytes > 0) {
        return error(fmt::format("{} of {} bytes were lost on the way{}", summary.lost_bytes,
                                 summary.sent_bytes, loss_reasons(summary)));
    }
    if (!summary.equal) return error("the received bytes differ from the sent ones");
    return ok();
}

// Completion, from the same words the commands above take.

std::vector<std::string> open_ttys(Lab& lab) {
    std::vector<std::string> names;
    for (const auto& [line, file] : lab.machine().open_files()) names.push_back(tty_name(line));
    return names;
}

std::vector<std::string> complete_open(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return existing_ttys(lab);
    std::vector<std::string> words;
    for (const char* option : {"nonblock", "raw"}) {
        if (std::none_of(typed.begin() + 1, typed.end(),
                         [&](const Word& word) { return word.text == option; }))
            words.emplace_back(option);
    }
    return words;
}

std::vector<std::string> complete_close(Lab& lab, Arguments typed, std::string_view) {
    return typed.empty() ? open_ttys(lab) : std::vector<std::string>{};
}

std::vector<std::string> complete_stty(Lab& lab, Arguments typed, std::string_view) {
    if (!typed.empty() && (typed.back().text == "-F" || typed.back().text == "--file"))
        return existing_ttys(lab);
    const bool device_given = std::any_of(typed.begin(), typed.end(), [](const Word& word) {
        return looks_like_tty(word.text) || (word.text.starts_with("-F") && word.text.size() > 2) ||
               word.text.starts_with("--file=");
    });
    if (!device_given) {
        auto words = existing_ttys(lab);
        add_words(words, {"-F", "-a", "-g"});
        return words;
    }
    // A control character's value or a speed is the user's own.
    if (!typed.empty() && stty_word_takes_value(typed.back().text)) return {};
    auto words = stty_known_words();
    add_words(words, {"-a", "-g", "speed"});
    return words;
}

std::vector<std::string> complete_setserial(Lab& lab, Arguments typed, std::string_view) {
    const bool device_given =
        std::any_of(typed.begin(), typed.end(), [](const Word& word) { return looks_like_tty(word.text); });
    if (!device_given) {
        auto words = existing_ttys(lab);
        add_words(words, {"-a", "-G", "-b"});
        return words;
    }
    const std::string& last = typed.back().text;
    if (last == "uart") {
        std::vector<std::string> types;
        for (std::uint32_t type = 0; type < 16; ++type) types.emplace_back(uart_type_name(type));
        types.emplace_back("none");
        return types;
    }
    if (last == "port" || last == "irq" || last == "baud_base" || last == "divisor" ||
        last == "close_delay" || last == "closing_wait")
        return {};
    return setserial_known_words();
}

std::vector<std::string> complete_write(Lab& lab, Arguments typed, std::string_view partial) {
    if (typed.empty()) return open_ttys(lab);
    if (typed.size() == 1) return {"-f"};
    if (typed.size() == 2 && typed[1].text == "-f") return host_file_names(partial);
    return {};
}

std::vector<std::string> complete_read(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return open_ttys(lab);
    if (typed.back().text == "within") return {};
    std::vector<std::string> words;
    for (const char* option : {"within", "hex", "partial"}) {
        const bool given =
            std::any_of(typed.begin(), typed.end(), [&](const Word& word) { return word.text == option; });
        if (!given) words.emplace_back(option);
    }
    return words;
}

std::vector<std::string> complete_modem(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return open_ttys(lab);
    std::vector<std::string> words{"set", "clear"};
    if (typed.size() > 1) {
        for (const auto& line : output_lines) words.emplace_back(line.name);
    }
    return words;
}

std::vector<std::string> complete_break(Lab& lab, Arguments typed, std::string_view) {
    if (typed.empty()) return open_ttys(lab);
    return typed.size() == 1 ? std::vector<std::string>{"on", "off"} : std::vector<std::string>{};
}

std::vector<std::string> complete_counters(Lab& lab, Arguments, std::string_view) { return open_ttys(lab); }

std::vector<std::string> complete_transfer(Lab& lab, Arguments typed, std::string_view partial) {
    if (typed.size() < 2) return open_ttys(lab);
    auto words = settings_not_given(typed.subspan(2), {{"size"}, {"within"}});
    if (!std::any_of(typed.begin(), typed.end(),
                     [](const Word& word) { return word.text.starts_with("file="); })) {
        words.emplace_back("file=");
        if (partial.starts_with("file=")) {
            for (const auto& name : host_file_names(partial.substr(5))) words.push_back("file=" + name);
        }
    }
    return words;
}

}  // namespace

void add_tty_commands(CommandRegistry& registry) {
    registry.add({.name = "open",
                  .group = group,
                  .synopsis = "open ttySN [nonblock] [raw]",
                  .summary = "open a ttyS device and hold it open (as a process would) until 'close'",
                  .details =
                      "A port opens with the settings a kernel gives a fresh one: 9600 bit/s 8N1, canonical\n"
                      "and with echo. Canonical means line by line: what arrives can be read once a newline\n"
                      "ends its line, and the port echoes what it receives back to the sender, so two fresh\n"
                      "ports on a cable echo each other's bytes back and forth. 'raw' sets the port as\n"
                      "cfmakeraw does right after the open: bytes pass as they come, with no echo, no line\n"
                      "editing, no signals and no character mapping (rate and framing stay); 'stty -F\n"
                      "ttySN sane' makes it cooked again. 'nonblock' opens with O_NONBLOCK.",
                  .example = "open ttyS0\nopen ttyS1 raw",
                  .complete = complete_open,
                  .needs = {.least = 1},
                  .run = open_tty});
    registry.add({.name = "close",
                  .group = group,
                  .synopsis = "close ttySN",
                  .summary = "close a ttyS device (the last close drains and shuts the port down)",
                  .example = "close ttyS0",
                  .complete = complete_close,
                  .needs = {.least = 1, .most = 1, .open_ports = 1},
                  .run = close_tty});
    registry.add(
        {.name = "stty",
         .group = group,
         .synopsis = "stty -F ttySN [-a|-g|speed] [SETTING...] [json]",
         .summary = "show or change a port's line settings, with the words of stty",
         .details = "Settings: " + stty_word_list() +
                    ".\n"
                    "-a shows every setting; -g prints them in a form stty takes back, to restore\n"
                    "them later; speed prints the speed alone.\n"
                    "A port nobody holds open is opened for the call and closed again.",
         .example =
             "stty -F ttyS0 115200 cs8 -parenb -cstopb crtscts\nstty -F ttyS0 -a\n"
             "stty -F ttyS0 -g\n"
             "stty -F ttyS0 "
             "500:5:cbd:8a3b:3:1c:7f:15:4:0:1:0:11:13:1a:0:12:f:17:16:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0\n"
             "stty -F ttyS0 speed",
         .complete = complete_stty,
         .json_form = true,
         .run = stty});
    registry.add({.name = "setserial",
                  .group = group,
                  .synopsis = "setserial [-a|-G|-b] ttySN [WORD...] [json]",
                  .summary = "show or change a port's serial information, with the words of setserial",
                  .details =
                      "Words: port N, irq N, uart TYPE, baud_base N, divisor N, close_delay N,\n"
                      "closing_wait N, spd_normal|spd_hi|spd_vhi|spd_shi|spd_warp|spd_cust, and flags\n"
                      "(skip_test, auto_irq, fourport, sak, low_latency, buggy_uart, ...) with ^ to clear.",
                  .example = "setserial ttyS0\nsetserial -a ttyS0\nsetserial ttyS0 spd_hi ^skip_test",
                  .complete = complete_setserial,
                  .json_form = true,
                  .run = setserial});
    registry.add(
        {.name = "write",
         .group = group,
         .synopsis = "write ttySN TEXT... | write ttySN -f FILE",
         .summary = "write bytes to an open port (C escapes in double quotes), or a file's contents",
         .details =
             "Inside double quotes: \\r \\n \\t \\a \\b \\f \\v \\e (ESC) \\\\ \\\" \\' \\xHH (one or\n"
             "two hex digits) and \\ooo (one to three octal digits, at most \\377).\n"
             "'Single quotes' keep every character as typed.",
         .example = "write ttyS0 \"hello\\r\\n\"\nwrite ttyS0 \"\\033[0m\\x07\"\nwrite ttyS0 -f data.bin",
         .complete = complete_write,
         .needs = {.least = 2, .open_ports = 1},
         .run = write_tty});
    registry.add({.name = "read",
                  .group = group,
                  .synopsis = "read ttySN [COUNT] [within DURATION] [hex] [partial] [json]",
                  .summary = "read what arrived (or wait for COUNT bytes), with error flags in brackets",
                  .details = "With COUNT the read waits for that many bytes (10s unless 'within' says)\n"
                             "and fails the line when fewer arrive; with 'partial' fewer will do.\n"
                             "Bytes the read leaves behind are counted ('3 more bytes waiting').\n"
                             "Characters that arrived with a flag show as [break 0x00], [parity 0x41],\n"
                             "[frame 0x41] and [overrun 0x00]; 'hex' shows a dump with flag letters.\n"
                             "A port is canonical until told otherwise, as a kernel's is: only finished\n"
                             "lines are there to read, and a read that finds none says how many bytes\n"
                             "wait for a newline ('open ttySN raw' passes bytes as they come). No bytes\n"
                             "at all is an end of file (a hang-up, or ^D under icanon), in every form.\n"
                             "Signals the line raised (isig: ^C ^\\ ^Z; brkint: a break) show as SIGINT,\n"
                             "SIGQUIT, SIGTSTP.",
                  .example = "read ttyS1\nread ttyS1 5 within 10ms\nread ttyS1 5 within 100ms partial\n"
                             "read ttyS1 json",
                  .complete = complete_read,
                  .json_form = true,
                  .needs = {.least = 1, .open_ports = 1},
                  .run = read_tty});
    registry.add({.name = "modem",
                  .group = group,
                  .synopsis = "modem ttySN [set LINE...] [clear LINE...] [json]",
                  .summary = "show the modem lines, or set and clear DTR RTS OUT1 OUT2 LOOP",
                  .example = "modem ttyS0\nmodem ttyS0 clear RTS set LOOP",
                  .complete = complete_modem,
                  .json_form = true,
                  .needs = {.least = 1, .open_ports = 1},
                  .run = modem});
    registry.add({.name = "break",
                  .group = group,
                  .synopsis = "break ttySN [DURATION|on|off]",
                  .summary = "send a break (250ms unless told), or hold it on and off",
                  .example = "break ttyS0 100ms",
                  .complete = complete_break,
                  .needs = {.least = 1, .most = 3, .open_ports = 1},
                  .run = send_break});
    registry.add({.name = "counters",
                  .group = group,
                  .synopsis = "counters ttySN... [json]",
                  .summary = "show a port's counters (characters, errors, modem-line changes)",
                  .example = "counters ttyS0 ttyS1",
                  .complete = complete_counters,
                  .json_form = true,
                  .needs = {.least = 1},
                  .run = counters});
    registry.add({.name = "transfer",
                  .group = group,
                  .synopsis = "transfer FROM TO file=PATH|size=N [within=DURATION] [json]",
                  .summary = "send a file (or N pattern bytes) from one open port to another, with progress",
                  .details =
                      "Reports the bytes, the virtual time taken, the line utilisation and the counters,\n"
                      "and fails if what arrived differs from what was sent. As a file-transfer program\n"
                      "does, it has both ports pass bytes unchanged meanwhile (no echo, no line editing,\n"
                      "no character mapping; rate, framing and flow control stay) and then puts their\n"
                      "settings back.",
                  .example = "transfer ttyS0 ttyS1 size=64K\ntransfer ttyS0 ttyS1 file=data/uart-notes.txt",
                  .complete = complete_transfer,
                  .json_form = true,
                  .needs = {.least = 3, .open_ports = 2},
                  .run = transfer});
}

}  // namespace lab
