/*
 * Runs one fuzz case through the loaded 8250 module and aborts on any broken detection rule. The
 * constructor loads the module once, looks up its ops table, its port slots, its type table and
 * the two registration functions, records the regions and window mappings held at rest, and turns
 * bus tracing on. run plans the port from the case, then, for the scope of one block, holds the
 * blocking regions and any premapped window. It hands the port to either serial8250_register_port
 * or config_port and checks the type, the bus trace, the claimed regions, the type-table fields,
 * the clock and the interrupt line. It then tears the port down and requires regions and mappings
 * to be back at the baseline. last_answers unpacks the bytes that the reads of the last run
 * returned.
 */
#include "tests/fuzz/detection_harness.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "drivers/serial/kernel/io.h"
#include "sim/hw/bus.h"

namespace detection_fuzz {
namespace {

using sim::hw::AccessKind;
using sim::hw::BusAccess;

// The name the loaded module is known by for symbol lookups; the constructor's path argument is
// used only to load it.
constexpr std::string_view module_name = "8250";
// The clock every port starts with. After detection it must be unchanged, except for the RSA and
// 16550A types, which must end at fast_clock.
constexpr std::uint32_t template_clock_hz = 1843200;
constexpr std::uint32_t fast_clock = 14745600;
// Length of the memory region a wide-window port claims, which is far larger than the span of its
// eight registers.
constexpr std::uint64_t wide_window_length = 0x100000;
// A whole detection is a few hundred accesses, two FIFO measurements included; far more means
// the driver is looping on what the chip answers.
constexpr std::size_t access_bound = 4096;
// Or'ed into the config_port request when the case asks for stray bits. Every bit from 2 through
// 30 is set; the low two bits and the sign bit are not.
constexpr std::uint32_t stray_request_bits = 0x7ffffffc;
// Line index given to the record that the config_port path builds itself; the register_port path
// takes whatever line the driver returns.
constexpr std::uint32_t direct_line_index = 7;

// Types the detection can arrive at; 5 ("Cirrus") and 9 ("Startech") are only ever set by hand.
constexpr std::array<bool, type_count> detectable = {true, true,  true, true, true, false, true, true,
                                                     true, false, true, true, true, true,  true, true};

// The three memory-mapped kinds. Their registers lie at window_base, and they never get an
// io_base.
bool is_memory_kind(std::uint8_t kind) {
    return kind == access_mem8 || kind == access_mem32 || kind == access_mem8_quirk;
}
// Kinds whose registers are reached with byte-wide port accesses at io_base. hub6 also uses ports,
// but only its base and base+1, so access_allowed checks it separately.
bool registers_on_io_ports(std::uint8_t kind) { return kind == access_port_io || kind == access_wide_window; }

// Everything about the port that follows from the case: its addresses, the regions its kind
// claims, and what the driver may and may not do with it.
struct PortPlan {
    // Zero for memory kinds and for cases without an address; otherwise rsa_probe_base or
    // plain_base.
    std::uint32_t io_base = 0;
    std::uint64_t record_phys = 0;  // reg_window_phys as the driver gets it
    bool premapped = false;         // the harness maps the window (memory kinds without map_on_request)
    // Bytes the premapped window covers; it can exceed span so that a 32-bit load at the last
    // register stays inside the window.
    std::uint64_t map_length = 0;
    std::uint64_t span = 0;  // eight registers, spread by the shift

