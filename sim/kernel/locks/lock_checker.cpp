/*
 * Checks spin locks and mutexes as they are taken and released, and stops the machine with a
 * kernel panic that explains any misuse it finds. Every held lock is one record on `held_`, oldest
 * first; spin locks and mutexes share the stack, but only spin locks with a class take part in
 * ordering. A lock's class comes from a name given with `name_lock` or from the symbol at its
 * address, cached per address and stamped on the lock with the current epoch. A spin acquire runs
 * cheap inline tests first; only a new chain of held classes goes on to the order checks against
 * the class graph and the rules, and only a new kind of use goes on to the interrupt-state checks.
 */
#include "sim/kernel/locks/lock_checker.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"

namespace sim::kernel {
namespace {

// A null caller gets a fixed placeholder; any other address is described through
// `describe_address`.
std::string caller_text(const void* caller) {
    return caller == nullptr ? std::string("(unknown caller)") : describe_address(caller);
}

// A lock that is marked held cannot be taken: say who holds it.
[[noreturn, gnu::cold, gnu::noinline]] void stop_taken(const LockChecker& checker, std::int32_t context,
                                                       const spinlock_t* lock, const void* caller) {
    const std::span<const HeldLock> held = checker.held();
    // The stack is searched oldest first, so the first record naming this lock is its holder.
    const auto holder =
        std::find_if(held.begin(), held.end(), [lock](const HeldLock& h) { return h.lock == lock; });
    // The lock word says held, but no take of it was ever pushed.
    if (holder == held.end()) {
        kernel_panic(
            fmt::format("spin lock {} is marked held but no context holds it (copied or overwritten "
                        "while held?), called from {}",
                        checker.describe_lock(lock), caller_text(caller)));
    }
    // The same context holding it is recursion rather than a wait on someone else.
    if (holder->holder.context == context) {
        kernel_panic(
            fmt::format("spin lock recursion: {} taken again by {}, which holds it since {}; called from "
                        "{}",
                        checker.describe_lock(lock), describe_context(context), caller_text(holder->caller),
                        caller_text(caller)));
    }
    // The acquire path comes here with another holder only when that holder cannot let go while
    // this context waits: it is on this processor, or there is no spin hook to wait with.
    kernel_panic(fmt::format(
        "deadlock: {} wants spin lock {}, held by the interrupted {} since {} (taken with "
        "interrupts {}); called from {}",
        describe_context(context), checker.describe_lock(lock), describe_context(holder->holder.context),
        caller_text(holder->caller), holder->irqs_enabled ? "enabled" : "disabled", caller_text(caller)));
}

std::uint32_t new_epoch() {
    // Machines on different host threads (a test's and a server's) draw from the same count.
    static std::atomic<std::uint32_t> last{0};
    // Each call across all checkers in the process gets a value no other call got until the
    // counter wraps.
    std::uint32_t epoch = ++last;
    if (epoch == 0) epoch = ++last;  // 0 is the note of a lock never taken
    return epoch;
}

}  // namespace

// Each rule starts with both ends unresolved (-1); `resolve_rules_for` fills an end in once a
// class of that name is made.
LockChecker::LockChecker(const Processors& cpus, std::vector<LockOrderRule> rules)
    : cpus_(cpus), epoch_(new_epoch()), rules_(std::move(rules)), rule_pairs_(rules_.size(), {-1, -1}) {}

void LockChecker::resolve_rules_for(int lock_class) {
    // One class can match either end of a rule, or both ends of the same rule.
    const std::string& name = classes_[static_cast<std::size_t>(lock_class)].name;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].first == name) rule_pairs_[i].first = lock_class;
        if (rules_[i].second == name) rule_pairs_[i].second = lock_class;
    }
}

std::string LockChecker::describe_lock(const void* lock) const {
    // A named lock shows its name and address; any other lock is described from its address.
    if (auto named = named_locks_.find(lock); named != named_locks_.end()) {
        return fmt::format("{} ({})", named->second, lock);
    }
    return describe_address(lock);
}

int LockChecker::class_named(const std::string& name) {
    // Classes are interned by name, so every lock resolving to the same name shares one class.
    if (auto found = class_index_.find(name); found != class_index_.end()) return found->second;
    const int index = static_cast<int>(classes_.size());
    LockClass made;
    made.name = name;
    // `classes_` and `edges_` grow together, so a class index is also its index in the order
    // graph.
    classes_.push_back(std::move(made));
    edges_.emplace_back();
    class_index_.emplace(name, index);
    // Rules that named this class before it existed become live now.
    resolve_rules_for(index);
    return index;
}

