#include "sim/kernel/irq/interrupts.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"
#include "sim/kernel/files/virtual_files.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"

// The register frame handed to handlers. Nothing here reads it; handlers get a valid pointer
// all the same, as they would from the kernel's interrupt entry.
struct pt_regs {
    unsigned long ip;
};

namespace sim::kernel {
namespace {

hw::InterruptLine as_line(unsigned line) { return static_cast<hw::InterruptLine>(line); }

static_assert(max_cpus <= irq_count_columns, "a count column for every processor");

// What a user writes ends with the shell's new line; surrounding blanks mean nothing either.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A decimal processor number below 32, or nothing.
std::optional<unsigned> cpu_number(std::string_view text) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= 32) return std::nullopt;
    return value;
}

// Out of line, so that a handler call that returns as it should keeps a small frame; the stop
// names the place that checked.
[[noreturn, gnu::noinline, gnu::cold]] void stop_on_preemption_change(unsigned line, std::int32_t before,
                                                                      std::int32_t after, CallSite where) {
    kernel_panic(fmt::format("the handler of irq {} changed the preemption count from {:#x} to {:#x}", line,
                             before, after),
                 where);
}

}  // namespace

Interrupts::Interrupts(Machine& machine, IrqLimits limits)
    : machine_(machine), cpus_(machine.processors()), limits_(limits) {}

void Interrupts::note_handlers_changed() {
    constexpr std::size_t word_bits = hw::InterruptController::pending_word_bits;
    served_.clear();
    for (auto& [line, state] : lines_) {
        if (state.actions.empty()) continue;
        const std::size_t word = line / word_bits;
        if (served_.empty() || served_.back().word != word) served_.push_back(ServedWord{word, 0, {}});
        served_.back().lines |= std::uint64_t{1} << (line % word_bits);
        served_.back().states[line % word_bits] = &state;
    }
    dirty_ = all_cpus_;
}

Interrupts::LineState& Interrupts::line_state(unsigned line) {
    auto [at, inserted] = lines_.try_emplace(line);
    if (inserted) at->second.cpu = line % machine_.processors().count();
    return at->second;
}

unsigned Interrupts::affinity(unsigned line) const {
    const auto found = lines_.find(line);
    if (found != lines_.end()) return found->second.cpu;
    return line % machine_.processors().count();
}

void Interrupts::set_processor_count(unsigned count) {
    all_cpus_ = count >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
    dirty_ = all_cpus_;
}

void Interrupts::set_affinity(unsigned line, unsigned cpu) {
    LineState& state = line_state(line);
    state.cpu = cpu % machine_.processors().count();
    state.cpu_set = true;
    state.mask = 0;
    dirty_ = all_cpus_;
}

std::uint32_t Interrupts::affinity_mask(unsigned line) const {
    const auto found = lines_.find(line);
    if (found != lines_.end() && found->second.mask != 0) return found->second.mask;
    return std::uint32_t{1} << affinity(line);
}

int Interrupts::set_affinity_mask(unsigned line, std::uint32_t mask) {
    const unsigned count = machine_.processors().count();
    const std::uint32_t present = count >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
    // As a kernel does: processors the machine lacks are dropped, so one list serves machines
    // of any size, as long as it names at least one that is there.
    mask &= present;
    if (mask == 0) return -kerr::inval;
    LineState& state = line_state(line);
    state.cpu = static_cast<unsigned>(std::countr_zero(mask));
    state.cpu_set = true;
    state.mask = mask;
    dirty_ = all_cpus_;
    return 0;
}

std::string Interrupts::affinity_text(unsigned line) const {
    // As many hex digits as the processors need, as the kernel shows a mask of them.
    const unsigned digits = (machine_.processors().count() + 3) / 4;
    return fmt::format("{:0{}x}\n", affinity_mask(line), digits);
}

std::string Interrupts::affinity_list_text(unsigned line) const {
    const std::uint32_t mask = affinity_mask(line);
    std::string text;
    for (unsigned cpu = 0; cpu < 32; ++cpu) {
        if ((mask & (std::uint32_t{1} << cpu)) == 0) continue;
        unsigned last = cpu;
        while (last + 1 < 32 && (mask & (std::uint32_t{1} << (last + 1))) != 0) ++last;
        if (!text.empty()) text += ',';
        text += last == cpu ? fmt::format("{}", cpu) : fmt::format("{}-{}", cpu, last);
        cpu = last;
    }
    return text + '\n';
}

