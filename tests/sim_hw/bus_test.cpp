#include "sim/hw/bus.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace sim::hw {
namespace {

// Eight byte registers; the name of register 1 depends on what was last written to 0, so the
// test can tell the name is asked before the access.
class BankedDevice : public IoDevice, public MemoryDevice {
public:
    std::uint8_t io_read(std::uint32_t offset) override { return regs[offset % 8]; }
    void io_write(std::uint32_t offset, std::uint8_t value) override { regs[offset % 8] = value; }
    std::string_view register_name(std::uint32_t offset, bool is_write) const override {
        if (offset == 1) return regs[0] == 0x80 ? "BANKED" : "PLAIN";
        return is_write ? "W" : "R";
    }
    std::uint32_t mem_read(std::uint64_t offset, unsigned width) override {
        return width == 4 ? 0x11223300u | regs[offset % 8] : regs[offset % 8];
    }
    void mem_write(std::uint64_t offset, unsigned, std::uint32_t value) override {
        regs[offset % 8] = static_cast<std::uint8_t>(value);
        last_word = value;
    }
    std::string_view register_name(std::uint64_t, bool) const override { return "M"; }
    std::array<std::uint8_t, 8> regs{};
    std::uint32_t last_word = 0;
};

class BusTest : public ::testing::Test {
protected:
    EventQueue events;
    Bus bus{events};
    BankedDevice device;
};

TEST_F(BusTest, UnclaimedSpaceFloats) {
    EXPECT_EQ(bus.inb(0x3f8), 0xff);
    bus.outb(0x3f8, 0x12);  // dropped, nothing to crash
    EXPECT_EQ(bus.read_memory(0xfe000000, 1), 0xffu);
    EXPECT_EQ(bus.read_memory(0xfe000000, 4), 0xffffffffu);
}

TEST_F(BusTest, ClaimsRouteOffsetsAndRefuseOverlaps) {
    auto claim = bus.claim_io(0x3f8, 8, device, "uart0");
    ASSERT_TRUE(claim);
    BankedDevice other;
    EXPECT_FALSE(bus.claim_io(0x3ff, 2, other, "overlap"));
    EXPECT_FALSE(bus.claim_io(0xfffc, 8, other, "past the end"));
    EXPECT_FALSE(bus.claim_io(0x100, 0, other, "empty"));
    EXPECT_TRUE(bus.claim_io(0x400, 8, other, "next"));
    bus.outb(0x3fb, 0x42);
    EXPECT_EQ(device.regs[3], 0x42);
    EXPECT_EQ(bus.inb(0x3fb), 0x42);
    EXPECT_EQ(bus.claim_name(*claim), "uart0");
    bus.release(*claim);
    EXPECT_EQ(bus.inb(0x3fb), 0xff);
    EXPECT_TRUE(bus.claim_io(0x3f8, 8, other, "again"));
}

TEST_F(BusTest, MemoryClaimsPassWidthAndRefuseOverlaps) {
    ASSERT_TRUE(bus.claim_memory(0xfe001000, 0x20, device, "mmio"));
    BankedDevice other;
    EXPECT_FALSE(bus.claim_memory(0xfe000ff0, 0x20, other, "overlap"));
    EXPECT_FALSE(bus.claim_memory(~std::uint64_t{0}, 2, other, "wraps"));
    ASSERT_TRUE(bus.claim_memory(0xfe000000, 0x1000, other, "below"));
    bus.write_memory(0xfe001004, 4, 0xabcdef01);
    EXPECT_EQ(device.last_word, 0xabcdef01u);
    EXPECT_EQ(bus.read_memory(0xfe001004, 4), 0x11223301u);
    EXPECT_EQ(bus.read_memory(0xfe001004, 1), 0x01u);
    EXPECT_EQ(bus.read_memory(0xfe001020, 1), 0xffu);  // just past the claim
}

TEST_F(BusTest, TraceRecordsNameAskedBeforeTheAccessAndObserverRunsAfter) {
    ASSERT_TRUE(bus.claim_io(0x2f8, 8, device, "uart1"));
    std::vector<std::uint8_t> seen_by_observer;
    bus.set_access_observer([&] { seen_by_observer.push_back(device.regs[0]); });
    bus.set_tracing(true);
    events.advance_to(TimePoint{} + std::chrono::microseconds(3));
    bus.outb(0x2f8, 0x80);
    bus.outb(0x2f9, 0x01);  // reaches "BANKED": register 0 already holds 0x80
    bus.outb(0x2f8, 0x00);  // the write that leaves the bank is itself named as before it
    bus.inb(0x2f9);
    bus.inb(0x100);
    const auto trace = bus.trace();
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(trace[1].register_name, "BANKED");
    EXPECT_EQ(trace[1].device, "uart1");
    EXPECT_EQ(trace[1].kind, AccessKind::io_write);
    EXPECT_EQ(trace[1].address, 0x2f9u);
    EXPECT_EQ(trace[1].value, 0x01u);
    EXPECT_EQ(trace[1].time, TimePoint{} + std::chrono::microseconds(3));
    EXPECT_EQ(trace[3].register_name, "PLAIN");
    EXPECT_EQ(trace[4].device, "");
    EXPECT_EQ(trace[4].value, 0xffu);
    EXPECT_EQ(seen_by_observer, (std::vector<std::uint8_t>{0x80, 0x80, 0x00, 0x00, 0x00}));
}

// Tracing switches every port's route at once: a claim made or released while tracing is
// recorded by name, and once tracing stops accesses reach the claims as they are then.
TEST_F(BusTest, ClaimsMadeOrReleasedWhileTracingRouteRightEitherWay) {
    BankedDevice other;
    const auto early = bus.claim_io(0x2f8, 8, device, "early");
    ASSERT_TRUE(early);
    bus.set_tracing(true);
    ASSERT_TRUE(bus.claim_io(0x3f8, 8, other, "late"));
    bus.outb(0x3f9, 0x21);
    bus.release(*early);
    bus.outb(0x2f9, 0x34);  // floats now
    bus.set_tracing(false);
    bus.outb(0x3fa, 0x56);
    EXPECT_EQ(other.regs[1], 0x21);
    EXPECT_EQ(other.regs[2], 0x56);
    EXPECT_EQ(device.regs[1], 0x00);
    EXPECT_EQ(bus.inb(0x2f9), 0xff);
    const auto trace = bus.trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].device, "late");
    EXPECT_EQ(trace[0].register_name, "PLAIN");
    EXPECT_EQ(trace[1].device, "");
    bus.set_tracing(true);
    EXPECT_EQ(bus.inb(0x3f9), 0x21);
    EXPECT_EQ(bus.trace().back().device, "late");
}

