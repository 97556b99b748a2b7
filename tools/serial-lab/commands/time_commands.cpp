// Time: run the machine for a while, wait for something to happen, show the virtual clock.
#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/commands/lookup.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/json/reports.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

constexpr const char* group = "time";

// whole_duration reads all the words as one time, so "10ms" and "10 ms" are the same; registration
// allows one or two words.
Result<void> run(Lab& lab, Arguments arguments) {
    const auto duration = TRY(whole_duration(arguments));
    auto& kernel = lab.machine().kernel_machine();
    // left is how much virtual time remains; when it is zero the clock has reached its end, and
    // the run is refused.
    const auto left = sim::hw::end_of_time - kernel.now();
    if (left == sim::hw::Duration::zero())
        return error("virtual time has reached its end (about 292 years); 'machine' starts a new one");
    const auto start = kernel.now();
    kernel.run_for(duration);
    // A pending signal means the run stopped early; the error gives how much ran of the time asked
    // for.
    if (kernel.signal_pending()) return error(interrupted_at(kernel.now() - start, duration));
    // A request past the end is not an error: the run ends there and a note is printed instead.
    if (duration > left) {
        lab.console().print(
            "run: virtual time ends after {} ns (about 292 years); the machine stopped there\n",
            sim::hw::end_of_time.time_since_epoch().count());
    }
    return ok();
}

// JSON carries the raw nanoseconds, jiffies and HZ, while the text form also shows the time as a
// readable duration.
Result<void> show_time(Lab& lab, Arguments) {
    auto& kernel = lab.machine().kernel_machine();
    if (lab.json_output()) {
        lab.console().json(
            time_json({kernel.now().time_since_epoch().count(), kernel.jiffies(), kernel.hz()}));
        return ok();
    }
    lab.console().print("virtual time {} ({} ns), jiffies {} at HZ {}\n",
                        format_duration(kernel.now().time_since_epoch()),
                        kernel.now().time_since_epoch().count(), kernel.jiffies(), kernel.hz());
    return ok();
}

// A waitable state: holds is polled while the machine runs, description names the wait in
// messages, and state says what there is now when the wait fails. Its lambdas capture references
// into the current machine, so they stay valid only while that machine exists; wait uses them at
// once.
struct Condition {
    std::string description;
    std::function<bool()> holds;
    std::function<std::string()> state;  // what there is now, for the error
};

// A missing word means on, so "wait ttyS0 CTS" waits for CTS to come on.
Result<bool> modem_line_wanted(Arguments words, std::size_t index) {
    if (index >= words.size()) return true;
    if (words[index].text == "on") return true;
    if (words[index].text == "off") return false;
    return error(fmt::format("expected on or off, got '{}'", words[index].text));
}

// The condition part of a wait, everything before "within".
// wait log TEXT...: a log line holding the text.
Result<Condition> log_condition(Lab& lab, Arguments words) {
    if (words.empty()) return error("wait log TEXT");
    std::string text;
    // The words are joined by single blanks and searched for as a substring of a log line; text is
    // captured by value.
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word.text;
    auto& log = lab.machine().kernel_machine().log();
    return Condition{fmt::format("log line with \"{}\"", text), [&log, text] { return log.contains(text); },
                     [] { return std::string("not in the log"); }};
}

// wait hostN bytes N: N more bytes at a host endpoint than it has shown.
Result<Condition> host_bytes_condition(const PlacedHost& host, Arguments words) {
    if (words.size() < 2 || words[1].text != "bytes")
        return error(
            fmt::format("a host endpoint is waited for by its bytes (wait {} bytes N)", words[0].text));
    if (words.size() < 3) return error(fmt::format("missing N (wait {} bytes N)", words[0].text));
    if (words.size() > 3) return error(fmt::format("unexpected argument '{}'", words[3].text));
    const std::size_t wanted = TRY(parse_size(words[2].text));
    auto* endpoint = host.endpoint.get();
    // The count starts from what the host had already shown when the wait was parsed: with 10
    // shown, 13 received and 5 wanted, the state says "3 there" and the wait goes on.
    const std::size_t base = host.shown;
    return Condition{
        fmt::format("{} bytes {}", words[0].text, wanted),
        [endpoint, base, wanted] { return endpoint->received().size() - base >= wanted; },
        [endpoint, base] { return fmt::format("{} there", endpoint->received().size() - base); }};
}

