#include "tools/serial-lab/stress/stress.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "drivers/serial/kernel/serial_core.h"
#include "drivers/serial/kernel/termios.h"
#include "sim/kernel/base/stop.h"
#include "sim/kernel/cpu/schedule.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/session.h"

namespace lab {
namespace {

using sim::kernel::FileHandle;
using sim::kernel::SerialCore;
using std::chrono::milliseconds;

// One pair of cabled ports: bytes written at one end must arrive at the other.
struct PortPair {
    std::string kind;
    std::uint32_t io_a = 0;
    std::uint32_t io_b = 0;
    unsigned tty_a = 0;
    unsigned tty_b = 0;
};

// The hardware of each kind of pair, as lab commands; the pairs it gives by I/O address.
struct PairKind {
    std::string_view name;
    std::vector<std::string> setup;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    // Lab commands that place the board devices of ports the driver does not find by itself at
    // the legacy addresses; they stay placed over a reload.
    std::vector<std::string> after_load;
};

const std::vector<PairKind>& pair_kinds() {
    static const std::vector<PairKind> kinds = {
        // Two chips of different types sharing edge line 4 at the legacy addresses.
        {"edge",
         {"chip add 16550A io=0x3f8 irq=4 name=edge0", "chip add TI16750 io=0x3e8 irq=4 name=edge1",
          "cable edge0 edge1"},
         {{0x3f8, 0x3e8}},
         {}},
        // Four chips of three types on one level-triggered line, each gated by OUT2 on its card.
        {"level",
         {"chip add 16550A io=0x1a0 irq=5 trigger=level name=lvl0",
          "chip add 16C950 io=0x1a8 irq=5 trigger=level name=lvl1",
          "chip add 16C950 io=0x1b0 irq=5 trigger=level name=lvl2",
          "chip add TI16750 io=0x1b8 irq=5 trigger=level name=lvl3", "cable lvl0 lvl1", "cable lvl2 lvl3"},
         {{0x1a0, 0x1a8}, {0x1b0, 0x1b8}},
         {"platform add serial8250 lvl0 lvl1 lvl2 lvl3"}},
        // Two chips without an interrupt line: the poll timer serves them.
        {"polled",
         {"chip add 16550A io=0x100 irq=none name=poll0", "chip add 16550A io=0x108 irq=none name=poll1",
          "cable poll0 poll1"},
         {{0x100, 0x108}},
         {"platform add serial8250 poll0 poll1"}},
    };
    return kinds;
}

const PairKind* kind_named(std::string_view name) {
    for (const PairKind& kind : pair_kinds()) {
        if (kind.name == name) return &kind;
    }
    return nullptr;
}

constexpr tcflag_t speeds[] = {B9600, B19200, B38400, B57600, B115200};
constexpr unsigned bits_per_second[] = {9600, 19200, 38400, 57600, 115200};

struct Totals {
    std::uint64_t rounds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t settings_changes = 0;
    std::uint64_t breaks = 0;
    std::uint64_t reloads = 0;
};

class StressRun {
public:
    StressRun(Lab& lab, Session& session, const StressOptions& options, std::uint64_t seed)
        : lab_(lab), session_(session), options_(options), seed_(seed) {}

    // Empty when every invariant held.
    std::optional<std::string> run();
    const Totals& totals() const { return totals_; }

private:
    bool command(const std::string& text);
    bool load_module(bool first);
    bool find_ports();
    void fail(std::string what) {
        if (!failure_) failure_ = std::move(what);
    }
    void worker(unsigned cpu, std::vector<std::size_t> pairs, std::uint64_t epoch, sim::hw::TimePoint until);
    void round(PortPair& pair, sim::kernel::SplitMix64& random);
    std::optional<std::string> leftovers();

    sim::kernel::Machine& kernel() { return lab_.machine().kernel(); }
    SerialCore& core() { return lab_.machine().serial_core(); }