// The kernel's observer is gated by its flag that an interrupt may be deliverable: while the
// flag is down accesses pass it by, traced or not and claimed or not; raised, every kind of
// access reaches it again.
TEST_F(BusTest, GatedObserverRunsOnlyWhileItsFlagIsUp) {
    ASSERT_TRUE(bus.claim_io(0x2f8, 8, device, "uart1"));
    ASSERT_TRUE(bus.claim_memory(0xfe001000, 0x20, device, "mmio"));
    std::uint32_t wanted = 0;
    int calls = 0;
    bus.set_access_observer([&] { ++calls; }, &wanted);
    const auto every_kind_of_access = [&] {
        bus.outb(0x2f8, 1);
        bus.inb(0x2f8);
        bus.inb(0x100);  // unclaimed
        bus.write_memory(0xfe001000, 4, 2);
        bus.read_memory(0xfe001000, 1);
    };
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        bus.set_tracing(traced);
        calls = 0;
        wanted = 0;
        every_kind_of_access();
        EXPECT_EQ(calls, 0);
        wanted = 0b10;  // any processor's bit opens the gate
        every_kind_of_access();
        EXPECT_EQ(calls, 5);
    }
}

// A device whose untraced route can change: its own registers, or a register file it forwards
// to unchanged.
class ForwardingDevice final : public BankedDevice {
public:
    struct Registers {
        std::uint8_t read(std::uint32_t offset) { return regs[offset % 8]; }
        void write(std::uint32_t offset, std::uint8_t value) { regs[offset % 8] = value; }
        std::array<std::uint8_t, 8> regs{};
    };
    IoRoute io_route(std::uint32_t offset) override {
        return forwarding ? IoRoute::to_registers(forwarded) : IoDevice::io_route(offset);
    }
    bool forwarding = false;
    Registers forwarded;
};

