// Machine-readable output: every command with a JSON form prints one object on one line, the
// same under --json as with the line's own 'json' word, and it says what the text says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

using nlohmann::json;

// One lab of its own, so that a command that changes the machine (transfer) can be run once
// for its text and once for its JSON from the same start.
struct OwnLab {
    // Each OwnLab is a fresh machine. The module folder lets the setup's insmod find 8250. With
    // json_for_the_run set, every line prints its JSON form without the word, which is the --json
    // side of the round trip.
    explicit OwnLab(bool json_for_the_run = false) {
        lab.set_module_folders({LAB_MODULE_DIR});
        lab.set_json_output(json_for_the_run);
    }
    // The setup runs as its own script and its output is thrown away, so only the case line's
    // output is returned. Either script failing shows the captured errors but still returns
    // whatever was printed.
    std::string output_of(std::string_view setup, std::string_view line) {
        EXPECT_EQ(session.run_script(setup, "setup"), 0) << captured.errors;
        captured.output.clear();
        EXPECT_EQ(session.run_script(line, "case"), 0) << captured.errors;
        return captured.output;
    }

    // The members are built in the order they are declared: the console exists before the Lab that
    // takes it, and the Lab exists before the Session that runs on it. Reordering these fields
    // would hand an unbuilt object to a constructor.
    CapturedConsole captured;
    Lab lab{captured.console};
    Session session{lab};
};

// The text's words: split at blanks, with the punctuation around values taken off.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Strips any run of trailing ",;:)" and any leading '(' before keeping the word. For example
    // "(0x3f8)," becomes "0x3f8". A word made only of that punctuation becomes empty and is
    // dropped.
    const auto flush = [&] {
        while (!word.empty() && std::string_view(",;:)").find(word.back()) != std::string_view::npos)
            word.pop_back();
        while (!word.empty() && word.front() == '(') word.erase(0, 1);
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    // Only blanks, newlines and tabs split words. Quotes are kept as part of the word, which
    // port_agrees relies on when it compares the quoted type name.
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            flush();
        } else {
            word += c;
        }
    }
    flush();
    return words;
}

// The word after the first place the `label` words stand in a row; "" when they never do.
std::string after(const std::vector<std::string>& words, std::initializer_list<std::string_view> label) {
    // The bound at + size < words.size() makes sure a word follows the label. With words
    // {"rx","3","tx","5"} and label {"tx"}, at=2 passes 3<4 and returns "5". A label standing last
    // in the text yields "".
    const std::vector<std::string_view> wanted(label);
    for (std::size_t at = 0; at + wanted.size() < words.size(); ++at) {
        if (std::equal(wanted.begin(), wanted.end(), words.begin() + static_cast<std::ptrdiff_t>(at)))
            return words[at + wanted.size()];
    }
    return {};
}
// The word before the first `label`.
std::string before(const std::vector<std::string>& words, std::string_view label) {
    // Starts at 1 because the first word has nothing before it. A label found only there yields
    // "".
    for (std::size_t at = 1; at < words.size(); ++at) {
        if (words[at] == label) return words[at - 1];
    }
    return {};
}

// A number as the text writes it: decimal or 0x-hex.
long long number(const std::string& word) {
    // Base 0 lets stoll read both "0x3f8" and "38". It also reads a leading 0 as octal. A
    // non-numeric word throws from stoll, and an empty word fails the expectation and reads as -1.
    EXPECT_FALSE(word.empty()) << "a number is missing from the text";
    return word.empty() ? -1 : std::stoll(word, nullptr, 0);
}

// Any word other than on or off fails the expectation and counts as off.
bool on_off(const std::string& word) {
    EXPECT_TRUE(word == "on" || word == "off") << word;
    return word == "on";
}

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
    // A final newline adds no empty last line, but blank lines inside the text do appear:
    // "a\n\nb\n" gives {"a","","b"}. An empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "ttyS0: rx 3 tx 5 ..." against one port's counters.
void expect_counters_agree(const std::string& line, const json& counters) {
    // Each counter name is used as a one-word label, and its first place in the line is taken.
    // json::at throws if the record lacks a counter.
    const auto words = words_of(line);
    for (const char* name : {"rx", "tx", "frame", "parity", "overrun", "break", "cts", "dsr", "dcd", "ri"})
        EXPECT_EQ(number(after(words, {name})), counters.at(name).get<long long>()) << name << " in " << line;
}

