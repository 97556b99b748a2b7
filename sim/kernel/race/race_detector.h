// The race detector: judges every access to state that processors share (a chip's registers as
// the driver reaches them, the memory a module's sanitised build reports) by the locks and the
// context it was made under, not by whether another processor happened to be there at the time.
//
// A place starts virgin, belongs to the first context that touches it (exclusive: setting up
// before anything else can see it raises nothing), becomes shared when a second context reads
// it and shared-modified when a second context writes it. From its first sharing on, every
// access is remembered by where it was made, whether it wrote, its context and the locks it held;
// an access that writes, or meets an earlier write, in another context with no lock in common
// and no happens-before order between the two is a race. Locks are the spin locks and mutexes
// the context holds, and what interrupt state gives on one processor: interrupts off there keep
// its handlers out, a timer callback keeps that processor's other callbacks out, and a line's
// handler and a timer's callback never run twice at once. Happens-before comes from where locks
// are not the protection: arming a timer or requesting a line before its callback or handler,
// and del_timer_sync and free_irq, which wait for them to return.
//
// Two kinds of sharing are judged by their shape besides: a UART's register bank (an access at an
// offset LCR banks depends on LCR, so it races with a bank switch made under another lock), and a
// shared edge-triggered line (a source that raises it must be served by its handlers, or its
// level hides the edges of the others).
//
// Each pair of places is reported once, with both accesses' processor, context, locks and call
// chain. The machine stops at the first (`RaceMode::stop`), or the races are counted and kept
// for a sweep to report (`RaceMode::count`). An access the driver makes on purpose without the
// protection the other users take is passed over while the context says so (`pause`).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/serial/kernel/timer.h"
#include "sim/kernel/cpu/processors.h"
#include "sim/kernel/locks/lock_checker.h"
#include "sim/kernel/race/race_mode.h"
#include "sim/kernel/race/register_banks.h"

namespace sim::kernel {

// Where a watched access lands.
enum class AccessSpace : std::uint8_t { io_port, io_memory, module_memory };

class RaceDetector {
public:
    // Names a watched place for a report ("port 0x3f9 (IER of uart0)"); asked when an access
    // is first remembered, so a register's name is the one it had then.
    using Namer = std::function<std::string(AccessSpace space, std::uint64_t address, bool write)>;

    RaceDetector(const Processors& cpus, const LockChecker& locks, RaceMode mode, Namer namer);

    RaceMode mode() const { return mode_; }

    // An access at `address`; `caller` is the code that made it (the return address of the
    // kernel service it went through, or of the sanitiser's hook). `part` tells apart what one
    // address holds (the register an access reaches: IIR and FCR share an address).
    void note_access(AccessSpace space, std::uint64_t address, bool write, const void* caller,
                     const void* part = nullptr);

    // A UART's register bank (register_banks.h), judged as one place per LCR: an LCR write at
    // `selector` that changed what the offsets in `switched` reach writes it, and an access at
    // an offset some such write was seen to change reads it. `banks` finds the UARTs.
    RegisterBanks& banks() { return banks_; }
    void note_bank_switch(AccessSpace space, std::uint64_t selector, std::uint8_t switched,
                          const void* caller);
    // Called right after `note_access` of the same access.
    void note_banked_access(AccessSpace space, std::uint64_t selector, std::uint64_t address, bool write,
                            const void* caller);

    // Shared edge lines. A source that raises such a line while handlers are on it must be one
    // they serve: one they do not serve holds the line up, a served source that rises meanwhile
    // makes no edge, and the handlers never hear of it. A source is served when a handler run
    // on its line looks at it (reaches its registers) after it rose; a run that began after the
    // rise and ends without looking at it shows it unserved, whatever the interleaving. `source`
    // is the source's LCR port; `handlers` names what the kernel has registered on the line,
    // asked only for a report.
    void source_rises(unsigned line, std::uint16_t source, std::string name,
                      std::function<std::string()> handlers);
    // The source's port is being closed: its shutdown takes it out of service, so a rise no
    // handler run has looked at yet is no longer one that needs a look.
    void source_retired(unsigned line, std::uint16_t source);
    // The name reports give a source of `line`.
    void name_source(unsigned line, std::uint16_t source, std::string name);
    // A register access in the running context, to the UART whose LCR is at `source`.
    void register_file_reached(std::uint16_t source);
    std::size_t unserved_sources() const { return unserved_reported_.size(); }

    // A module's image: its memory accesses are watched from now until it is forgotten (its
    // unload), and what was remembered of them goes with it.
    void watch_memory(std::uintptr_t low, std::uintptr_t high);
    void forget_memory(std::uintptr_t low, std::uintptr_t high);
    bool watches(const void* address) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        for (const auto& [low, high] : watched_) {
            if (at >= low && at < high) return true;
        }
        return false;
    }

    // Happens-before. The process side's own order first: a task handed to a processor starts
    // after what its giver did, and whoever waited for the tasks goes on after all of them (the
    // order a kernel's port mutex gives the calls on one port).
    void task_handed(unsigned cpu_index);
    void task_starts(unsigned cpu_index);
    void task_ends();
    void tasks_joined();
    void timer_armed(const timer_list* timer);
    void timer_starts(const timer_list* timer);
    void timer_ends(const timer_list* timer);
    void timer_synced(const timer_list* timer);
    void line_requested(unsigned line);
    void handler_starts(unsigned line);
    void handler_ends(unsigned line);
    void line_freed(unsigned line);

    // An access made on purpose without the protection its other users take, for `why`: the
    // running context's accesses are passed over until the matching `resume`.
    void pause(const char* why);
    void resume();