int Interrupts::write_affinity(unsigned line, std::string_view text) {
    text = trimmed(text);
    // Eight hex digits at most: a 32-bit mask, with no sign and no 0x.
    if (text.empty() || text.size() > 8) return -kerr::inval;
    std::uint32_t mask = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 16);
    if (error != std::errc{} || end != text.data() + text.size()) return -kerr::inval;
    return set_affinity_mask(line, mask);
}

int Interrupts::write_affinity_list(unsigned line, std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return -kerr::inval;
    std::uint32_t mask = 0;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty()) return -kerr::inval;  // "1,"
        const std::size_t dash = item.find('-');
        const auto first = cpu_number(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : cpu_number(item.substr(dash + 1));
        if (!first || !last || *last < *first) return -kerr::inval;
        for (unsigned cpu = *first; cpu <= *last; ++cpu) mask |= std::uint32_t{1} << cpu;
    }
    return set_affinity_mask(line, mask);
}

void Interrupts::add_files(VirtualFiles& files) {
    files_ = &files;
    for (unsigned line = 0; line < irq_proc_lines; ++line) add_line_files(line);
}

void Interrupts::add_line_files(unsigned line) {
    if (files_ == nullptr) return;
    const std::string folder = fmt::format("/proc/irq/{}/", line);
    // A line's files are made once: a later request finds them there.
    files_->add(
        folder + "smp_affinity", [this, line] { return affinity_text(line); },
        [this, line](std::string_view text) { return write_affinity(line, text); }, 0644);
    files_->add(
        folder + "smp_affinity_list", [this, line] { return affinity_list_text(line); },
        [this, line](std::string_view text) { return write_affinity_list(line, text); }, 0644);
}

int Interrupts::request(unsigned line, irq_handler_t handler, unsigned long flags, const char* name,
                        void* dev_id, const void* caller) {
    if (line >= nr_irq_lines || handler == nullptr) return -kerr::inval;
    // A shared handler is told apart from the others by its cookie; without one free_irq could
    // not find it again.
    if ((flags & IRQF_SHARED) != 0 && dev_id == nullptr) return -kerr::inval;
    machine_.locks().might_sleep("request_irq", caller);
    if (auto error = machine_.faults().check(FaultPoint::request_irq)) return *error;
    LineState& state = line_state(line);
    if (!state.actions.empty()) {
        const bool all_share =
            (flags & IRQF_SHARED) != 0 &&
            std::all_of(state.actions.begin(), state.actions.end(),
                        [](const IrqActionInfo& a) { return (a.flags & IRQF_SHARED) != 0; });
        if (!all_share) {
            machine_.log().write(fmt::format("<3>IRQ handler type mismatch for IRQ {}\n", line));
            return -kerr::busy;
        }
    }
    state.actions.push_back(IrqActionInfo{handler, flags, name != nullptr ? name : "", dev_id});
    if (line >= irq_proc_lines) add_line_files(line);
    if (state.actions.size() == 1) {
        // The first handler starts the line afresh, also after it was disabled as stuck.
        state.disabled = false;
        state.window = state.unhandled = 0;
        state.burst = state.burst_unhandled = 0;
    }
    note_handlers_changed();
    return 0;
}

void Interrupts::free(unsigned line, void* dev_id, const void* caller) {
    if (line >= nr_irq_lines) {
        machine_.log().write(fmt::format("<3>Trying to free IRQ {} which does not exist\n", line));
        return;
    }
    machine_.locks().might_sleep("free_irq", caller);
    // The handlers may be running on another processor: they return before the line goes.
    for (auto busy = lines_.find(line); busy != lines_.end() && busy->second.in_progress;
         busy = lines_.find(line)) {
        machine_.wait_for_other_cpu(fmt::format("irq {} handlers to return (free_irq)", line));
    }
    const auto found = lines_.find(line);
    if (found != lines_.end()) {
        auto& actions = found->second.actions;
        const auto action = std::find_if(actions.begin(), actions.end(),
                                         [dev_id](const IrqActionInfo& a) { return a.dev_id == dev_id; });
        if (action != actions.end()) {
            actions.erase(action);
            note_handlers_changed();
            return;
        }
    }
    machine_.log().write(fmt::format("<3>Trying to free already-free IRQ {}\n", line));
}

