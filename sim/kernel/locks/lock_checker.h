// Checked locks. Every spin lock and mutex operation of the kernel services passes through here.
// The machine stops, naming the locks and the callers, when code
// - takes a spin lock its own context already holds, or one an interrupted context holds (on one
//   processor that can never be released: a deadlock);
// - releases a lock it does not hold, or uses one that was never initialised;
// - takes locks in an order that contradicts an order seen before (A then B after B then A), or
//   an order declared by whoever set up the machine;
// - takes a lock in hard-interrupt context that it also takes elsewhere with interrupts enabled,
//   or in a timer callback and in process context with interrupts enabled (a timer can then
//   fire on that processor while the lock is held);
// - sleeps (mutex_lock, request_irq, free_irq, a waiting del_timer_sync) with a spin lock held,
//   with interrupts disabled, or in interrupt context.
//
// On a machine with several processors every check is per processor: a lock another processor
// holds is waited for (the machine spins the taker, see `set_contention_handlers`), one its own
// processor holds is a deadlock as before.
//
// Locks are grouped into classes the way lockdep groups them: a lock inside a module's or the
// program's exported object (a module's table of port records, say) belongs to that object's class;
// `name_lock` gives any other lock a class. Order is tracked between classes.
//
// A machine may be built with its checks off (`set_checking(false)`, for speed): locks still
// lock, a lock taken again by its own holder still stops the machine (it would never be free
// again), but order, interrupt-state consistency, sleeping under a lock and locks left held at a
// handler's end go unchecked.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drivers/serial/kernel/mutex.h"
#include "drivers/serial/kernel/spinlock.h"
#include "sim/kernel/cpu/cpu.h"
#include "sim/kernel/cpu/processors.h"
#include "sim/kernel/locks/held_locks.h"

namespace sim::kernel {

// Locks of class `first` are never taken while a lock of class `second` is held.
struct LockOrderRule {
    std::string first;
    std::string second;
};

// What the machine does when a lock is held by another processor: wait until it may be free.
struct ContentionHandlers {
    std::function<void(const spinlock_t*, const void* caller)> spin;
    std::function<void(const ::mutex*, const void* caller)> sleep;
};

class LockChecker {
public:
    LockChecker(const Processors& cpus, std::vector<LockOrderRule> rules);
    void set_contention_handlers(ContentionHandlers handlers) { contention_ = std::move(handlers); }
    // On unless the machine was built without checks.
    void set_checking(bool on) { checking_ = on; }
    bool checking() const { return checking_; }

    // Taking and releasing are on every lock operation of the machine, so the common case is
    // decided here, inline: a free, initialised lock, taken on top of the context's own newest
    // lock (or none), in a chain of classes, each taken in a way of use, seen before. Everything else,
    // a first sight, a lock held elsewhere or any fault, goes the long way, which checks in full.
    // `here` is the running processor.
    void acquire(spinlock_t* lock, const Cpu& here, const void* caller) {
        if (!try_acquire(lock, here, caller)) [[unlikely]]
            acquire_the_long_way(lock, caller);
    }
    void acquire(spinlock_t* lock, const void* caller) { acquire(lock, cpu(), caller); }
    // The common take alone: true once the lock is held, false (nothing done) when the take
    // must go the long way. Apart, so that a kernel service can leave the long way to a call out
    // of line and keep no frame of its own on the common path.
    [[nodiscard]] bool try_acquire(spinlock_t* lock, const Cpu& here, const void* caller) {
        if (!is_free(lock) || held_.full()) [[unlikely]]
            return false;
        int lock_class = -1;
        std::uint64_t chain = 0;
        if (checking_) [[likely]] {
            if (lock->checker_epoch != epoch_) [[unlikely]]
                return false;
            lock_class = lock->checker_class;
            if (lock_class >= 0) {
                std::uint64_t before = 0;
                if (!held_.empty()) {
                    // A newest lock without a chain (a mutex, a lock without a class) or of
                    // another context: the long way looks further back.
                    const HeldLock& newest = held_.back();
                    if (newest.holder != here.holder() || newest.chain == 0) [[unlikely]]
                        return false;
                    before = newest.chain;
                }
                chain = chain_with(before, lock_class, way_of(here));
                if (verified_chains_[chain >> (64 - verified_chain_bits)] != chain) [[unlikely]]
                    return false;
            }
        }
        hold(held_.push_place_with_room(), lock, caller, here, lock_class, chain);
        return true;
    }
    // Everything a take checks, in full; for a take try_acquire turned down.
    [[gnu::cold, gnu::noinline]] void acquire_the_long_way(spinlock_t* lock, const void* caller);