// The text has one line per port, in the record's order, and each line starts with the device name
// once its ':' is stripped.
void counters_agree(const std::string& text, const json& object) {
    const auto lines = lines_of(text);
    const auto& ports = object.at("ports");
    ASSERT_EQ(lines.size(), ports.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        EXPECT_EQ(words_of(lines[index]).front(), ports[index].at("device"));
        expect_counters_agree(lines[index], ports[index]);
    }
    // The setup moved bytes both ways and sent a break: zeros everywhere would agree too easily.
    EXPECT_GT(ports[0].at("tx").get<int>(), 0);
    EXPECT_GT(ports[1].at("rx").get<int>(), 0);
    EXPECT_GT(ports[1].at("break").get<int>(), 0);
}

void time_agrees(const std::string& text, const json& object) {
    const auto words = words_of(text);
    // The raw nanoseconds stand before "ns" and are compared as their decimal text. The same
    // count, formatted as a duration, follows "virtual time".
    EXPECT_EQ(before(words, "ns"), fmt::format("{}", object.at("time_ns").get<long long>()));
    EXPECT_EQ(after(words, {"virtual", "time"}),
              format_duration(sim::hw::Duration(object.at("time_ns").get<long long>())));
    EXPECT_EQ(number(after(words, {"jiffies"})), object.at("jiffies").get<long long>());
    EXPECT_EQ(number(after(words, {"HZ"})), object.at("hz").get<long long>());
    EXPECT_GT(object.at("jiffies").get<long long>(), 0);
}

// The port text is one line of labelled values, beginning with the device and ending with open or
// closed.
void port_agrees(const std::string& text, const json& object) {
    const auto words = words_of(text);
    EXPECT_EQ(words.front(), object.at("device"));
    // Each labelled number of the text and where the JSON keeps it.
    const std::vector<std::pair<std::string_view, std::string>> labelled{
        {"type", "/type"},
        {"io_base", "/io_base"},
        {"reg_window_phys", "/reg_window_phys"},
        {"reg_shift", "/reg_shift"},
        {"hub6_index", "/hub6_index"},
        {"irq", "/irq"},
        {"clock", "/clock_hz"},
        {"fifo_depth", "/fifo_depth"},
        {"tx_load_size", "/tx_load_size"},
        {"fifo_timeout", "/fifo_timeout_ticks"},
        {"port_flags", "/port_flags"},
        {"cap_flags", "/cap_flags"},
        {"quirk_flags", "/quirk_flags"},
        {"modem_ctrl", "/modem_ctrl"},
        {"IER", "/shadows/IER"},
        {"LCR", "/shadows/LCR"},
        {"MCR", "/shadows/MCR"},
        {"ACR", "/shadows/ACR"},
        {"mcr_mask", "/mcr_mask"},
        {"mcr_force", "/mcr_force"},
        {"rx_status_mask", "/rx_status_mask"},
        {"rx_ignore_mask", "/rx_ignore_mask"},
    };
    // Each label's first occurrence is taken, so a label that also appears earlier as a value
    // would read the wrong number.
    for (const auto& [label, pointer] : labelled) {
        EXPECT_EQ(number(after(words, {label})), object.at(json::json_pointer(pointer)).get<long long>())
            << label;
    }
    // The two-word label, "type" followed by its number, finds the quoted name that follows the
    // number.
    EXPECT_EQ(after(words, {"type", std::to_string(object.at("type").get<int>())}),
              fmt::format("\"{}\"", object.at("type_name").get<std::string>()));
    EXPECT_EQ(before(words, "access"), object.at("access"));
    // port_flags is printed as {:#010x}, ten characters with the 0x, for example 0x00000040. The
    // word after it is the flag names joined by '|'.
    EXPECT_EQ(
        after(words, {"port_flags", fmt::format("{:#010x}", object.at("port_flags").get<unsigned>())}),
        fmt::format("{}", fmt::join(object.at("port_flag_names").get<std::vector<std::string>>(), "|")));
    // "window" is followed by "mapped" or "not".
    EXPECT_EQ(after(words, {"window"}), object.at("window_mapped").get<bool>() ? "mapped" : "not");
    EXPECT_EQ(words.back(), object.at("open").get<bool>() ? "open" : "closed");
    EXPECT_TRUE(object.at("open").get<bool>());
}