void Interrupts::deliver_pending() {
    constexpr std::size_t word_bits = hw::InterruptController::pending_word_bits;
    // The processor and the controller are found again on each lap rather than kept across the
    // handlers' calls: the handlers return on the processor that took the interrupt.
    while (machine_.cpu().irqs_enabled()) {
        const unsigned me = cpus_.current_index();
        const hw::InterruptController& controller = machine_.interrupt_controller();
        dirty_ &= ~(std::uint32_t{1} << me);
        // The lowest line that is pending, has handlers and may be served here now.
        unsigned line = 0;
        LineState* next = nullptr;
        for (const ServedWord& served : served_) {
            for (std::uint64_t candidates = controller.pending_word(served.word) & served.lines;
                 candidates != 0 && next == nullptr; candidates &= candidates - 1) {
                const auto bit = static_cast<unsigned>(std::countr_zero(candidates));
                LineState* const state = served.states[bit];
                if (state->in_progress || state->disabled || state->cpu != me) continue;
                line = static_cast<unsigned>(served.word * word_bits) + bit;
                next = state;
            }
            if (next != nullptr) break;
        }
        if (next == nullptr) return;
        handle(line, *next);
    }
}

// After every handler lap: inline, the rare reports out of line.
[[gnu::always_inline]] inline void Interrupts::note_interrupt(unsigned line, LineState& state, int result) {
    const hw::TimePoint now = machine_.now();
    const bool unhandled = (result & IRQ_HANDLED) == 0;
    if (state.burst != 0 && state.burst_time == now) {
        ++state.burst;
        if (unhandled) ++state.burst_unhandled;
    } else {
        state.burst_time = now;
        state.burst = 1;
        state.burst_unhandled = unhandled ? 1 : 0;
    }
    if (unhandled) ++state.unhandled;
    ++state.window;
    // Nothing can change while virtual time stands still: a line still asserted after this many
    // rounds at one instant would be served forever.
    if (state.burst >= limits_.storm_limit && machine_.interrupt_controller().pending(as_line(line))) {
        report_and_disable(line, state, state.burst_unhandled == state.burst);
        return;
    }
    if (state.window >= limits_.unhandled_window) {
        if (state.unhandled > limits_.unhandled_limit) {
            report_and_disable(line, state, true);
            return;
        }
        state.window = state.unhandled = 0;
    }
}

// Inline in the one delivery loop that calls it.
[[gnu::always_inline]] inline void Interrupts::handle(unsigned line, LineState& state) {
    Cpu& cpu = machine_.cpu();
    hw::InterruptController& controller = machine_.interrupt_controller();
    if (controller.trigger(as_line(line)) == hw::Trigger::edge) controller.acknowledge(as_line(line));
    state.in_progress = true;
    ++state.count;
    ++state.per_cpu[machine_.processors().current_index()];
    const bool irqs_were_enabled = cpu.irqs_enabled();
    cpu.set_irqs_enabled(false);
    const std::int32_t preempt_before = cpu.thread()->preempt_count;
    cpu.enter_hardirq(line);
    if (state.latency.any()) [[unlikely]]
        wait_latency(state);
    RaceDetector* const races = machine_.races();
    if (races != nullptr) [[unlikely]]
        races->handler_starts(line);
    pt_regs regs{0};
    int result = IRQ_NONE;
    // Handlers cannot come or go meanwhile: request_irq and free_irq stop the machine in
    // interrupt context.
    const IrqActionInfo* const last = state.actions.data() + state.actions.size();
    for (const IrqActionInfo* action = state.actions.data(); action != last; ++action) {
        // Only what the call needs is copied: the name stays where it is.
        const irq_handler_t handler = action->handler;
        void* const dev_id = action->dev_id;
        const int returned = handler(static_cast<int>(line), dev_id, &regs);
        if (returned != IRQ_NONE && returned != IRQ_HANDLED && !state.bogus_reported) [[unlikely]]
            report_bogus_return(line, state, returned);
        result |= returned;
    }
    machine_.locks().expect_no_spin_locks_lazily(
        hardirq_context_id(line), [line] { return fmt::format("the handler of irq {}", line); });
    // What the handlers' calls would have had to keep is found again: the same processor, the
    // same detector.
    if (RaceDetector* const watching = machine_.races(); watching != nullptr) [[unlikely]]
        watching->handler_ends(line);
    Cpu& after = machine_.cpu();
    after.exit_hardirq();
    if (after.thread()->preempt_count != preempt_before) [[unlikely]]
        stop_on_preemption_change(line, preempt_before, after.thread()->preempt_count, CallSite::here());
    after.set_irqs_enabled(irqs_were_enabled);
    state.in_progress = false;
    dirty_ = all_cpus_;
    if (cpus_.several()) machine_.processors().wake_lock_waiters();
    note_interrupt(line, state, result);
}