// The bus asks for a claim's routes once; a device whose routes changed has it ask again, and
// a released claim stays floating however often it asks.
TEST_F(BusTest, RerouteTakesTheDevicesRoutesAsTheyAreNow) {
    ForwardingDevice forwarder;
    const auto claim = bus.claim_io(0x2f8, 8, forwarder, "uart1");
    ASSERT_TRUE(claim);
    bus.outb(0x2f9, 0x11);
    EXPECT_EQ(forwarder.regs[1], 0x11);
    forwarder.forwarding = true;
    bus.reroute(*claim);
    bus.outb(0x2f9, 0x22);
    EXPECT_EQ(forwarder.forwarded.regs[1], 0x22);
    EXPECT_EQ(forwarder.regs[1], 0x11) << "the device itself is passed by";
    EXPECT_EQ(bus.inb(0x2f9), 0x22);
    bus.set_tracing(true);
    EXPECT_EQ(bus.inb(0x2f9), 0x11) << "traced accesses go through the device";
    bus.set_tracing(false);
    forwarder.forwarding = false;
    bus.reroute(*claim);
    EXPECT_EQ(bus.inb(0x2f9), 0x11);
    bus.release(*claim);
    bus.reroute(*claim);
    EXPECT_EQ(bus.inb(0x2f9), 0xff);
    bus.reroute(ClaimId::none);
    bus.reroute(static_cast<ClaimId>(99));
}

TEST_F(BusTest, TraceKeepsOnlyTheNewestUpToItsLimit) {
    ASSERT_TRUE(bus.claim_io(0x2f8, 8, device, "uart1"));
    bus.inb(0x2f8);  // not traced: tracing is off by default
    EXPECT_TRUE(bus.trace().empty());
    bus.set_tracing(true, 3);
    for (int i = 0; i < 10; ++i) bus.outb(0x2ff, static_cast<std::uint8_t>(i));
    auto trace = bus.trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].value, 7u);
    EXPECT_EQ(trace[2].value, 9u);
    EXPECT_EQ(bus.trace_dropped(), 7u);
    bus.clear_trace();
    EXPECT_TRUE(bus.trace().empty());
    EXPECT_EQ(bus.trace_dropped(), 0u);
    bus.set_tracing(false);
    bus.outb(0x2ff, 1);
    EXPECT_TRUE(bus.trace().empty());
}

// The window moves in steps, and limits change while accesses are kept: whatever the order,
// the trace holds the newest accesses in order and counts every one it let go.
TEST_F(BusTest, TraceCountsEveryDroppedAccessAcrossLimitChanges) {
    ASSERT_TRUE(bus.claim_io(0x2f8, 8, device, "uart1"));
    struct Step {
        std::size_t limit;
        int accesses;
    };
    int written = 0;
    for (const Step step : {Step{5, 23}, Step{2, 1}, Step{9, 40}, Step{4, 3}, Step{64, 100}}) {
        bus.set_tracing(true, step.limit);
        for (int i = 0; i < step.accesses; ++i) bus.outb(0x2ff, static_cast<std::uint8_t>(written++));
        const auto trace = bus.trace();
        ASSERT_EQ(trace.size() + bus.trace_dropped(), static_cast<std::size_t>(written)) << step.limit;
        ASSERT_LE(trace.size(), step.limit);
        for (std::size_t i = 0; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].value, static_cast<std::uint8_t>(written - static_cast<int>(trace.size()) +
                                                                static_cast<int>(i)));
        }
    }
}

}  // namespace
}  // namespace sim::hw