int LockChecker::note_class(spinlock_t* lock, const void* caller) {
    // Initialising a held lock would reset a lock word that another record still says is taken.
    if (holds(lock)) [[unlikely]] {
        kernel_panic(fmt::format("spin lock {} was initialised again while held; called from {}",
                                 describe_lock(lock), caller_text(caller)));
    }
    const int found = class_looked_up(lock);
    // The class is cached on the lock itself, stamped with the epoch it was looked up in, so a
    // later change of epoch makes the stamp out of date.
    lock->checker_class = found;
    lock->checker_epoch = epoch_;
    return found;
}

int LockChecker::class_looked_up(const void* lock) {
    // Misses are cached too (-1), so an address with neither a name nor a symbol is looked up
    // once.
    if (auto cached = address_classes_.find(lock); cached != address_classes_.end()) {
        return cached->second;
    }
    int index = -1;
    if (auto named = named_locks_.find(lock); named != named_locks_.end()) {
        // A name given through `name_lock` wins over the symbol at the address.
        index = class_named(named->second);
    } else if (SymbolHit hit = symbol_at(lock); !hit.name.empty()) {
        index = class_named(hit.name);
    }
    address_classes_.emplace(lock, index);
    return index;
}

void LockChecker::name_lock(const void* lock, std::string class_name) {
    named_locks_[lock] = std::move(class_name);
    // Dropping the cached class makes the next lookup use the new name; the new epoch makes stamps
    // on locks taken before out of date.
    address_classes_.erase(lock);
    epoch_ = new_epoch();
}

void LockChecker::add_order_rule(LockOrderRule rule) {
    std::pair<int, int> resolved{-1, -1};
    // Only classes that already exist resolve here; an end naming a class not yet made is resolved
    // later by `class_named`.
    if (auto found = class_index_.find(rule.first); found != class_index_.end())
        resolved.first = found->second;
    if (auto found = class_index_.find(rule.second); found != class_index_.end())
        resolved.second = found->second;
    rules_.push_back(std::move(rule));
    rule_pairs_.push_back(resolved);
    // A pair checked before may break the new rule.
    for (LockClass& c : classes_) c.verified_after.clear();
    // The chain cache is cleared as well, so every chain is checked again on its next acquire.
    verified_chains_.fill(0);
}

void LockChecker::forget_address_classes() {
    address_classes_.clear();
    // Every address is looked up again, and stamps from the old epoch no longer match.
    epoch_ = new_epoch();
}

std::size_t LockChecker::spin_locks_held() const {
    const unsigned number = cpu().number();
    // Counts spin locks held by any context on this processor; mutexes are left out.
    return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [number](const HeldLock& h) {
        return !h.is_mutex && h.holder.cpu == number;
    }));
}

const HeldLock* LockChecker::holder_of(const void* lock) const {
    const auto holder =
        std::find_if(held_.begin(), held_.end(), [lock](const HeldLock& h) { return h.lock == lock; });
    // Returns the oldest record for the lock, or null when nobody holds it.
    return holder == held_.end() ? nullptr : &*holder;
}

std::string LockChecker::held_by_text(unsigned number) const {
    std::string text;
    for (const HeldLock& h : held_) {
        // Covers mutexes and spin locks alike, for one processor; with none held the text is "no
        // locks".
        if (h.holder.cpu != number) continue;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {} held by {} since {}", h.is_mutex ? "mutex" : "spin lock",
                            describe_lock(h.lock), describe_context(h.holder.context), caller_text(h.caller));
    }
    return text.empty() ? std::string("no locks") : text;
}

bool LockChecker::holds(const void* lock) const {
    return std::any_of(held_.begin(), held_.end(), [lock](const HeldLock& h) { return h.lock == lock; });
}

std::string LockChecker::holders_text() const {
    std::string text;
    for (const HeldLock& h : held_) {
        // Spin locks on the current processor only; with none the text is empty.
        if (h.is_mutex || h.holder.cpu != cpu().number()) continue;
        if (!text.empty()) text += ", ";
        text += fmt::format("{} held by {} since {}", describe_lock(h.lock),
                            describe_context(h.holder.context), caller_text(h.caller));
    }
    return text;
}