void registers_agree(const std::string& text, const json& object) {
    const auto words = words_of(text);
    EXPECT_EQ(words.front(), object.at("chip"));
    EXPECT_EQ(words[1], object.at("part"));
    // Exactly eight named registers. Each register's name is its label in the text.
    ASSERT_EQ(object.at("registers").size(), 8u);
    for (const auto& [name, value] : object.at("registers").items())
        EXPECT_EQ(number(after(words, {name})), value.get<long long>()) << name;
    EXPECT_EQ(number(after(words, {"divisor"})), object.at("divisor").get<long long>());
    // The text prints the rate as a whole number, so the JSON's double is rounded before
    // comparing.
    EXPECT_EQ(number(before(words, "bit/s")), std::llround(object.at("rate_bps").get<double>()));
    EXPECT_EQ(number(before(words, "Hz")), object.at("clock_hz").get<long long>());
    EXPECT_EQ(after(words, {"framing"}), object.at("framing"));
    EXPECT_EQ(number(after(words, {"EFR"})), object.at("efr").get<long long>());
    EXPECT_EQ(on_off(after(words, {"FIFO"})), object.at("fifo_enabled").get<bool>());
    EXPECT_EQ(number(after(words, {"depth"})), object.at("fifo_depth").get<long long>());
    EXPECT_EQ(number(after(words, {"receive", "trigger"})), object.at("rx_trigger_level").get<long long>());
    EXPECT_EQ(number(after(words, {"receive", "FIFO"})), object.at("rx_fifo_bytes").get<long long>());
    EXPECT_EQ(number(after(words, {"transmit", "FIFO"})), object.at("tx_fifo_bytes").get<long long>());
    EXPECT_EQ(after(words, {"interrupt", "output"}),
              object.at("interrupt_output").get<bool>() ? "high" : "low");
    for (const char* line : {"RTS", "DTR", "OUT1", "OUT2"}) {
        std::string key(line);
        // The JSON keys are the lowercase line names, for example "OUT1" becomes "out1".
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(on_off(after(words, {line})), object.at(key).get<bool>()) << line;
    }
    // Loopback is shown only by the presence of the word, so the test checks presence against the
    // flag.
    EXPECT_EQ(std::find(words.begin(), words.end(), "loopback") != words.end(),
              object.at("loopback").get<bool>());
    // The setup programmed the chip away from its power-on state.
    EXPECT_EQ(object.at("framing"), "7E1");
    EXPECT_TRUE(object.at("fifo_enabled").get<bool>());
}

void hardware_agrees(const std::string& text, const json& object) {
    const auto lines = lines_of(text);
    const auto& chips = object.at("chips");
    const auto& hosts = object.at("hosts");
    const auto& devices = object.at("board_devices");
    // The text lists chips first, then host endpoints, then board devices, one line each. The
    // indexes below are offset by the earlier groups.
    ASSERT_EQ(lines.size(), chips.size() + hosts.size() + devices.size()) << text;
    for (std::size_t index = 0; index < chips.size(); ++index) {
        const auto words = words_of(lines[index]);
        const auto& chip = chips[index];
        EXPECT_EQ(words[0], chip.at("name"));
        EXPECT_EQ(words[1], chip.at("part"));
        EXPECT_EQ(words[2], chip.at("board_kind"));
        const std::string access = chip.at("access");
        // Any mem access kind is labelled "mem" in the text. Otherwise the access string itself is
        // the label before the base.
        EXPECT_EQ(number(after(words, {access.starts_with("mem") ? "mem" : access})),
                  chip.at("base").get<long long>());
        EXPECT_EQ(number(after(words, {"irq"})), chip.at("irq").get<long long>());
        // The trigger word follows the irq number, found with the two-word label "irq N".
        EXPECT_EQ(after(words, {"irq", std::to_string(chip.at("irq").get<int>())}), chip.at("trigger"));
        EXPECT_EQ(number(after(words, {"clock"})), chip.at("clock_hz").get<long long>());
        // A chip attached to nothing has no "to" word, so after() returns "" and this matches the
        // null.
        EXPECT_EQ(after(words, {"to"}),
                  chip.at("attached").is_null() ? "" : chip.at("attached").get<std::string>());
    }
    for (std::size_t index = 0; index < hosts.size(); ++index) {
        const auto words = words_of(lines[chips.size() + index]);
        const auto& host = hosts[index];
        EXPECT_EQ(words[0], host.at("name"));
        EXPECT_EQ(after(words, {"on"}), host.at("chip"));
        EXPECT_EQ(number(after(words, {"at"})), host.at("baud").get<long long>());
        EXPECT_EQ(words.back(), host.at("framing"));
    }
    for (std::size_t index = 0; index < devices.size(); ++index) {
        const auto words = words_of(lines[chips.size() + hosts.size() + index]);
        EXPECT_EQ(words[0], devices[index].at("bus_id"));
        EXPECT_EQ(after(words, {"with"}), devices[index].at("described_as").at(0));
    }
    // What the setup placed: a board of another kind, a cable, a host endpoint, a board device.
    EXPECT_EQ(chips.size(), 3u);
    EXPECT_EQ(chips[2].at("access"), "mem32");
    EXPECT_EQ(hosts.size(), 1u);
    EXPECT_EQ(devices.size(), 1u);
}

