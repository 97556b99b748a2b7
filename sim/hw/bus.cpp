/*
 * Keeps the claims that map I/O ports and memory ranges to devices, with claim ids equal to index
 * plus one, so 0 marks a free port. Untraced port accesses go through a 64K-entry table of routes,
 * each holding a context pointer, read and write functions and the offset to pass; the table is
 * filled by asking the device about each port. Memory accesses go through an index sorted by base
 * and searched by binary search. Tracing swaps the port table for one that sends every port to
 * traced_inb and traced_outb, and records accesses into a bounded window.
 */
#include "sim/hw/bus.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/hw/logging.h"

namespace sim::hw {

namespace {

constexpr std::uint32_t io_space_size = 0x10000;

void check_width(unsigned width) {
    if (width != 1 && width != 4) panic("memory access of width {} (only 1 and 4 exist)", width);
}

std::uint32_t all_ones(unsigned width) { return width == 1 ? 0xffu : 0xffffffffu; }

}  // namespace

// The default route calls the device's virtual io_read and io_write; a device overrides io_route
// to skip that hop.
IoRoute IoDevice::io_route(std::uint32_t) {
    return IoRoute{
        this,
        [](void* device, std::uint32_t offset) { return static_cast<IoDevice*>(device)->io_read(offset); },
        [](void* device, std::uint32_t offset, std::uint8_t value) {
            static_cast<IoDevice*>(device)->io_write(offset, value);
        }};
}

// A port that no claim holds reads 0xff and drops writes.
IoRoute Bus::floating_route() {
    return IoRoute{nullptr, [](void*, std::uint32_t) -> std::uint8_t { return 0xff; },
                   [](void*, std::uint32_t, std::uint8_t) {}};
}

IoRoute Bus::traced_route(Bus& bus) {
    return IoRoute{&bus,
                   [](void* b, std::uint32_t port) {
                       return static_cast<Bus*>(b)->traced_inb(static_cast<std::uint16_t>(port));
                   },
                   [](void* b, std::uint32_t port, std::uint8_t value) {
                       static_cast<Bus*>(b)->traced_outb(static_cast<std::uint16_t>(port), value);
                   }};
}

Bus::Bus(EventQueue& events)
    : events_(events), ports_(io_space_size, PortEntry{floating_route(), 0, 0}), port_table_(ports_.data()) {}

std::optional<ClaimId> Bus::claim_io(std::uint32_t base, std::uint32_t length, IoDevice& device,
                                     std::string name) {
    // Testing length against size minus base keeps the sum from overflowing: base 0xfff8 can take
    // 8 ports but not 9.
    if (length == 0 || base >= io_space_size || length > io_space_size - base) return std::nullopt;
    for (std::uint32_t port = base; port < base + length; ++port) {
        // Any port already owned rejects the whole claim, so nothing is ever claimed in part.
        if (ports_[port].owner != 0) return std::nullopt;
    }
    claims_.push_back(Claim{AccessKind::io_read, base, length, &device, nullptr,
                            claim_names_.emplace_back(std::move(name)), true});
    const auto id = static_cast<std::uint32_t>(claims_.size());
    route_ports(id);
    return static_cast<ClaimId>(id);
}

void Bus::route_ports(std::uint32_t id) {
    const Claim& claim = claims_[id - 1];
    const auto base = static_cast<std::uint32_t>(claim.base);
    for (std::uint32_t offset = 0; offset < claim.length; ++offset) {
        const IoRoute route = claim.io->io_route(offset);
        // The route's window is subtracted so that a route straight to a chip gets the chip's own
        // register offset.
        ports_[base + offset] = PortEntry{route, offset - route.window, id};
    }
}

void Bus::reroute(ClaimId claim) {
    const auto id = static_cast<std::uint32_t>(claim);
    // Unknown ids do nothing, and so do released and memory claims, which have no port routes.
    if (id == 0 || id > claims_.size()) return;
    const Claim& c = claims_[id - 1];
    if (c.live && c.space == AccessKind::io_read) route_ports(id);
}

std::optional<ClaimId> Bus::claim_memory(std::uint64_t base, std::uint64_t length, MemoryDevice& device,
                                         std::string name) {
    // The second test catches a range that wraps past the top of the 64-bit space.
    if (length == 0 || base + length - 1 < base) return std::nullopt;
    const std::uint64_t last = base + length - 1;
    // Only live memory claims are in memory_order_, so a released range can be claimed again.
    for (std::uint32_t index : memory_order_) {
        const Claim& other = claims_[index];
        if (base <= other.base + other.length - 1 && other.base <= last) return std::nullopt;
    }
    claims_.push_back(Claim{AccessKind::mem_read, base, length, nullptr, &device,
                            claim_names_.emplace_back(std::move(name)), true});
    const auto index = static_cast<std::uint32_t>(claims_.size() - 1);
    // Inserting at the upper bound of the base keeps memory_order_ sorted by base, which
    // memory_claim_at relies on.
    const auto at =
        std::upper_bound(memory_order_.begin(), memory_order_.end(), base,
                         [this](std::uint64_t b, std::uint32_t i) { return b < claims_[i].base; });
    memory_order_.insert(at, index);
    return static_cast<ClaimId>(index + 1);
}

void Bus::release(ClaimId claim) {
    const auto id = static_cast<std::uint32_t>(claim);
    if (id == 0 || id > claims_.size() || !claims_[id - 1].live) return;
    Claim& c = claims_[id - 1];
    // The slot stays in claims_ with live cleared, so ids are never reused and a stale id is
    // rejected.
    c.live = false;
    if (c.space == AccessKind::io_read) {
        // Freed ports go back to floating with owner 0; the traced table needs no change because
        // traced_inb and traced_outb look up the owner in ports_.
        std::fill(ports_.begin() + static_cast<std::ptrdiff_t>(c.base),
                  ports_.begin() + static_cast<std::ptrdiff_t>(c.base + c.length),
                  PortEntry{floating_route(), 0, 0});
    } else {
        std::erase(memory_order_, id - 1);
    }
}

std::string_view Bus::claim_name(ClaimId claim) const {
    const auto id = static_cast<std::uint32_t>(claim);
    if (id == 0 || id > claims_.size() || !claims_[id - 1].live) return {};
    return claims_[id - 1].name;
}

std::string_view Bus::port_register(std::uint16_t port, bool is_write) const {
    const std::uint32_t owner = ports_[port].owner;
    if (owner == 0 || !claims_[owner - 1].live || claims_[owner - 1].io == nullptr) return {};
    const Claim& claim = claims_[owner - 1];
    return claim.io->register_name(static_cast<std::uint32_t>(port - claim.base), is_write);
}

std::string_view Bus::memory_register(std::uint64_t address, unsigned width, bool is_write) const {
    const Claim* claim = memory_claim_at(address);
    if (claim == nullptr || !claim->live) return {};
    return claim->memory->register_name_at_width(address - claim->base, width, is_write);
}

std::string Bus::describe_port(std::uint16_t port, bool is_write) const {
    const std::uint32_t owner = ports_[port].owner;
    // For example, port 0x3f8 with no live owner is described as "port 0x03f8".
    if (owner == 0 || !claims_[owner - 1].live || claims_[owner - 1].io == nullptr)
        return fmt::format("port {:#06x}", port);
    const Claim& claim = claims_[owner - 1];
    return fmt::format("port {:#06x} ({} {})", port, claim.name,
                       claim.io->register_name(static_cast<std::uint32_t>(port - claim.base), is_write));
}

std::string Bus::describe_memory(std::uint64_t address, bool is_write) const {
    const Claim* claim = memory_claim_at(address);
    if (claim == nullptr || !claim->live) return fmt::format("memory {:#x}", address);
    return fmt::format("memory {:#x} ({} {})", address, claim->name,
                       claim->memory->register_name(address - claim->base, is_write));
}

const Bus::Claim* Bus::memory_claim_at(std::uint64_t address) const {
    // Claims do not overlap, so the candidate is the last one starting at or below the address.
    auto it = std::upper_bound(memory_order_.begin(), memory_order_.end(), address,
                               [this](std::uint64_t a, std::uint32_t i) { return a < claims_[i].base; });
    if (it == memory_order_.begin()) return nullptr;
    const Claim& c = claims_[*(it - 1)];
    // The subtraction is unsigned. With a claim at 0x1000 of length 0x20, address 0x1010 is offset
    // 0x10 and hits, while 0x1800 is offset 0x800 and misses.
    return address - c.base < c.length ? &c : nullptr;
}

std::uint8_t Bus::observed(std::uint8_t value) {
    observer_();
    return value;
}

std::uint8_t Bus::traced_inb(std::uint16_t port) {
    const std::uint32_t owner = ports_[port].owner;
    const Claim* claim = owner ? &claims_[owner - 1] : nullptr;
    std::uint8_t value = 0xff;
    if (claim) {
        const auto offset = static_cast<std::uint32_t>(port - claim->base);
        // The name is taken before the access so that it reflects the device's state when the
        // access began.
        const std::string_view reg = claim->io->register_name(offset, false);
        value = claim->io->io_read(offset);
        record(AccessKind::io_read, port, 1, value, claim, reg);
    } else {
        // A free port reads 0xff and is still recorded, with no claim or register name.
        record(AccessKind::io_read, port, 1, value, nullptr, {});
    }
    return value;
}

void Bus::traced_outb(std::uint16_t port, std::uint8_t value) {
    const std::uint32_t owner = ports_[port].owner;
    const Claim* claim = owner ? &claims_[owner - 1] : nullptr;
    if (claim) {
        const auto offset = static_cast<std::uint32_t>(port - claim->base);
        const std::string_view reg = claim->io->register_name(offset, true);
        claim->io->io_write(offset, value);
        record(AccessKind::io_write, port, 1, value, claim, reg);
    } else {
        record(AccessKind::io_write, port, 1, value, nullptr, {});
    }
}

std::uint32_t Bus::read_memory(std::uint64_t address, unsigned width) {
    check_width(width);
    const Claim* claim = memory_claim_at(address);
    // A miss reads as all ones for the access width.
    std::uint32_t value = all_ones(width);
    if (claim) {
        const std::uint64_t offset = address - claim->base;
        std::string_view reg;
        if (tracing_) reg = claim->memory->register_name_at_width(offset, width, false);
        // The device's result is masked to the width, so a byte read never returns more than 8
        // bits.
        value = claim->memory->mem_read(offset, width) & all_ones(width);
        if (tracing_) record(AccessKind::mem_read, address, width, value, claim, reg);
    } else if (tracing_) {
        record(AccessKind::mem_read, address, width, value, nullptr, {});
    }
    accessed();
    return value;
}

void Bus::write_memory(std::uint64_t address, unsigned width, std::uint32_t value) {
    check_width(width);
    // The value is masked before the device sees it: a byte write of 0x1234 stores 0x34.
    value &= all_ones(width);
    const Claim* claim = memory_claim_at(address);
    if (claim) {
        const std::uint64_t offset = address - claim->base;
        std::string_view reg;
        if (tracing_) reg = claim->memory->register_name_at_width(offset, width, true);
        claim->memory->mem_write(offset, width, value);
        if (tracing_) record(AccessKind::mem_write, address, width, value, claim, reg);
    } else if (tracing_) {
        record(AccessKind::mem_write, address, width, value, nullptr, {});
    }
    accessed();
}

void Bus::record(AccessKind kind, std::uint64_t address, unsigned width, std::uint32_t value,
                 const Claim* claim, std::string_view register_name) {
    if (trace_limit_ == 0) return;
    // The live window is [trace_start_, end); when the vector reaches twice the limit the newest
    // `limit` entries move to the front, so trace() stays one contiguous span.
    if (trace_.size() >= 2 * trace_limit_) {
        const std::size_t live = trace_.size() - trace_start_;
        // Keeping limit minus 1 entries leaves room for the entry pushed below. For example, with
        // limit 4 the vector fills to 8 entries with the window at 4..8; the 3 newest move to the
        // front, one is counted as dropped, and the push makes 4 live again.
        const std::size_t keep = std::min(live, trace_limit_ - 1);
        trace_dropped_ += live - keep;
        std::move(trace_.end() - static_cast<std::ptrdiff_t>(keep), trace_.end(), trace_.begin());
        trace_.resize(keep);
        trace_start_ = 0;
    }
    trace_.push_back(BusAccess{kind, static_cast<std::uint8_t>(width), value, address, events_.now(),
                               claim ? claim->name : std::string_view{}, register_name});
    // Past the limit, the oldest entry leaves the window and counts as dropped.
    if (trace_.size() - trace_start_ > trace_limit_) {
        ++trace_start_;
        ++trace_dropped_;
    }
}

void Bus::set_tracing(bool on, std::size_t limit) {
    tracing_ = on;
    // The traced table is built once, on first use, and kept for later switches.
    if (on && traced_ports_.empty()) {
        // The recorder is told the port itself.
        traced_ports_.reserve(io_space_size);
        for (std::uint32_t port = 0; port < io_space_size; ++port)
            traced_ports_.emplace_back(traced_route(*this), port, 0);
    }
    // Swapping tables is all that turns port tracing on or off; memory accesses check tracing_ on
    // each call instead.
    port_table_ = on ? traced_ports_.data() : ports_.data();
    if (limit != trace_limit_) {
        trace_limit_ = limit;
        // Lowering the limit drops the oldest live entries at once, and they are counted in
        // trace_dropped_.
        if (trace_.size() - trace_start_ > limit) {
            trace_dropped_ += trace_.size() - trace_start_ - limit;
            trace_start_ = trace_.size() - limit;
        }
    }
}

bool Bus::tracing() const { return tracing_; }

std::span<const BusAccess> Bus::trace() const {
    return std::span<const BusAccess>(trace_).subspan(trace_start_);
}

void Bus::clear_trace() {
    trace_.clear();
    trace_start_ = 0;
    trace_dropped_ = 0;
}

void Bus::set_access_observer(std::function<void()> observer, const std::uint32_t* wanted) {
    observer_ = std::move(observer);
    // With no observer, observer_wanted_ points at never_. Otherwise it points at the caller's
    // word, which is kept by address and so must outlive the observer, or at always_ when no word
    // is given.
    observer_wanted_ = !observer_ ? &never_ : wanted != nullptr ? wanted : &always_;
}

}  // namespace sim::hw