void LockChecker::check_magic(const spinlock_t* lock, std::string_view operation, const void* caller) const {
    // The order matters: null is tested before the lock is read, and magic before the lock word,
    // since a lock that was never initialised has a meaningless word.
    if (lock == nullptr) {
        kernel_panic(fmt::format("{} of a null spin lock, called from {}", operation, caller_text(caller)));
    }
    if (lock->magic != spinlock_magic) {
        kernel_panic(
            fmt::format("{} of spin lock {} with bad magic {:#010x} (never initialised?), called from {}",
                        operation, describe_lock(lock), lock->magic, caller_text(caller)));
    }
    // The lock word is 1 when free and 0 when held, so any larger value is corruption.
    if (lock->slock > 1) {
        kernel_panic(fmt::format("{} of corrupted spin lock {} (lock word {:#x}), called from {}", operation,
                                 describe_lock(lock), lock->slock, caller_text(caller)));
    }
}

bool LockChecker::reaches(int from, int to) const {
    // The search buffers are members reused from call to call, so a search allocates only as they
    // grow.
    std::vector<int>& pending = search_pending_;
    std::vector<bool>& seen = search_seen_;
    pending.clear();
    pending.push_back(from);
    seen.assign(classes_.size(), false);
    while (!pending.empty()) {
        const int at = pending.back();
        pending.pop_back();
        // The target is tested before `seen`, so `from == to` answers true at once. With edges A
        // to B and B to C, searching A to C pops A, pushes B, pops B, pushes C, then pops C and
        // answers true.
        if (at == to) return true;
        if (seen[static_cast<std::size_t>(at)]) continue;
        seen[static_cast<std::size_t>(at)] = true;
        for (int next : edges_[static_cast<std::size_t>(at)]) pending.push_back(next);
    }
    return false;
}

void LockChecker::check_against_held(spinlock_t* lock, int taking, const Cpu& here, const void* caller) {
    const Holder holder = here.holder();
    for (const HeldLock& h : held_) {
        // Only classed spin locks held by this very context on this processor are ordered against;
        // taking a second lock of a class already held is not checked.
        if (taking < 0 || h.is_mutex || h.holder != holder || h.lock_class < 0 || h.lock_class == taking) {
            continue;
        }
        const std::vector<std::uint8_t>& verified =
            classes_[static_cast<std::size_t>(h.lock_class)].verified_after;
        // `verified_after` can be shorter than the class index when the class was made after the
        // vector last grew; short means not checked yet.
        if (static_cast<std::size_t>(taking) < verified.size() &&
            verified[static_cast<std::size_t>(taking)] != 0)
            continue;
        check_order(taking, h, lock, caller);
    }
}

void LockChecker::check_order(int taking, const HeldLock& h, const void* lock, const void* caller) {
    const LockClass& held_class = classes_[static_cast<std::size_t>(h.lock_class)];
    const LockClass& taking_class = classes_[static_cast<std::size_t>(taking)];
    // A rule (first, second) means first's locks are taken before second's; taking a first-class
    // lock while holding a second-class one breaks it. With the rule ("a", "b"), holding a "b"
    // lock and taking an "a" lock stops here.
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (rule_pairs_[i].first == taking && rule_pairs_[i].second == h.lock_class) {
            const LockOrderRule& rule = rules_[i];
            kernel_panic(
                fmt::format("lock order violated: {} taken while holding {} (taken by {}); {} locks are "
                            "always taken before {} locks; called from {}",
                            describe_lock(lock), describe_lock(h.lock), caller_text(h.caller), rule.first,
                            rule.second, caller_text(caller)));
        }
    }
    // The graph stays free of cycles (every new edge is checked before it goes in), so an
    // order seen before cannot close one: only a new edge needs the search.
    std::set<int>& after_held = edges_[static_cast<std::size_t>(h.lock_class)];
    if (!after_held.contains(taking)) {
        // The edge from held to taking would close a cycle if taking already reaches held.
        if (reaches(taking, h.lock_class)) {
            // This finds where the direct edge from taking to held was recorded; when the path
            // between them is longer, no such entry exists and the message omits the place.
            const auto earlier = dependencies_.find({taking, h.lock_class});
            kernel_panic(fmt::format(
                "possible circular locking dependency: {} taken while holding {} (taken by {}), "
                "but {} locks were taken while holding {} locks before{}; called from {}",
                describe_lock(lock), describe_lock(h.lock), caller_text(h.caller), held_class.name,
                taking_class.name,
                earlier != dependencies_.end() ? fmt::format(" (at {})", caller_text(earlier->second.caller))
                                               : std::string(),
                caller_text(caller)));
        }
        after_held.insert(taking);
        // The first place each order was seen is kept for later cycle messages.
        dependencies_[{h.lock_class, taking}] = Dependency{caller};
    }
    std::vector<std::uint8_t>& verified = classes_[static_cast<std::size_t>(h.lock_class)].verified_after;
    // Growing to the whole class count covers every class made so far in one resize.
    if (verified.size() <= static_cast<std::size_t>(taking)) verified.resize(classes_.size(), 0);
    verified[static_cast<std::size_t>(taking)] = 1;
}