void transfer_agrees(const std::string& text, const json& object) {
    const auto words = words_of(text);
    EXPECT_EQ(words[0], object.at("from"));
    // The second word sits between the two port names and is not checked.
    EXPECT_EQ(words[2], object.at("to"));
    EXPECT_EQ(number(before(words, "bit/s")), object.at("rate_baud").get<long long>());
    EXPECT_EQ(number(after(words, {"sent"})), object.at("sent_bytes").get<long long>());
    EXPECT_EQ(number(after(words, {"received"})), object.at("received_bytes").get<long long>());
    EXPECT_EQ(object.at("discarded_bytes"), 0);
    // A transfer that discarded nothing must not print the word at all.
    EXPECT_EQ(std::find(words.begin(), words.end(), "discarded"), words.end());
    EXPECT_EQ(after(words, {"all", "equal", "in"}),
              format_duration(sim::hw::Duration(object.at("time_ns").get<long long>())));
    EXPECT_TRUE(object.at("equal").get<bool>());
    EXPECT_EQ(object.at("flagged"), 0);
    EXPECT_EQ(number(after(words, {"throughput"})),
              std::llround(object.at("throughput_bytes_per_s").get<double>()));
    // The utilisation is printed with one decimal and a percent sign, as in 95.2%.
    EXPECT_EQ(after(words, {"utilisation"}),
              fmt::format("{:.1f}%", object.at("line_utilisation_percent").get<double>()));
    EXPECT_EQ(number(before(words, "bits")), object.at("bits_per_character").get<long long>());
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u);
    // The last two lines of the text are the sending and then the receiving port's counters.
    expect_counters_agree(lines[lines.size() - 2], object.at("/counters/from"_json_pointer));
    expect_counters_agree(lines.back(), object.at("/counters/to"_json_pointer));
    // What the transfer reports as received is what the far port's rx counter shows.
    EXPECT_EQ(object.at("/counters/to/rx"_json_pointer), object.at("received_bytes"));
}

