// A simulated machine: the hardware base (event queue and virtual clock, bus, interrupt
// controller), one processor or several (see cpu/processors.h), and the kernel substitute that the driver
// module binds to (log, locks, time and timers, interrupts, resources and mappings, platform bus, module
// loader and parameters, virtual files, fault injection, the kernel symbol table).
//
// The kernel services with C linkage reach the machine through Machine::current(). A machine
// makes itself current when it is built and hands back to the one before when it goes;
// MachineScope switches for a while.
//
// The process side is single-threaded: code that would sleep in a real kernel waits by running
// the machine (`run_for`, `run_until` with a predicate, e.g. a wait queue's wake count moving).
// Timers fire only from these run loops, in softirq context.
//
// With several processors (`MachineSettings::cpus`), the caller's code runs on processor 0 and
// tasks handed to the others (`run_on`) run on theirs; the run loops and busy-waits of one
// processor let the others run, and virtual time moves on only when none of them can. Each
// processor runs the timers it armed and the interrupt lines given to it.
//
//     sim::kernel::Machine machine;              // HZ 250, module folder of the build
//     machine.modules().load("8250", "nr_uarts=8");
//     machine.run_for(std::chrono::milliseconds(100));
//     std::string text = machine.files().read("/proc/ioports").value();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drivers/serial/kernel/platform_device.h"
#include "sim/hw/bus.h"
#include "sim/hw/event_queue.h"
#include "sim/hw/interrupt_controller.h"
#include "sim/kernel/base/faults.h"
#include "sim/kernel/base/function_ref.h"
#include "sim/kernel/cpu/cpu.h"
#include "sim/kernel/cpu/processors.h"
#include "sim/kernel/cpu/schedule.h"
#include "sim/kernel/files/virtual_files.h"
#include "sim/kernel/irq/interrupts.h"
#include "sim/kernel/locks/lock_checker.h"
#include "sim/kernel/log/kernel_log.h"
#include "sim/kernel/module/module_loader.h"
#include "sim/kernel/module/symbol_table.h"
#include "sim/kernel/platform/platform_bus.h"
#include "sim/kernel/race/race_mode.h"
#include "sim/kernel/resources/io_mappings.h"
#include "sim/kernel/resources/resource_tree.h"
#include "sim/kernel/time/timers.h"
#include "sim/kernel/work/work_queue.h"

