// A simulated processor: its local interrupt flag, the thread record whose preemption counter
// carries the interrupt nesting counts, and the stack of execution contexts (process, the timer
// softirq, the hard-interrupt handlers of one line each) that the kernel entered.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/serial/kernel/interrupt.h"
#include "drivers/serial/kernel/timer.h"

namespace sim::kernel {

// Context identifiers as locks and mutexes record them in `owner_context`.
inline constexpr std::int32_t process_context_id = 0;
inline constexpr std::int32_t softirq_context_id = 1;
inline constexpr std::int32_t hardirq_context_base = 0x10000;
inline constexpr std::int32_t hardirq_context_id(unsigned line) {
    return hardirq_context_base + static_cast<std::int32_t>(line);
}
// "process context", "timer softirq", "hardirq 4"
std::string describe_context(std::int32_t context);

// Who holds a lock: one context on one processor. Every lock operation compares the holder of
// the newest lock with the running one, so the two numbers compare as one word.
struct Holder {
    std::int32_t context = process_context_id;
    unsigned cpu = 0;

    friend bool operator==(Holder a, Holder b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    }
};

// A kernel service in progress on a processor, for the report of a processor that hangs.
struct KernelCall {
    const char* service = nullptr;
    const void* caller = nullptr;
};

inline constexpr std::int32_t softirq_shift = 8;
inline constexpr std::int32_t softirq_offset = 1 << softirq_shift;
inline constexpr std::int32_t softirq_mask = 0xff << softirq_shift;
inline constexpr std::int32_t hardirq_offset = 1 << hardirq_shift;

class Cpu {
public:
    explicit Cpu(unsigned number);

    unsigned number() const { return holder_.cpu; }
    thread_info* thread() { return &info_; }
    const thread_info& thread() const { return info_; }

    bool irqs_enabled() const { return irqs_enabled_; }
    // Sets the flag only; enabling through the kernel services is also a delivery point.
    void set_irqs_enabled(bool enabled) { irqs_enabled_ = enabled; }

    std::int32_t context() const { return holder_.context; }
    // The running context of this processor, as a lock records its holder.
    Holder holder() const { return holder_; }
    bool in_hardirq() const { return (info_.preempt_count & hardirq_mask) != 0; }
    bool in_softirq() const { return (info_.preempt_count & softirq_mask) != 0; }
    bool in_interrupt() const { return in_hardirq() || in_softirq(); }
    // The contexts entered so far, outermost (process) first.
    const std::vector<std::int32_t>& context_stack() const { return contexts_; }

    // The timer whose callback this processor runs, or null.
    timer_list* running_timer() const { return running_timer_; }
    void set_running_timer(timer_list* timer) { running_timer_ = timer; }

    // Kernel services entered and not yet returned, outermost first.
    const std::vector<KernelCall>& calls() const { return calls_; }
    void enter_call(const char* service, const void* caller) { calls_.push_back({service, caller}); }
    void leave_call() { calls_.pop_back(); }

    // Entered and left on every interrupt: inline, with the faults out of line.
    void enter_hardirq(unsigned line) {
        if ((info_.preempt_count & hardirq_mask) == hardirq_mask) [[unlikely]]
            nesting_fault("hard-interrupt nesting count overflows");
        info_.preempt_count += hardirq_offset;
        contexts_.push_back(hardirq_context_id(line));
        holder_.context = hardirq_context_id(line);
    }
    void exit_hardirq() {
        if (!in_hardirq() || contexts_.back() < hardirq_context_base) [[unlikely]]
            nesting_fault("leaving a hard interrupt that was never entered");
        info_.preempt_count -= hardirq_offset;
        contexts_.pop_back();
        holder_.context = contexts_.back();
    }
    // Entered and left around every timer callback: inline too.
    void enter_softirq() {
        info_.preempt_count += softirq_offset;
        contexts_.push_back(softirq_context_id);
        holder_.context = softirq_context_id;
    }
    void exit_softirq() {
        if (!in_softirq() || contexts_.back() != softirq_context_id) [[unlikely]]
            nesting_fault("leaving a softirq that was never entered");
        info_.preempt_count -= softirq_offset;
        contexts_.pop_back();
        holder_.context = contexts_.back();
    }

private:
    [[noreturn, gnu::cold]] static void nesting_fault(const char* what);

    thread_info info_{};
    // The innermost entry of contexts_ and this processor's number, kept at hand.
    Holder holder_{};
    bool irqs_enabled_ = true;
    std::vector<std::int32_t> contexts_{process_context_id};
    timer_list* running_timer_ = nullptr;
    std::vector<KernelCall> calls_;
};

// Marks a kernel service as entered on `cpu` for its scope.
class KernelCallScope {
public:
    KernelCallScope(Cpu& cpu, const char* service, const void* caller) : cpu_(cpu) {
        cpu_.enter_call(service, caller);
    }
    ~KernelCallScope() { cpu_.leave_call(); }
    KernelCallScope(const KernelCallScope&) = delete;
    KernelCallScope& operator=(const KernelCallScope&) = delete;

private:
    Cpu& cpu_;
};

}  // namespace sim::kernel