void stty_agrees(const std::string& text, const json& object) {
    const auto words = words_of(text);
    EXPECT_EQ(number(after(words, {"speed"})), object.at("speed_baud").get<long long>());
    // stty -a writes settings as "name = value;". words_of strips the ';', so the label is the
    // name with its "=".
    EXPECT_EQ(number(after(words, {"line", "="})), object.at("line").get<long long>());
    for (const auto& [name, shown] : object.at("control_characters").items())
        EXPECT_EQ(after(words, {name, "="}), shown.get<std::string>()) << name;
    EXPECT_EQ(number(after(words, {"min", "="})), object.at("min").get<long long>());
    EXPECT_EQ(number(after(words, {"time", "="})), object.at("time_ds").get<long long>());
    // The data bits appear as a word such as "cs8".
    EXPECT_NE(std::find(words.begin(), words.end(), fmt::format("cs{}", object.at("data_bits").get<int>())),
              words.end());
    std::size_t flags_in_text = 0;
    // Every flag in the record must show in the text exactly once, either bare or with a leading
    // '-'. The count below confirms that none is absent.
    for (const auto& [name, on] : object.at("flags").items()) {
        const bool set = std::find(words.begin(), words.end(), name) != words.end();
        const bool cleared = std::find(words.begin(), words.end(), "-" + name) != words.end();
        EXPECT_NE(set, cleared) << name;
        EXPECT_EQ(set, on.get<bool>()) << name;
        flags_in_text += set || cleared ? 1 : 0;
    }
    EXPECT_EQ(flags_in_text, object.at("flags").size());
    for (const auto& [kind, word] : object.at("delays").items())
        EXPECT_NE(std::find(words.begin(), words.end(), word.get<std::string>()), words.end()) << kind;
    // The setup changed what stty -a shows from the defaults.
    EXPECT_EQ(object.at("speed_baud"), 19200);
    EXPECT_EQ(object.at("/control_characters/intr"_json_pointer), "^X");
    // ^X is Ctrl-X, byte value 24. The record keeps both the shown form and the value.
    EXPECT_EQ(object.at("/control_character_values/intr"_json_pointer), 24);
    EXPECT_TRUE(object.at("/flags/crtscts"_json_pointer).get<bool>());
    EXPECT_EQ(object.at("/delays/tab"_json_pointer), "tab3");
}

// "irq 4: edge-triggered, wire low, 7 interrupts, enabled", then who drives it and its handlers.
void irq_agrees(const std::string& text, const json& object) {
    const auto lines = lines_of(text);
    const auto& views = object.at("lines");
    // Each IRQ takes three lines: the heading, the chips that drive it, and its handlers.
    ASSERT_EQ(lines.size(), 3 * views.size());
    for (std::size_t index = 0; index < views.size(); ++index) {
        const json& view = views[index];
        const auto head = words_of(lines[3 * index]);
        // In the heading "irq 4: ...", the number is the second word once the ':' is stripped.
        EXPECT_EQ(number(head.at(1)), view.at("irq").get<long long>());
        EXPECT_EQ(head.at(2), view.at("trigger").get<std::string>() + "-triggered");
        // Only the first three letters are compared, so the word after "wire" may be "high" or
        // "low".
        EXPECT_EQ(after(head, {"wire"}).substr(0, 3), view.at("wire_high").get<bool>() ? "hig" : "low");
        // A count of one is followed by "interrupt" rather than "interrupts".
        const auto count = before(head, "interrupts");
        EXPECT_EQ(number(count.empty() ? before(head, "interrupt") : count),
                  view.at("count").get<long long>());
        // The line is disabled exactly when the heading does not end with "enabled".
        EXPECT_EQ(head.back() != "enabled", view.at("disabled").get<bool>());
        for (const auto& chip : view.at("wired"))
            EXPECT_THAT(lines[3 * index + 1],
                        ::testing::HasSubstr(chip.at("name").get<std::string>() + " (INTR"));
        for (const auto& handler : view.at("handlers"))
            EXPECT_THAT(lines[3 * index + 2], ::testing::HasSubstr(handler.at("name").get<std::string>()));
    }
    // The setup moved bytes, so the serial lines took interrupts.
    ASSERT_GE(views.size(), 2u);
    EXPECT_GT(views[0].at("count").get<long long>() + views[1].at("count").get<long long>(), 0);
}

void setserial_agrees(const std::string& text, const json& object) {
    const auto words = words_of(text);
    // The text names the device file as setserial does; the record names the device as every
    // other record does.
    EXPECT_EQ(words[0], "/dev/" + object.at("device").get<std::string>());
    EXPECT_EQ(object.at("device"), "ttyS0");
    EXPECT_EQ(number(after(words, {"Line"})), object.at("line").get<long long>());
    EXPECT_EQ(after(words, {"UART"}), object.at("uart"));
    EXPECT_EQ(number(after(words, {"Port"})), object.at("port").get<long long>());
    EXPECT_EQ(number(after(words, {"IRQ"})), object.at("irq").get<long long>());
    EXPECT_EQ(number(after(words, {"Baud_base"})), object.at("baud_base").get<long long>());
    EXPECT_EQ(number(after(words, {"close_delay"})), object.at("close_delay_cs").get<long long>());
    EXPECT_EQ(number(after(words, {"divisor"})), object.at("divisor").get<long long>());
    EXPECT_EQ(number(after(words, {"closing_wait"})), object.at("closing_wait_cs").get<long long>());
    // Every word after "Flags" is a flag name, in the record's order.
    const auto flags = std::find(words.begin(), words.end(), "Flags");
    ASSERT_NE(flags, words.end());
    EXPECT_EQ(std::vector<std::string>(flags + 1, words.end()),
              object.at("flag_names").get<std::vector<std::string>>());
    EXPECT_EQ(object.at("close_delay_cs"), 25);
    EXPECT_THAT(object.at("flag_names").get<std::vector<std::string>>(), ::testing::Contains("low_latency"));
}