    Lab& lab_;
    Session& session_;
    const StressOptions& options_;
    std::uint64_t seed_;
    std::vector<PortPair> pairs_;
    std::optional<std::string> failure_;
    Totals totals_;
};

bool StressRun::command(const std::string& text) {
    if (session_.run_command_string(text) == 0) return true;
    fail(fmt::format("the lab command '{}' failed", text));
    return false;
}

bool StressRun::load_module(bool first) {
    if (!command("insmod 8250 nr_uarts=12 share_irqs=1")) return false;
    for (const std::string& kind_name : first ? options_.ports : std::vector<std::string>{}) {
        for (const std::string& text : kind_named(kind_name)->after_load) {
            if (!command(text)) return false;
        }
    }
    return find_ports();
}

bool StressRun::find_ports() {
    std::map<std::uint32_t, unsigned> lines;
    for (unsigned line = 0; line < 12; ++line) {
        if (const uart_port* port = core().port_at(line); port != nullptr && port->uart_type != 0) {
            lines[port->io_base] = line;
        }
    }
    for (PortPair& pair : pairs_) {
        const auto a = lines.find(pair.io_a);
        const auto b = lines.find(pair.io_b);
        if (a == lines.end() || b == lines.end()) {
            fail(fmt::format("the driver has no port at {:#x} or {:#x}", pair.io_a, pair.io_b));
            return false;
        }
        pair.tty_a = a->second;
        pair.tty_b = b->second;
    }
    return true;
}

ktermios raw_settings(tcflag_t speed, bool rts_cts) {
    ktermios settings{};
    settings.c_cflag = speed | CS8 | CREAD | CLOCAL | (rts_cts ? CRTSCTS : 0);
    return settings;
}

void StressRun::round(PortPair& pair, sim::kernel::SplitMix64& random) {
    const bool forward = random.below(2) == 0;
    const std::string from_name = fmt::format("ttyS{}", forward ? pair.tty_a : pair.tty_b);
    const std::string to_name = fmt::format("ttyS{}", forward ? pair.tty_b : pair.tty_a);
    auto from = core().open(from_name, sim::kernel::OpenMode::nonblocking);
    if (!from) return fail(fmt::format("open {} failed: {}", from_name, from.error().message));
    auto to = core().open(to_name, sim::kernel::OpenMode::nonblocking);
    if (!to) {
        core().close(*from);
        return fail(fmt::format("open {} failed: {}", to_name, to.error().message));
    }
    const std::size_t speed = random.below(std::size(speeds));
    const bool rts_cts = random.below(2) == 0;
    const ktermios settings = raw_settings(speeds[speed], rts_cts);
    if (core().set_termios(*from, settings) != 0 || core().set_termios(*to, settings) != 0) {
        fail(fmt::format("{} {}: settings refused", from_name, to_name));
    }
    // Opening and setting up the far end moves its transmit line: what that left in the
    // receiver is not part of the transfer.
    kernel().run_for(milliseconds(30));
    core().flush(*to, sim::kernel::FlushQueues::input);
    const auto counters_before = core().get_counters(*to);

    std::vector<unsigned char> sent(1 + random.below(400));
    for (unsigned char& byte : sent) byte = static_cast<unsigned char>(random.next());
    const std::size_t change_at = random.below(sent.size());
    bool changed = false;
    std::vector<unsigned char> received;
    std::size_t written = 0;
    // Ten bits a character, three times over, and room for the far end's interrupts.
    const auto allowance = milliseconds(200 + sent.size() * 30'000 / bits_per_second[speed]);
    const sim::hw::TimePoint deadline = sim::hw::later_by(kernel().now(), allowance);
    while (received.size() < sent.size() && !failure_) {
        if (written < sent.size()) {
            const std::span<const unsigned char> rest(sent.data() + written, sent.size() - written);
            if (auto count = core().write(*from, rest, milliseconds(1)); count) written += *count;
        }
        // The receiving end is set again, to the same settings, while bytes arrive.
        if (!changed && received.size() >= change_at) {
            changed = true;
            ++totals_.settings_changes;
            if (core().set_termios(*to, settings) != 0) fail(fmt::format("{}: settings refused", to_name));
        }
        // The files are non-blocking: time passes here, while the bytes travel.
        if (auto got = core().read(*to, {.max = 4096, .min = 1, .limit = milliseconds(2)});
            got && !got->bytes.empty()) {
            received.insert(received.end(), got->bytes.begin(), got->bytes.end());
        } else {
            kernel().run_for(milliseconds(1));
        }
        if (kernel().now() > deadline) break;
    }
    if (!failure_) {
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(received.begin(), received.end(), sent.begin(), sent.end()).first -
            received.begin());
        if (received.size() != sent.size() || same != sent.size()) {
            std::string first_wrong;
            if (same < received.size()) {
                first_wrong = fmt::format(" (then {:#04x} where {:#04x} was sent)", received[same],
                                          same < sent.size() ? sent[same] : 0);
            }
            fail(fmt::format("{} to {} at {} bit/s{}: {} bytes sent, {} arrived, the first {} intact{}",
                             from_name, to_name, bits_per_second[speed], rts_cts ? " with RTS/CTS" : "",
                             sent.size(), received.size(), same, first_wrong));
        } else {
            totals_.bytes += sent.size();
            const auto counters_after = core().get_counters(*to);
            if (counters_before && counters_after &&
                counters_after->rx_chars - counters_before->rx_chars != sent.size()) {
                fail(fmt::format("{} counted {} received characters for {} sent", to_name,
                                 counters_after->rx_chars - counters_before->rx_chars, sent.size()));
            }
        }
    }

    // DTR at one end is DSR at the other, through the null-modem cable.
    if (!failure_) {
        const bool raise = random.below(2) == 0;
        (raise ? core().raise_modem_lines(*from, TIOCM_DTR) : core().lower_modem_lines(*from, TIOCM_DTR));
        kernel().run_for(milliseconds(1));
        if (auto lines = core().get_modem_lines(*to); lines && ((*lines & TIOCM_DSR) != 0) != raise) {
            fail(fmt::format("{} lowered/raised DTR ({}), {} sees DSR {}", from_name,
                             raise ? "raised" : "lowered", to_name,
                             (*lines & TIOCM_DSR) != 0 ? "on" : "off"));
        }
    }
    if (!failure_ && random.below(6) == 0) {
        ++totals_.breaks;
        core().send_break(*from, milliseconds(5));
        kernel().run_for(milliseconds(5));
        core().flush(*to, sim::kernel::FlushQueues::input);
    }
    // Either end may go first.
    if (random.below(2) == 0) std::swap(*from, *to);
    if (const int error = core().close(*from); error != 0 && !failure_)
        fail(fmt::format("close failed: {}", error));
    if (const int error = core().close(*to); error != 0 && !failure_)
        fail(fmt::format("close failed: {}", error));
    ++totals_.rounds;
}

void StressRun::worker(unsigned cpu, std::vector<std::size_t> pairs, std::uint64_t epoch,
                       sim::hw::TimePoint until) {
    sim::kernel::SplitMix64 random(seed_ * 0x100000001b3ull + cpu * 131 + epoch * 7919);
    for (std::size_t turn = 0; kernel().now() < until && !failure_; ++turn) {
        round(pairs_[pairs[turn % pairs.size()]], random);
    }
}

std::optional<std::string> StressRun::leftovers() {
    sim::kernel::Machine& machine = kernel();
    std::vector<std::string> found;
    if (!machine.interrupts().active_lines().empty()) found.push_back("interrupt handlers");
    if (machine.timers().pending_count() != 0) found.push_back("pending timers");
    if (machine.ioports().format().find("serial") != std::string::npos) found.push_back("I/O regions");
    if (machine.log().contains("left behind") || machine.log().contains("still")) {
        found.push_back("what the unload reported");
    }
    if (found.empty()) return std::nullopt;
    return fmt::format("after the last unload: {}", fmt::join(found, ", "));
}

std::optional<std::string> StressRun::run() {
    if (!command(fmt::format("machine bare cpus={} seed={} pct_points={} pct_depth={}", options_.cpus, seed_,
                             options_.pct_points, options_.pct_depth))) {
        return failure_;
    }
    for (const std::string& kind_name : options_.ports) {
        const PairKind* kind = kind_named(kind_name);
        for (const std::string& text : kind->setup) {
            if (!command(text)) return failure_;
        }
        for (const auto& [a, b] : kind->pairs) pairs_.push_back({kind_name, a, b, 0, 0});
    }
    sim::kernel::Machine& machine = kernel();
    // Lines go to processors other than the one whose task works their ports, where there is one.
    machine.interrupts().set_affinity(4, 1);
    machine.interrupts().set_affinity(5, 2);

    constexpr std::uint64_t epochs = 2;
    for (std::uint64_t epoch = 0; epoch < epochs && !failure_; ++epoch) {
        if (!load_module(epoch == 0)) break;
        const sim::hw::TimePoint until = sim::hw::later_by(machine.now(), options_.duration / epochs);
        std::vector<std::vector<std::size_t>> work(std::min<std::size_t>(options_.cpus, pairs_.size()));
        for (std::size_t pair = 0; pair < pairs_.size(); ++pair) work[pair % work.size()].push_back(pair);
        for (unsigned cpu = 1; cpu < work.size(); ++cpu) {
            machine.run_on(
                cpu, [this, cpu, pairs = work[cpu], epoch, until] { worker(cpu, pairs, epoch, until); });
        }
        worker(0, work[0], epoch, until);
        if (!machine.run_tasks(std::chrono::seconds(120))) fail("the tasks did not finish: no progress");
        if (failure_) break;
        if (!command("rmmod 8250")) break;
        if (epoch + 1 < epochs) ++totals_.reloads;
    }
    if (!failure_) {
        if (auto left = leftovers()) fail(*left);
    }
    return failure_;
}

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, ",")); }

}  // namespace

