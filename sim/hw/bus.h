// The machine's buses: a 64 KiB I/O port space and a 64-bit physical address map.
// Devices claim ranges; an unclaimed I/O port reads 0xff (a floating ISA bus) and drops writes;
// unclaimed memory reads all ones and drops writes. Every access can be recorded in a trace.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hw/event_queue.h"

namespace sim::hw {

enum class AccessKind : std::uint8_t { io_read, io_write, mem_read, mem_write };

// Where an untraced port access goes: two plain functions and what they act on. A device whose
// ports only forward to a register file hands the bus the file itself, so that an access makes
// one call instead of two.
struct IoRoute {
    void* target = nullptr;
    std::uint8_t (*read)(void* target, std::uint32_t offset) = nullptr;
    void (*write)(void* target, std::uint32_t offset, std::uint8_t value) = nullptr;
    // Where the target's offset 0 lies within the device's claim: a board with several chips
    // hands each chip's window straight to that chip, so an access makes one call, not two.
    std::uint32_t window = 0;

    // Accesses call `target.read(offset)` and `target.write(offset, value)`; with a final class
    // those calls are direct.
    template <typename Registers>
    static IoRoute to_registers(Registers& target) {
        return IoRoute{&target,
                       [](void* t, std::uint32_t offset) -> std::uint8_t {
                           return static_cast<Registers*>(t)->read(offset);
                       },
                       [](void* t, std::uint32_t offset, std::uint8_t value) {
                           static_cast<Registers*>(t)->write(offset, value);
                       }};
    }
};

// A device on the I/O port space. Offsets are relative to the start of its claim.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual std::uint8_t io_read(std::uint32_t offset) = 0;
    virtual void io_write(std::uint32_t offset, std::uint8_t value) = 0;
    // The register an access at `offset` reaches right now ("LCR", "DLL", "EFR", ...), for the
    // trace. Asked just before the access is carried out.
    virtual std::string_view register_name(std::uint32_t offset, bool is_write) const = 0;
    // Where the bus sends an untraced access at `offset`, asked for each port once when the
    // ports are claimed: io_read and io_write unless the device forwards that port unchanged to
    // something else.
    virtual IoRoute io_route(std::uint32_t offset);
};

// A device on the physical address map. `width` is 1 or 4 bytes.
class MemoryDevice {
public:
    virtual ~MemoryDevice() = default;
    virtual std::uint32_t mem_read(std::uint64_t offset, unsigned width) = 0;
    virtual void mem_write(std::uint64_t offset, unsigned width, std::uint32_t value) = 0;
    virtual std::string_view register_name(std::uint64_t offset, bool is_write) const = 0;
    // For devices where the access width selects the register (the trace asks this one).
    virtual std::string_view register_name_at_width(std::uint64_t offset, unsigned width,
                                                    bool is_write) const {
        (void)width;
        return register_name(offset, is_write);
    }
};

// One access in the trace. Names are views: claims are never forgotten by the bus (a released
// one stays, dead), and register names are the device's fixed texts.
struct BusAccess {
    AccessKind kind;
    std::uint8_t width;   // bytes: 1 or 4
    std::uint32_t value;  // read or written
    std::uint64_t address;
    TimePoint time;
    std::string_view device;         // the claim's name, empty when unclaimed
    std::string_view register_name;  // empty when unclaimed
};

enum class ClaimId : std::uint32_t { none = 0 };

class Bus {
public:
    explicit Bus(EventQueue& events);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Claims fail (nullopt) when any part of the range is already claimed.
    std::optional<ClaimId> claim_io(std::uint32_t base, std::uint32_t length, IoDevice& device,
                                    std::string name);
    std::optional<ClaimId> claim_memory(std::uint64_t base, std::uint64_t length, MemoryDevice& device,
                                        std::string name);
    void release(ClaimId claim);
    // Asks a port claim's device again for each port's route, after the device's routes changed.
    void reroute(ClaimId claim);

    // Port accesses are the driver's hot path: one table entry (the route resolved when the
    // ports were claimed), one call and one test of the observer's gate. An unclaimed port's
    // entry is the floating bus; while tracing, every entry is the bus's own recorder.
    std::uint8_t inb(std::uint16_t port) { return after_port_read(read_port(port)); }
    void outb(std::uint16_t port, std::uint8_t value) {
        write_port(port, value);
        after_port_write();
    }
    // The same in two halves, the access and the observer's turn after it, for a caller that
    // finds the bus again after the access rather than keep it across the device's call.
    std::uint8_t read_port(std::uint16_t port) const {
        const PortEntry& entry = port_table_[port];
        return entry.read(entry.target, entry.offset);
    }
    void write_port(std::uint16_t port, std::uint8_t value) const {
        const PortEntry& entry = port_table_[port];
        entry.write(entry.target, entry.offset, value);
    }
    std::uint8_t after_port_read(std::uint8_t value) {
        if (*observer_wanted_ != 0) [[unlikely]]
            return observed(value);
        return value;
    }
    void after_port_write() {
        if (*observer_wanted_ != 0) [[unlikely]]
            observer_();
    }
    std::uint32_t read_memory(std::uint64_t address, unsigned width);
    void write_memory(std::uint64_t address, unsigned width, std::uint32_t value);

