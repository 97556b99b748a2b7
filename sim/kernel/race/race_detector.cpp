/*
 * Finds data races between execution contexts by combining lockset checking with vector-clock
 * ordering. Each holder gets a thread index and a clock. Each hand-off between contexts (a task
 * handed over, a timer armed or synced, an interrupt line requested or freed) releases one clock
 * into a shared clock that the other side acquires. Each noted access lands on a Location with a
 * small sharing state. Two accesses from different threads, at least one of them a write, race
 * when their locksets (real locks plus pseudo-locks built from interrupt state) have nothing in
 * common and the earlier access is not ordered before the current thread. Each pair of code places
 * is reported once, by panic or by collecting the text, as the mode says.
 */
#include "sim/kernel/race/race_detector.h"

#include <execinfo.h>

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"

namespace sim::kernel {
namespace {

// Locks that interrupt state gives, beside the real ones (whose addresses are aligned, so these
// odd numbers never meet one).
enum class PseudoLock : std::uintptr_t { irqs_off = 1, callbacks_out = 2, line_handler = 3 };

// The kind goes in the top byte and the number from bit 8, with the low bit set; e.g. irqs_off on
// CPU 2 gives 1<<56 | 0x200 | 1. Low bits 01 tell these apart from timer locks (10) and from
// aligned lock addresses (00).
constexpr std::uintptr_t pseudo_lock(PseudoLock kind, std::uintptr_t number) {
    return static_cast<std::uintptr_t>(kind) << 56 | number << 8 | 1u;
}
// A timer's callback runs once at a time: the timer's own address, tagged.
std::uintptr_t timer_lock(const timer_list* timer) { return reinterpret_cast<std::uintptr_t>(timer) | 2u; }

std::string describe_pseudo_lock(std::uintptr_t lock) {
    // Low bits 10 mark a timer lock, and clearing them gives back the timer's address.
    if ((lock & 3u) == 2u) {
        return fmt::format("timer {}'s callback",
                           describe_address(reinterpret_cast<const void*>(lock & ~3u)));
    }
    // Bits 8 to 39 hold the CPU or line number that pseudo_lock shifted in.
    const auto number = (lock >> 8) & 0xffffffffu;
    switch (static_cast<PseudoLock>(lock >> 56)) {
    case PseudoLock::irqs_off:
        return fmt::format("interrupts off on CPU{}", number);
    case PseudoLock::callbacks_out:
        return fmt::format("timer callbacks kept out on CPU{}", number);
    case PseudoLock::line_handler:
        return fmt::format("irq {}'s handler", number);
    }
    // A kind outside the enum is printed as the raw value.
    return fmt::format("{:#x}", lock);
}

// The space sits in the top four bits, XORed with the address. forget_memory relies on this layout
// to read the space and the address back out of a key.
constexpr std::uint64_t location_key(AccessSpace space, std::uint64_t address) {
    return static_cast<std::uint64_t>(space) << 60 ^ address;
}

// The frames a report shows of a call chain, and the most the detector's own and the kernel
// service's frames take above them.
constexpr int chain_frames = 14;
constexpr int own_frames = 4;

}  // namespace

RaceDetector::RaceDetector(const Processors& cpus, const LockChecker& locks, RaceMode mode, Namer namer)
    : cpus_(cpus), locks_(locks), mode_(mode), namer_(std::move(namer)) {}

namespace {
// Tells a register bank's place apart from the LCR register's own at the same address.
constexpr char register_bank_part = 0;
}  // namespace

// The switched bits are ORed into the selector's mask of banked offsets. The switch is then noted
// as a write to the selector under the register_bank_part tag, so the bank is a separate location
// from the register itself. bank_access_ points at a local only for the duration of the
// note_access call.
void RaceDetector::note_bank_switch(AccessSpace space, std::uint64_t selector, std::uint8_t switched,
                                    const void* caller) {
    if (switched == 0) return;
    banked_offsets_[selector] |= switched;
    // A write whose address equals its selector is how describe_access recognises a switch.
    const BankAccess access{selector, selector, true};
    bank_access_ = &access;
    note_access(space, selector, true, caller, &register_bank_part);
    bank_access_ = nullptr;
}

void RaceDetector::note_banked_access(AccessSpace space, std::uint64_t selector, std::uint64_t address,
                                      bool write, const void* caller) {
    const auto banked = banked_offsets_.find(selector);
    if (banked == banked_offsets_.end()) return;
    // The offset is counted from the bank base, selector - lcr_offset. Offsets at or past
    // register_count, and offsets whose bit no switch ever set, are ignored.
    const auto offset = static_cast<unsigned>(address - (selector - RegisterBanks::lcr_offset));
    if (offset >= RegisterBanks::register_count || !(banked->second >> offset & 1u)) return;
    const BankAccess access{selector, address, write};
    bank_access_ = &access;
    // A banked access is noted as a read of the bank location, so it races only with switches. It
    // reuses the lockset of the access noted just before it.
    same_locks_as_last_ = true;
    note_access(space, selector, false, caller, &register_bank_part);
    same_locks_as_last_ = false;
    bank_access_ = nullptr;
}

void RaceDetector::watch_memory(std::uintptr_t low, std::uintptr_t high) {
    // Empty or reversed ranges are ignored.
    if (high > low) watched_.emplace_back(low, high);
}

// Only the exact pair passed to watch_memory is dropped. Every remembered module-memory location
// in [low, high) is also forgotten, so memory reused later starts out virgin.
void RaceDetector::forget_memory(std::uintptr_t low, std::uintptr_t high) {
    std::erase(watched_, std::pair{low, high});
    std::erase_if(locations_, [low, high](const auto& entry) {
        const std::uint64_t key = entry.first.address;
        const std::uint64_t memory = location_key(AccessSpace::module_memory, 0);
        // Compares the top four bits against the module_memory space; keys from other spaces are
        // kept.
        if ((key & ~((std::uint64_t{1} << 60) - 1)) != memory) return false;
        const std::uint64_t address = key ^ memory;
        return address >= low && address < high;
    });
}

// A holder seen for the first time gets the next thread index and a clock sized index + 1, all
// zeros except its own entry, which is 1.
unsigned RaceDetector::thread_of(Holder holder) {
    const auto key = std::bit_cast<std::uint64_t>(holder);
    const auto [at, added] = threads_.try_emplace(key, static_cast<unsigned>(clocks_.size()));
    if (added) {
        Clock own(clocks_.size() + 1, 0);
        own.back() = 1;  // an access at time 1 is ordered before nothing until a release
        clocks_.push_back(std::move(own));
        paused_.push_back(0);
    }
    return at->second;
}

RaceDetector::Clock& RaceDetector::clock_of(unsigned thread) { return clocks_[thread]; }

// The running thread's clock is merged into the shared one, and then its own entry is ticked so
// that later accesses are not covered by this release. E.g. own [0,3] released into [2,1] gives
// [2,3], and own becomes [0,4].
void RaceDetector::release_into(Clock& into) {
    const unsigned thread = running_thread();
    Clock& own = clock_of(thread);
    if (into.size() < own.size()) into.resize(own.size(), 0);
    for (std::size_t i = 0; i < own.size(); ++i) into[i] = std::max(into[i], own[i]);
    if (own.size() <= thread) own.resize(thread + 1, 0);
    ++own[thread];
}

// Takes the elementwise maximum, after which every access the releaser made before its release
// counts as ordered before this thread.
void RaceDetector::acquire_from(const Clock& from) {
    Clock& own = clock_of(running_thread());
    if (own.size() < from.size()) own.resize(from.size(), 0);
    for (std::size_t i = 0; i < from.size(); ++i) own[i] = std::max(own[i], from[i]);
}

// The pairs match up as follows: task_handed with task_starts for each CPU, task_ends with
// tasks_joined, timer_armed with timer_starts, timer_ends with timer_synced, line_requested with
// handler_starts, and handler_ends with line_freed.
void RaceDetector::task_handed(unsigned cpu_index) { release_into(tasks_handed_[cpu_index]); }

void RaceDetector::task_starts(unsigned cpu_index) { acquire_from(tasks_handed_[cpu_index]); }

void RaceDetector::task_ends() { release_into(tasks_done_); }

void RaceDetector::tasks_joined() { acquire_from(tasks_done_); }

void RaceDetector::timer_armed(const timer_list* timer) { release_into(timer_armed_[timer]); }

void RaceDetector::timer_starts(const timer_list* timer) {
    if (auto armed = timer_armed_.find(timer); armed != timer_armed_.end()) acquire_from(armed->second);
}

void RaceDetector::timer_ends(const timer_list* timer) { release_into(timer_done_[timer]); }

void RaceDetector::timer_synced(const timer_list* timer) {
    if (auto done = timer_done_.find(timer); done != timer_done_.end()) acquire_from(done->second);
}

void RaceDetector::line_requested(unsigned line) { release_into(line_requested_[line]); }

void RaceDetector::handler_starts(unsigned line) {
    LineRuns& runs = line_runs_[line];
    // Each handler run counts into `begun` and starts with an empty `looked_at`.
    ++runs.begun;
    runs.looked_at.clear();
    if (auto requested = line_requested_.find(line); requested != line_requested_.end())
        acquire_from(requested->second);
}

void RaceDetector::handler_ends(unsigned line) {
    release_into(handlers_done_[line]);
    // Pending rises are judged only when there are any.
    if (!rises_.empty()) judge_rises(line);
}

void RaceDetector::line_freed(unsigned line) {
    // What rose on a line whose handlers go is no longer theirs to serve.
    std::erase_if(rises_, [line](const Rise& rise) { return rise.line == line; });
    if (auto done = handlers_done_.find(line); done != handlers_done_.end()) acquire_from(done->second);
}

// Pauses nest per thread, and while a thread's count is nonzero note_access ignores its accesses.
// A resume without a matching pause panics.
void RaceDetector::pause(const char*) { ++paused_[running_thread()]; }

void RaceDetector::resume() {
    unsigned& paused = paused_[running_thread()];
    if (paused == 0) kernel_panic("an intended race ended that never began");
    --paused;
}

// Builds the sorted, duplicate-free set of locks the current holder has, plus pseudo-locks, in a
// reused scratch vector. It returns that set's index. A signature hash gives a fast path, checked
// against the stored set so that a collision falls back to the exact map.
unsigned RaceDetector::current_lockset() {
    const Cpu& here = cpus_.current();
    const Holder holder = here.holder();
    std::vector<std::uintptr_t>& set = scratch_;
    set.clear();
    for (const HeldLock& held : locks_.held()) {
        if (held.holder == holder) set.push_back(reinterpret_cast<std::uintptr_t>(held.lock));
    }
    const std::uintptr_t cpu = here.number();
    if (!here.irqs_enabled()) set.push_back(pseudo_lock(PseudoLock::irqs_off, cpu));
    // A timer callback on this processor cannot start while interrupts are off there or while
    // another callback runs there; a hard interrupt still can come in on top of a callback.
    if (!here.in_hardirq() && (!here.irqs_enabled() || here.in_softirq()))
        set.push_back(pseudo_lock(PseudoLock::callbacks_out, cpu));
    // In hard interrupt context the pseudo-lock number is the context's offset from
    // hardirq_context_base, so two runs of the same line's handler share it. A timer callback
    // holds its own timer's lock.
    if (here.in_hardirq()) {
        set.push_back(pseudo_lock(PseudoLock::line_handler,
                                  static_cast<std::uintptr_t>(here.context() - hardirq_context_base)));
    } else if (here.in_softirq() && here.running_timer() != nullptr) {
        set.push_back(timer_lock(here.running_timer()));
    }
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    std::uint64_t signature = set.size();
    // The signature folds each lock in, starting from the set's size.
    for (std::uintptr_t lock : set) signature = (signature ^ lock) * 0x100000001b3u + (signature >> 29);
    if (auto known = lockset_by_signature_.find(signature);
        known != lockset_by_signature_.end() && locksets_[known->second] == set)
        return known->second;
    // A new set gets the next index and a text naming each lock for reports, or "no locks" when
    // the set is empty.
    const auto [at, added] = lockset_index_.try_emplace(set, static_cast<unsigned>(locksets_.size()));
    if (added) {
        locksets_.push_back(set);
        std::string text;
        for (std::uintptr_t lock : set) {
            if (!text.empty()) text += ", ";
            text += (lock & 3u) != 0 ? describe_pseudo_lock(lock)
                                     : locks_.describe_lock(reinterpret_cast<const void*>(lock));
        }
        lockset_texts_.push_back(text.empty() ? std::string("no locks") : text);
    }
    // The signature now points at this set, so after a collision the most recent set takes the
    // fast path.
    lockset_by_signature_.insert_or_assign(signature, at->second);
    return at->second;
}

// Answers whether two locksets share no lock. Results are memoised by index: -1 unknown, 1
// disjoint, 0 sharing. A set is disjoint from itself only when it is empty. The merge walk relies
// on sorted sets: e.g. {A,B} and {B,C} share B, giving 0.
bool RaceDetector::disjoint(unsigned a, unsigned b) {
    if (a == b) return locksets_[a].empty();
    if (disjoint_.size() <= a) disjoint_.resize(a + 1);
    std::vector<std::int8_t>& row = disjoint_[a];
    if (row.size() <= b) row.resize(b + 1, -1);
    if (row[b] < 0) {
        const auto& x = locksets_[a];
        const auto& y = locksets_[b];
        auto i = x.begin();
        auto j = y.begin();
        bool none = true;
        while (i != x.end() && j != y.end()) {
            if (*i == *j) {
                none = false;
                break;
            }
            if (*i < *j) {
                ++i;
            } else {
                ++j;
            }
        }
        row[b] = none ? 1 : 0;
    }
    return row[b] != 0;
}

bool RaceDetector::ordered_before(const Access& earlier, unsigned thread) {
    const Clock& now = clock_of(thread);
    // Thread e's access at time t is ordered when the current clock's entry e is at least t. E.g.
    // thread 1 accesses at time 3 and releases, ticking to 4; thread 2 acquires, so its entry 1
    // becomes 3 and the access is ordered. Without that acquire the entry stays 0, which is a
    // race.
    return earlier.thread < now.size() && now[earlier.thread] >= earlier.time;
}

RaceDetector::Access RaceDetector::describe_access(AccessSpace space, std::uint64_t address, bool write,
                                                   const void* caller, unsigned thread, unsigned lockset) {
    const Cpu& here = cpus_.current();
    Access access;
    access.caller = caller;
    // The chain from the code that made the access on (the frames above it are the detector's
    // and the kernel service's or the hook's).
    std::array<void*, chain_frames + own_frames> frames{};
    // The chain starts at the caller's frame when the backtrace holds it, otherwise it is just the
    // caller. The first frames of the chain make up `place`, which identifies the access in
    // deduplicated reports.
    const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    const std::span<void* const> all(frames.data(), static_cast<std::size_t>(count));
    const auto from = std::find(all.begin(), all.end(), caller);
    if (from != all.end()) {
        access.chain.assign(from, all.end());
    } else {
        access.chain.push_back(const_cast<void*>(caller));
    }
    for (std::size_t i = 0; i < access.place.size() && i < access.chain.size(); ++i)
        access.place[i] = access.chain[i];
    access.write = write;
    access.lockset = lockset;
    access.thread = thread;
    // The time is the thread's own current clock entry, which ordered_before compares against
    // later.
    access.time = clock_of(thread)[thread];
    access.cpu = here.number();
    access.context = here.context();
    access.irqs_enabled = here.irqs_enabled();
    // A plain access is named directly. A bank switch is named after the switching register. A
    // banked access names the bank's selector and the register actually touched.
    if (bank_access_ == nullptr) {
        access.what = namer_(space, address, write);
    } else if (bank_access_->write && bank_access_->address == bank_access_->selector) {
        access.what = fmt::format("the register bank of {}, switching it", namer_(space, address, true));
    } else {
        access.what =
            fmt::format("the register bank of {}, by a {} {}", namer_(space, bank_access_->selector, false),
                        bank_access_->write ? "write to" : "read of",
                        namer_(space, bank_access_->address, bank_access_->write));
    }
    access.locks_text = lockset_texts_[lockset];
    return access;
}

void RaceDetector::note_access(AccessSpace space, std::uint64_t address, bool write, const void* caller,
                               const void* part) {
    const unsigned thread = running_thread();
    if (paused_[thread] != 0) return;
    // The key adds `part` to space and address, so a bank location tagged with register_bank_part
    // is separate from a plain access at the same address.
    Location& location = locations_[LocationKey{location_key(space, address), part}];
    // The first context's accesses are remembered too but judged only once another context
    // comes: setting up raises nothing when it is ordered before the sharing (the task handed
    // over, the line requested, the timer armed after it), and is a race when it is not.
    bool judge = true;
    // A first access makes the location exclusive to its thread, and further accesses by that
    // owner are not judged. A second thread makes it shared, or shared_modified on a write, and a
    // later write moves shared to shared_modified.
    switch (location.state) {
    case State::virgin:
        location.state = State::exclusive;
        location.owner = thread;
        judge = false;
        break;
    case State::exclusive:
        if (location.owner == thread) {
            judge = false;
            break;
        }
        location.state = write ? State::shared_modified : State::shared;
        break;
    case State::shared:
        if (write) location.state = State::shared_modified;
        break;
    case State::shared_modified:
        break;
    }
    // An access's bank is noted right after the access itself, in the same context and under
    // the same locks: their set is worked out once.
    const unsigned lockset = same_locks_as_last_ ? last_lockset_ : current_lockset();
    last_lockset_ = lockset;
    // Accesses are remembered by the code that made them, their kind, context and locks: the
    // common access is one seen before, and costs a pass over the remembered ones.
    Access* same = nullptr;
    std::vector<const Access*>& racing = racing_scratch_;
    racing.clear();
    // An earlier access with the same caller, kind, thread and lockset is this access seen again:
    // only its time is refreshed, and no new entry is added. Every other earlier access is judged.
    for (Access& earlier : location.accesses) {
        if (earlier.caller == caller && earlier.write == write && earlier.thread == thread &&
            earlier.lockset == lockset) {
            same = &earlier;
            continue;
        }
        // Skipped: pairs not to be judged, accesses from the same thread, and two reads.
        if (!judge || earlier.thread == thread || !(earlier.write || write)) continue;
        if (!disjoint(earlier.lockset, lockset) || ordered_before(earlier, thread)) continue;
        racing.push_back(&earlier);
    }
    if (same != nullptr) same->time = clock_of(thread)[thread];
    // The common case, a known access with no race, returns before the costly backtrace.
    if (racing.empty() && same != nullptr) return;
    Access now = describe_access(space, address, write, caller, thread, lockset);
    for (const Access* earlier : racing) {
        // minmax orders the pair of places, so A racing B and B racing A count as one report. At
        // most one new pair is reported per access.
        const auto pair = std::minmax(earlier->place, now.place);
        if (!reported_.insert(pair).second) continue;
        report(*earlier, now);
        break;
    }
    // A new access is remembered even when it raced, so that later accesses are judged against it
    // too.
    if (same == nullptr) location.accesses.push_back(std::move(now));
}

std::string RaceDetector::describe_chain(std::span<void* const> chain) {
    std::string text;
    for (void* frame : chain) {
        const SymbolHit hit = symbol_at(frame);
        // Frames that symbol lookup cannot name are left out of the chain.
        if (hit.name.empty()) continue;
        text += fmt::format("\n      {}+{:#x} [{}]", hit.name, hit.offset, hit.object);
    }
    return text;
}

std::string RaceDetector::describe(const Access& access) const {
    return fmt::format("  {} {} at {}\n    CPU{}, {}, interrupts {}, holding {}\n    call chain:{}",
                       access.write ? "write to" : "read of", access.what, describe_address(access.place[0]),
                       access.cpu, describe_context(access.context),
                       access.irqs_enabled ? "enabled" : "disabled", access.locks_text,
                       describe_chain(access.chain));
}

void RaceDetector::report(const Access& earlier, const Access& now) {
    std::string text = fmt::format("data race on {}: no lock in common and no order between\n{}\nand\n{}",
                                   now.what, describe(earlier), describe(now));
    // In stop mode the first report panics; otherwise reports are collected and the run continues.
    if (mode_ == RaceMode::stop) kernel_panic(text);
    reports_.push_back(std::move(text));
}

}  // namespace sim::kernel