    std::optional<HeldRegion> std_region;  // what the standard claim takes
    std::optional<HeldRegion> rsa_region;  // what the RSA claim takes
    bool std_busy = false;                 // the standard claim will fail
    // The RSA claim will fail because a blocker holds a byte of that region.
    bool rsa_busy = false;
    bool probed = false;  // type detection runs
    bool irq_probe_requested = false;
    bool rsa_listed = false;  // io_base is among the module's RSA probe addresses
};

// Works out the expectations from the case alone, before any driver code runs, so the checks in
// run do not depend on what the driver did.
PortPlan plan_port(const DetectionCase& c) {
    PortPlan plan;
    const std::uint8_t kind = c.access_kind;
    // The span is eight registers spread by the shift. Shift 0 gives 8 and shift 2 gives 32.
    // map_length is then max(span, (7 << shift) + 4), which is 11 at shift 0 and 32 at shift 2.
    plan.span = std::uint64_t{8} << c.reg_shift;
    const bool has_base = c.placement != Placement::no_address;
    if (!is_memory_kind(kind) && has_base) {
        plan.io_base = c.placement == Placement::rsa_probe_base ? rsa_probe_base : plain_base;
    }
    // Every kind except port I/O and hub6 reports the fixed window as its physical address when it
    // has one. Wide-window ports therefore carry both this address and an io_base.
    if (kind != access_port_io && kind != access_hub6 && has_base) plan.record_phys = window_base;
    plan.premapped = is_memory_kind(kind) && !c.map_on_request;
    // A 32-bit load at the last register reaches three bytes beyond its start.
    plan.map_length = std::max(plan.span, (std::uint64_t{7} << c.reg_shift) + 4);

    switch (kind) {
    case access_port_io:
    case access_hub6:
        // The standard port region covers span ports from io_base. The RSA region is the same span
        // directly below it, and it is planned only when io_base >= span, so the subtraction
        // cannot wrap. With no address, io_base is 0 and no RSA region is planned.
        plan.std_region = HeldRegion{false, plan.io_base, plan.io_base + plan.span - 1, "serial"};
        if (plan.io_base >= plan.span) {
            plan.rsa_region = HeldRegion{false, plan.io_base - plan.span, plan.io_base - 1, "serial-rsa"};
        }
        break;
    // Byte-wide memory ports claim their span of memory. The 32-bit and quirky memory kinds fall
    // to the default and plan no region at all.
    case access_mem8:
        if (plan.record_phys != 0)
            plan.std_region = HeldRegion{true, plan.record_phys, plan.record_phys + plan.span - 1, "serial"};
        break;
    // Wide-window ports claim wide_window_length bytes of memory from the window, not their
    // register span.
    case access_wide_window:
        if (plan.record_phys != 0)
            plan.std_region =
                HeldRegion{true, plan.record_phys, plan.record_phys + wide_window_length - 1, "serial"};
        break;
    default:
        break;
    }
    // A busy flag counts only where a region exists to block, so a case asking to block a region
    // it does not have behaves as if nothing were blocked.
    plan.std_busy = c.std_region_busy && plan.std_region.has_value();
    plan.rsa_busy = c.rsa_region_busy && plan.rsa_region.has_value();
    plan.rsa_listed = plan.io_base == rsa_probe_base;
    plan.irq_probe_requested = c.irq_probe;

    // The window can be reached if the harness premapped it, or if map_on_request can map it. The
    // latter needs a physical address and only applies to the byte-wide and wide-window kinds.
    const bool window_mapped = plan.premapped || (c.map_on_request && plan.record_phys != 0 &&
                                                  (kind == access_mem8 || kind == access_wide_window));
    const bool has_address = plan.io_base != 0 || plan.record_phys != 0 || plan.premapped;
    const bool asked = c.entry == Entry::register_port || c.type_detect;
    // Detection runs only when it is asked for (register_port always asks; config_port asks when
    // type_detect is set), the port has an address, the standard claim is not blocked, and a
    // memory kind has a reachable window.
    plan.probed = asked && has_address && !plan.std_busy && (!is_memory_kind(kind) || window_mapped);
    return plan;
}

// Regions another driver holds for the length of one run.
class Blockers {
public:
    // Each blocker holds one byte: the first byte of the standard region, and the last byte of the
    // RSA region, which is the byte just below io_base. Either is enough to make the driver's
    // claim of the whole region fail.
    Blockers(sim::kernel::Machine& machine, const PortPlan& plan) : machine_(machine) {
        if (plan.std_busy) hold(plan.std_region->memory, plan.std_region->start);
        if (plan.rsa_busy) hold(false, plan.rsa_region->end);
    }
    // Releases everything held when run's inner block ends. That happens before the final
    // comparison with the baseline, which would otherwise see the blockers.
    ~Blockers() {
        for (const auto& [memory, start] : held_) tree(memory).release_region(nullptr, start, 1);
    }
    Blockers(const Blockers&) = delete;
    Blockers& operator=(const Blockers&) = delete;

private:
    sim::kernel::ResourceTree& tree(bool memory) { return memory ? machine_.iomem() : machine_.ioports(); }
    void hold(bool memory, std::uint64_t start) {
        // If a byte cannot be held, the plan's expectations no longer hold, so the harness stops
        // instead of reporting a false rule break.
        if (tree(memory).request_region(nullptr, start, 1, "other-driver") == nullptr) {
            std::fprintf(stderr, "detection harness: cannot hold %#llx\n",
                         static_cast<unsigned long long>(start));
            std::abort();
        }
        held_.emplace_back(memory, start);
    }

