#include "tools/serial-lab/stress/stress.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "drivers/serial/kernel/serial_core.h"
#include "drivers/serial/kernel/termios.h"
#include "drivers/serial/kernel/timer.h"
#include "sim/kernel/base/faults.h"
#include "sim/kernel/base/panic.h"
#include "sim/kernel/cpu/schedule.h"
#include "sim/kernel/race/race_detector.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/json/json_line.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/hardware.h"
#include "tools/serial-lab/machine/lab_machine.h"
#include "tools/serial-lab/session.h"
#include "tools/serial-lab/stress/edge_sources.h"
#include "tools/serial-lab/stress/interrupt_watch.h"

namespace lab {
namespace {

using sim::kernel::FileHandle;
using sim::kernel::SerialCore;
using std::chrono::milliseconds;

// One port the runner works: the chip behind it, its line (0: polled) and its file while open.
struct StressPort {
    std::string chip;
    std::uint32_t io = 0;
    unsigned line = 0;
    unsigned tty = 0;
    bool backup_timer = false;  // its chip needs the backup timer to start sending
    std::optional<FileHandle> file;
    unsigned opened_on = 0;  // the processor that opened it: its timers run there
    bool removable = false;  // on a board that phases take out and put back
    bool present = true;     // its board is in the machine
    std::string name() const { return fmt::format("ttyS{}", tty); }
};

// Two cabled ports: bytes written at one end must arrive at the other.
struct PortPair {
    std::size_t a = 0;
    std::size_t b = 0;
};

struct ChipAt {
    std::string_view chip;
    std::uint32_t io;
    bool backup_timer = false;
};

// The hardware of each kind of pair, as lab commands; the pairs it gives, by chip.
struct PairKind {
    std::string_view name;
    unsigned line;
    std::vector<std::string> setup;
    // Faults placed only in runs of phases, where a port's backup timer meets its close.
    std::vector<std::string> phase_setup;
    std::vector<std::pair<ChipAt, ChipAt>> pairs;
    // Lab commands that place the board devices of ports the driver does not find by itself at
    // the legacy addresses; they stay placed over a reload.
    std::vector<std::string> after_load;
    // Lab commands that take the board out again (its cables first), with its board device
    // removed before them; empty for hardware that stays.
    std::vector<std::string> removal;
};

const std::vector<PairKind>& pair_kinds() {
    static const std::vector<PairKind> kinds = {
        // Two chips of different types sharing edge line 4 at the legacy addresses. The second
        // raises no transmit interrupt when it is enabled already empty: its port gets the backup
        // timer.
        {"edge",
         4,
         {"chip add 16550A io=0x3f8 irq=4 name=edge0", "chip add TI16750 io=0x3e8 irq=4 name=edge1",
          "cable edge0 edge1"},
         {"chip fault edge1 thre-once"},
         {{{"edge0", 0x3f8}, {"edge1", 0x3e8, true}}},
         {},
         {}},
        // Four chips of four types on one level-triggered line, each gated by OUT2 on its card; two
        // of them have the enhanced register bank behind LCR 0xBF.
        {"level",
         5,
         {"chip add 16550A io=0x1a0 irq=5 trigger=level name=lvl0",
          "chip add 16C950 io=0x1a8 irq=5 trigger=level name=lvl1",
          "chip add ST16650 io=0x1b0 irq=5 trigger=level name=lvl2",
          "chip add XR16850 io=0x1b8 irq=5 trigger=level name=lvl3", "cable lvl0 lvl1", "cable lvl2 lvl3"},
         {},
         {{{"lvl0", 0x1a0}, {"lvl1", 0x1a8}}, {{"lvl2", 0x1b0}, {"lvl3", 0x1b8}}},
         {"platform add serial8250 lvl0 lvl1 lvl2 lvl3"},
         {}},
        // Two chips without an interrupt line: the poll timer serves them.
        {"polled",
         0,
         {"chip add 16550A io=0x100 irq=none name=poll0", "chip add 16550A io=0x108 irq=none name=poll1",
          "cable poll0 poll1"},
         {},
         {{{"poll0", 0x100}, {"poll1", 0x108}}},
         {"platform add serial8250 poll0 poll1"},
         {}},
        // A four-port board on edge line 9, its ports cabled in pairs: taken out of the machine
        // and put back while the run goes on.
        {"fourport",
         9,
         {"board add fourport io=0x2a0 irq=9 names=four0,four1,four2,four3 name=fourport",
          "cable four0 four1", "cable four2 four3"},
         {},
         {{{"four0", 0x2a0}, {"four1", 0x2a8}}, {{"four2", 0x2b0}, {"four3", 0x2b8}}},
         {"platform add serial8250 four0 four1 four2 four3"},
         {"cable remove four0", "cable remove four2", "board remove fourport"}},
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
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
    std::uint64_t refused_requests = 0;  // opens that met an interrupt request made to fail
    std::uint64_t aimed = 0;             // phases aimed at a window: chain changes, timer ticks
    std::uint64_t board_removals = 0;
    std::uint64_t board_placements = 0;
};

// One open or close of a port, on the processor it was handed to, after a few microseconds
// (the offsets that let one port's open meet another's close in the chain of their line).
struct PortAction {
    std::size_t port = 0;
    bool open = false;
    std::chrono::microseconds delay{0};
    std::optional<std::uint64_t> at_tick;  // waits for this tick first
};

class StressRun {
public:
    StressRun(Lab& lab, Session& session, const StressOptions& options, std::uint64_t seed)
        : lab_(lab), session_(session), options_(options), seed_(seed), random_(seed * 0x100000001b3ull) {}

    // Empty when every invariant held.
    std::optional<std::string> run();
    const Totals& totals() const { return totals_; }
    // What the lab's commands printed while setting the machine up (board devices and their
    // port entries): the same for every seed, so a sweep shows it once.
    const std::string& setup_output() const { return setup_output_; }
    // What --dump shows of the shared lines; empty without it.
    std::string watch_report() const { return watch_ ? watch_->report() : std::string{}; }

private:
    bool command(const std::string& text);
    bool load_module(bool first);
    bool find_ports();
    // Clips the watch of --dump, and the race detector's watch of edge sources, onto every present
    // port's chip on a shared line.
    void watch_chips();
    void fail(std::string what) {
        if (!failure_) failure_ = std::move(what);
    }
    // Runs each processor's list at once, every processor starting at the same instant; the
    // first processor's list runs on the caller.
    template <typename Work>
    void on_every_cpu(std::vector<std::vector<Work>>& lists, void (StressRun::*each)(std::vector<Work>));
    // Opens some closed ports and closes some open ones, all started together on random
    // processors; `close_all` closes every open port instead.
    void open_and_close(bool close_all);
    // Phases aimed at the narrow windows of several processors: two ports of one shared line
    // changing its chain at the same instant, and a settings change started on one processor
    // at the tick a port's timer is due on another.
    void chain_phase();
    void timer_phase();
    // Takes the board of the removable ports out of the machine (its open ports closed at once
    // on several processors), or puts it back and gives its ports to the run again.
    void board_phase();
    void check_board_gone(const PairKind& kind, const std::vector<std::uintptr_t>& records);
    // Opens or closes ports, one after the other on the first processor, so that exactly
    // `wanted` of `ports` are open.
    void bring_to(const std::vector<std::size_t>& ports, const std::vector<bool>& wanted);
    // Waits until the middle of a tick, where no timer is in its callback, then checks that
    // every open port with a line has its receive interrupt on.
    void check_ports_served();
    void port_actions(std::vector<PortAction> actions);
    void check_lines();
    // Every pair with both ends open moves bytes, each on a random processor.
    void transfers();
    void pair_transfers(std::vector<std::pair<std::size_t, std::uint64_t>> pairs);
    // From a to b when `forward`. With `at_sender_timer`, the settings change comes first and is
    // made to the sending end at its timer's tick.
    void transfer(const PortPair& pair, bool forward, sim::kernel::SplitMix64& random,
                  bool at_sender_timer = false);
    // Each processor works its own pairs, round after round (open both ends, transfer, close),
    // as busily as it can until `until`: settings changes meet other ports' interrupts.
    void worker(unsigned cpu, std::vector<std::size_t> pairs, std::uint64_t epoch, sim::hw::TimePoint until);
    void round(const PortPair& pair, sim::kernel::SplitMix64& random);
    std::optional<std::string> leftovers();
    // Waits, now and then, for the instant another processor starts serving `port`: its chip
    // raising its interrupt, or the tick its timer (poll or backup) is due. A settings change
    // started then meets the handler or the timer in the middle of its register accesses.
    void aim_at_service(const StressPort& port, sim::kernel::SplitMix64& random);
    std::optional<unsigned long> timer_due(const StressPort& port);
    void wait_for_timer(const StressPort& port);
    sim::hw::UartChip* chip_of(const StressPort& port);
    std::optional<std::uint16_t> chip_divisor(const StressPort& port);

    sim::kernel::Machine& kernel_machine() { return lab_.machine().kernel_machine(); }
    SerialCore& core() { return lab_.machine().serial_core(); }

    Lab& lab_;
    Session& session_;
    const StressOptions& options_;
    std::uint64_t seed_;
    // Decides on the first processor only, between the phases: the tasks draw from their own.
    sim::kernel::SplitMix64 random_;
    std::vector<StressPort> ports_;
    std::vector<PortPair> pairs_;
    std::vector<unsigned> lines_;  // the shared interrupt lines
    bool request_fault_armed_ = false;
    bool request_refused_ = false;
    std::optional<std::string> failure_;
    Totals totals_;
    std::string setup_output_;
    std::unique_ptr<InterruptWatch> watch_;
    // With the race detector: the chips on shared edge lines, whose rises it judges.
    std::unique_ptr<EdgeSourceWatch> sources_;
};

// Keeps a console's normal output in `kept` while it lives.
class KeptOutput {
public:
    // What goes beside JSON is kept too: the setup's lines are the sweep's, however it reports.
    KeptOutput(Console& console, std::string& kept)
        : console_(console),
          previous_(console.exchange_output([&kept](std::string_view text) { kept += text; })),
          text_beside_json_(console.text_beside_json()) {
        console_.set_text_beside_json(false);
    }
    ~KeptOutput() {
        console_.exchange_output(std::move(previous_));
        console_.set_text_beside_json(text_beside_json_);
    }
    KeptOutput(const KeptOutput&) = delete;
    KeptOutput& operator=(const KeptOutput&) = delete;

private:
    Console& console_;
    Console::Sink previous_;
    bool text_beside_json_;
};

bool StressRun::command(const std::string& text) {
    int status = 0;
    {
        const KeptOutput kept(lab_.console(), setup_output_);
        status = session_.run_command_string(text);
    }
    if (status == 0) return true;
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

void StressRun::watch_chips() {
    for (const StressPort& port : ports_) {
        if (port.line == 0 || !port.present) continue;
        if (watch_) watch_->watch_chip(port.chip, port.io, port.tty);
        if (sources_) sources_->watch_chip(port.chip, port.io, port.tty, port.line);
    }
}

bool StressRun::find_ports() {
    std::map<std::uint32_t, unsigned> lines;
    for (unsigned line = 0; line < 12; ++line) {
        if (const uart_port* port = core().port_at(line); port != nullptr && port->uart_type != 0) {
            lines[port->io_base] = line;
        }
    }
    for (StressPort& port : ports_) {
        if (!port.present) continue;
        const auto found = lines.find(port.io);
        if (found == lines.end()) {
            fail(fmt::format("the driver has no port at {:#x}", port.io));
            return false;
        }
        port.tty = found->second;
    }
    return true;
}

ktermios raw_settings(tcflag_t speed, bool rts_cts) {
    ktermios settings{};
    settings.c_cflag = speed | CS8 | CREAD | CLOCAL | (rts_cts ? CRTSCTS : 0);
    return settings;
}

template <typename Work>
void StressRun::on_every_cpu(std::vector<std::vector<Work>>& lists,
                             void (StressRun::*each)(std::vector<Work>)) {
    for (unsigned cpu = 1; cpu < lists.size(); ++cpu) {
        if (lists[cpu].empty()) continue;
        kernel_machine().run_on(cpu, [this, each, list = std::move(lists[cpu])] { (this->*each)(list); });
    }
    (this->*each)(std::move(lists[0]));
    if (!kernel_machine().run_tasks(std::chrono::seconds(120))) fail("the tasks did not finish: no progress");
}

void StressRun::open_and_close(bool close_all) {
    std::vector<std::vector<PortAction>> lists(options_.cpus);
    bool opens = false;
    for (std::size_t index = 0; index < ports_.size(); ++index) {
        const bool open = ports_[index].file.has_value();
        if (!ports_[index].present || (close_all ? !open : random_.below(2) == 0)) continue;
        const auto delay = std::chrono::microseconds(random_.below(2) == 0 ? 0 : 1 + random_.below(5));
        lists[random_.below(options_.cpus)].push_back({index, !open, delay, std::nullopt});
        opens = opens || !open;
    }
    // The first request of a line fails now and then, as when another device holds it.
    request_fault_armed_ = opens && random_.below(4) == 0;
    request_refused_ = false;
    if (request_fault_armed_) kernel_machine().faults().fail_next(sim::kernel::FaultPoint::request_irq);
    // Now and then every action waits, on its own processor, for the tick a pending timer is
    // due at: a port's backup timer may be in its callback on one processor while another
    // closes the port.
    if (const auto ticks = kernel_machine().timers().fire_ticks(); !ticks.empty() && random_.below(2) == 0) {
        const std::uint64_t tick = ticks[random_.below(ticks.size())];
        for (auto& list : lists) {
            for (PortAction& action : list) action.at_tick = tick;
        }
    }
    on_every_cpu(lists, &StressRun::port_actions);
    if (request_fault_armed_) kernel_machine().faults().clear(sim::kernel::FaultPoint::request_irq);
    request_fault_armed_ = false;
    if (!failure_) check_lines();
}

void StressRun::port_actions(std::vector<PortAction> actions) {
    for (const PortAction& action : actions) {
        if (failure_) return;
        if (action.at_tick) {
            const std::uint64_t tick = *action.at_tick;
            kernel_machine().run_until([this, tick] { return kernel_machine().ticks() >= tick; },
                                       std::chrono::seconds(1));
        }
        if (action.delay.count() != 0) kernel_machine().run_for(action.delay);
        StressPort& port = ports_[action.port];
        if (!action.open) {
            ++totals_.closes;
            if (sources_) sources_->port_closing(port.chip);
            const int error = core().close(*port.file).error().number;
            port.file.reset();
            if (error != 0) fail(fmt::format("close {} failed: {}", port.name(), error));
            continue;
        }
        auto file = core().open(port.name(), sim::kernel::OpenMode::nonblocking);
        if (file) {
            ++totals_.opens;
            port.file = *file;
            port.opened_on = kernel_machine().processors().current_index();
        } else if (request_fault_armed_ && file.error().number == -kerr::busy && !request_refused_) {
            // The one request made to fail: the port stays closed.
            request_refused_ = true;
            ++totals_.refused_requests;
        } else {
            fail(fmt::format("open {} failed: {}", port.name(), file.error().message));
        }
    }
}

void StressRun::bring_to(const std::vector<std::size_t>& ports, const std::vector<bool>& wanted) {
    std::vector<std::vector<PortAction>> lists(options_.cpus);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports_[ports[i]].file.has_value() != wanted[i])
            lists[0].push_back({ports[i], wanted[i], std::chrono::microseconds(0), std::nullopt});
    }
    on_every_cpu(lists, &StressRun::port_actions);
}

void StressRun::chain_phase() {
    if (lines_.empty() || options_.cpus < 2) return open_and_close(false);
    const unsigned line = lines_[random_.below(lines_.size())];
    std::vector<std::size_t> on_line;
    for (std::size_t index = 0; index < ports_.size(); ++index) {
        if (ports_[index].line == line && ports_[index].present) on_line.push_back(index);
    }
    if (on_line.size() < 2) return open_and_close(false);
    // Two of its ports, a and b, on two different processors.
    const std::size_t a = random_.below(on_line.size());
    const std::size_t b = (a + 1 + random_.below(on_line.size() - 1)) % on_line.size();
    const unsigned cpu_a = static_cast<unsigned>(random_.below(options_.cpus));
    const unsigned cpu_b =
        (cpu_a + 1 + static_cast<unsigned>(random_.below(options_.cpus - 1))) % options_.cpus;
    // The shapes: both last closers; a closes last while b opens; b opens beside a's open whose
    // first request of the line fails.
    const unsigned shape = static_cast<unsigned>(random_.below(3));
    std::vector<bool> wanted(on_line.size(), false);
    wanted[a] = shape != 2;
    wanted[b] = shape == 0;
    bring_to(on_line, wanted);
    if (failure_) return;
    ++totals_.aimed;
    std::vector<std::vector<PortAction>> lists(options_.cpus);
    lists[cpu_a].push_back({on_line[a], shape == 2, std::chrono::microseconds(0), std::nullopt});
    lists[cpu_b].push_back({on_line[b], shape != 0, std::chrono::microseconds(0), std::nullopt});
    request_fault_armed_ = shape == 2;
    request_refused_ = false;
    if (request_fault_armed_) kernel_machine().faults().fail_next(sim::kernel::FaultPoint::request_irq);
    on_every_cpu(lists, &StressRun::port_actions);
    if (request_fault_armed_) kernel_machine().faults().clear(sim::kernel::FaultPoint::request_irq);
    request_fault_armed_ = false;
    if (!failure_) check_lines();
}

void StressRun::timer_phase() {
    // Pairs with both ends open where one end has a timer pending: that end sends, from a
    // processor other than the one its timer runs on.
    std::vector<std::pair<std::size_t, bool>> timed;
    for (std::size_t index = 0; index < pairs_.size(); ++index) {
        const StressPort& a = ports_[pairs_[index].a];
        const StressPort& b = ports_[pairs_[index].b];
        if (!a.file || !b.file) continue;
        if (timer_due(a)) timed.emplace_back(index, true);
        if (timer_due(b)) timed.emplace_back(index, false);
    }
    if (timed.empty() || options_.cpus < 2) return open_and_close(false);
    // Plain names rather than a structured binding: the work below captures them.
    const auto& pick = timed[random_.below(timed.size())];
    const std::size_t index = pick.first;
    const bool forward = pick.second;
    StressPort& sender = ports_[forward ? pairs_[index].a : pairs_[index].b];
    const unsigned cpu =
        (sender.opened_on + 1 + static_cast<unsigned>(random_.below(options_.cpus - 1))) % options_.cpus;
    ++totals_.aimed;
    // Either bytes are on their way (the timer has the port to serve, under its lock), or the
    // port is quiet and the timer only looks, at a few of its ticks in a row, each met by a
    // settings change that leaves everything as it was.
    const bool quiet = random_.below(2) == 0;
    const auto settings = core().get_termios(*sender.file);
    const auto divisor = chip_divisor(sender);
    auto work = [this, index, forward, quiet, &sender, settings, seed = random_.next()] {
        if (!quiet) {
            sim::kernel::SplitMix64 random(seed);
            return transfer(pairs_[index], forward, random, true);
        }
        // Hardware flow control on and off: the port's modem-status interrupt with it, so a
        // timer that puts back the IER it saved before the change leaves the wrong one.
        ktermios changed = settings ? *settings : ktermios{};
        for (int tick = 0; tick < 4 && settings && !failure_; ++tick) {
            wait_for_timer(sender);
            ++totals_.settings_changes;
            changed.c_cflag ^= CRTSCTS;
            if (!core().set_termios(*sender.file, changed))
                fail(fmt::format("{}: settings refused", sender.name()));
        }
    };
    if (cpu == 0) {
        work();
    } else {
        kernel_machine().run_on(cpu, work);
    }
    if (!kernel_machine().run_tasks(std::chrono::seconds(120))) fail("the tasks did not finish: no progress");
    if (!failure_) check_ports_served();
    if (const auto now = chip_divisor(sender); !failure_ && quiet && now != divisor) {
        fail(fmt::format("{} ({}) has divisor {:#06x} where its settings put {:#06x}", sender.name(),
                         sender.chip, now.value_or(0), divisor.value_or(0)));
    }
}

void StressRun::board_phase() {
    const PairKind* kind = nullptr;
    for (const std::string& name : options_.ports) {
        if (!kind_named(name)->removal.empty()) kind = kind_named(name);
    }
    std::vector<std::size_t> board;
    for (std::size_t index = 0; index < ports_.size(); ++index) {
        if (ports_[index].removable) board.push_back(index);
    }
    if (kind == nullptr || board.empty()) return open_and_close(false);
    if (!ports_[board.front()].present) {
        for (const std::string& text : kind->setup) {
            if (!command(text)) return;
        }
        for (const std::string& text : kind->after_load) {
            if (!command(text)) return;
        }
        for (const std::size_t index : board) ports_[index].present = true;
        ++totals_.board_placements;
        find_ports();
        watch_chips();
        return;
    }
    std::vector<std::vector<PortAction>> lists(options_.cpus);
    for (const std::size_t index : board) {
        if (ports_[index].file)
            lists[random_.below(options_.cpus)].push_back(
                {index, false, std::chrono::microseconds(0), std::nullopt});
    }
    on_every_cpu(lists, &StressRun::port_actions);
    if (failure_) return;
    std::vector<std::uintptr_t> records;
    for (const std::size_t index : board) {
        records.push_back(reinterpret_cast<std::uintptr_t>(core().port_at(ports_[index].tty)));
    }
    const std::string& first_chip = ports_[board.front()].chip;
    for (const LabBoardDevice& device : lab_.machine().board_devices()) {
        if (std::find(device.described_as.begin(), device.described_as.end(), first_chip) !=
            device.described_as.end()) {
            if (!command(fmt::format("platform remove {}", device.bus_id))) return;
            break;
        }
    }
    for (const std::string& text : kind->removal) {
        if (!command(text)) return;
    }
    for (const std::size_t index : board) ports_[index].present = false;
    ++totals_.board_removals;
    check_board_gone(*kind, records);
}

// Nothing of a board taken out may stay behind: no handler on its line, no I/O region, no timer
// for one of its ports, no port at its addresses, no board device naming its chips.
void StressRun::check_board_gone(const PairKind& kind, const std::vector<std::uintptr_t>& records) {
    std::vector<std::string> found;
    if (!kernel_machine().interrupts().actions(kind.line).empty())
        found.push_back(fmt::format("a handler on line {}", kind.line));
    const std::string regions = kernel_machine().ioports().format();
    for (const StressPort& port : ports_) {
        if (!port.removable) continue;
        if (regions.find(fmt::format("{:04x}-", port.io)) != std::string::npos)
            found.push_back(fmt::format("the I/O region at {:#x}", port.io));
        for (unsigned line = 0; line < 12; ++line) {
            const uart_port* left = core().port_at(line);
            if (left != nullptr && left->uart_type != 0 && left->io_base == port.io)
                found.push_back(fmt::format("ttyS{} at {:#x}", line, port.io));
        }
        for (const LabBoardDevice& device : lab_.machine().board_devices()) {
            if (std::find(device.described_as.begin(), device.described_as.end(), port.chip) !=
                device.described_as.end())
                found.push_back(fmt::format("the board device {}", device.bus_id));
        }
    }
    for (const timer_list* timer : kernel_machine().timers().pending_with_callback_in(0, UINTPTR_MAX)) {
        if (std::find(records.begin(), records.end(), timer->data) != records.end())
            found.push_back("a timer of one of its ports");
    }
    if (!found.empty())
        fail(fmt::format("the {} board was taken out and left: {}", kind.name, fmt::join(found, ", ")));
}

// IER's receive interrupt: on while a port with a line is open. Its modem-status interrupt: on
// while the port's settings watch the modem lines (hardware flow control, or no CLOCAL).
constexpr std::uint8_t receive_interrupt = 0x01;
constexpr std::uint8_t modem_status_interrupt = 0x08;

void StressRun::check_ports_served() {
    sim::kernel::Machine& machine = kernel_machine();
    const sim::hw::TimePoint next_tick = machine.tick_start(machine.ticks() + 1);
    const auto tick = std::chrono::duration_cast<sim::hw::Duration>(std::chrono::seconds(1)) / machine.hz();
    machine.run_for(next_tick - machine.now() + tick / 2);
    for (const StressPort& port : ports_) {
        const sim::hw::UartChip* chip = chip_of(port);
        if (!port.file || port.line == 0 || chip == nullptr) continue;
        if ((chip->ier() & receive_interrupt) == 0) {
            return fail(fmt::format("{} is open and {} has IER {:#04x}: its receive interrupt is off",
                                    port.name(), port.chip, chip->ier()));
        }
        const auto settings = core().get_termios(*port.file);
        if (!settings) continue;
        const bool watches = (settings->c_cflag & CRTSCTS) != 0 || (settings->c_cflag & CLOCAL) == 0;
        if (((chip->ier() & modem_status_interrupt) != 0) != watches) {
            return fail(fmt::format(
                "{} has IER {:#04x} on {}: its modem-status interrupt is {} where its "
                "settings {} the modem lines",
                port.name(), chip->ier(), port.chip, watches ? "off" : "on", watches ? "watch" : "ignore"));
        }
    }
}

// IER's four interrupt enables; the bits above them are chip modes (sleep, low power).
constexpr std::uint8_t interrupt_sources = 0x0f;

// A shared line is requested exactly while some port on it is open, and a closed port's chip
// has every interrupt source off.
void StressRun::check_lines() {
    for (const unsigned line : lines_) {
        std::size_t open = 0;
        for (const StressPort& port : ports_) open += port.line == line && port.file ? 1 : 0;
        const std::size_t handlers = kernel_machine().interrupts().actions(line).size();
        if (handlers != (open != 0 ? 1u : 0u)) {
            return fail(
                fmt::format("line {} has {} handlers with {} of its ports open", line, handlers, open));
        }
    }
    if (kernel_machine().log().contains("already-free")) return fail("a port freed a line it did not hold");
    for (const StressPort& port : ports_) {
        if (port.file) continue;
        const PlacedChip* placed = lab_.machine().hardware().chip(port.chip);
        if (placed != nullptr && placed->chip && (placed->chip->ier() & interrupt_sources) != 0) {
            return fail(fmt::format("{} is closed and {} has IER {:#04x}", port.name(), port.chip,
                                    placed->chip->ier()));
        }
    }
}

void StressRun::transfers() {
    std::vector<std::vector<std::pair<std::size_t, std::uint64_t>>> lists(options_.cpus);
    for (std::size_t index = 0; index < pairs_.size(); ++index) {
        if (!ports_[pairs_[index].a].file || !ports_[pairs_[index].b].file) continue;
        lists[random_.below(options_.cpus)].emplace_back(index, random_.next());
    }
    on_every_cpu(lists, &StressRun::pair_transfers);
}

void StressRun::pair_transfers(std::vector<std::pair<std::size_t, std::uint64_t>> pairs) {
    for (const auto& [index, seed] : pairs) {
        if (failure_) return;
        sim::kernel::SplitMix64 random(seed);
        const bool forward = random.below(2) == 0;
        transfer(pairs_[index], forward, random);
    }
}

void StressRun::transfer(const PortPair& pair, bool forward, sim::kernel::SplitMix64& random,
                         bool at_sender_timer) {
    const StressPort& from_port = ports_[forward ? pair.a : pair.b];
    const StressPort& to_port = ports_[forward ? pair.b : pair.a];
    const std::string from_name = from_port.name();
    const std::string to_name = to_port.name();
    const FileHandle from = *from_port.file;
    const FileHandle to = *to_port.file;
    const std::size_t speed = random.below(std::size(speeds));
    const bool rts_cts = random.below(2) == 0;
    const ktermios settings = raw_settings(speeds[speed], rts_cts);
    if (!core().set_termios(from, settings) || !core().set_termios(to, settings)) {
        fail(fmt::format("{} {}: settings refused", from_name, to_name));
    }
    // Opening and setting up either end moves its transmit line: what that, or the last
    // transfer's settings and break, left in the receiver is not part of this transfer.
    kernel_machine().run_for(milliseconds(30));
    (void)core().flush(to, sim::kernel::FlushQueues::input);
    const auto counters_before = core().get_counters(to);
    const auto sender_counters_before = core().get_counters(from);
    const auto from_divisor = chip_divisor(from_port);
    const auto to_divisor = chip_divisor(to_port);

    std::vector<unsigned char> sent(1 + random.below(400));
    for (unsigned char& byte : sent) byte = static_cast<unsigned char>(random.next());
    const std::size_t change_at = at_sender_timer ? 0 : random.below(sent.size());
    bool changed = false;
    std::vector<unsigned char> received;
    std::size_t written = 0;
    // Ten bits a character, three times over, and room for the far end's interrupts; a port
    // that needs its backup timer to start sending may wait for its period (P + 50 ticks).
    const auto allowance =
        milliseconds((from_port.backup_timer ? 500 : 200) + sent.size() * 30'000 / bits_per_second[speed]);
    const sim::hw::TimePoint deadline = sim::hw::later_by(kernel_machine().now(), allowance);
    while (received.size() < sent.size() && !failure_) {
        if (written < sent.size()) {
            const std::span<const unsigned char> rest(sent.data() + written, sent.size() - written);
            if (auto count = core().write(from, rest, milliseconds(1)); count) written += *count;
        }
        // One end is set again, to the same settings, while bytes arrive: now, or at the instant
        // something on another processor serves that end (its chip's interrupt, its timer).
        if (!changed && received.size() >= change_at) {
            changed = true;
            ++totals_.settings_changes;
            const bool at_sender = at_sender_timer || random.below(2) == 0;
            const StressPort& port = at_sender ? from_port : to_port;
            if (at_sender_timer) {
                wait_for_timer(port);
            } else {
                aim_at_service(port, random);
            }
            if (!core().set_termios(at_sender ? from : to, settings))
                fail(fmt::format("{}: settings refused", port.name()));
        }
        // The files are non-blocking: time passes here, while the bytes travel.
        if (auto got = core().read(to, {.max = 4096, .min = 1, .limit = milliseconds(2)});
            got && !got->bytes.empty()) {
            received.insert(received.end(), got->bytes.begin(), got->bytes.end());
        } else {
            kernel_machine().run_for(milliseconds(1));
        }
        if (kernel_machine().now() > deadline) break;
    }
    // The settings were the same each time: whatever ran meanwhile must not have moved the rate.
    for (const auto& [port, divisor] :
         {std::pair{&from_port, from_divisor}, std::pair{&to_port, to_divisor}}) {
        if (const auto now = chip_divisor(*port); !failure_ && now != divisor) {
            fail(fmt::format("{} ({}) has divisor {:#06x} where its settings put {:#06x}", port->name(),
                             port->chip, now.value_or(0), divisor.value_or(0)));
        }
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
            const auto counters_after = core().get_counters(to);
            const auto sender_counters_after = core().get_counters(from);
            if (counters_before && counters_after &&
                counters_after->rx_chars - counters_before->rx_chars != sent.size()) {
                fail(fmt::format("{} counted {} received characters for {} sent", to_name,
                                 counters_after->rx_chars - counters_before->rx_chars, sent.size()));
            } else if (sender_counters_before && sender_counters_after &&
                       sender_counters_after->tx_chars - sender_counters_before->tx_chars != sent.size()) {
                fail(fmt::format("{} counted {} sent characters for {} written", from_name,
                                 sender_counters_after->tx_chars - sender_counters_before->tx_chars,
                                 sent.size()));
            }
        }
    }

    // DTR at one end is DSR at the other, through the null-modem cable.
    if (!failure_) {
        const bool raise = random.below(2) == 0;
        (void)(raise ? core().raise_modem_lines(from, TIOCM_DTR) : core().lower_modem_lines(from, TIOCM_DTR));
        kernel_machine().run_for(milliseconds(1));
        if (auto lines = core().get_modem_lines(to); lines && ((*lines & TIOCM_DSR) != 0) != raise) {
            fail(fmt::format("{} lowered/raised DTR ({}), {} sees DSR {}", from_name,
                             raise ? "raised" : "lowered", to_name,
                             (*lines & TIOCM_DSR) != 0 ? "on" : "off"));
        }
    }
    if (!failure_ && random.below(6) == 0) {
        ++totals_.breaks;
        (void)core().send_break(from, milliseconds(5));
        kernel_machine().run_for(milliseconds(5));
        (void)core().flush(to, sim::kernel::FlushQueues::input);
    }
    ++totals_.rounds;
}

void StressRun::worker(unsigned cpu, std::vector<std::size_t> pairs, std::uint64_t epoch,
                       sim::hw::TimePoint until) {
    sim::kernel::SplitMix64 random(seed_ * 0x100000001b3ull + cpu * 131 + epoch * 7919);
    for (std::size_t turn = 0; kernel_machine().now() < until && !failure_; ++turn) {
        round(pairs_[pairs[turn % pairs.size()]], random);
    }
}

void StressRun::round(const PortPair& pair, sim::kernel::SplitMix64& random) {
    const bool forward = random.below(2) == 0;
    std::size_t from = forward ? pair.a : pair.b;
    std::size_t to = forward ? pair.b : pair.a;
    for (const std::size_t end : {from, to}) {
        StressPort& port = ports_[end];
        auto file = core().open(port.name(), sim::kernel::OpenMode::nonblocking);
        if (!file) {
            fail(fmt::format("open {} failed: {}", port.name(), file.error().message));
            break;
        }
        port.file = *file;
        port.opened_on = kernel_machine().processors().current_index();
        ++totals_.opens;
    }
    if (!failure_) transfer(pair, forward, random);
    // Either end may go first.
    if (!failure_ && random.below(2) == 0) std::swap(from, to);
    for (const std::size_t end : {from, to}) {
        StressPort& port = ports_[end];
        if (!port.file) continue;
        ++totals_.closes;
        if (sources_) sources_->port_closing(port.chip);
        const int error = core().close(*port.file).error().number;
        port.file.reset();
        if (error != 0) fail(fmt::format("close {} failed: {}", port.name(), error));
    }
}

sim::hw::UartChip* StressRun::chip_of(const StressPort& port) {
    PlacedChip* placed = lab_.machine().hardware().chip(port.chip);
    return placed != nullptr ? placed->chip.get() : nullptr;
}

std::optional<std::uint16_t> StressRun::chip_divisor(const StressPort& port) {
    if (const sim::hw::UartChip* chip = chip_of(port)) return chip->divisor();
    return std::nullopt;
}

// The driver hands its port record to the timers it arms for the port.
std::optional<unsigned long> StressRun::timer_due(const StressPort& port) {
    const auto record = reinterpret_cast<std::uintptr_t>(core().port_at(port.tty));
    for (const timer_list* timer : kernel_machine().timers().pending_with_callback_in(0, UINTPTR_MAX)) {
        if (timer->data == record) return timer->expires;
    }
    return std::nullopt;
}

void StressRun::wait_for_timer(const StressPort& port) {
    if (const auto expires = timer_due(port)) {
        kernel_machine().run_until([this, due = *expires] { return kernel_machine().jiffies() >= due; },
                                   std::chrono::seconds(1));
    }
}

void StressRun::aim_at_service(const StressPort& port, sim::kernel::SplitMix64& random) {
    const auto offset = std::chrono::microseconds(random.below(3) == 0 ? 0 : random.below(8));
    switch (random.below(3)) {
    case 0:
        return;
    case 1:
        if (timer_due(port)) {
            wait_for_timer(port);
            break;
        }
        [[fallthrough]];
    default:
        if (sim::hw::UartChip* chip = chip_of(port); chip != nullptr && port.line != 0) {
            kernel_machine().run_until([chip] { return chip->interrupt_output(); }, milliseconds(20));
        }
        break;
    }
    if (offset.count() != 0) kernel_machine().run_for(offset);
}

std::optional<std::string> StressRun::leftovers() {
    sim::kernel::Machine& machine = kernel_machine();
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
    // Even seeds run in phases: opens and closes started together on several processors, some
    // on a timer's tick, some meeting a refused request. Odd seeds let every processor work its
    // own pairs as busily as it can, so that settings changes meet other ports' interrupts.
    const bool phases = seed_ % 2 == 0;
    const std::uint64_t points = options_.pct_points != 0 ? options_.pct_points : phases ? 50 : 100;
    if (!command(fmt::format("machine bare cpus={} seed={} pct_points={} pct_depth={}", options_.cpus, seed_,
                             points, options_.pct_depth))) {
        return failure_;
    }
    // Before anything is loaded, so that the detector sees every access from the first.
    kernel_machine().watch_races(options_.races);
    for (const std::string& kind_name : options_.ports) {
        const PairKind* kind = kind_named(kind_name);
        for (const std::string& text : kind->setup) {
            if (!command(text)) return failure_;
        }
        // Odd seeds carry them too, so that the race detector sees a backup timer beside
        // settings changes from the first seed on.
        for (const std::string& text : kind->phase_setup) {
            if (!command(text)) return failure_;
        }
        for (const auto& [a, b] : kind->pairs) {
            pairs_.push_back({ports_.size(), ports_.size() + 1});
            for (const ChipAt& end : {a, b}) {
                StressPort port{std::string(end.chip), end.io, kind->line, 0, end.backup_timer, std::nullopt};
                port.removable = !kind->removal.empty();
                ports_.push_back(std::move(port));
            }
        }
        if (kind->line != 0) lines_.push_back(kind->line);
    }
    sim::kernel::Machine& machine = kernel_machine();
    // Lines go to processors other than the one that runs the lab, where there is one.
    machine.interrupts().set_affinity(4, 1);
    machine.interrupts().set_affinity(5, 2);

    if (options_.dump) watch_ = std::make_unique<InterruptWatch>(lab_.machine(), lines_);
    if (options_.races != sim::kernel::RaceMode::off)
        sources_ = std::make_unique<EdgeSourceWatch>(lab_.machine());

    constexpr std::uint64_t epochs = 2;
    for (std::uint64_t epoch = 0; epoch < epochs && !failure_; ++epoch) {
        if (!load_module(epoch == 0)) break;
        watch_chips();
        const sim::hw::TimePoint until = sim::hw::later_by(machine.now(), options_.duration / epochs);
        if (phases) {
            while (machine.now() < until && !failure_) {
                switch (random_.below(4)) {
                case 0:
                    chain_phase();
                    break;
                case 1:
                    timer_phase();
                    break;
                case 2:
                    if (random_.below(3) == 0) {
                        board_phase();
                        break;
                    }
                    [[fallthrough]];
                default:
                    open_and_close(false);
                    break;
                }
                if (!failure_) transfers();
            }
            if (!failure_) open_and_close(true);
            if (failure_) break;
            if (!command("rmmod 8250")) break;
            if (epoch + 1 < epochs) ++totals_.reloads;
            continue;
        }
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

std::string_view race_mode_name(sim::kernel::RaceMode mode) {
    switch (mode) {
    case sim::kernel::RaceMode::off:
        return "off";
    case sim::kernel::RaceMode::stop:
        return "stop";
    case sim::kernel::RaceMode::count:
        return "count";
    }
    return "off";
}

std::string stress_replay_command(const StressOptions& options, std::uint64_t seed) {
    std::string schedule;
    const StressOptions defaults;
    if (options.races != defaults.races)
        schedule += fmt::format(" --races {}", race_mode_name(options.races));
    if (options.pct_points != defaults.pct_points)
        schedule += fmt::format(" --pct-points {}", options.pct_points);
    if (options.pct_depth != defaults.pct_depth)
        schedule += fmt::format(" --pct-depth {}", options.pct_depth);
    return fmt::format("serial-lab stress --cpus {} --seed {} --for {}ms --ports {}{}", options.cpus, seed,
                       std::chrono::duration_cast<milliseconds>(options.duration).count(),
                       joined(options.ports), schedule);
}

namespace {

// The counts of one seed's run, under the names the text line gives them.
JsonObject counts_object(const Totals& totals, unsigned long switches) {
    JsonObject counts;
    counts["opens"] = totals.opens;
    counts["closes"] = totals.closes;
    counts["refused_requests"] = totals.refused_requests;
    counts["rounds"] = totals.rounds;
    counts["bytes"] = totals.bytes;
    counts["settings_changes"] = totals.settings_changes;
    counts["breaks"] = totals.breaks;
    counts["reloads"] = totals.reloads;
    counts["board_removals"] = totals.board_removals;
    counts["placements"] = totals.board_placements;
    counts["switches"] = switches;
    return counts;
}

JsonObject seed_object(const StressOptions& options, std::uint64_t seed, std::string_view result) {
    JsonObject object;
    object["seed"] = seed;
    object["cpus"] = options.cpus;
    object["result"] = result;
    return object;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// What a sweep (or its shard) adds up to.
struct SweepTotals {
    std::uint64_t passed = 0;
    std::uint64_t rounds = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> failed_seed;
    std::string setup;
};

JsonObject summary_object(const StressOptions& options, const SeedRange& range, const SweepTotals& totals,
                          std::string_view result) {
    JsonObject summary;
    summary["result"] = result;
    summary["first_seed"] = range.first;
    summary["seeds"] = range.count;
    summary["passed"] = totals.passed;
    summary["failed"] = totals.failed_seed ? 1 : 0;
    if (totals.failed_seed) summary["failed_seed"] = *totals.failed_seed;
    summary["cpus"] = options.cpus;
    summary["shard"] = fmt::format("{}/{}", options.shard, options.shards);
    summary["sweep_first_seed"] = options.seed;
    summary["sweep_seeds"] = options.seeds;
    summary["rounds"] = totals.rounds;
    summary["bytes"] = totals.bytes;
    summary["setup"] = lines_of(totals.setup);
    JsonObject line;
    line["summary"] = std::move(summary);
    return line;
}

// The last lines of the kernel log, which say what the machine did last.
std::vector<std::string> last_log_lines(Lab& lab) {
    const auto& records = lab.machine().kernel_machine().log().records();
    std::vector<std::string> lines;
    for (std::size_t i = records.size() > 6 ? records.size() - 6 : 0; i < records.size(); ++i) {
        lines.push_back(records[i].text);
    }
    return lines;
}

}  // namespace

Result<StressShard> parse_stress_shard(std::string_view text) {
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        if (digits.empty() || digits.size() > 9) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    const std::size_t slash = text.find('/');
    const auto shard = number(text.substr(0, slash));
    const auto shards = slash == std::string_view::npos ? std::nullopt : number(text.substr(slash + 1));
    if (!shard || !shards)
        return error(
            "not of the form K/N (whole numbers below a billion, like 1/4: the K-th of N parts of the "
            "seeds)");
    if (*shards == 0) return error("N is the number of parts, at least 1");
    if (*shard == 0 || *shard > *shards) return error(fmt::format("K must be from 1 to {}", *shards));
    return StressShard{*shard, *shards};
}

SeedRange shard_seeds(const StressOptions& options) {
    // Part K of N: seeds (K-1)*S/N up to K*S/N of the S, so that sizes differ by one at most.
    // S is at most a million and N below a billion: the products fit.
    const std::uint64_t begin = (options.shard - 1) * options.seeds / options.shards;
    const std::uint64_t end = options.shard * options.seeds / options.shards;
    return SeedRange{options.seed + begin, end - begin};
}

int run_stress(Lab& lab, Session& session, const StressOptions& options) {
    for (const std::string& kind : options.ports) {
        if (kind_named(kind) == nullptr) {
            lab.console().error_line(
                fmt::format("serial-lab stress: no kind of port '{}' (edge, level, polled, fourport)", kind));
            return exit_status::usage;
        }
    }
    // The seeds are counted from --seed on; a count that would pass the last seed would wrap
    // round to 0, which is not what "from" promises.
    if (options.seeds == 0 || options.seeds - 1 > UINT64_MAX - options.seed) {
        lab.console().error_line(
            fmt::format("serial-lab stress: --seeds {} from --seed {} runs past the last seed ({})",
                        options.seeds, options.seed, UINT64_MAX));
        return exit_status::usage;
    }
    if (options.shards == 0 || options.shard == 0 || options.shard > options.shards) {
        lab.console().error_line(
            fmt::format("serial-lab stress: --shard {}/{}: K must be from 1 to N, N at least 1",
                        options.shard, options.shards));
        return exit_status::usage;
    }
    const SeedRange range = shard_seeds(options);
    SweepTotals all;
    std::size_t race_count = 0;
    bool setup_shown = false;
    for (std::uint64_t run_index = 0; run_index < range.count; ++run_index) {
        const std::uint64_t seed = range.first + run_index;
        // A stop of the machine ends the program at once: say first which run it was.
        sim::kernel::set_panic_hook([&lab, &options, &range, &all, seed](std::string_view message) {
            if (!options.json) {
                std::fprintf(stderr, "stress: the machine stopped at seed %llu; replay with: %s\n",
                             static_cast<unsigned long long>(seed),
                             stress_replay_command(options, seed).c_str());
                return;
            }
            JsonObject object = seed_object(options, seed, "stopped");
            object["failure"] = std::string(message);
            object["replay"] = stress_replay_command(options, seed);
            SweepTotals stopped = all;
            stopped.failed_seed = seed;
            lab.console().json(json_line(object) +
                               json_line(summary_object(options, range, stopped, "stopped")));
            std::fflush(stdout);
        });
        StressRun run(lab, session, options, seed);
        const auto failure = run.run();
        const Totals& totals = run.totals();
        const unsigned long switches = lab.machine().kernel_machine().processors().switches();
        if (!setup_shown) {
            // The first seed's setup stands for all: every seed places the same hardware.
            all.setup = run.setup_output();
            if (!options.json) lab.console().write(all.setup);
            setup_shown = true;
        }
        all.rounds += totals.rounds;
        all.bytes += totals.bytes;
        std::size_t seed_races = 0;
        if (const sim::kernel::RaceDetector* races = lab.machine().kernel_machine().races()) {
            for (const std::string& report : races->reports()) {
                lab.console().error_line(fmt::format("stress: seed {}: {}", seed, report));
            }
            seed_races = races->races();
            race_count += seed_races;
        }
        if (options.json) {
            JsonObject object = seed_object(options, seed, failure ? "failed" : "passed");
            object["counts"] = counts_object(totals, switches);
            if (options.races != sim::kernel::RaceMode::off) object["races"] = seed_races;
            if (failure) {
                object["failure"] = *failure;
                object["kernel_log"] = last_log_lines(lab);
            }
            object["replay"] = stress_replay_command(options, seed);
            lab.console().json(json_line(object));
        } else {
            lab.console().print(
                "seed {}: {} cpus, {} opens, {} closes, {} refused requests, {} rounds, {} bytes intact, {} "
                "settings changes, {} breaks, {} reloads, {} board removals, {} placements, {} switches{}\n",
                seed, options.cpus, totals.opens, totals.closes, totals.refused_requests, totals.rounds,
                totals.bytes, totals.settings_changes, totals.breaks, totals.reloads, totals.board_removals,
                totals.board_placements, switches, failure ? "" : ", passed");
        }
        if (failure) {
            sim::kernel::set_panic_hook(nullptr);
            if (options.json) {
                all.failed_seed = seed;
                lab.console().json(json_line(summary_object(options, range, all, "failed")));
                return exit_status::stress_failed;
            }
            lab.console().error_line(fmt::format("stress: seed {} failed: {}", seed, *failure));
            if (options.dump) lab.console().write(run.watch_report());
            for (const std::string& line : last_log_lines(lab)) {
                lab.console().error_line(fmt::format("  kernel log: {}", line));
            }
            lab.console().error_line(fmt::format("replay with: {}", stress_replay_command(options, seed)));
            return exit_status::stress_failed;
        }
        ++all.passed;
    }
    sim::kernel::set_panic_hook(nullptr);
    const auto s = [](auto count) { return count == 1 ? "" : "s"; };
    if (race_count != 0) {
        if (options.json) {
            lab.console().json(json_line(summary_object(options, range, all, "failed")));
        } else {
            lab.console().error_line(fmt::format("stress: {} data race{} found in {} seed{} from {}",
                                                 race_count, s(race_count), range.count, s(range.count),
                                                 range.first));
        }
        return exit_status::stress_failed;
    }
    if (options.json) {
        lab.console().json(json_line(summary_object(options, range, all, "passed")));
        return exit_status::success;
    }
    const std::string part = options.shards == 1
                                 ? std::string{}
                                 : fmt::format(" (part {} of {} of {} seed{} from {})", options.shard,
                                               options.shards, options.seeds, s(options.seeds), options.seed);
    lab.console().print(
        "stress: {} seed{} from {}{} on {} cpu{} passed: {} round{}, {} byte{} moved intact\n", range.count,
        s(range.count), range.first, part, options.cpus, s(options.cpus), all.rounds, s(all.rounds),
        all.bytes, s(all.bytes));
    return exit_status::success;
}

}  // namespace lab
