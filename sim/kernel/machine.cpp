/*
 * Builds a simulated machine and runs its process side. The constructor wires bus, interrupt
 * controller, locks and processors differently for one processor or several, registers /proc files
 * and module unload checks, and makes the machine current; the destructor unloads modules and
 * hands current to another live machine. Tick conversions turn nanoseconds since boot into ticks
 * and back, caching the tick now() lies in. run_for and run_until step through deferred work,
 * interrupts, timer callbacks and hardware events in time order; with several processors, run_smp
 * and idle_loop wait instead, and advance_time moves the clock.
 */
#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"

#include <algorithm>

#include <fmt/format.h>

#include "drivers/serial/kernel/ioport.h"
#include "drivers/serial/kernel/printk.h"
#include "drivers/serial/kernel/timer.h"
#include "sim/hw/logging.h"
#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"

namespace sim::kernel {
namespace {

// Every machine built and not yet destroyed, newest last; the destructor and MachineScope make
// current only a machine listed here.
std::vector<Machine*>& live_machines() {
    static std::vector<Machine*> machines;
    return machines;
}

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// Runs in the first member initializer, so every member after settings_ is built from values that
// passed; the HZ bound keeps the tick conversions' products within 64 bits.
MachineSettings checked(MachineSettings settings) {
    if (settings.hz == 0 || settings.hz > 100000) {
        hw::fatal("HZ must be between 1 and 100000, not {}", settings.hz);
    }
    if (settings.cpus == 0 || settings.cpus > max_cpus) {
        hw::fatal("a machine has 1 to {} processors, not {}", max_cpus, settings.cpus);
    }
    return settings;
}

}  // namespace

std::filesystem::path default_module_dir() {
#ifdef SERIAL_MODULE_DIR
    return SERIAL_MODULE_DIR;
#else
    return "modules";
#endif
}

Machine::Machine(MachineSettings settings)
    : settings_(checked(std::move(settings))),
      cpus_(settings_.cpus, settings_.cpu, settings_.schedule),
      log_(events_, settings_.log_bytes),
      locks_(cpus_, settings_.lock_order),
      interrupts_(*this, settings_.irq),
      ioports_("PCI IO", 0xffff, IORESOURCE_IO, 4),
      iomem_("PCI mem", ~std::uint64_t{0}, IORESOURCE_MEM, 8),
      platform_(*this),
      modules_(*this, settings_.module_dir) {
    interrupts_.set_processor_count(cpus_.count());
    locks_.set_checking(settings_.checks);
    if (cpus_.several()) {
        // Every bus access is a point where another processor may run, and where this one takes
        // what became pending meanwhile.
        bus_.set_access_observer([this] {
            cpus_.preemption_point();
            interrupts_.delivery_point();
        });
        // A newly pending line must reach some processor, so every waiting one is woken to look.
        controller_.set_pending_observer([this](hw::InterruptLine) {
            interrupts_.mark_dirty();
            cpus_.wake_all();
        });
        // A contended spin lock or mutex waits in spin_on or sleep_on, where the other processors
        // get to run.
        locks_.set_contention_handlers(
            {[this](const spinlock_t* lock, const void* caller) { spin_on(lock, caller); },
             [this](const ::mutex* lock, const void* caller) { sleep_on(lock, caller); }});
        // idle_loop is given a processor index to run; the second callback takes a deadline and
        // moves virtual time through advance_time.
        cpus_.start([this](unsigned index) { idle_loop(index); },
                    [this](hw::TimePoint deadline) { advance_time(deadline); });
    } else {
        // One processor: the bus calls in only while something may have become deliverable.
        bus_.set_access_observer([this] { interrupts_.delivery_point(); }, interrupts_.delivery_wanted());
        controller_.set_pending_observer([this](hw::InterruptLine) { interrupts_.mark_dirty(); });
    }
    register_files();
    register_unload_checks();
    live_machines().push_back(this);
    previous_ = current_;
    make_current();
}

// machines_watching_races_ changes only when races_ goes between null and set, so turning a mode
// on twice replaces the detector without counting this machine twice.
void Machine::watch_races(RaceMode mode) {
    if (mode == RaceMode::off) {
        if (races_ != nullptr) --machines_watching_races_;
        races_.reset();
        note_current_or_races_changed();
        return;
    }
    if (races_ == nullptr) ++machines_watching_races_;
    note_current_or_races_changed();
    races_ = std::make_unique<RaceDetector>(
        cpus_, locks_, mode, [this](AccessSpace space, std::uint64_t address, bool write) {
            switch (space) {
            case AccessSpace::io_port:
                return bus_.describe_port(static_cast<std::uint16_t>(address), write);
            case AccessSpace::io_memory:
                return bus_.describe_memory(address, write);
            case AccessSpace::module_memory:
                break;
            }
            return describe_address(reinterpret_cast<const void*>(address));
        });
}

Machine::~Machine() {
    // Module exit entries and subsystems call the kernel services: they must reach this machine.
    Machine* const before = current_;
    make_current();
    modules_.unload_all();
    cpus_.stop();
    while (!subsystems_.empty()) subsystems_.pop_back();
    ioports_.detach_mirror();
    iomem_.detach_mirror();
    std::erase(live_machines(), this);
    if (races_ != nullptr) --machines_watching_races_;
    // Cleared before a successor is chosen, so the fast-path pointers stop naming this machine
    // even when no other remains.
    current_ = nullptr;
    note_current_or_races_changed();
    // The successor is the machine current when destruction began, or previous_ if that was this
    // one; if it is gone, the newest live machine. With A built, then B, destroying B hands back
    // to A.
    Machine* next = before != this ? before : previous_;
    if (std::find(live_machines().begin(), live_machines().end(), next) == live_machines().end()) {
        next = live_machines().empty() ? nullptr : live_machines().back();
    }
    if (next != nullptr) next->make_current();
}

void Machine::no_current_machine() { kernel_panic("a kernel service was called with no machine"); }

void Machine::make_current() {
    // Only one machine's trees may mirror the global ioport_resource and iomem_resource, so the
    // old current machine detaches before this one attaches.
    if (current_ != nullptr && current_ != this) {
        current_->ioports_.detach_mirror();
        current_->iomem_.detach_mirror();
    }
    current_ = this;
    note_current_or_races_changed();
    ioports_.attach_mirror(&ioport_resource);
    iomem_.attach_mirror(&iomem_resource);
    // Now that current_ is this machine, update_jiffies writes its count into the global jiffies.
    update_jiffies();
}

// Both conversions split the count into whole seconds and the rest, so that every product
// fits in 64 bits (HZ is at most 100000): floor(t * hz / 1e9) and ceil(k * 1e9 / hz), exactly.
std::uint64_t Machine::ticks_moved(std::int64_t since_boot) const {
    if (since_boot <= 0) return 0;
    // Past the tick in hand, the next one is the usual step.
    if (tick_cache_.next_start > 0 && since_boot >= tick_cache_.start) {  // 0: nothing cached yet
        const std::int64_t after_next = tick_start_computed(tick_cache_.tick + 2).time_since_epoch().count();
        if (since_boot < after_next) {
            tick_cache_ = TickCache{tick_cache_.tick + 1, tick_cache_.next_start, after_next};
            return tick_cache_.tick;
        }
    }
    const auto ns = static_cast<std::uint64_t>(since_boot);
    constexpr auto ns_per_second = static_cast<std::uint64_t>(nanoseconds_per_second);
    // floor(ns * hz / 1e9): at HZ 250, 1.5 s gives 1 * 250 + 0.5e9 * 250 / 1e9 = 375. The
    // remainder product stays below 1e9 * 100000.
    const std::uint64_t tick =
        ns / ns_per_second * settings_.hz + ns % ns_per_second * settings_.hz / ns_per_second;
    tick_cache_ = TickCache{tick, tick_start_computed(tick).time_since_epoch().count(),
                            tick_start_computed(tick + 1).time_since_epoch().count()};
    return tick;
}

hw::TimePoint Machine::tick_start_computed(std::uint64_t tick) const {
    constexpr auto ns_per_second = static_cast<std::uint64_t>(nanoseconds_per_second);
    const std::uint64_t hz = settings_.hz;
    // A timer set further out than virtual time reaches fires at its end, never wraps round.
    if (tick / hz >= static_cast<std::uint64_t>(hw::end_of_time.time_since_epoch().count()) / ns_per_second)
        return hw::end_of_time;
    // ceil(tick * 1e9 / hz): at HZ 3, tick 1 gives (1e9 + 2) / 3 = 333333334 ns, the first
    // nanosecond that ticks_moved maps to tick 1.
    const std::uint64_t start = tick / hz * ns_per_second + (tick % hz * ns_per_second + hz - 1) / hz;
    return hw::TimePoint(hw::Duration(static_cast<std::int64_t>(start)));
}

void Machine::enter_run_loop(const char* what) const {
    // A run loop stands for the process sleeping, so it demands process context, no spin lock held
    // and local interrupts enabled.
    if (cpu().in_interrupt()) {
        kernel_panic(fmt::format("{} called from {}: only the process side runs the machine", what,
                                 describe_context(cpu().context())));
    }
    if (locks_.spin_locks_held() != 0) {
        const HeldLock* held = nullptr;
        // Keeps the last spin lock in held() that this processor holds, to name it in the panic.
        for (const HeldLock& h : locks_.held()) {
            if (!h.is_mutex && h.holder.cpu == cpu().number()) held = &h;
        }
        kernel_panic(fmt::format("{} (the process sleeps) with spin lock {} held since {}", what,
                                 locks_.describe_lock(held->lock), describe_address(held->caller)));
    }
    if (!cpu().irqs_enabled()) {
        kernel_panic(fmt::format("{} (the process sleeps) with local interrupts disabled", what));
    }
}

timer_list* Machine::take_due_timer(std::uint64_t tick) {
    // With one processor any due timer runs. With several, only those last armed on this
    // processor; a timer never noted counts as processor 0's.
    if (!cpus_.several()) return timers_.take_due(tick);
    const unsigned me = cpus_.current_index();
    timer_list* timer = timers_.take_due_where(tick, [this, me](const timer_list* t) {
        const auto owner = timer_cpu_.find(t);
        return (owner == timer_cpu_.end() ? 0u : owner->second) == me;
    });
    return timer;
}

void Machine::run_due_timers() {
    const std::uint64_t tick = ticks();
    while (timer_list* timer = take_due_timer(tick)) {
        // Copied before the call: the callback may change or re-arm its timer, and the checks
        // after it must name the function that ran.
        void (*const callback)(unsigned long) = timer->function;
        const unsigned long data = timer->data;
        Cpu& here = cpu();
        here.enter_softirq();
        timers_.set_running(timer);
        here.set_running_timer(timer);
        if (races_) [[unlikely]]
            races_->timer_starts(timer);
        callback(data);
        if (races_) [[unlikely]]
            races_->timer_ends(timer);
        here.set_running_timer(nullptr);
        timers_.set_running(nullptr);
        // The callback may have released a lock, so processors waiting for one look again.
        if (cpus_.several()) cpus_.wake_lock_waiters();
        locks_.expect_no_spin_locks_lazily(softirq_context_id, [callback] {
            return fmt::format("timer callback {}",
                               describe_address(reinterpret_cast<const void*>(callback)));
        });
        // A callback that leaves interrupts off is warned about at priority 4 and the flag is
        // restored, so the run loop continues with them enabled.
        if (!cpu().irqs_enabled()) {
            log_.write(fmt::format("<4>timer callback {} returned with interrupts disabled\n",
                                   describe_address(reinterpret_cast<const void*>(callback))));
            cpu().set_irqs_enabled(true);
        }
        cpu().exit_softirq();
        interrupts_.delivery_point();
    }
}

// Inline in both run loops: a loop's registers are saved once for the run, not once a step.
[[gnu::always_inline]] inline bool Machine::step(hw::TimePoint target) {
    run_deferred_work();
    interrupts_.delivery_point();
    // The next hardware event is looked at where it is compared, not carried through the test
    // for timers: most steps have no timer pending.
    if (const auto tick = timers_.next_fire_tick()) {
        const std::optional<hw::TimePoint> hardware = events_.next_event_time();
        const hw::TimePoint timer = std::max(tick_start(*tick), now());
        if (!hardware || timer < *hardware) {
            if (timer > target) return false;
            events_.advance_to(timer);
            update_jiffies();
            run_due_timers();
            return true;
        }
    }
    const std::optional<hw::TimePoint> hardware = events_.next_event_time();
    if (!hardware || *hardware > target) return false;
    // Hardware events of one instant happen together: the processor sees at once what they
    // raised, so simultaneous interrupts on a shared line reach one handler call.
    events_.run_instant();
    update_jiffies();
    interrupts_.delivery_point();
    return true;
}

void Machine::run_for(hw::Duration duration) {
    enter_run_loop("run_for");
    const hw::TimePoint target = hw::later_by(now(), duration);
    if (cpus_.several()) {
        run_smp(nullptr, target, "run_for");
        return;
    }
    while (!signal_pending() && step(target)) {
    }
    // A handler that started late (an interrupt latency) may have taken time past the target.
    if (!signal_pending()) events_.advance_to(std::max(target, now()));
    update_jiffies();
    interrupts_.delivery_point();
    run_deferred_work();
}

bool Machine::run_until(FunctionRef<bool()> done, hw::Duration limit) {
    enter_run_loop("run_until");
    const hw::TimePoint target = hw::later_by(now(), limit);
    if (cpus_.several()) return run_smp(&done, target, "run_until");
    // done is checked before the first step and after each one; the final check after the loop is
    // the result, since the last delivery and deferred work may have made it true.
    for (;;) {
        if (done()) return true;
        if (signal_pending() || !step(target)) break;
    }
    if (!signal_pending()) events_.advance_to(std::max(target, now()));
    update_jiffies();
    interrupts_.delivery_point();
    run_deferred_work();
    return done();
}

void Machine::busy_wait(hw::Duration duration) {
    if (cpus_.several()) {
        busy_wait_smp(duration);
        return;
    }
    pass_time(duration);
    note_busy_wait(duration);
}

void Machine::stall(hw::Duration duration) {
    // As a busy-wait but without the lock-up accounting: the time is not spent spinning.
    if (cpus_.several())
        pass_time_smp(duration);
    else
        pass_time(duration);
}

void Machine::pass_time(hw::Duration duration) {
    const hw::TimePoint target = hw::later_by(now(), duration);
    // Hardware events run one at a time up to target, each followed by a jiffies update and a
    // delivery point; timers and deferred work do not run.
    for (auto next = events_.next_event_time(); next && *next <= target; next = events_.next_event_time()) {
        events_.run_next();
        update_jiffies();
        interrupts_.delivery_point();
    }
    events_.advance_to(std::max(target, now()));
    update_jiffies();
    interrupts_.delivery_point();
}

// Lock-up bookkeeping after a busy-wait of `duration`, shared by both run loops.
void Machine::note_busy_wait(hw::Duration duration) {
    // A busy-wait with interrupts enabled restarts the count. With them off, spins add up: at the
    // 5 s default, spins of 3 s and 3 s report a 6000 ms lock-up once, until touch_watchdog or
    // local_irq_enable clears the flag.
    if (cpu().irqs_enabled()) {
        irqs_off_spin_ = hw::Duration::zero();
        return;
    }
    irqs_off_spin_ += duration;
    if (irqs_off_spin_ > settings_.lockup_limit && !lockup_reported_) {
        lockup_reported_ = true;
        log_.write(fmt::format(
            "<0>NMI Watchdog detected LOCKUP on CPU{}: {} ms spent with "
            "interrupts disabled\n",
            cpu().number(), std::chrono::duration_cast<std::chrono::milliseconds>(irqs_off_spin_).count()));
        dump_stack();
    }
}

bool Machine::run_smp(const FunctionRef<bool()>* done, hw::TimePoint target, const char* what) {
    for (;;) {
        // done is tested before and after each round of deferred work, interrupts and timers, so a
        // round that satisfies it returns without waiting.
        if (done != nullptr && (*done)()) return true;
        if (signal_pending() || cpus_.stopping()) break;
        run_deferred_work();
        interrupts_.delivery_point();
        run_due_timers();
        if (done != nullptr && (*done)()) return true;
        if (now() >= target) break;
        // The wait lets the other processors run; the loop then checks target again.
        cpus_.wait(WaitKind::idle, target, what);
    }
    update_jiffies();
    return done != nullptr && (*done)();
}

void Machine::busy_wait_smp(hw::Duration duration) {
    pass_time_smp(duration);
    note_busy_wait(duration);
}

void Machine::pass_time_smp(hw::Duration duration) {
    KernelCallScope call(cpu(), "busy-wait", nullptr);
    const hw::TimePoint target = hw::later_by(now(), duration);
    cpus_.preemption_point();
    interrupts_.delivery_point();
    // Waits until target, taking interrupts after each wait; it ends early only when the
    // processors stop.
    while (now() < target && !cpus_.stopping()) {
        cpus_.wait(WaitKind::time, target, "a busy-wait to end");
        interrupts_.delivery_point();
    }
}

void Machine::idle_loop(unsigned index) {
    while (!cpus_.stopping()) {
        // Handed tasks come before interrupts and timers; after one, all processors are woken so
        // that a wait on unfinished_tasks, as in run_tasks, looks again.
        if (cpus_.has_task(index)) {
            std::function<void()> task = cpus_.take_task(index);
            if (races_) [[unlikely]]
                races_->task_starts(index);
            task();
            if (races_) [[unlikely]]
                races_->task_ends();
            cpus_.task_finished();
            cpus_.wake_all();
            continue;
        }
        interrupts_.delivery_point();
        run_due_timers();
        // Rechecked before sleeping: interrupts or timers may have handed a task or begun the
        // stop.
        if (cpus_.has_task(index) || cpus_.stopping()) continue;
        cpus_.wait(WaitKind::idle, hw::end_of_time, "work");
    }
}

void Machine::advance_time(hw::TimePoint earliest_deadline) {
    // The next instant is the earliest of the deadline, the next hardware event and the next
    // timer's tick.
    hw::TimePoint next = earliest_deadline;
    const std::optional<hw::TimePoint> hardware = events_.next_event_time();
    if (hardware) next = std::min(next, *hardware);
    if (const auto tick = timers_.next_fire_tick()) {
        hw::TimePoint fire = tick_start(*tick);
        // Due already but waiting for its processor: the next tick is the next chance.
        if (fire <= now()) fire = tick_start(ticks() + 1);
        next = std::min(next, fire);
    }
    // end_of_time means no deadline, event or timer remains, so waiting would never end.
    if (next == hw::end_of_time) {
        kernel_panic(
            fmt::format("every processor waits and nothing is left to happen:\n{}", describe_cpus()));
    }
    next = std::max(next, now());
    // When the hardware event is the next instant, that whole instant runs; otherwise the clock
    // only moves.
    if (hardware && *hardware == next) {
        events_.run_instant();
    } else {
        events_.advance_to(next);
    }
    update_jiffies();
    interrupts_.mark_dirty();
}

void Machine::spin_on(const spinlock_t* lock, const void* caller) {
    const hw::TimePoint since = now();
    const hw::TimePoint limit = hw::later_by(since, settings_.spin_limit);
    const std::string what = fmt::format("spin lock {}", locks_.describe_lock(lock));
    // slock 0 is the taken state. A lock with no recorded holder, or held by this processor,
    // returns at once; otherwise each wait ends by limit, so the loop reaches the panic.
    while (lock->slock == 0) {
        const HeldLock* holder = locks_.holder_of(lock);
        if (holder == nullptr || holder->holder.cpu == cpu().number()) return;
        if (now() >= limit) {
            kernel_panic(fmt::format(
                "CPU{} spun {} ms on {}, held by CPU{} {} since {}; called from {}\n{}", cpu().number(),
                std::chrono::duration_cast<std::chrono::milliseconds>(now() - since).count(),
                locks_.describe_lock(lock), holder->holder.cpu, describe_context(holder->holder.context),
                describe_address(holder->caller), describe_address(caller), describe_cpus()));
        }
        cpus_.wait(WaitKind::lock, limit, what);
        if (lock->slock == 0) continue;
        return;
    }
}

void Machine::sleep_on(const ::mutex* lock, const void*) {
    // A count other than 1 means the mutex is taken; the wait has no deadline and ends early only
    // when the processors stop.
    const std::string what = fmt::format("mutex {}", locks_.describe_lock(lock));
    while (lock->count != 1 && !cpus_.stopping()) cpus_.wait(WaitKind::lock, hw::end_of_time, what);
}

void Machine::wait_for_other_cpu(std::string_view what) {
    if (!cpus_.several()) return;
    cpus_.wait(WaitKind::lock, hw::end_of_time, what);
}

void Machine::run_on(unsigned cpu_index, std::function<void()> task) {
    if (cpu_index >= cpus_.count()) kernel_panic(fmt::format("no processor {} to run a task on", cpu_index));
    // Processor 0 is the caller's own, and with one processor there is no other: the task runs at
    // once in the caller.
    if (cpu_index == 0 || !cpus_.several()) {
        task();
        return;
    }
    if (races_) [[unlikely]]
        races_->task_handed(cpu_index);
    cpus_.hand(cpu_index, std::move(task));
}

bool Machine::run_tasks(hw::Duration limit) {
    const bool finished = run_until([this] { return cpus_.unfinished_tasks() == 0; }, limit);
    if (races_ && finished) [[unlikely]]
        races_->tasks_joined();
    return finished;
}

// The last arming wins, and the entry stays after the timer fires.
void Machine::note_timer_cpu(const timer_list* timer) { timer_cpu_[timer] = cpus_.current_index(); }

std::string Machine::describe_cpus() const {
    std::string text;
    for (unsigned i = 0; i < cpus_.count(); ++i) {
        const Cpu& each = cpus_.at(i);
        // One line per processor: its state, locks held and the kernel calls in progress with
        // their callers, "?" when unknown.
        text += fmt::format("  {}; holds {}", cpus_.describe(i), locks_.held_by_text(each.number()));
        if (!each.calls().empty()) {
            text += "; in";
            for (const KernelCall& call : each.calls()) {
                text +=
                    fmt::format(" {} (from {})", call.service,
                                call.caller != nullptr ? describe_address(call.caller) : std::string("?"));
            }
        }
        text += '\n';
    }
    return text;
}

void Machine::touch_watchdog() {
    // Clears what note_busy_wait accumulates, so a later lock-up is counted from zero and reported
    // again.
    irqs_off_spin_ = hw::Duration::zero();
    lockup_reported_ = false;
    interrupts_.delivery_point();
}

int Machine::suspend_devices(pm_message_t state) {
    // Suspend and resume may sleep, so they must meet the run loops' conditions.
    enter_run_loop("suspend_devices");
    return platform_.suspend(state);
}

void Machine::resume_devices() {
    enter_run_loop("resume_devices");
    platform_.resume();
}

void Machine::register_files() {
    files_.add("/proc/interrupts", [this] { return interrupts_.proc_interrupts(); });
    interrupts_.add_files(files_);
    files_.add("/proc/ioports", [this] { return ioports_.format(); });
    files_.add("/proc/iomem", [this] { return iomem_.format(); });
    files_.add("/proc/modules", [this] { return modules_.proc_modules(); });
}

void Machine::register_unload_checks() {
    // Before a module goes, pending timers, interrupt handlers and platform drivers with code in
    // its image are removed, while locks inside the image still held are only reported; each
    // finding becomes one returned line.
    modules_.add_unload_check([this](const ModuleImage& image) {
        std::vector<std::string> found;
        for (timer_list* timer : timers_.pending_with_callback_in(image.low, image.high)) {
            found.push_back(fmt::format("pending timer {} (callback {})", describe_address(timer),
                                        describe_address(reinterpret_cast<const void*>(timer->function))));
            timers_.remove(timer, nullptr);
        }
        for (const auto& [line, action] : interrupts_.remove_actions_in(image.low, image.high)) {
            found.push_back(fmt::format("handler \"{}\" on irq {}", action.name, line));
        }
        for (const std::string& name : platform_.forget_drivers_in(image.low, image.high)) {
            found.push_back(fmt::format("platform driver \"{}\"", name));
        }
        for (const HeldLock& held : locks_.held()) {
            if (image.contains(held.lock)) {
                found.push_back(fmt::format("lock {} held", locks_.describe_lock(held.lock)));
            }
        }
        return found;
    });
}

MachineScope::MachineScope(Machine& machine) : previous_(Machine::current_or_null()) {
    machine.make_current();
}

MachineScope::~MachineScope() {
    // Hands back only to a machine still alive; otherwise the scope's machine stays current.
    if (previous_ != nullptr &&
        std::find(live_machines().begin(), live_machines().end(), previous_) != live_machines().end()) {
        previous_->make_current();
    }
}

}  // namespace sim::kernel