    void release(spinlock_t* lock, const Cpu& here, const void* caller) {
        if (!try_release(lock, here)) [[unlikely]]
            release_the_long_way(lock, caller);
    }
    void release(spinlock_t* lock, const void* caller) { release(lock, cpu(), caller); }
    // The common release alone (the newest lock, let go by its holder): false, with nothing
    // done, when the release must go the long way.
    [[nodiscard]] bool try_release(spinlock_t* lock, const Cpu& here) {
        // Locks are released newest first as a rule.
        if (held_.empty()) [[unlikely]]
            return false;
        const HeldLock& newest = held_.back();
        if (newest.lock != lock || !is_held(lock) || newest.holder != here.holder()) [[unlikely]]
            return false;
        held_.pop();
        let_go(lock);
        return true;
    }
    [[gnu::cold, gnu::noinline]] void release_the_long_way(spinlock_t* lock, const void* caller);
    void mutex_lock(::mutex* lock, const void* caller);
    void mutex_unlock(::mutex* lock, const void* caller);
    // Stops the machine if the caller may not sleep here.
    void might_sleep(std::string_view what, const void* caller) const;
    // Stops the machine if `context` still holds a spin lock when it `ends` (a handler returning,
    // a module's init returning).
    void expect_no_spin_locks(std::int32_t context, std::string_view ends) const;
    // The same on a hot path: `describe_end()` names the end, and is called only to stop.
    template <typename Describe>
    void expect_no_spin_locks_lazily(std::int32_t context, Describe&& describe_end) const {
        if (held_.empty() || !checking_) return;
        if (const HeldLock* held = spin_lock_held_by(context)) stop_held_at_end(*held, describe_end());
    }

    // Every lock held, on every processor, oldest first.
    std::span<const HeldLock> held() const { return held_.all(); }
    // Spin locks the running processor holds.
    std::size_t spin_locks_held() const;
    bool holds(const void* lock) const;
    // "lock held by process context since caller, ..." for processor `number`.
    std::string held_by_text(unsigned number) const;
    // The holder of `lock`, or null.
    const HeldLock* holder_of(const void* lock) const;

    // Gives a lock that lies in no exported object a class for order checking.
    void name_lock(const void* lock, std::string class_name);
    void add_order_rule(LockOrderRule rule);
    // Module memory went away: the address-to-class answers may be stale.
    void forget_address_classes();

    std::string describe_lock(const void* lock) const;

private:
    // How a class has been used so far, one bit each (see check_irq_safety).
    enum Usage : std::uint8_t {
        in_hardirq = 1,
        with_irqs_enabled = 2,
        in_softirq = 4,
        in_process_with_irqs = 8,
    };
    struct LockClass {
        std::string name;
        std::uint8_t usage = 0;
        // verified_after[c] != 0: taking a lock of class c while holding one of this class was
        // checked against the declared orders and the order graph already.
        std::vector<std::uint8_t> verified_after;
        bool used_in_hardirq = false;
        const void* hardirq_caller = nullptr;
        bool used_with_irqs_enabled = false;
        const void* irqs_enabled_caller = nullptr;
        std::int32_t irqs_enabled_context = process_context_id;
        bool used_in_softirq = false;
        const void* softirq_caller = nullptr;
        bool used_in_process_with_irqs = false;
        const void* process_irqs_caller = nullptr;
    };
    struct Dependency {
        const void* caller = nullptr;  // where the second lock was taken with the first held
    };

    // The lock word and the magic beside it, read as one: free (1) or held (0), and initialised.
    static std::uint64_t lock_words(const spinlock_t* lock) {
        std::uint64_t words;
        std::memcpy(&words, lock, sizeof words);
        return words;
    }
    static constexpr std::uint64_t words_of(std::uint32_t slock) {
        return std::bit_cast<std::uint64_t>(std::array<std::uint32_t, 2>{slock, spinlock_magic});
    }
    static bool is_free(const spinlock_t* lock) { return lock != nullptr && lock_words(lock) == words_of(1); }
    static bool is_held(const spinlock_t* lock) { return lock_words(lock) == words_of(0); }
    // Marks `lock` held by the running context, its record in `held` (a new place on held_).
    static void hold(HeldLock& held, spinlock_t* lock, const void* caller, const Cpu& here, int lock_class,
                     std::uint64_t chain) {
        const Holder holder = here.holder();
        const bool irqs_enabled = here.irqs_enabled();
        held.lock = lock;
        held.caller = caller;
        held.chain = chain;
        held.holder = holder;
        const std::uint32_t irq_state = irqs_enabled ? static_cast<std::uint32_t>(irq_flag_enabled) : 0u;
        held.lock_class = lock_class;
        held.is_mutex = false;
        held.irqs_enabled = irqs_enabled;
        lock->slock = 0;
        lock->owner_context = holder.context;
        lock->owner_irq_state = irq_state;
    }
    static void let_go(spinlock_t* lock) {
        lock->slock = 1;
        lock->owner_context = -1;
        lock->owner_irq_state = 0;
    }