void Interrupts::set_latency(unsigned line, const IrqLatency& latency) {
    LineState& state = line_state(line);
    state.latency = latency;
    state.jitter_draws = latency.seed;
}

IrqLatency Interrupts::latency(unsigned line) const {
    const auto found = lines_.find(line);
    return found == lines_.end() ? IrqLatency{} : found->second.latency;
}

void Interrupts::wait_latency(LineState& state) {
    hw::Duration wait = state.latency.latency;
    if (state.latency.jitter > hw::Duration::zero()) {
        // splitmix64: the same draws on every host, whatever its standard library.
        std::uint64_t z = (state.jitter_draws += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        const auto span = static_cast<std::uint64_t>(state.latency.jitter.count()) + 1;
        wait += hw::Duration{static_cast<hw::Duration::rep>(z % span)};
    }
    machine_.stall(wait);
}

void Interrupts::report_bogus_return(unsigned line, LineState& state, int returned) {
    state.bogus_reported = true;
    machine_.log().write(
        fmt::format("<3>irq event {}: bogus return value {:x}\n", line, static_cast<unsigned>(returned)));
}

void Interrupts::report_and_disable(unsigned line, LineState& state, bool nobody_cared) {
    KernelLog& log = machine_.log();
    if (nobody_cared) {
        log.write(fmt::format("<3>irq {}: nobody cared (try booting with the \"irqpoll\" option)\n", line));
    } else {
        log.write(
            fmt::format("<3>irq {}: still asserted after {} rounds of its handlers at one "
                        "instant\n",
                        line, state.burst));
    }
    log.write("<3>handlers:\n");
    for (const IrqActionInfo& action : state.actions) {
        log.write(fmt::format("<3>[<{}>] ({})\n", reinterpret_cast<const void*>(action.handler),
                              describe_address(reinterpret_cast<const void*>(action.handler))));
    }
    log.write(fmt::format("<0>Disabling IRQ #{}\n", line));
    state.disabled = true;
    state.window = state.unhandled = 0;
    state.burst = state.burst_unhandled = 0;
}

unsigned long Interrupts::probe_on(const void* caller) {
    machine_.locks().might_sleep("probe_irq_on", caller);
    if (probing_) {
        kernel_panic(
            fmt::format("probe_irq_on while an earlier probe is still running; called "
                        "from {}",
                        describe_address(caller)));
    }
    probing_ = true;
    probe_candidates_.clear();
    hw::InterruptController& controller = machine_.interrupt_controller();
    unsigned long mask = 0;
    // Line 0 is the system timer's on a PC and is never a probe answer (0 means "none").
    for (unsigned line = 1; line < nr_irq_lines; ++line) {
        const auto found = lines_.find(line);
        if (found != lines_.end() && !found->second.actions.empty()) continue;
        const hw::InterruptLine l = as_line(line);
        if (controller.trigger(l) == hw::Trigger::level) {
            if (controller.level(l)) continue;  // asserted already: it says nothing
        } else if (controller.pending(l)) {
            // An old edge is consumed now, as a kernel that unmasks the line for the probe
            // takes it; the line sits this probe out as spurious.
            controller.acknowledge(l);
            continue;
        }
        probe_candidates_.push_back(line);
        if (line < 32) mask |= 1ul << line;
    }
    controller.clear_edge_history();
    return mask;
}

int Interrupts::probe_off(unsigned long, const void* caller) {
    if (!probing_) {
        kernel_panic(
            fmt::format("probe_irq_off without probe_irq_on; called from {}", describe_address(caller)));
    }
    probing_ = false;
    hw::InterruptController& controller = machine_.interrupt_controller();
    int found = 0;
    int fired = 0;
    for (unsigned line : probe_candidates_) {
        const auto state = lines_.find(line);
        if (state != lines_.end() && !state->second.actions.empty()) continue;
        const hw::InterruptLine l = as_line(line);
        const bool edge = controller.trigger(l) == hw::Trigger::edge;
        if (!(edge ? controller.rose_since_cleared(l) : controller.level(l))) continue;
        if (fired++ == 0) found = static_cast<int>(line);
        // The probe took the interrupt; it must not come back as a stale one later.
        if (edge) controller.acknowledge(l);
    }
    probe_candidates_.clear();
    return fired > 1 ? -found : found;
}

std::string Interrupts::proc_interrupts() const {
    const hw::InterruptController& controller = machine_.interrupt_controller();
    const Processors& cpus = machine_.processors();
    // A column per processor, each count right-aligned under its name.
    std::string out = "           ";
    for (unsigned i = 0; i < cpus.count(); ++i) {
        out += fmt::format("CPU{:<8}", cpus.at(i).number());
    }
    if (cpus.count() > 1) {
        while (out.ends_with(' ')) out.pop_back();
    }
    out += '\n';
    auto counts = [&cpus](const auto& per_cpu) {
        std::string text = fmt::format("{:10}", per_cpu[0]);
        for (unsigned i = 1; i < cpus.count(); ++i) text += fmt::format(" {:10}", per_cpu[i]);
        return text;
    };
    const std::array<std::uint64_t, irq_count_columns> none{};
    for (const auto& [line, state] : lines_) {
        if (state.actions.empty()) continue;
        const bool edge = controller.trigger(as_line(line)) == hw::Trigger::edge;
        out += fmt::format("{:3}: {}  {:>14}  ", line,
                           cpus.count() > 1 ? counts(state.per_cpu) : fmt::format("{:10}", state.count),
                           edge ? "IO-APIC-edge" : "IO-APIC-level");
        for (std::size_t i = 0; i < state.actions.size(); ++i) {
            if (i != 0) out += ", ";
            out += state.actions[i].name;
        }
        out += '\n';
    }
    out += fmt::format("NMI: {}\n", counts(none));
    out += fmt::format("ERR: {:10}\n", 0);
    return out;
}

std::uint64_t Interrupts::count(unsigned line) const {
    const auto found = lines_.find(line);
    return found == lines_.end() ? 0 : found->second.count;
}

std::uint64_t Interrupts::count_on(unsigned line, unsigned cpu) const {
    const auto found = lines_.find(line);
    return found == lines_.end() || cpu >= irq_count_columns ? 0 : found->second.per_cpu[cpu];
}

bool Interrupts::disabled(unsigned line) const {
    const auto found = lines_.find(line);
    return found != lines_.end() && found->second.disabled;
}

bool Interrupts::in_progress(unsigned line) const {
    const auto found = lines_.find(line);
    return found != lines_.end() && found->second.in_progress;
}

std::vector<IrqActionInfo> Interrupts::actions(unsigned line) const {
    const auto found = lines_.find(line);
    return found == lines_.end() ? std::vector<IrqActionInfo>{} : found->second.actions;
}

std::vector<unsigned> Interrupts::active_lines() const {
    std::vector<unsigned> out;
    for (const auto& [line, state] : lines_) {
        if (!state.actions.empty()) out.push_back(line);
    }
    return out;
}

std::vector<std::pair<unsigned, IrqActionInfo>> Interrupts::remove_actions_in(std::uintptr_t low,
                                                                              std::uintptr_t high) {
    std::vector<std::pair<unsigned, IrqActionInfo>> removed;
    const auto inside = [&](const void* p) {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return at >= low && at < high;
    };
    for (auto& [line, state] : lines_) {
        // The line is captured by copy: clang before 16 cannot capture a structured binding.
        std::erase_if(state.actions, [&, line = line](const IrqActionInfo& action) {
            if (!inside(reinterpret_cast<const void*>(action.handler)) && !inside(action.dev_id)) {
                return false;
            }
            removed.emplace_back(line, action);
            return true;
        });
    }
    if (!removed.empty()) note_handlers_changed();
    return removed;
}

}  // namespace sim::kernel