std::optional<sim::hw::Duration> parse_stress_duration(std::string_view text) {
    std::uint64_t count = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && count < 1'000'000'000) {
        count = count * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        ++digits;
    }
    if (digits == 0 || count == 0) return std::nullopt;
    const std::string_view unit = text.substr(digits);
    const auto n = static_cast<std::int64_t>(count);
    std::optional<sim::hw::Duration> duration;
    if (unit == "s") duration = std::chrono::seconds(n);
    if (unit == "ms") duration = std::chrono::milliseconds(n);
    if (unit == "us") duration = std::chrono::microseconds(n);
    if (!duration || *duration < std::chrono::milliseconds(1) || *duration > std::chrono::hours(24))
        return std::nullopt;
    return duration;
}

std::string stress_replay_command(const StressOptions& options, std::uint64_t seed) {
    return fmt::format("serial-lab stress --cpus {} --seed {} --for {}ms --ports {}", options.cpus, seed,
                       std::chrono::duration_cast<milliseconds>(options.duration).count(),
                       joined(options.ports));
}

int run_stress(Lab& lab, Session& session, const StressOptions& options) {
    for (const std::string& kind : options.ports) {
        if (kind_named(kind) == nullptr) {
            lab.console().error_line(
                fmt::format("serial-lab stress: no kind of port '{}' (edge, level, polled)", kind));
            return exit_status::usage;
        }
    }
    Totals all;
    for (std::uint64_t seed = options.seed; seed < options.seed + options.seeds; ++seed) {
        // A stop of the machine ends the program at once: say first which run it was.
        sim::kernel::set_stop_hook([&options, seed](std::string_view) {
            std::fprintf(stderr, "stress: the machine stopped at seed %llu; replay with: %s\n",
                         static_cast<unsigned long long>(seed), stress_replay_command(options, seed).c_str());
        });
        StressRun run(lab, session, options, seed);
        const auto failure = run.run();
        const Totals& totals = run.totals();
        lab.console().print(
            "seed {}: {} cpus, {} rounds, {} bytes intact, {} settings changes, {} breaks, {} reloads, {} "
            "switches{}\n",
            seed, options.cpus, totals.rounds, totals.bytes, totals.settings_changes, totals.breaks,
            totals.reloads, lab.machine().kernel().processors().switches(), failure ? "" : ", passed");
        all.rounds += totals.rounds;
        all.bytes += totals.bytes;
        if (failure) {
            lab.console().error_line(fmt::format("stress: seed {} failed: {}", seed, *failure));
            const auto& records = lab.machine().kernel().log().records();
            for (std::size_t i = records.size() > 6 ? records.size() - 6 : 0; i < records.size(); ++i) {
                lab.console().error_line(fmt::format("  kernel log: {}", records[i].text));
            }
            lab.console().error_line(fmt::format("replay with: {}", stress_replay_command(options, seed)));
            sim::kernel::set_stop_hook(nullptr);
            return exit_status::stress_failed;
        }
    }
    sim::kernel::set_stop_hook(nullptr);
    lab.console().print("stress: {} seeds from {} on {} cpus passed: {} rounds, {} bytes moved intact\n",
                        options.seeds, options.seed, options.cpus, all.rounds, all.bytes);
    return exit_status::success;
}

}  // namespace lab