// "ttyS1: 6 bytes: "hello\0"" and the break that came as that 0: the bytes as hex and text, a
// flag for each, the break the driver left unmarked (no brkint, no parmrk) counted.
void read_agrees(const std::string& text, const json& object) {
    // The count is the second word of "ttyS1: 6 bytes: ...".
    const auto words = words_of(text);
    EXPECT_EQ(words[0], object.at("device"));
    EXPECT_EQ(number(words[1]), object.at("count").get<long long>());
    EXPECT_EQ(object.at("hex"), "68656c6c6f00");
    // The std::string length constructor keeps the trailing NUL that the break became.
    EXPECT_EQ(object.at("text"), std::string("hello\0", 6));
    // The break's 0 carries a normal flag because neither brkint nor parmrk is set, and it is
    // counted as one unmarked break.
    EXPECT_EQ(object.at("flags"), json({"normal", "normal", "normal", "normal", "normal", "normal"}));
    EXPECT_EQ(object.at("unmarked_breaks"), 1);
    EXPECT_THAT(text, ::testing::HasSubstr("ttyS1: 1 break came in as a plain 0 byte"));
    EXPECT_FALSE(object.at("end_of_file").get<bool>());
    EXPECT_EQ(object.at("more_waiting"), 0);
    EXPECT_EQ(object.at("waiting_for_newline"), 0);
}

// A wait that holds prints nothing as text; its object says what held, and when.
void wait_agrees(const std::string& text, const json& object) {
    // The condition held, so no text was printed and the record's state is null.
    EXPECT_EQ(text, "");
    EXPECT_EQ(object.at("condition"), "ttyS1 bytes 5");
    EXPECT_TRUE(object.at("met").get<bool>());
    EXPECT_GT(object.at("waited_ns").get<long long>(), 0);
    EXPECT_GE(object.at("time_ns").get<long long>(), object.at("waited_ns").get<long long>());
    EXPECT_TRUE(object.at("state").is_null());
}

// "ttyS1: DTR RTS -OUT1 OUT2 -LOOP  | -CTS DSR CD -RI"
void modem_agrees(const std::string& text, const json& object) {
    // Each of the nine modem line names must appear once, bare when the line is on and with a
    // leading '-' when it is off, never both and never neither.
    const auto words = words_of(text);
    EXPECT_EQ(words[0], object.at("device"));
    std::size_t shown = 0;
    for (const char* side : {"/outputs", "/inputs"}) {
        for (const auto& [name, on] : object.at(json::json_pointer(side)).items()) {
            const bool set = std::find(words.begin(), words.end(), name) != words.end();
            EXPECT_EQ(set, on.get<bool>()) << name;
            EXPECT_NE(set, std::find(words.begin(), words.end(), "-" + name) != words.end()) << name;
            ++shown;
        }
    }
    EXPECT_EQ(shown, 9u);
    // The far end cleared RTS: this end's CTS is off, its DSR on.
    EXPECT_FALSE(object.at("/inputs/CTS"_json_pointer).get<bool>());
    EXPECT_TRUE(object.at("/inputs/DSR"_json_pointer).get<bool>());
}