    // A lock's class, from the note in the lock while it is current. Initialising a lock wipes
    // its note, so a lock initialised again while held is caught where the note is made anew.
    int class_of(spinlock_t* lock, const void* caller) {
        if (lock->checker_epoch == epoch_) return lock->checker_class;
        return note_class(lock, caller);
    }
    int note_class(spinlock_t* lock, const void* caller);
    int class_looked_up(const void* lock);
    int class_named(const std::string& name);
    void check_magic(const spinlock_t* lock, std::string_view operation, const void* caller) const;
    // The order checks against the other locks the context holds.
    void check_against_held(spinlock_t* lock, int taking, const Cpu& here, const void* caller);
    // The chain of the context's newest lock that has a class, 0 when it holds none.
    std::uint64_t chain_held(const Cpu& here) const {
        const Holder holder = here.holder();
        for (const HeldLock* at = held_.end(); at != held_.begin();) {
            --at;
            if (at->holder == holder && !at->is_mutex && at->lock_class >= 0) return at->chain;
        }
        return 0;
    }
    // The chain `chain` with a lock of `lock_class` taken on top in the way `way` (way_of).
    static std::uint64_t chain_with(std::uint64_t chain, int lock_class, std::uint64_t way) {
        return ((chain ^ static_cast<std::uint64_t>(lock_class + 1) ^ (way << 32)) * 0x9e3779b97f4a7c15u) |
               1u;
    }
    // What usage_of reads, as it stands: a chain taken in a way seen before is known to have
    // passed the interrupt-state checks too, so the common take needs no usage bits.
    static std::uint64_t way_of(const Cpu& here) {
        const auto nesting =
            static_cast<std::uint32_t>(here.thread().preempt_count & (hardirq_mask | softirq_mask));
        return std::uint64_t{nesting} << 1 | std::uint64_t{here.irqs_enabled()};
    }
    void check_order(int taking, const HeldLock& held, const void* lock, const void* caller);
    // How the running context takes a lock, as Usage bits.
    static std::uint8_t usage_of(const Cpu& here) {
        const bool hardirq = here.in_hardirq();
        const bool irqs_enabled = here.irqs_enabled();
        const bool softirq = here.in_softirq();
        std::uint8_t usage = hardirq ? in_hardirq : irqs_enabled ? with_irqs_enabled : 0;
        if (softirq && !hardirq) {
            usage |= in_softirq;
        } else if (!hardirq && !softirq && irqs_enabled) {
            usage |= in_process_with_irqs;
        }
        return usage;
    }
    // Records a use of the class not seen before (`usage` has a bit the class lacks) and stops the
    // machine if the class is now used in two ways that can deadlock.
    void check_irq_safety(int lock_class, std::uint8_t usage, const Cpu& here, const void* lock,
                          const void* caller);
    bool reaches(int from, int to) const;
    const HeldLock* spin_lock_held_by(std::int32_t context) const;
    [[noreturn, gnu::cold]] void stop_wrong_releaser(const HeldLock& holder, const void* lock,
                                                     const void* caller) const;
    [[noreturn]] void stop_held_at_end(const HeldLock& held, std::string_view ends) const;
    // The declared order rules between classes, resolved to class indices as classes appear.
    void resolve_rules_for(int lock_class);
    std::string holders_text() const;

    const Cpu& cpu() const { return cpus_.current(); }

    const Processors& cpus_;
    ContentionHandlers contention_;
    bool checking_ = true;
    // Changes whenever the notes of classes kept in locks may be stale; unique among checkers, so
    // that a lock used on two machines never reads the other's note.
    std::uint32_t epoch_;
    std::vector<LockOrderRule> rules_;
    HeldLocks held_;
    std::vector<LockClass> classes_;
    std::map<std::string, int, std::less<>> class_index_;
    std::unordered_map<const void*, int> address_classes_;
    std::unordered_map<const void*, std::string> named_locks_;
    std::map<std::pair<int, int>, Dependency> dependencies_;
    std::vector<std::set<int>> edges_;
    // rule_pairs_[i] is {class of rules_[i].first, class of rules_[i].second}, -1 until seen.
    std::vector<std::pair<int, int>> rule_pairs_;
    // Chains whose order and interrupt state were checked, by their top bits: a hit skips the
    // walk over the held locks and the usage test. Cleared when an order rule is added.
    static constexpr unsigned verified_chain_bits = 8;
    std::array<std::uint64_t, std::size_t{1} << verified_chain_bits> verified_chains_{};
    // Scratch of the graph search, kept so that a search allocates nothing once grown.
    mutable std::vector<int> search_pending_;
    mutable std::vector<bool> search_seen_;
};

}  // namespace sim::kernel
