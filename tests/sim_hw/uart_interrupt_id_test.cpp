// The receive interrupts' identification as the driver reads it on the bus: a pending character
// time-out is reported (IIR bits 3 and 2) whether or not the FIFO has reached its trigger level,
// and line status still comes first.
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sim/hw/board/pc_card.h"
#include "sim/hw/bus.h"
#include "sim/hw/line/host_endpoint.h"
#include "sim/hw/uart/uart_chip.h"
#include "tests/sim_hw/sim_fixture.h"

namespace sim::hw {
namespace {

using namespace test;

constexpr std::uint16_t base = 0x3f8;

struct TimeoutCase {
    const char* name;
    std::uint8_t fcr;
    int characters;
    FrameFault first_fault;
    std::uint8_t iir_before;      // a character time after the last arrived
    std::uint8_t iir_at_timeout;  // four character times later
    std::uint8_t iir_after_lsr;   // after LSR is read (it clears the errors shown)
    std::uint8_t iir_after_rbr;   // after one character is read
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class UartInterruptId : public ::testing::TestWithParam<TimeoutCase> {
protected:
    void SetUp() override {
        host.connect(chip);
        bus.outb(base + 3, 0x83);  // LCR: divisor latch
        bus.outb(base + 0, 0x01);  // DLL: 115200 bit/s
        bus.outb(base + 1, 0x00);  // DLM
        bus.outb(base + 3, 0x03);  // LCR: 8N1
        bus.outb(base + 4, 0x08);  // MCR: OUT2
        bus.set_tracing(true);
    }
    void TearDown() override { host.disconnect(); }

    // Reads a register on the bus and answers the value the trace recorded under `name`.
    std::uint8_t read(unsigned offset, std::string_view name) {
        bus.inb(static_cast<std::uint16_t>(base + offset));
        const BusAccess& access = bus.trace().back();
        EXPECT_EQ(access.register_name, name);
        return static_cast<std::uint8_t>(access.value);
    }

    EventQueue events;
    Bus bus{events};
    InterruptController irqs;
    UartChip chip{events, UartModel::ns16550a};
    PcSerialCard card{bus, irqs, chip, base, InterruptWiring::edge(4)};
    HostEndpoint host{events, HostSettings{115200, format_8n1}};
};

TEST_P(UartInterruptId, ReportsThePendingTimeOutBesideTheTriggerLevel) {
    const TimeoutCase& c = GetParam();
    bus.outb(base + 2, c.fcr);
    bus.outb(base + 1, 0x05);  // IER: received data and line status
    for (int i = 0; i < c.characters; ++i) {
        host.send_byte(static_cast<std::uint8_t>('a' + i), i == 0 ? c.first_fault : FrameFault::none);
    }
    const Duration character = chip.character_time();
    run_for(events, (c.characters + 1) * character);
    EXPECT_EQ(read(2, "IIR"), c.iir_before);
    run_for(events, 4 * character);
    EXPECT_EQ(read(2, "IIR"), c.iir_at_timeout);
    EXPECT_TRUE(chip.interrupt_output());
    read(5, "LSR");
    EXPECT_EQ(read(2, "IIR"), c.iir_after_lsr);
    read(0, "RBR");
    EXPECT_EQ(read(2, "IIR"), c.iir_after_rbr);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, UartInterruptId,
    ::testing::Values(
        // Below the trigger level: only the time-out raises the interrupt.
        TimeoutCase{"BelowTrigger8", 0x81, 3, FrameFault::none, 0xc1, 0xcc, 0xcc, 0xc1},
        // At or above it: the time-out is reported over the data available, and reading a
        // character ends it while the level still stands.
        TimeoutCase{"AtTrigger1", 0x01, 1, FrameFault::none, 0xc4, 0xcc, 0xcc, 0xc1},
        TimeoutCase{"AboveTrigger4", 0x41, 5, FrameFault::none, 0xc4, 0xcc, 0xcc, 0xc4},
        TimeoutCase{"AtTrigger14", 0xc1, 14, FrameFault::none, 0xc4, 0xcc, 0xcc, 0xc1},
        // A framing error at the head outranks both until LSR has been read.
        TimeoutCase{"ErrorOverTimeOut", 0x41, 5, FrameFault::framing, 0xc6, 0xc6, 0xcc, 0xc4}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::hw