// "[    0.000830] serial8250: ttyS0 at ...": a line of text for each record, in order.
void dmesg_agrees(const std::string& text, const json& object) {
    // Each text line is "[timestamp] " plus the record's text.
    const auto lines = lines_of(text);
    const auto& records = object.at("lines");
    ASSERT_EQ(lines.size(), records.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        EXPECT_TRUE(lines[index].ends_with("] " + records[index].at("text").get<std::string>()))
            << lines[index];
        // The 12 characters inside the brackets are the seconds padded to 5, a dot, and 6 digits
        // of microseconds. For 830000 ns: 830000/1e9 gives 0, printed as "    0"; 830000/1000%1e6
        // gives 830, printed as "000830"; together "    0.000830".
        EXPECT_EQ(lines[index].substr(1, 12),
                  fmt::format("{:5}.{:06}", records[index].at("time_ns").get<long long>() / 1'000'000'000,
                              records[index].at("time_ns").get<long long>() / 1000 % 1'000'000));
    }
    ASSERT_FALSE(records.empty());
    // The driver's first message is at priority 6 (info).
    EXPECT_EQ(records[0].at("priority"), 6);
    EXPECT_THAT(records[0].at("text").get<std::string>(), ::testing::StartsWith("Serial: 8250/16550 driver"));
}

// One row of the round-trip table: its name, a setup script, the text line, and a checker that
// compares the text with the parsed object.
struct RoundTrip {
    std::string name;
    std::string setup;
    std::string line;  // the text's line; its JSON line adds " json"
    std::function<void(const std::string& text, const json& object)> agree;
};

void PrintTo(const RoundTrip& row, std::ostream* out) { *out << row.name; }

// Joins com1 and com2 by a cable, loads the driver and opens both ends in raw mode without echo,
// so written bytes cross unchanged and are not echoed back.
const std::string two_ports_talking =
    "cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\n"
    "stty -F ttyS0 raw -echo\nstty -F ttyS1 raw -echo\n";

// Each row's setup is run three times on fresh labs, so a row may change the machine freely.
const std::vector<RoundTrip> round_trips{
    {"counters", two_ports_talking + "write ttyS0 hello\nwrite ttyS1 back\nbreak ttyS0 20ms\nrun 50ms\n",
     "counters ttyS0 ttyS1", counters_agree},
    {"time", "machine pc hz=100\nrun 1234567us\n", "time", time_agrees},
    {"port", "insmod 8250\nopen ttyS0\nstty -F ttyS0 cs7 parenb\nsetserial ttyS0 low_latency\n", "port ttyS0",
     port_agrees},
    {"regs", "insmod 8250\nopen ttyS0\nstty -F ttyS0 115200 cs7 parenb\n", "regs com1", registers_agree},
    {"hardware",
     "board add mmio phys=0xfe000000 shift=2 width=4 chip=XR16850 irq=10 trigger=level name=xr0\n"
     "platform add serial8250 xr0\ncable com1 com2\nhost attach xr0 baud=9600 format=7E1\n",
     "hardware", hardware_agrees},
    {"transfer", two_ports_talking, "transfer ttyS0 ttyS1 size=300", transfer_agrees},
    {"stty", "insmod 8250\nstty -F ttyS0 19200 crtscts intr ^X tab3 min 4", "stty -F ttyS0 -a", stty_agrees},
    {"setserial", "insmod 8250\nsetserial ttyS0 low_latency close_delay 25", "setserial -a ttyS0",
     setserial_agrees},
    {"irq", two_ports_talking + "write ttyS0 hello\nrun 20ms\n", "irq", irq_agrees},
    {"read", two_ports_talking + "write ttyS0 hello\nrun 10ms\nbreak ttyS0 20ms\nrun 10ms\n", "read ttyS1",
     read_agrees},
    {"wait", two_ports_talking + "write ttyS0 hello\n", "wait ttyS1 bytes 5", wait_agrees},
    {"modem", two_ports_talking + "modem ttyS0 clear RTS\n", "modem ttyS1", modem_agrees},
    {"dmesg", "insmod 8250\n", "dmesg", dmesg_agrees},
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// One line holding one object, parsed by the JSON library; the object names its command.
json parse_one_line(const std::string& output) {
    // The first newline must be the last character, which means exactly one line. Parsing with
    // exceptions off returns a discarded value on bad JSON instead of throwing.
    EXPECT_FALSE(output.empty());
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "not exactly one line:\n" << output;
    const json object = json::parse(output, nullptr, false);
    EXPECT_FALSE(object.is_discarded()) << output;
    EXPECT_TRUE(object.is_object()) << output;
    return object;
}

TEST_P(JsonRoundTrip, ParsesAndAgreesWithTheText) {
    const RoundTrip& row = GetParam();
    const std::string text = OwnLab().output_of(row.setup, row.line);
    // Text, the json word and the --json option each get their own lab from the same start,
    // because a command such as transfer changes the machine.
    const std::string by_word = OwnLab().output_of(row.setup, row.line + " json");
    const std::string by_option = OwnLab(true).output_of(row.setup, row.line);
    // The word and the option must give byte-for-byte the same line.
    EXPECT_EQ(by_option, by_word) << "--json and the json word differ";
    const json object = parse_one_line(by_word);
    ASSERT_TRUE(object.is_object());
    // The record's command field is the line's first word, for example "stty" for "stty -F ttyS0
    // -a".
    EXPECT_EQ(object.at("command"), words_of(row.line).front());
    row.agree(text, object);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, JsonRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto& info) { return info.param.name; });