    // Tracing: off by default. The trace keeps the newest `limit` accesses and counts the older
    // ones it dropped to make room.
    static constexpr std::size_t default_trace_limit = 1u << 17;
    void set_tracing(bool on, std::size_t limit = default_trace_limit);
    bool tracing() const;
    std::size_t trace_limit() const { return trace_limit_; }
    std::span<const BusAccess> trace() const;
    std::uint64_t trace_dropped() const { return trace_dropped_; }
    void clear_trace();

    // Called after every access, once the device has carried it out: the kernel takes pending
    // interrupts here. With `wanted` given, only while *wanted holds: the kernel's flag that an
    // interrupt may have become deliverable, so that an access costs one test when none has.
    void set_access_observer(std::function<void()> observer, const std::uint32_t* wanted = nullptr);

    // The name a claim was made under ("" for none): for listings such as /proc/ioports.
    std::string_view claim_name(ClaimId claim) const;
    // The register an access at `port` reaches now (its name is the device's fixed text, so the
    // text's address tells registers apart); empty when the port is unclaimed.
    std::string_view port_register(std::uint16_t port, bool is_write) const;
    std::string_view memory_register(std::uint64_t address, unsigned width, bool is_write) const;
    // "port 0x3f9 (uart0 IER)": the claim and the register an access reaches now, for reports.
    std::string describe_port(std::uint16_t port, bool is_write) const;
    std::string describe_memory(std::uint64_t address, bool is_write) const;

private:
    struct Claim {
        AccessKind space;  // io_read for the port space, mem_read for memory
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        IoDevice* io = nullptr;
        MemoryDevice* memory = nullptr;
        std::string_view name;  // in claim_names_
        bool live = false;
    };

    const Claim* memory_claim_at(std::uint64_t address) const;
    void route_ports(std::uint32_t id);
    std::uint8_t traced_inb(std::uint16_t port);
    void traced_outb(std::uint16_t port, std::uint8_t value);
    void record(AccessKind kind, std::uint64_t address, unsigned width, std::uint32_t value,
                const Claim* claim, std::string_view register_name);
    void accessed() {
        if (*observer_wanted_ != 0) [[unlikely]]
            observer_();
    }
    // The observer after a read, out of line so that a read it has nothing to do for keeps no
    // frame to hold the value in.
    [[gnu::noinline]] std::uint8_t observed(std::uint8_t value);
    // The gate's words when there is no gate of the kernel's: never, or on every access.
    static constexpr std::uint32_t never_ = 0;
    static constexpr std::uint32_t always_ = 1;

    // Per port: its claim and how an untraced access reaches the device, with the offset the
    // route's target sees for this port worked out once, when the port is routed.
    // 32 bytes, so that finding a port's entry is one shift.
    struct PortEntry {
        void* target = nullptr;
        std::uint8_t (*read)(void* target, std::uint32_t offset) = nullptr;
        void (*write)(void* target, std::uint32_t offset, std::uint8_t value) = nullptr;
        std::uint32_t offset = 0;  // the port less the port at the route's offset 0
        std::uint32_t owner = 0;   // ClaimId, 0 when unclaimed

        PortEntry() = default;
        PortEntry(const IoRoute& route, std::uint32_t route_offset, std::uint32_t claim)
            : target(route.target),
              read(route.read),
              write(route.write),
              offset(route_offset),
              owner(claim) {}
    };
    static_assert(sizeof(PortEntry) == 32);
    static IoRoute floating_route();
    // Every port's entry while tracing: the access is recorded on its way to the device.
    static IoRoute traced_route(Bus& bus);

    EventQueue& events_;
    // Indexed by ClaimId - 1; released claims stay dead.
    std::vector<Claim> claims_;
    // The claims' names, where the trace's views see them while later claims are added.
    std::deque<std::string> claim_names_;
    std::vector<PortEntry> ports_;
    // Made when tracing is first turned on; its entries all lead to traced_inb and traced_outb.
    std::vector<PortEntry> traced_ports_;
    // The table accesses go through: ports_, or traced_ports_ while tracing.
    const PortEntry* port_table_ = nullptr;
    std::vector<std::uint32_t> memory_order_;  // live memory claims by base address
    bool tracing_ = false;
    std::size_t trace_limit_ = 0;
    std::size_t trace_start_ = 0;
    std::uint64_t trace_dropped_ = 0;
    std::vector<BusAccess> trace_;
    std::function<void()> observer_;
    const std::uint32_t* observer_wanted_ = &never_;
};

}  // namespace sim::hw