    sim::kernel::Machine& machine_;
    std::vector<std::pair<bool, std::uint64_t>> held_;
};

// The register window a board driver would have mapped before registering the port.
class PremappedWindow {
public:
    // Maps window_base for map_length bytes only when the plan says premapped, and unmaps it on
    // destruction so that the mapping count returns to the baseline.
    PremappedWindow(sim::kernel::Machine& machine, const PortPlan& plan) : machine_(machine) {
        if (plan.premapped) address_ = machine.mappings().map(window_base, plan.map_length);
    }
    ~PremappedWindow() {
        if (address_ != nullptr) machine_.mappings().unmap(address_);
    }
    PremappedWindow(const PremappedWindow&) = delete;
    PremappedWindow& operator=(const PremappedWindow&) = delete;
    // Null when nothing was premapped; run passes it as the template's reg_window either way.
    unsigned char* address() const { return static_cast<unsigned char*>(address_); }

private:
    sim::kernel::Machine& machine_;
    void* address_ = nullptr;
};

// Three-character, space-padded names so that the trace listing in violation lines up in columns.
const char* kind_name(AccessKind kind) {
    switch (kind) {
    case AccessKind::io_read:
        return "in ";
    case AccessKind::io_write:
        return "out";
    case AccessKind::mem_read:
        return "ld ";
    case AccessKind::mem_write:
        return "st ";
    }
    return "?";
}

// Writes the broken rule, the decoded case and the trace to stderr and aborts, so the failing
// input is reported.
[[noreturn]] void violation(const DetectionCase& c, std::span<const BusAccess> trace, std::string_view what) {
    std::string text = fmt::format("detection rule broken: {}\n  case: {}\n  {} bus accesses", what,
                                   describe(c), trace.size());
    constexpr std::size_t shown = 48;
    // Only the last 48 accesses are listed. For example, a trace of 100 accesses lists indices 52
    // to 99 and says "the last 48".
    const std::size_t first = trace.size() > shown ? trace.size() - shown : 0;
    if (first > 0) text += fmt::format(", the last {}", shown);
    text += ":\n";
    for (std::size_t i = first; i < trace.size(); ++i) {
        const BusAccess& a = trace[i];
        text += fmt::format("    {} {:#x}/{} {:#x}\n", kind_name(a.kind), a.address, a.width, a.value);
    }
    std::fputs(text.c_str(), stderr);
    std::abort();
}

// Whether an access is one the detection may make: the port's own registers, the RSA board's
// below them when the base is an RSA probe address, and the four-port board's interrupt
// register (with its I/O pause) when the interrupt line is probed on such a board.
bool access_allowed(const DetectionCase& c, const PortPlan& plan, const BusAccess& access) {
    const bool io = access.kind == AccessKind::io_read || access.kind == AccessKind::io_write;
    const std::uint8_t kind = c.access_kind;
    auto is_register = [&](std::uint64_t base, std::uint64_t address) {
        for (std::uint64_t reg = 0; reg < 8; ++reg) {
            if (address == base + (reg << c.reg_shift)) return true;
        }
        return false;
    };
    if (io) {
        // Every allowed port access is byte-wide, whatever the kind.
        if (access.width != 1) return false;
        // The four-port interrupt register, and writes to the pause port, are allowed only when an
        // interrupt probe was requested on a four-port board.
        if (c.four_port && plan.irq_probe_requested) {
            if (access.address == four_port_irq_register(plan.io_base)) return true;
            if (access.address == io_pause_port && access.kind == AccessKind::io_write) return true;
        }
        // hub6 ports are reached only through their base and base+1.
        if (kind == access_hub6) return access.address == plan.io_base || access.address == plan.io_base + 1;
        if (!registers_on_io_ports(kind)) return false;
        if (is_register(plan.io_base, access.address)) return true;
        // Memory-mapped wide windows claim no RSA ports but reach their registers as ports.
        const bool rsa_probe = plan.rsa_listed && (kind == access_wide_window || !plan.rsa_busy);
        if (rsa_probe) {
            // The RSA mode register is eight registers below the base and the FIFO reset is six
            // below. At shift 0 that is io_base - 8 and io_base - 6.
            const std::uint64_t mode = plan.io_base - (std::uint64_t{8} << c.reg_shift);
            const std::uint64_t fifo_reset = plan.io_base - (std::uint64_t{6} << c.reg_shift);
            return access.address == mode || access.address == fifo_reset;
        }
        return false;
    }
    // Memory accesses are allowed only for memory kinds and only at a register address of the
    // window.
    if (!is_memory_kind(kind) || !is_register(window_base, access.address)) return false;
    switch (kind) {
    case access_mem8:
        return access.width == 1;
    case access_mem32:
        return access.width == 4;
    // The quirky kind uses byte accesses everywhere, plus a 32-bit load at the first register.
    default:  // the quirky board's IIR arrives in a 32-bit load of the first word
        return access.width == 1 || (access.width == 4 && access.address == window_base);
    }
}

}  // namespace

DetectionHarness::DetectionHarness(sim::kernel::Machine& machine, std::string_view module_path)
    : machine_(machine) {
    // Without the module nothing can be tested, so a failed load aborts the process.
    const sim::kernel::Result<void> loaded = machine.modules().load(module_path, module_parameters);
    if (!loaded) {
        std::fprintf(stderr, "detection harness: loading %.*s failed: %s\n",
                     static_cast<int>(module_path.size()), module_path.data(),
                     loaded.error().message.c_str());
        std::abort();
    }
    // Every lookup below must succeed; a missing symbol aborts with its name.
    auto module_symbol = [&](std::string_view name) {
        void* address = machine.modules().symbol(module_name, name);
        if (address == nullptr) {
            std::fprintf(stderr, "detection harness: the module has no %.*s\n", static_cast<int>(name.size()),
                         name.data());
            std::abort();
        }
        return address;
    };
    pops_ = static_cast<const uart_ops*>(module_symbol("serial8250_pops"));
    slots_ = static_cast<serial8250_uart*>(module_symbol("serial8250_ports"));
    type_table_ = static_cast<const uart_type_info*>(module_symbol("uart_config"));
    register_port_ =
        machine.symbols().function<decltype(::serial8250_register_port)>("serial8250_register_port");
    unregister_port_ =
        machine.symbols().function<decltype(::serial8250_unregister_port)>("serial8250_unregister_port");
    if (register_port_ == nullptr || unregister_port_ == nullptr) {
        std::fputs("detection harness: the registration functions are not exported\n", stderr);
        std::abort();
    }
    // The regions and mappings held at rest. After each run, run requires both to be exactly these
    // again.
    baseline_ = held_regions();
    baseline_mappings_ = machine.mappings().count();
    // Tracing is turned on once for the process; each run clears the trace at its start.
    machine.bus().set_tracing(true, 1u << 16);
}

// Gathers port and memory regions into one list and sorts it, so that comparisons do not depend on
// the order of either tree.
std::vector<HeldRegion> DetectionHarness::held_regions() {
    std::vector<HeldRegion> regions;
    for (const auto& info : machine_.ioports().regions())
        regions.push_back({false, info.start, info.end, info.name});
    for (const auto& info : machine_.iomem().regions())
        regions.push_back({true, info.start, info.end, info.name});
    std::sort(regions.begin(), regions.end());
    return regions;
}

DetectionOutcome DetectionHarness::run(const DetectionCase& c) {
    sim::hw::Bus& bus = machine_.bus();
    // Clearing first makes the trace contain only this case's accesses, which the empty-trace and
    // bound checks rely on.
    bus.clear_trace();
    const PortPlan plan = plan_port(c);
    DetectionOutcome outcome;
    {
        Blockers blockers(machine_, plan);
        PremappedWindow window(machine_, plan);
        // Taken after the blockers are held. Each later expectation adds to this
        // baseline-plus-blockers list.
        std::vector<HeldRegion> expected = held_regions();  // the baseline and the blockers

        // Zero-initialised, so every field not set below is zero for the driver.
        uart_port templ{};
        templ.io_base = plan.io_base;
        templ.reg_window = window.address();
        templ.reg_window_phys = plan.record_phys;
        templ.irq_line = template_irq;
        templ.uart_clock_hz = template_clock_hz;
        templ.reg_shift = c.reg_shift;
        templ.access_kind = c.access_kind;
        templ.hub6_index = 1;
        templ.port_flags = (c.no_presence_test ? no_presence_test : 0) | (c.skip_test ? skip_test : 0) |
                           (c.four_port ? four_port : 0) | (c.map_on_request ? map_on_request : 0);

        serial8250_uart* up = nullptr;
        int line = -1;
        if (c.entry == Entry::register_port) {
            // The register_port path asks for an interrupt probe through a port flag; the
            // config_port path asks through want_irq_probe in the request.
            if (c.irq_probe) templ.port_flags |= irq_autoprobe;
            line = register_port_(&templ);
            // A negative return or a line past the slot table is a broken rule; otherwise the port
            // record is the module's slot for that line.
            if (line < 0 || static_cast<unsigned>(line) >= max_uart_ports)
                violation(c, bus.trace(), fmt::format("serial8250_register_port returned {}", line));
            up = &slots_[line];
        } else {
            // The record is built by hand as a board driver would build it: zeroed, lock
            // initialised, the template's fields copied and the module's ops attached.
            std::memset(&record_, 0, sizeof record_);
            spin_lock_init(&record_.port.port_lock);
            record_.port.io_base = templ.io_base;
            record_.port.reg_window = templ.reg_window;
            record_.port.reg_window_phys = templ.reg_window_phys;
            record_.port.irq_line = templ.irq_line;
            record_.port.uart_clock_hz = templ.uart_clock_hz;
            record_.port.reg_shift = templ.reg_shift;
            record_.port.access_kind = templ.access_kind;
            record_.port.hub6_index = templ.hub6_index;
            record_.port.port_flags = templ.port_flags;
            record_.port.port_ops = pops_;
            record_.port.line_index = direct_line_index;
            // Byte copy taken before config_port, for comparison when no detection should have
            // happened.
            const serial8250_uart before = record_;
            int request = c.type_detect ? want_type_detect : 0;
            if (c.irq_probe) request |= want_irq_probe;
            if (c.stray_request_bits) request |= static_cast<int>(stray_request_bits);
            pops_->config_port(&record_.port, request);
            up = &record_;
            // A port that was not probed must come back byte for byte unchanged.
            if (!plan.probed && std::memcmp(&before, &record_, sizeof record_) != 0)
                violation(c, bus.trace(), "config_port changed the record of a port it did not probe");
        }

        const uart_port& port = up->port;
        const std::span<const BusAccess> trace = bus.trace();
        // Recorded before the checks, which either pass or abort.
        outcome = {port.uart_type, port.irq_line};
        if (port.uart_type >= type_count || !detectable[port.uart_type])
            violation(c, trace, fmt::format("type {} is not one detection can give", port.uart_type));
        // A port that was not probed must stay of unknown type and must not have touched the bus
        // at all.
        if (!plan.probed && (port.uart_type != type_unknown || !trace.empty()))
            violation(c, trace,
                      fmt::format("a port that is not probed got type {} after {} accesses", port.uart_type,
                                  trace.size()));
        // More accesses than access_bound means the detection is looping on the chip's answers.
        if (trace.size() > access_bound)
            violation(c, trace, fmt::format("{} bus accesses for one detection", trace.size()));
        for (const BusAccess& access : trace) {
            if (!access_allowed(c, plan, access))
                violation(c, trace,
                          fmt::format("access at {:#x} (width {}) lies outside the port", access.address,
                                      access.width));
        }

        // The regions: none for a port without a UART, both for an RSA board, else the standard.
        if (port.uart_type == type_rsa) {
            // An RSA type is valid only at the listed probe base, with both regions available. It
            // then holds both regions.
            if (!plan.rsa_listed || !plan.rsa_region || plan.rsa_busy || !plan.std_region)
                violation(c, trace, "type 13 for a port that cannot hold its RSA region");
            expected.push_back(*plan.std_region);
            expected.push_back(*plan.rsa_region);
        } else if (port.uart_type != type_unknown && plan.std_region) {
            expected.push_back(*plan.std_region);
        }
        // Sorted the same way as held_regions, so that the vectors can be compared directly.
        std::sort(expected.begin(), expected.end());
        const std::vector<HeldRegion> held = held_regions();
        if (held != expected) {
            std::string listing;
            for (const HeldRegion& r : held)
                listing += fmt::format(" {}:{:#x}-{:#x}:{}", r.memory ? "mem" : "io", r.start, r.end, r.name);
            violation(c, trace, fmt::format("type {} leaves the regions{}", port.uart_type, listing));
        }

        // A detected type must carry its table's FIFO size, transmit load and capability flags.
        if (port.uart_type != type_unknown) {
            const uart_type_info& info = type_table_[port.uart_type];
            if (port.fifo_depth != info.fifo_size || up->tx_load_size != info.tx_load ||
                up->cap_flags != info.type_caps)
                violation(c, trace,
                          fmt::format("type {} with FIFO {}, load {}, caps {:#x}", port.uart_type,
                                      port.fifo_depth, up->tx_load_size, up->cap_flags));
        }
        // Only the RSA and 16550A types switch to the fast clock; every other outcome keeps the
        // template's clock.
        const bool fast = port.uart_type == type_rsa || port.uart_type == type_ns16550a;
        if (port.uart_clock_hz != (fast ? fast_clock : template_clock_hz))
            violation(c, trace, fmt::format("type {} with clock {}", port.uart_type, port.uart_clock_hz));
        // Nothing here raises an interrupt, so a probe that ran finds no line.
        const bool line_probed = port.uart_type != type_unknown && plan.irq_probe_requested;
        if (port.irq_line != (line_probed ? 0u : template_irq))
            violation(c, trace,
                      fmt::format("irq_line {} after {}", port.irq_line,
                                  line_probed ? "a probe that saw no interrupt" : "no probe"));

        // register_port ports are unregistered by line. A config_port record is released only when
        // a type was found, because one that was not probed claimed nothing.
        if (c.entry == Entry::register_port) {
            unregister_port_(line);
        } else if (port.uart_type != type_unknown) {
            pops_->release_port(&record_.port);
        }
    }
    // Checked after the block, so that the blockers and the premapped window are already gone;
    // what remains must equal the state at construction.
    if (held_regions() != baseline_)
        violation(c, bus.trace(), "regions are still held after the port went away");
    if (machine_.mappings().count() != baseline_mappings_)
        violation(c, bus.trace(), "a register window is still mapped after the port went away");
    return outcome;
}

// Rebuilds the bytes the bus handed back during the last run, which are the answers the detection
// read, in order of access.
std::vector<std::uint8_t> DetectionHarness::last_answers() const {
    std::vector<std::uint8_t> answers;
    for (const BusAccess& access : machine_.bus().trace()) {
        // Writes carry no answer, so only reads count. A read's value is split into its width in
        // bytes, lowest first, so a 4-byte load of 0x11223344 gives 0x44, 0x33, 0x22, 0x11.
        if (access.kind != AccessKind::io_read && access.kind != AccessKind::mem_read) continue;
        for (unsigned byte = 0; byte < access.width; ++byte)
            answers.push_back(static_cast<std::uint8_t>(access.value >> (8 * byte)));
    }
    return answers;
}

}  // namespace detection_fuzz