void LockChecker::check_irq_safety(int lock_class, std::uint8_t usage, const Cpu& here, const void* lock,
                                   const void* caller) {
    LockClass& c = classes_[static_cast<std::size_t>(lock_class)];
    const bool hardirq = here.in_hardirq();
    const bool irqs_enabled = here.irqs_enabled();
    const bool softirq = here.in_softirq();
    // The usage bits are merged first, so the acquire path skips this function for any later use
    // already recorded here.
    c.usage |= usage;
    if (hardirq) {
        if (!c.used_in_hardirq) {
            c.used_in_hardirq = true;
            // Only the first use of each kind is recorded, and its caller is what the panic
            // reports later.
            c.hardirq_caller = caller;
        }
    } else if (irqs_enabled) {
        if (!c.used_with_irqs_enabled) {
            c.used_with_irqs_enabled = true;
            c.irqs_enabled_caller = caller;
            c.irqs_enabled_context = here.context();
        }
    }
    // Timer-callback use counts only outside hard-interrupt context; process use counts only
    // outside both interrupt kinds, with interrupts enabled.
    if (softirq && !hardirq) {
        if (!c.used_in_softirq) {
            c.used_in_softirq = true;
            c.softirq_caller = caller;
        }
    } else if (!hardirq && !softirq && irqs_enabled) {
        if (!c.used_in_process_with_irqs) {
            c.used_in_process_with_irqs = true;
            c.process_irqs_caller = caller;
        }
    }
    // The recorded flags stay set, so the second of two conflicting uses stops the machine, in
    // whichever order they came.
    if (c.used_in_softirq && c.used_in_process_with_irqs) {
        kernel_panic(fmt::format(
            "inconsistent lock state: {} locks are taken in a timer callback (at {}) and in "
            "process context with interrupts enabled (at {}); a timer firing on that processor "
            "while the lock is held deadlocks. Lock {}",
            c.name, caller_text(c.softirq_caller), caller_text(c.process_irqs_caller), describe_lock(lock)));
    }
    if (c.used_in_hardirq && c.used_with_irqs_enabled) {
        kernel_panic(
            fmt::format("inconsistent lock state: {} locks are taken in hard-interrupt context (at {}) and "
                        "with interrupts enabled in {} (at {}); an interrupt arriving while the lock is held "
                        "deadlocks. Lock {}",
                        c.name, caller_text(c.hardirq_caller), describe_context(c.irqs_enabled_context),
                        caller_text(c.irqs_enabled_caller), describe_lock(lock)));
    }
}