// wait ttySN bytes N: N bytes ready to read.
Result<Condition> tty_bytes_condition(Lab& lab, sim::kernel::FileHandle handle, Arguments words) {
    auto& core = lab.machine().serial_core();
    const std::string& subject = words[0].text;
    if (words.size() < 3) return error(fmt::format("missing N (wait {} bytes N)", subject));
    if (words.size() > 3) return error(fmt::format("unexpected argument '{}'", words[3].text));
    const std::size_t wanted = TRY(parse_size(words[2].text));
    // readable is what a read could take now; under icanon, bytes without a newline are not
    // counted, so the failure state adds newline_note.
    return Condition{fmt::format("{} bytes {}", subject, wanted),
                     [&core, handle, wanted] {
                         const auto* tty = core.tty_of(handle);
                         return tty != nullptr && tty->readable() >= wanted;
                     },
                     [&lab, &core, handle, subject] {
                         const auto* tty = core.tty_of(handle);
                         return fmt::format("{} there{}", tty != nullptr ? tty->readable() : 0,
                                            newline_note(bytes_waiting_for_newline(lab, handle), subject));
                     }};
}

// wait ttySN sent: the transmit ring and the transmitter empty.
Result<Condition> tty_sent_condition(Lab& lab, sim::kernel::FileHandle handle, Arguments words) {
    const std::string& subject = words[0].text;
    if (words.size() != 2) return error(fmt::format("unexpected argument '{}'", words[2].text));
    // Dereferencing is done without a check because parse_condition already reached this subject
    // through open_file_of, which parsed it.
    uart_port* port = lab.machine().port(*parse_tty(subject));
    if (port == nullptr) return error(fmt::format("{} has no port", subject));
    auto& core = lab.machine().serial_core();
    // The transmitter is asked directly, as tcdrain's wait does: a drain call here would
    // run the machine from inside the wait's own run loop.
    return Condition{fmt::format("{} sent", subject),
                     [&core, handle, port] {
                         auto pending = core.output_pending(handle);
                         // A port without a tx_empty operation counts as idle; otherwise both the
                         // ring and the transmitter must be empty.
                         const bool idle =
                             port->port_ops->tx_empty == nullptr || port->port_ops->tx_empty(port) != 0;
                         // If output_pending cannot answer, the condition counts as not met.
                         return pending && *pending == 0 && idle;
                     },
                     [&core, handle] {
                         auto pending = core.output_pending(handle);
                         return fmt::format("{} bytes still waiting", pending ? *pending : 0);
                     }};
}

// wait ttySN CTS|DSR|CD|RI [on|off]: a modem input line in the state asked for.
Result<Condition> modem_line_condition(sim::kernel::SerialCore& core, sim::kernel::FileHandle handle,
                                       Arguments words) {
    const std::string& subject = words[0].text;
    const std::string& what = words[1].text;
    std::string upper = what;
    // Names are matched without regard to case, and DCD is taken as another name for CD.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned bit = 0;
    if (upper == "CTS") bit = TIOCM_CTS;
    if (upper == "DSR") bit = TIOCM_DSR;
    if (upper == "CD" || upper == "DCD") bit = TIOCM_CAR;
    if (upper == "RI") bit = TIOCM_RNG;
    // bit stays 0 only when no name matched; "bytes" and "sent" never reach here because
    // parse_condition routes them first.
    if (bit == 0) return error(fmt::format("unknown condition '{}' (bytes, sent, CTS, DSR, CD, RI)", what));
    if (words.size() > 3) return error(fmt::format("unexpected argument '{}'", words[3].text));
    const bool on = TRY(modem_line_wanted(words, 2));
    return Condition{fmt::format("{} {} {}", subject, upper, on ? "on" : "off"),
                     [&core, handle, bit, on] {
                         auto lines = core.get_modem_lines(handle);
                         // A failure to read the modem lines counts as not met, whichever state
                         // was asked for.
                         return lines && ((*lines & bit) != 0) == on;
                     },
                     [on] { return std::string(on ? "still off" : "still on"); }};
}

// "log" is tested first, then host names, so a host is never looked up as an open ttyS; any other
// subject must be a ttyS the lab holds open.
Result<Condition> parse_condition(Lab& lab, Arguments words) {
    if (words.empty()) return error("wait for what? (see 'help wait')");
    const std::string& subject = words[0].text;
    if (subject == "log") return log_condition(lab, words.subspan(1));
    if (const PlacedHost* host = lab.machine().hardware().host(subject))
        return host_bytes_condition(*host, words);
    const auto handle = TRY(open_file_of(lab, subject));
    if (words.size() < 2)
        return error(
            fmt::format("missing condition (wait {} bytes N | sent | CTS|DSR|CD|RI [on|off])", subject));
    auto& core = lab.machine().serial_core();
    if (words[1].text == "bytes") return tty_bytes_condition(lab, handle, words);
    if (words[1].text == "sent") return tty_sent_condition(lab, handle, words);
    return modem_line_condition(core, handle, words);
}