namespace sim::kernel {

// The folder the build puts module files in.
std::filesystem::path default_module_dir();

struct MachineSettings {
    unsigned hz = 250;
    unsigned cpu = 0;
    unsigned long initial_jiffies = 0;
    std::filesystem::path module_dir = default_module_dir();
    // Lock orders that hold from the first lock taken, beside those the checker learns as it
    // goes. Whoever loads a module declares its orders here (the lab and the driver's tests do).
    std::vector<LockOrderRule> lock_order;
    IrqLimits irq{};
    // Busy-waiting this long with local interrupts disabled, without touch_nmi_watchdog, is
    // reported as a lock-up.
    hw::Duration lockup_limit = std::chrono::seconds(5);
    // The kernel log's ring, in bytes (log_buf_len); at least 4 KiB.
    std::size_t log_bytes = default_log_bytes;
    // Processors, 1 to max_cpus, and how they take turns.
    unsigned cpus = 1;
    ScheduleSettings schedule{};
    // A processor spinning on a lock this long stops the machine with every processor's locks
    // and kernel calls: the holder is not coming back.
    hw::Duration spin_limit = std::chrono::seconds(2);
    // The lock checker's checks (order, interrupt state, sleeping under a lock, locks left held);
    // off only for speed, by whoever asks. Locks still lock either way.
    bool checks = true;
};

inline constexpr unsigned max_cpus = 8;

// Something that hangs off a machine for its whole life (the serial core, the tty layer).
// Created on first use with `T(Machine&)`, destroyed newest first after every module has been
// unloaded.
class RaceDetector;

class Subsystem {
public:
    virtual ~Subsystem() = default;
};

class Machine {
public:
    explicit Machine(MachineSettings settings = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the kernel services act on; stops if there is none. Every kernel service asks,
    // so the answer is inline.
    static Machine& current() {
        if (current_ == nullptr) [[unlikely]]
            no_current_machine();
        return *current_;
    }
    static Machine* current_or_null() { return current_; }
    // The current machine where it is known to be there: found again after a call rather than
    // kept across it.
    static Machine& current_known() { return *current_; }
    void make_current();

    const MachineSettings& settings() const { return settings_; }

    hw::EventQueue& events() { return events_; }
    hw::Bus& bus() { return bus_; }
    hw::InterruptController& interrupt_controller() { return controller_; }
    // The processor running the caller.
    Cpu& cpu() { return cpus_.current(); }
    const Cpu& cpu() const { return cpus_.current(); }
    Processors& processors() { return cpus_; }
    KernelLog& log() { return log_; }
    LockChecker& locks() { return locks_; }
    Timers& timers() { return timers_; }
    Interrupts& interrupts() { return interrupts_; }
    ResourceTree& ioports() { return ioports_; }
    ResourceTree& iomem() { return iomem_; }
    IoMappings& mappings() { return mappings_; }
    PlatformBus& platform() { return platform_; }
    ModuleLoader& modules() { return modules_; }
    SymbolTable& symbols() { return symbols_; }
    VirtualFiles& files() { return files_; }
    FaultInjector& faults() { return faults_; }
    // Deferred work (the kernel's work queue), run by the run loop in process context.
    WorkQueue& work() { return work_; }
    // The race detector, or null while races go unwatched (the default: it costs time on every
    // watched access). Turned on before anything is loaded, it sees every access from the first.
    RaceDetector* races() { return races_.get(); }
    void watch_races(RaceMode mode);
    // Whether any machine has a race detector: the I/O services ask on every access before
    // anything else, so that unwatched accesses pay one test of a plain word.
    static bool races_watched_anywhere() { return machines_watching_races_ != 0; }
    // The current machine while no machine watches races, else null (no machine, or accesses
    // are to be noted first): what a port access asks, so that the common one makes one test.
    static Machine* current_unwatched() { return current_unwatched_; }
    // The current machine when it has one processor, else null (no machine, or several
    // processors, whose lock operations are preemption points): what a lock operation asks, so
    // that the common one makes one test.
    static Machine* current_with_one_cpu() { return current_with_one_cpu_; }

    // Time.
    hw::TimePoint now() const { return events_.now(); }
    unsigned hz() const { return settings_.hz; }
    // Ticks since boot. Asked on every step and by every timer call: the tick now() lies in is
    // kept with its bounds, so the common answer is two comparisons.
    std::uint64_t ticks() const {
        const std::int64_t since_boot = now().time_since_epoch().count();
        if (since_boot >= tick_cache_.start && since_boot < tick_cache_.next_start) return tick_cache_.tick;
        return ticks_moved(since_boot);
    }
    unsigned long jiffies() const { return settings_.initial_jiffies + ticks(); }
    // When `tick` begins. The next tick, the one a timer usually waits for, is known already.
    hw::TimePoint tick_start(std::uint64_t tick) const {
        if (tick == tick_cache_.tick + 1 && tick_cache_.next_start > 0)
            return hw::TimePoint(hw::Duration(tick_cache_.next_start));
        return tick_start_computed(tick);
    }

    // The run loop of the process side: hardware events, timer callbacks (softirq context) and
    // interrupts, in time order, until `duration` has passed. Deferred work queued meanwhile
    // runs between the steps, in process context.
    void run_for(hw::Duration duration);
    // Runs until `done` holds (checked before anything runs and after every step) or `limit`
    // has passed; returns whether it holds. Both stop early for a pending signal.
    bool run_until(FunctionRef<bool()> done, hw::Duration limit);
    // A signal for the process that runs the machine (the user's Ctrl-C), raised from outside
    // through the flag given here. While it is pending the run loops stop at the instant they
    // have reached instead of at their target, and the serial core's sleeping calls return
    // -EINTR, as an interruptible sleep does. Whoever raised it takes it back.
    void set_signal_source(const std::atomic<bool>* pending) { signal_source_ = pending; }
    bool signal_pending() const {
        return signal_source_ != nullptr && signal_source_->load(std::memory_order_relaxed);
    }
    // A busy-wait of the running code: time passes and hardware events happen, interrupts are
    // taken if local interrupts are enabled; timers do not run.
    void busy_wait(hw::Duration duration);
    // Time the running processor spends elsewhere before it goes on (the entry of an interrupt
    // on a loaded machine): as a busy-wait, but not the running code spinning.
    void stall(hw::Duration duration);
    // touch_nmi_watchdog: the lock-up detector starts counting afresh.
    void touch_watchdog();

    // A preemption point: with several processors, another may run here.
    void preemption_point() { cpus_.preemption_point(); }
    // Hands `task` to processor `cpu`'s process side; it runs when that processor gets to it,
    // while the machine runs (run loops and busy-waits of the others let it).
    void run_on(unsigned cpu, std::function<void()> task);
    // Runs the machine until every task handed out has returned, or `limit` has passed.
    bool run_tasks(hw::Duration limit);
    // The running processor waits for something another processor does (a lock, a handler or a
    // timer callback to return); returns once the others have moved.
    void wait_for_other_cpu(std::string_view what);
    // Every processor's contexts, locks held and kernel calls in progress.
    std::string describe_cpus() const;
    // Which processor armed `timer` last (its callback runs there). Asked on every mod_timer:
    // with one processor there is nothing to note.
    void note_timer_armed(const timer_list* timer) {
        if (cpus_.several()) note_timer_cpu(timer);
    }

    // Local interrupt flag as the kernel services change it; enabling is a delivery point.
    // Inline: every spin_unlock_irqrestore enables them again.
    void local_irq_enable() {
        cpu().set_irqs_enabled(true);
        irqs_off_spin_ = hw::Duration::zero();
        lockup_reported_ = false;
        interrupts_.delivery_point();
    }
    void local_irq_disable() { cpu().set_irqs_enabled(false); }

    // The system sleep passes over the platform bus.
    int suspend_devices(pm_message_t state = {3});
    void resume_devices();

    template <typename T>
    T& subsystem() {
        if (T* found = find_subsystem<T>()) return *found;
        auto made = std::make_unique<T>(*this);
        T& ref = *made;
        subsystems_.emplace_back(&subsystem_key<T>, std::move(made));
        return ref;
    }
    template <typename T>
    T* find_subsystem() {
        for (auto& [key, object] : subsystems_) {
            if (key == &subsystem_key<T>) return static_cast<T*>(object.get());
        }
        return nullptr;
    }

private:
    template <typename T>
    static inline const char subsystem_key = 0;
    // Hidden: only this program's own code asks (a module binds to the C services alone), so
    // that the hot services reach these words directly rather than through the symbol table.
    [[gnu::visibility("hidden")]] static inline Machine* current_ = nullptr;
    [[gnu::visibility("hidden")]] static inline unsigned machines_watching_races_ = 0;
    [[gnu::visibility("hidden")]] static inline Machine* current_unwatched_ = nullptr;
    [[gnu::visibility("hidden")]] static inline Machine* current_with_one_cpu_ = nullptr;
    // After the current machine or the count of machines watching races changed.
    static void note_current_or_races_changed() {
        current_unwatched_ = machines_watching_races_ == 0 ? current_ : nullptr;
        current_with_one_cpu_ = current_ != nullptr && !current_->cpus_.several() ? current_ : nullptr;
    }

    [[noreturn]] static void no_current_machine();

    void update_jiffies() {
        if (current_ == this) ::jiffies = jiffies();
    }
    std::uint64_t ticks_moved(std::int64_t since_boot) const;
    hw::TimePoint tick_start_computed(std::uint64_t tick) const;
    void enter_run_loop(const char* what) const;
    void run_due_timers();
    timer_list* take_due_timer(std::uint64_t tick);
    void note_timer_cpu(const timer_list* timer);
    // The run loop on a machine with several processors.
    bool run_smp(const FunctionRef<bool()>* done, hw::TimePoint target, const char* what);
    void busy_wait_smp(hw::Duration duration);
    void pass_time(hw::Duration duration);
    void pass_time_smp(hw::Duration duration);
    void note_busy_wait(hw::Duration duration);
    void idle_loop(unsigned index);
    void advance_time(hw::TimePoint earliest_deadline);
    void spin_on(const spinlock_t* lock, const void* caller);
    void sleep_on(const ::mutex* lock, const void* caller);
    void run_deferred_work() {
        if (!work_.empty()) work_.run_pending();
    }
    // One step of the run loop up to `target`; false when nothing is left before it.
    bool step(hw::TimePoint target);
    void register_files();
    void register_unload_checks();

    MachineSettings settings_;
    hw::EventQueue events_;
    hw::Bus bus_{events_};
    hw::InterruptController controller_;
    Processors cpus_;
    KernelLog log_;
    LockChecker locks_;
    Timers timers_;
    Interrupts interrupts_;
    ResourceTree ioports_;
    ResourceTree iomem_;
    IoMappings mappings_;
    PlatformBus platform_;
    SymbolTable symbols_;
    VirtualFiles files_;
    FaultInjector faults_;
    WorkQueue work_;
    ModuleLoader modules_;
    std::vector<std::pair<const void*, std::unique_ptr<Subsystem>>> subsystems_;
    std::unique_ptr<RaceDetector> races_;
    // The tick now() lies in and where it starts and ends, in nanoseconds since boot.
    struct TickCache {
        std::uint64_t tick = 0;
        std::int64_t start = 0;
        std::int64_t next_start = 0;
    };
    mutable TickCache tick_cache_{};
    const std::atomic<bool>* signal_source_ = nullptr;
    hw::Duration irqs_off_spin_{};
    bool lockup_reported_ = false;
    std::unordered_map<const timer_list*, unsigned> timer_cpu_;
    Machine* previous_ = nullptr;
};

// Makes `machine` current for the scope's life.
class MachineScope {
public:
    explicit MachineScope(Machine& machine);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    Machine* previous_;
};

}  // namespace sim::kernel
