// The kernel's side of interrupts: handlers per line with the sharing rule, delivery to the
// simulated processor, the per-line counts of /proc/interrupts, line autoprobing, and the guard
// against a line that stays asserted without being served.
//
// Delivery happens at delivery points (after each bus access, when local interrupts are enabled
// again, during busy-waits and from the run loop) whenever local interrupts are enabled: the
// lowest pending line that has handlers, is not disabled and whose handlers are not already
// running is served. Handlers run in hard-interrupt context with local interrupts disabled; an
// edge line's latch is acknowledged before they run.
//
// With several processors each line goes to one of them (its affinity: line number modulo the
// processor count unless set), and is served only at that processor's delivery points. A line
// whose handlers run on one processor is not served on another meanwhile, and free_irq waits for
// handlers running elsewhere to return, as the kernel's does.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/serial/kernel/interrupt.h"
#include "sim/hw/event_queue.h"
#include "sim/hw/interrupt_controller.h"
#include "sim/kernel/cpu/processors.h"

namespace sim::kernel {

class Machine;
class VirtualFiles;

// Processors a line's counts are kept for, one column each in /proc/interrupts.
inline constexpr unsigned irq_count_columns = 8;
// The lines that have a /proc/irq/N folder: the PC's sixteen.
inline constexpr unsigned irq_proc_lines = 16;

struct IrqLimits {
    // Deliveries of one line at the same virtual instant after which a line that is still
    // pending is taken for stuck and disabled (nothing can have changed in between).
    unsigned storm_limit = 1000;
    // The kernel's spurious-interrupt rule: of `unhandled_window` deliveries, more than
    // `unhandled_limit` that no handler served disable the line.
    unsigned unhandled_window = 100000;
    unsigned unhandled_limit = 99900;
};

// A loaded machine's delay from a line's assertion to its handlers' start: the processor spends
// it on that line's entry, with local interrupts off, before the handlers run.
struct IrqLatency {
    hw::Duration latency{};
    hw::Duration jitter{};  // up to this much more, drawn for each interrupt from the seed
    std::uint64_t seed = 1;

    bool any() const { return latency > hw::Duration::zero() || jitter > hw::Duration::zero(); }
    friend bool operator==(const IrqLatency&, const IrqLatency&) = default;
};

struct IrqActionInfo {
    irq_handler_t handler = nullptr;
    unsigned long flags = 0;
    std::string name;
    void* dev_id = nullptr;
};

class Interrupts {
public:
    Interrupts(Machine& machine, IrqLimits limits);

    int request(unsigned line, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id,
                const void* caller);
    void free(unsigned line, void* dev_id, const void* caller);

    // A delivery point: serves pending lines while local interrupts are enabled. Reached after
    // every bus access and run-loop step, so the common answer (nothing changed for this
    // processor since its last look) is one test.
    void delivery_point() {
        if ((dirty_ & (std::uint32_t{1} << cpus_.current_index())) != 0) [[unlikely]]
            deliver_pending();
    }
    // Something changed that may make a line deliverable, on any processor.
    void mark_dirty() { dirty_ = all_cpus_; }
    // Nonzero while a delivery point may have something to do on some processor: on a machine
    // with one processor the bus calls in only then.
    const std::uint32_t* delivery_wanted() const { return &dirty_; }
    // The processors there are, as a mask of one bit each; called once as the machine is built.
    void set_processor_count(unsigned count);

    // The processor (index) line `line` is delivered to.
    unsigned affinity(unsigned line) const;
    void set_affinity(unsigned line, unsigned cpu);
    // The processors a line may go to, one bit each; it goes to the lowest of them.
    std::uint32_t affinity_mask(unsigned line) const;
    // 0, or -EINVAL for a mask naming none of the machine's processors (nothing changes then).
    // Processors it names that the machine does not have are left out.
    int set_affinity_mask(unsigned line, std::uint32_t mask);
    // /proc/irq/N/smp_affinity (a hex mask) and smp_affinity_list ("0,2-3"), read and written.
    std::string affinity_text(unsigned line) const;
    std::string affinity_list_text(unsigned line) const;
    int write_affinity(unsigned line, std::string_view text);
    int write_affinity_list(unsigned line, std::string_view text);
    // The /proc/irq/N files of every line in irq_proc_lines; a line above them gets its own when
    // its first handler is requested, and keeps them, as its descriptor stays once made.
    void add_files(VirtualFiles& files);

    // The same seed gives the same delays, interrupt by interrupt, from the moment it is set.
    void set_latency(unsigned line, const IrqLatency& latency);
    IrqLatency latency(unsigned line) const;

    unsigned long probe_on(const void* caller);
    int probe_off(unsigned long mask, const void* caller);
    bool probing() const { return probing_; }

    std::string proc_interrupts() const;
    std::uint64_t count(unsigned line) const;
    // Of them, those served on processor `cpu`.
    std::uint64_t count_on(unsigned line, unsigned cpu) const;
    bool disabled(unsigned line) const;
    bool in_progress(unsigned line) const;
    std::vector<IrqActionInfo> actions(unsigned line) const;
    // Lines that have at least one handler, ascending.
    std::vector<unsigned> active_lines() const;
    // Handlers or cookies in [low, high): what an unloading module left behind. Removes them.
    std::vector<std::pair<unsigned, IrqActionInfo>> remove_actions_in(std::uintptr_t low,
                                                                      std::uintptr_t high);

private:
    struct LineState {
        std::vector<IrqActionInfo> actions;
        bool in_progress = false;
        bool disabled = false;
        bool bogus_reported = false;
        std::uint64_t count = 0;
        std::array<std::uint64_t, irq_count_columns> per_cpu{};
        unsigned window = 0;
        unsigned unhandled = 0;
        hw::TimePoint burst_time{};
        unsigned burst = 0;
        unsigned burst_unhandled = 0;
        unsigned cpu = 0;  // the processor it is delivered to
        bool cpu_set = false;
        std::uint32_t mask = 0;  // as set from /proc/irq/N; 0: just `cpu`
        IrqLatency latency{};
        std::uint64_t jitter_draws = 0;  // the generator of the latency's jitter
    };

    LineState& line_state(unsigned line);
    void add_line_files(unsigned line);
    VirtualFiles* files_ = nullptr;
    void deliver_pending();
    // Rebuilds `served_` after handlers came or went.
    void note_handlers_changed();

    void handle(unsigned line, LineState& state);
    [[gnu::noinline, gnu::cold]] void wait_latency(LineState& state);
    void note_interrupt(unsigned line, LineState& state, int result);
    [[gnu::noinline, gnu::cold]] void report_bogus_return(unsigned line, LineState& state, int returned);
    void report_and_disable(unsigned line, LineState& state, bool nobody_cared);

    Machine& machine_;
    const Processors& cpus_;
    IrqLimits limits_;
    std::map<unsigned, LineState> lines_;
    // The lines that have handlers, by word of the controller's pending map, ascending: a delivery
    // point looks at each word's pending and served lines together (map nodes stay where they
    // are, so the pointers hold until the next change of handlers).
    struct ServedWord {
        std::size_t word;
        std::uint64_t lines;  // bit n: line word * 64 + n has handlers
        std::array<LineState*, hw::InterruptController::pending_word_bits> states;
    };
    std::vector<ServedWord> served_;
    // Per processor: something may have become deliverable since its last delivery point.
    std::uint32_t all_cpus_ = ~std::uint32_t{0};
    std::uint32_t dirty_ = all_cpus_;
    bool probing_ = false;
    std::vector<unsigned> probe_candidates_;
};

}  // namespace sim::kernel