Result<void> wait(Lab& lab, Arguments arguments) {
    // A wait with no "within" is limited to 10 seconds of virtual time.
    sim::hw::Duration limit = std::chrono::seconds(10);
    std::size_t end = arguments.size();
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        // Only the first unquoted "within" splits the words, so a quoted one stays part of the
        // condition. take_duration moves last to the final word it used, which must be the last
        // word: in "ttyS1 bytes 5 within 10 ms", within is at 3 and last ends at 5.
        if (arguments[index].text == "within" && !arguments[index].quoted) {
            if (index + 1 == arguments.size()) return error("'within' needs a time");
            std::size_t last = index + 1;
            const auto duration = TRY(take_duration(arguments, last));
            if (last + 1 != arguments.size()) return error("'within DURATION' comes last");
            limit = duration;
            end = index;
            break;
        }
    }
    const auto condition = TRY(parse_condition(lab, arguments.subspan(0, end)));
    auto& kernel = lab.machine().kernel_machine();
    const auto start = kernel.now();
    // run_until runs the machine until holds returns true or the limit passes, and tells which
    // happened.
    const bool met = kernel.run_until(condition.holds, limit);
    // The JSON report is written on success and failure alike, before any error is returned; state
    // is filled in only when the wait failed.
    if (lab.json_output()) {
        lab.console().json(
            wait_json({condition.description, met, (kernel.now() - start).count(),
                       kernel.now().time_since_epoch().count(), met ? std::string() : condition.state()}));
    }
    if (!met) {
        // A signal that cut the run short is reported as an interruption, not as running out of
        // time.
        if (kernel.signal_pending()) {
            return error(fmt::format("{}: {} ({})", condition.description,
                                     interrupted_at(kernel.now() - start, limit), condition.state()));
        }
        return error(fmt::format("{}: not within {} ({})", condition.description, format_duration(limit),
                                 condition.state()));
    }
    return ok();
}

// Completion, from the same words wait takes.
std::vector<std::string> complete_wait(Lab& lab, Arguments typed, std::string_view) {
    // The first word can be log, any ttyS the lab holds open, or a host name.
    if (typed.empty()) {
        std::vector<std::string> words{"log"};
        for (const auto& [line, file] : lab.machine().open_files())
            words.push_back(fmt::format("ttyS{}", line));
        add_words(words, host_names(lab));
        return words;
    }
    const std::string& subject = typed[0].text;
    // Nothing is offered after log, whose text is free, or right after within, where a time is
    // expected.
    if (subject == "log" || typed.back().text == "within") return {};
    // A host is waited for only by its bytes; a ttyS offers all of its conditions.
    if (typed.size() == 1) {
        if (lab.machine().hardware().host(subject) != nullptr) return {"bytes"};
        return {"bytes", "sent", "CTS", "DSR", "CD", "RI"};
    }
    const std::string& what = typed[1].text;
    // After a modem line come on, off or within.
    if (typed.size() == 2 && what != "bytes" && what != "sent") return {"on", "off", "within"};
    // After "bytes" a count is expected, so nothing is offered.
    if (what == "bytes" && typed.size() == 2) return {};
    return {"within"};
}

}  // namespace

void add_time_commands(CommandRegistry& registry) {
    // run takes one or two words so that a number and its unit may be given together or apart.
    registry.add({.name = "run",
                  .group = group,
                  .synopsis = "run DURATION",
                  .summary = "let the machine run: hardware, timers and interrupts (10ms, 150us, 2s)",
                  .details = "A time is a number and its unit, together or apart: 10ms or 10 ms; the units\n"
                             "are ns, us, ms, s and min.",
                  .example = "run 10ms\nrun 2 s",
                  .needs = {.least = 1, .most = 2},
                  .run = run});
    registry.add({.name = "wait",
                  .group = group,
                  .synopsis = "wait CONDITION [within DURATION] [json]",
                  .summary = "run the machine until a condition holds; fail after the limit (10s)",
                  .details =
                      "ttySN bytes N             N bytes waiting to be read\n"
                      "ttySN sent                the transmit ring empty and the transmitter idle\n"
                      "ttySN CTS|DSR|CD|RI [on|off]   a modem line (on unless told)\n"
                      "HOST bytes N              a host endpoint received N bytes since its last read\n"
                      "log TEXT                  a kernel log line containing TEXT\n"
                      "A port is canonical until told otherwise (as a kernel's is): its bytes are there\n"
                      "to read once a newline ends their line, and a wait that runs out says how many\n"
                      "wait for one ('open ttySN raw' or 'stty -F ttySN raw' passes bytes as they come).",
                  .example = "wait ttyS1 bytes 5 within 10ms\nwait ttyS0 CTS on",
                  .complete = complete_wait,
                  .json_form = true,
                  .run = wait});
    registry.add({.name = "time",
                  .group = group,
                  .synopsis = "time [json]",
                  .summary = "show the virtual clock and jiffies",
                  .example = "time",
                  .json_form = true,
                  .needs = {.most = 0},
                  .run = show_time});
}

}  // namespace lab