void LockChecker::acquire_the_long_way(spinlock_t* lock, const void* caller) {
    const Cpu& here = cpu();
    const std::int32_t context = here.context();
    const unsigned number = here.number();
    // Every check runs on every acquire; what is cheap to test is tested inline, and only a
    // failing test goes on to the code that explains it (or waits for another processor).
    if (lock == nullptr || lock->magic != spinlock_magic || lock->slock != 1) [[unlikely]] {
        check_magic(lock, "spin lock", caller);
        // The loop runs while the lock is held and ends once another processor lets go of it.
        while (lock->slock == 0) {
            const auto holder = std::find_if(held_.begin(), held_.end(),
                                             [lock](const HeldLock& h) { return h.lock == lock; });
            if (holder != held_.end() && holder->holder.cpu != number && contention_.spin) {
                // Another processor holds it: spin until it lets go, then look again.
                contention_.spin(lock, caller);
                // The lock is checked again after the wait, as it may have been overwritten
                // meanwhile.
                check_magic(lock, "spin lock", caller);
                continue;
            }
            // Does not return, so the loop never goes round without a wait.
            stop_taken(*this, context, lock, caller);
        }
    }
    int lock_class = -1;
    std::uint64_t chain = 0;
    // With checking off the record is pushed with no class and a zero chain.
    if (checking_) [[likely]] {
        lock_class = class_of(lock, caller);
        if (lock_class >= 0) {
            // The order against the locks the context holds: a chain of classes checked before
            // is in order still (the graph only grows, and rules added clear the chains).
            const std::uint64_t before = held_.empty() ? 0 : chain_held(here);
            chain = chain_with(before, lock_class, way_of(here));
            // The top `verified_chain_bits` of the chain pick a slot holding the last chain
            // verified there; another chain that lands in the same slot overwrites it, and the
            // cost is only a check run again.
            std::uint64_t& verified = verified_chains_[chain >> (64 - verified_chain_bits)];
            if (verified != chain) {
                // A zero chain before this lock leaves nothing held to order against, so only the
                // usage test remains.
                if (before != 0) check_against_held(lock, lock_class, here, caller);
                // Both irq-state stops can only follow a use not seen before: a class used as
                // before is done with one test.
                const std::uint8_t usage = usage_of(here);
                if ((usage & ~classes_[static_cast<std::size_t>(lock_class)].usage) != 0) [[unlikely]]
                    check_irq_safety(lock_class, usage, here, lock, caller);
                verified = chain;
            }
        }
    }
    // The record is filled in place in the slot it will occupy on the stack.
    hold(held_.push_place(), lock, caller, here, lock_class, chain);
}

void LockChecker::release_the_long_way(spinlock_t* lock, const void* caller) {
    // A lock word of 0 or 1 with good magic goes on; anything else is explained by `check_magic`.
    if (lock == nullptr || lock->magic != spinlock_magic || lock->slock > 1) [[unlikely]]
        check_magic(lock, "spin unlock", caller);
    // Locks are released newest first as a rule: the search starts there.
    auto holder = held_.end();
    for (auto at = held_.end(); at != held_.begin();) {
        if ((--at)->lock == lock) {
            holder = at;
            break;
        }
    }
    // A lock word that still reads free, or no record of it, both mean an unlock of something not
    // taken.
    if (lock->slock != 0 || holder == held_.end()) [[unlikely]] {
        kernel_panic(fmt::format("spin unlock of {}, which is not held; called from {}", describe_lock(lock),
                                 caller_text(caller)));
    }
    const Cpu& here = cpu();
    // Only the context and processor that took it may release it.
    if (holder->holder != here.holder()) [[unlikely]]
        stop_wrong_releaser(*holder, lock, caller);
    if (holder + 1 == held_.end()) {
        held_.pop();
    } else {
        // Releasing out of order moves the newer records down one place.
        held_.erase(holder);
    }
    let_go(lock);
}

void LockChecker::stop_wrong_releaser(const HeldLock& holder, const void* lock, const void* caller) const {
    // The processor is told apart first, since the same context number on another processor is a
    // different holder.
    if (holder.holder.cpu != cpu().number()) {
        kernel_panic(fmt::format("spin unlock of {} by CPU{}, but CPU{} holds it since {}; called from {}",
                                 describe_lock(lock), cpu().number(), holder.holder.cpu,
                                 caller_text(holder.caller), caller_text(caller)));
    }
    kernel_panic(fmt::format("spin unlock of {} by {}, but {} holds it since {}; called from {}",
                             describe_lock(lock), describe_context(cpu().context()),
                             describe_context(holder.holder.context), caller_text(holder.caller),
                             caller_text(caller)));
}

void LockChecker::might_sleep(std::string_view what, const void* caller) const {
    // All three stops are skipped while checking is off.
    if (!checking_) return;
    if (cpu().in_interrupt()) {
        kernel_panic(fmt::format("sleeping function {} called from {}; called from {}", what,
                                 describe_context(cpu().context()), caller_text(caller)));
    }
    // Only spin locks on this processor count; a mutex may be held across sleeping.
    if (spin_locks_held() != 0) {
        kernel_panic(
            fmt::format("sleeping function {} called with spin locks held: {}; called "
                        "from {}",
                        what, holders_text(), caller_text(caller)));
    }
    if (!cpu().irqs_enabled()) {
        kernel_panic(fmt::format("sleeping function {} called with local interrupts disabled; called from {}",
                                 what, caller_text(caller)));
    }
}