class JsonOutput : public testing::LabTest {};

// Only an unquoted 'json' asks for JSON, and only of a command that has a JSON form; the word
// holds for its own line.
TEST_F(JsonOutput, TheWordCountsUnquotedOnItsOwnLineOnly) {
    run("insmod 8250");
    // A quoted json is an ordinary argument, here taken as a device name and refused.
    EXPECT_EQ(refusal_of("counters ttyS0 \"json\""), "bad.lab:1: counters: unknown device 'json'");
    // The json word on the first line does not carry over: the following time prints its text.
    const auto lines = lines_of(output_of("counters ttyS0 json\ntime"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("{\"command\":\"counters\""));
    EXPECT_TRUE(lines[1].starts_with("virtual time ")) << lines[1];
    // echo has no JSON form, so the word is simply echoed.
    EXPECT_EQ(output_of("echo json"), "json\n");
}

// A refused line in JSON prints nothing on the output: its error line goes where it always does.
TEST_F(JsonOutput, ARefusedLinePrintsNoObject) {
    // The option is on for the whole fixture, yet a refusal must add nothing to the output.
    lab.set_json_output(true);
    run("insmod 8250");
    captured.output.clear();
    EXPECT_EQ(refusal_of("counters ttyS9"),
              "bad.lab:1: counters: cannot open ttyS9 (-6 No such device or address)");
    // Only the prefix is checked, so the reason the regs line gives for com9 may vary.
    EXPECT_EQ(refusal_of("regs com9").find("bad.lab:1: regs: "), 0u);
    EXPECT_EQ(captured.output, "");
}

// stty's saved form and its speed alone are reports too: in JSON each is the whole record.
TEST_F(JsonOutput, SttyAnswersWithItsRecordWhicheverReportIsAsked) {
    run("insmod 8250\nstty -F ttyS0 19200");
    // Both the -g saved form and the speed-only report answer with the whole stty record.
    for (const char* line : {"stty -F ttyS0 -g json", "stty -F ttyS0 speed json"}) {
        const std::string shown = output_of(line);
        ASSERT_EQ(lines_of(shown).size(), 1u) << line << ": " << shown;
        const json object = json::parse(shown, nullptr, false);
        ASSERT_TRUE(object.is_object()) << line << ": " << shown;
        EXPECT_EQ(object.at("command"), "stty") << line;
        EXPECT_EQ(object.at("speed_baud"), 19200) << line;
    }
}

// Names and file names come from the user and need not be UTF-8; the line stays valid JSON.
TEST_F(JsonOutput, BytesThatAreNotUtf8StayValidJson) {
    const auto folder = std::filesystem::temp_directory_path() / "serial-lab-json-test";
    std::filesystem::create_directories(folder);
    // The bytes 0xff and 0xfe cannot appear in UTF-8, so the file name is not valid UTF-8.
    const auto odd_name = folder / "data-\xff\xfe.bin";
    std::ofstream(odd_name) << "some bytes";
    run(two_ports_talking);
    const json transfer = json::parse(
        output_of("transfer ttyS0 ttyS1 file=\"" + odd_name.string() + "\" json"), nullptr, false);
    // The folder is removed before the ASSERT, so it goes even when the parse check stops the
    // test.
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(transfer.is_discarded());
    // Each invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD, so the name stays valid
    // JSON.
    EXPECT_EQ(transfer.at("what"), "data-\xef\xbf\xbd\xef\xbf\xbd.bin");
    // "some bytes" is ten bytes, and all of them arrived.
    EXPECT_EQ(transfer.at("received_bytes"), 10);
}

}  // namespace
}  // namespace lab
