/*
 * Runs several simulated processors on one host thread. Each processor has a Cpu, a wait state, a
 * task queue and, once started, a Fiber; fiber 0 is the host thread itself. `run` switches fibers
 * after updating the running index, so the resumed side already sees itself as running. Preemption
 * points ask the schedule to choose, which counts a point. Waits mark the processor as waiting and
 * pick another, calling `advance_` to move virtual time on when all are waiting. Before `start`,
 * and with a single processor, waits and preemption points do nothing. `stop` drives every other
 * fiber to its end from processor 0.
 */
#include "sim/kernel/cpu/processors.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"

namespace sim::kernel {

Processors::Processors(unsigned count, unsigned first_number, ScheduleSettings schedule)
    : waits_(count), tasks_(count), schedule_(count, schedule) {
    for (unsigned i = 0; i < count; ++i) cpus_.push_back(std::make_unique<Cpu>(first_number + i));
    several_ = cpus_.size() > 1;
    // This comes after `cpus_` is filled, so `current()` is valid from construction on, even
    // before `start`.
    set_running(0);
    fibers_.push_back(std::make_unique<Fiber>(Fiber::OfThread{}));
}

Processors::~Processors() { stop(); }

void Processors::start(std::function<void(unsigned)> idle, std::function<void(hw::TimePoint)> advance) {
    // With one processor no fibers are made and `started_` stays false, so `wait` and preemption
    // points return at once.
    if (started_ || cpus_.size() < 2) return;
    advance_ = std::move(advance);
    for (unsigned i = 1; i < cpus_.size(); ++i) {
        // Each fiber gets its own copy of `idle` and its index. When its loop returns, the fiber
        // jumps to the host fiber.
        fibers_.push_back(std::make_unique<Fiber>([idle, i] { idle(i); }, *fibers_[0]));
    }
    started_ = true;
}

void Processors::stop() {
    if (!started_) return;
    // Only the host thread can end the others: their idle loops return when they next run.
    if (running_ != 0) kernel_panic("processors stopped from a processor other than the first");
    // From now on, `wait` returns at once on any processor but 0 and preemption points do nothing,
    // so each idle loop runs until it returns.
    stopping_ = true;
    for (unsigned i = 1; i < fibers_.size(); ++i) {
        // A fiber may switch back before its loop has ended, so it is entered again until
        // `finished()` reports true.
        while (!fibers_[i]->finished()) {
            // The fiber is woken first, so that a wait it is left in does not hold it.
            waits_[i].waiting = false;
            set_running(i);
            ++switches_;
            Fiber::switch_to(*fibers_[0], *fibers_[i]);
            // A fiber that ends jumps straight to fiber 0 without setting the running index, so it
            // is set back here.
            set_running(0);
        }
    }
    started_ = false;
    // This destroys the ended fibers and keeps the host's, which lets `start` make new ones later.
    fibers_.resize(1);
}

void Processors::run(unsigned next) {
    if (next == running_) return;
    const unsigned from = running_;
    // This is set before the swap, because code resuming on `next` reads `running_` straight away.
    set_running(next);
    ++switches_;
    Fiber::switch_to(*fibers_[from], *fibers_[next]);
    // Back here: whoever switched to this processor set running_ to it.
}

void Processors::switch_at_point() {
    if (stopping_) return;
    // The choice may be the running processor itself, in which case `run` does nothing. With -1,
    // when every processor waits, the current one goes on.
    const int next = schedule_.choose(running_, [this](unsigned i) { return !waits_[i].waiting; });
    if (next >= 0) run(static_cast<unsigned>(next));
}

hw::TimePoint Processors::earliest_deadline() const {
    hw::TimePoint earliest = hw::end_of_time;
    for (const WaitState& w : waits_) {
        if (w.waiting) earliest = std::min(earliest, w.deadline);
    }
    return earliest;
}

void Processors::wait(WaitKind kind, hw::TimePoint deadline, std::string_view what) {
    // Before `start` no other processor exists to wake this one, so it returns at once.
    if (!started_) return;
    WaitState& mine = waits_[running_];
    mine.waiting = true;
    mine.kind = kind;
    mine.deadline = deadline;
    mine.what.assign(what);
    for (;;) {
        // While stopping, the other processors leave their waits so their idle loops can end.
        // Processor 0 keeps looping.
        if (stopping_ && running_ != 0) {
            mine.waiting = false;
            return;
        }
        // No point is counted. After a `wake_all` this may pick the waiter itself, in which case
        // `run` returns at once.
        const int next = schedule_.pick(running_, [this](unsigned i) { return !waits_[i].waiting; });
        if (next >= 0) {
            run(static_cast<unsigned>(next));
            // A switch back here comes only from a choice that found this processor not waiting,
            // or from `stop`, so arriving back means it has been woken.
            return;
        }
        // Nobody can run: time moves on, and everybody looks again.
        advance_(earliest_deadline());
        wake_all();
    }
}

void Processors::wake_all() {
    for (WaitState& w : waits_) w.waiting = false;
}

void Processors::wake_lock_waiters() {
    for (WaitState& w : waits_) {
        // Waits for time or idle waits stay asleep.
        if (w.kind == WaitKind::lock) w.waiting = false;
    }
}

void Processors::hand(unsigned index, std::function<void()> task) {
    tasks_[index].push_back(std::move(task));
    // The count drops only through `task_finished`, not through `take_task`.
    ++unfinished_;
    // This wakes the receiving processor, so its idle loop can see the task.
    waits_[index].waiting = false;
}

std::function<void()> Processors::take_task(unsigned index) {
    // The queue must not be empty; check with `has_task` first.
    std::function<void()> task = std::move(tasks_[index].front());
    tasks_[index].pop_front();
    return task;
}

std::string Processors::describe(unsigned index) const {
    const Cpu& cpu = *cpus_[index];
    std::string contexts;
    for (std::int32_t context : cpu.context_stack()) {
        if (!contexts.empty()) contexts += " > ";
        contexts += describe_context(context);
    }
    // This produces text such as "CPU1: a > b, interrupts enabled, waiting for x, running".
    std::string text = fmt::format("CPU{}: {}, interrupts {}", cpu.number(), contexts,
                                   cpu.irqs_enabled() ? "enabled" : "disabled");
    const WaitState& w = waits_[index];
    if (w.waiting) text += fmt::format(", waiting for {}", w.what);
    if (index == running_) text += ", running";
    return text;
}

}  // namespace sim::kernel