    // Races found (pairs of places), and their reports, in the order found.
    std::size_t races() const { return reports_.size(); }
    const std::vector<std::string>& reports() const { return reports_; }

private:
    using Clock = std::vector<std::uint32_t>;
    enum class State : std::uint8_t { virgin, exclusive, shared, shared_modified };

    // Where an access was made: its innermost frames, so that a register access through the
    // driver's accessor is told apart by who called the accessor.
    using Place = std::array<const void*, 3>;
    struct Access {
        const void* caller = nullptr;  // the return address into the code that made it
        Place place{};
        bool write = false;
        unsigned lockset = 0;
        unsigned thread = 0;
        std::uint32_t time = 0;  // the thread's own clock at the access
        unsigned cpu = 0;
        std::int32_t context = 0;
        bool irqs_enabled = true;
        std::string what;          // the place accessed, by name
        std::string locks_text;    // the locks held, by name
        std::vector<void*> chain;  // the call chain, innermost first
    };
    struct Location {
        State state = State::virgin;
        unsigned owner = 0;
        std::vector<Access> accesses;
    };

    unsigned thread_of(Holder holder);
    // Asked on every access: the last answer is kept.
    unsigned running_thread() {
        const Holder holder = cpus_.current().holder();
        if (holder == last_holder_) return last_thread_;
        last_holder_ = holder;
        last_thread_ = thread_of(holder);
        return last_thread_;
    }
    Clock& clock_of(unsigned thread);
    // Publishes the running thread's clock into `into` and moves its own time on.
    void release_into(Clock& into);
    void acquire_from(const Clock& from);
    // The running context's locks, real and given by interrupt state, as an interned set.
    unsigned current_lockset();
    bool disjoint(unsigned a, unsigned b);
    bool ordered_before(const Access& earlier, unsigned thread);
    Access describe_access(AccessSpace space, std::uint64_t address, bool write, const void* caller,
                           unsigned thread, unsigned lockset);
    void report(const Access& earlier, const Access& now);
    std::string describe(const Access& access) const;
    static std::string describe_chain(std::span<void* const> chain);

    // What a register-bank access names in a report: the LCR and the access that met the bank.
    struct BankAccess {
        std::uint64_t selector;
        std::uint64_t address;
        bool write;
    };

    const Processors& cpus_;
    const LockChecker& locks_;
    RaceMode mode_;
    Namer namer_;

    // A source that rose on a shared edge line and no handler run has looked at since.
    struct Rise {
        unsigned line = 0;
        std::uint16_t source = 0;
        std::uint64_t runs_before = 0;  // the line's handler runs begun before the rise
        std::string name;
        std::function<std::string()> handlers;
        unsigned cpu = 0;
        std::int32_t context = 0;
        bool irqs_enabled = true;
        unsigned lockset = 0;
        std::array<void*, 32> frames{};  // the call chain, symbolized only for a report
        int depth = 0;
    };
    struct LineRuns {
        std::uint64_t begun = 0;
        std::vector<std::uint16_t> looked_at;  // by the run in progress or the last one
    };
    void judge_rises(unsigned line);
    std::string source_name(unsigned line, std::uint16_t source) const;

    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> watched_;
    std::vector<Rise> rises_;
    std::map<unsigned, LineRuns> line_runs_;
    std::map<std::pair<unsigned, std::uint16_t>, std::string> source_names_;
    std::set<std::pair<unsigned, std::string>> unserved_reported_;
    RegisterBanks banks_;
    // Per LCR: the offsets its writes were seen to bank, one bit each.
    std::unordered_map<std::uint64_t, std::uint8_t> banked_offsets_;
    const BankAccess* bank_access_ = nullptr;  // while a bank access is noted
    unsigned last_lockset_ = 0;                // of the last access noted
    bool same_locks_as_last_ = false;
    std::unordered_map<std::uint64_t, unsigned> threads_;
    std::vector<Clock> clocks_;
    std::vector<unsigned> paused_;
    std::map<unsigned, Clock> tasks_handed_;
    Clock tasks_done_;
    std::unordered_map<const timer_list*, Clock> timer_armed_;
    std::unordered_map<const timer_list*, Clock> timer_done_;
    std::map<unsigned, Clock> line_requested_;
    std::map<unsigned, Clock> handlers_done_;

    std::map<std::vector<std::uintptr_t>, unsigned> lockset_index_;
    std::vector<std::vector<std::uintptr_t>> locksets_;
    std::vector<std::string> lockset_texts_;
    // By a signature of the locks, so that the common lookup builds no set.
    std::unordered_map<std::uint64_t, unsigned> lockset_by_signature_;
    // disjoint_[a][b]: -1 not known yet, else whether locksets a and b have no lock in common.
    std::vector<std::vector<std::int8_t>> disjoint_;
    std::vector<std::uintptr_t> scratch_;
    Holder last_holder_{-1, ~0u};
    unsigned last_thread_ = 0;

    struct LocationKey {
        std::uint64_t address;
        const void* part;
        bool operator==(const LocationKey&) const = default;
    };
    struct LocationHash {
        std::size_t operator()(const LocationKey& key) const {
            return std::hash<std::uint64_t>{}(key.address ^ reinterpret_cast<std::uintptr_t>(key.part) * 31u);
        }
    };
    std::unordered_map<LocationKey, Location, LocationHash> locations_;
    std::set<std::pair<Place, Place>> reported_;
    std::vector<const Access*> racing_scratch_;
    std::vector<std::string> reports_;
};

}  // namespace sim::kernel