const HeldLock* LockChecker::spin_lock_held_by(std::int32_t context) const {
    for (const HeldLock& h : held_) {
        // Returns the oldest such lock, which is the one the panic then names.
        if (!h.is_mutex && h.holder.context == context && h.holder.cpu == cpu().number()) return &h;
    }
    return nullptr;
}

void LockChecker::stop_held_at_end(const HeldLock& held, std::string_view ends) const {
    kernel_panic(fmt::format("{} returns with spin lock {} held (taken by {})", ends,
                             describe_lock(held.lock), caller_text(held.caller)));
}

void LockChecker::expect_no_spin_locks(std::int32_t context, std::string_view ends) const {
    if (!checking_) return;
    // Stops at the first spin lock the context still holds on this processor when the context
    // ends.
    if (const HeldLock* held = spin_lock_held_by(context)) stop_held_at_end(*held, ends);
}

void LockChecker::mutex_lock(::mutex* lock, const void* caller) {
    if (lock == nullptr) {
        kernel_panic(fmt::format("mutex_lock of a null mutex, called from {}", caller_text(caller)));
    }
    // The magic is checked even with checking off; only `might_sleep` heeds `checking_`.
    if (lock->magic != mutex_magic) {
        kernel_panic(
            fmt::format("mutex_lock of {} with bad magic {:#010x} (never initialised?), called from {}",
                        describe_lock(lock), lock->magic, caller_text(caller)));
    }
    might_sleep("mutex_lock", caller);
    // A mutex's count is 1 when free and 0 when held. Waiting happens only while its holder is on
    // another processor and a sleep hook is set; a holder on this processor, or a held mutex with
    // no record, leaves the loop for the deadlock stop.
    while (lock->count != 1 && contention_.sleep) {
        const HeldLock* holder = holder_of(lock);
        if (holder == nullptr || holder->holder.cpu == cpu().number()) break;
        // Another processor's process side holds it: sleep until it lets go.
        contention_.sleep(lock, caller);
    }
    if (lock->count != 1) {
        const auto holder =
            std::find_if(held_.begin(), held_.end(), [lock](const HeldLock& h) { return h.lock == lock; });
        kernel_panic(fmt::format(
            "deadlock: mutex {} is already held{}; {} would sleep on it forever; called from {}",
            describe_lock(lock),
            holder != held_.end() ? fmt::format(" by {} since {}", describe_context(holder->holder.context),
                                                caller_text(holder->caller))
                                  : fmt::format(" (count {})", lock->count),
            describe_context(cpu().context()), caller_text(caller)));
    }
    lock->count = 0;
    lock->owner_context = cpu().context();
    // A mutex record keeps class -1 and a zero chain, so the spin-lock order checks pass over it.
    held_.push(HeldLock{.lock = lock,
                        .caller = caller,
                        .holder = cpu().holder(),
                        .is_mutex = true,
                        .irqs_enabled = cpu().irqs_enabled()});
}

void LockChecker::mutex_unlock(::mutex* lock, const void* caller) {
    if (lock == nullptr || lock->magic != mutex_magic) {
        kernel_panic(
            fmt::format("mutex_unlock of {} which is not an initialised mutex, called "
                        "from {}",
                        describe_lock(lock), caller_text(caller)));
    }
    // Interrupt context may not release a mutex, even one it took.
    if (cpu().in_interrupt()) {
        kernel_panic(fmt::format("mutex_unlock of {} from {}; called from {}", describe_lock(lock),
                                 describe_context(cpu().context()), caller_text(caller)));
    }
    const auto holder =
        std::find_if(held_.begin(), held_.end(), [lock](const HeldLock& h) { return h.lock == lock; });
    if (lock->count != 0 || holder == held_.end()) {
        kernel_panic(fmt::format("mutex_unlock of {}, which is not held; called from {}", describe_lock(lock),
                                 caller_text(caller)));
    }
    // The oldest record of the mutex is taken out wherever it sits, and newer records move down.
    held_.erase(holder);
    lock->count = 1;
    lock->owner_context = -1;
}

}  // namespace sim::kernel
