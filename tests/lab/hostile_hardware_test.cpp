// Hardware broken on purpose: faults switched on a placed chip, a chip answering noise, a chip
// pulled with its port open and put back, and the interrupt-line view that shows what follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/machine/irq_view.h"

namespace lab {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture helpers for poking the placed hardware straight through the bus and for reading one
// interrupt line from the lab's irq view; every test here runs on the default machine the base
// fixture builds.
class HostileHardwareTest : public testing::LabTest {
protected:
    // Looks the chip up by its placed name and dereferences the result, so the name must be one
    // the lab's hardware holds (com1, com2, ast0 and the like).
    PlacedChip& chip(std::string_view name) { return *lab.machine().hardware().chip(name); }
    sim::hw::Bus& bus() { return lab.machine().kernel_machine().bus(); }
    // The one access the bus recorded for `action`.
    template <typename Action>
    sim::hw::BusAccess traced(Action&& action) {
        // Tracing goes on and the old trace is cleared before the action, so only the action's own
        // accesses are counted; the expectation of exactly one access makes a helper that touched
        // the bus twice fail here rather than return the wrong access.
        bus().set_tracing(true);
        bus().clear_trace();
        action();
        EXPECT_EQ(bus().trace().size(), 1u);
        // The access is copied out before tracing is switched off, so the returned value does not
        // depend on what the bus keeps once tracing stops.
        const sim::hw::BusAccess access = bus().trace().back();
        bus().set_tracing(false);
        return access;
    }
    // Scans the view gathered from the whole machine for the numbered line; when it is absent the
    // test is marked failed and a default view comes back, so the calling test carries on instead
    // of crashing.
    IrqLineView line(unsigned number) {
        for (const auto& view : gather_irq_lines(lab.machine())) {
            if (view.line == number) return view;
        }
        ADD_FAILURE() << "irq " << number << " is not shown";
        return {};
    }
};

// One fault word and the chip fault it stands for.
struct FaultWord {
    // The word typed after "chip fault CHIP".
    std::string word;
    // How the listing spells the fault back, which can differ from the word: a bare stuck-iir is
    // listed with its value.
    std::string listed;
    // Reads the one flag or value in the chip's fault set that the word should have turned on.
    bool (*is_on)(const sim::hw::UartFaults&);
};

void PrintTo(const FaultWord& row, std::ostream* out) { *out << row.word; }

class FaultWordTest : public HostileHardwareTest, public ::testing::WithParamInterface<FaultWord> {};

// Each word is checked on com1 alone; com2 serves as the untouched neighbour, and clear must bring
// the listing back to "no faults".
TEST_P(FaultWordTest, SwitchesItsFaultOnListsItAndClearTakesItOff) {
    const FaultWord& row = GetParam();
    run("chip fault com1 " + row.word);
    EXPECT_TRUE(row.is_on(chip("com1").chip->faults()));
    EXPECT_FALSE(row.is_on(chip("com2").chip->faults())) << "only the chip named";
    EXPECT_EQ(output_of("chip fault com1"), "com1: " + row.listed + "\n");
    run("chip fault com1 clear");
    EXPECT_FALSE(row.is_on(chip("com1").chip->faults()));
    EXPECT_EQ(output_of("chip fault com1"), "com1: no faults\n");
}

// The bare stuck-iir row shows the default value: it is listed as stuck-iir=0x04 and the predicate
// checks 0x04, while stuck-iir=0xc2 keeps the value given.
INSTANTIATE_TEST_SUITE_P(
    Words, FaultWordTest,
    ::testing::Values(
        FaultWord{"dr-stuck", "dr-stuck", [](const sim::hw::UartFaults& f) { return f.dr_stuck; }},
        FaultWord{"dead-interrupt", "dead-interrupt",
                  [](const sim::hw::UartFaults& f) { return f.interrupt_output_dead; }},
        FaultWord{"thre-once", "thre-once",
                  [](const sim::hw::UartFaults& f) { return f.thre_not_reasserted; }},
        FaultWord{"thre-silent", "thre-silent",
                  [](const sim::hw::UartFaults& f) { return f.thre_silent_on_enable; }},
        FaultWord{"ier-reads-zero", "ier-reads-zero",
                  [](const sim::hw::UartFaults& f) { return f.ier_reads_zero; }},
        FaultWord{"broken-loopback", "broken-loopback",
                  [](const sim::hw::UartFaults& f) { return f.loopback_broken; }},
        FaultWord{"stuck-iir", "stuck-iir=0x04",
                  [](const sim::hw::UartFaults& f) { return f.stuck_iir == std::uint8_t{0x04}; }},
        FaultWord{"stuck-iir=0xc2", "stuck-iir=0xc2",
                  [](const sim::hw::UartFaults& f) { return f.stuck_iir == std::uint8_t{0xc2}; }}));

// Two fault commands add up rather than replace each other, and ttyS0 names the same chip as com1
// once the driver is loaded; 0x3fd is the LSR at com1's base 0x3f8 plus 5, whose bit 0 is DR.
TEST_F(HostileHardwareTest, FaultsAddUpAndTheTtyNameFindsTheChip) {
    run("insmod 8250\nchip fault ttyS0 dr-stuck\nchip fault com1 ier-reads-zero");
    EXPECT_EQ(output_of("chip fault ttyS0"), "com1: dr-stuck, ier-reads-zero\n");
    const auto lsr = traced([&] { bus().inb(0x3fd); });
    EXPECT_EQ(lsr.register_name, "LSR");
    EXPECT_EQ(lsr.value & 0x01u, 0x01u) << "DR stays set with nothing received";
}

// Sixteen LSR reads per seed; a repeat of seed 7 must match, seed 8 must differ, and the sixteen
// must not all be one value.
TEST_F(HostileHardwareTest, RandomAnswersTheSameBytesForTheSameSeed) {
    const auto reads = [&](const std::string& seed) {
        run("chip fault com1 random seed=" + seed);
        std::vector<std::uint8_t> values;
        for (int i = 0; i < 16; ++i) values.push_back(bus().inb(0x3fd));
        run("chip fault com1 clear");
        return values;
    };
    const auto first = reads("7");
    EXPECT_EQ(reads("7"), first);
    EXPECT_NE(reads("8"), first);
    EXPECT_NE(std::vector<std::uint8_t>(16, first[0]), first) << "noise, not one stuck value";
    EXPECT_EQ(bus().inb(0x3fd), 0x60) << "cleared: the chip answers again (THR and transmitter empty)";
}

// OUT2 (MCR bit 0x08) is set while the port is open; after the unplug the bus reads 0xff, and a
// write of 0x83 to LCR at 0x3fb is still traced as an LCR access but leaves the chip's LCR at
// zero.
TEST_F(HostileHardwareTest, UnpluggedChipFloatsTheBusAndDrivesNothingUntilPluggedBack) {
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\nstty -F ttyS1 raw "
        "-echo");
    EXPECT_EQ(chip("com1").chip->mcr() & 0x08, 0x08) << "open: OUT2 set";
    run("chip unplug com1");
    const auto lsr = traced([&] { bus().inb(0x3fd); });
    EXPECT_EQ(lsr.register_name, "LSR");
    EXPECT_EQ(lsr.value, 0xffu);
    const auto lcr = traced([&] { bus().outb(0x3fb, 0x83); });
    EXPECT_EQ(lcr.register_name, "LCR");
    EXPECT_EQ(chip("com1").chip->lcr(), 0x00) << "a write to a pulled chip goes nowhere";
    EXPECT_FALSE(lab.machine().kernel_machine().interrupt_controller().level(sim::hw::InterruptLine{4}));
    EXPECT_FALSE(chip("com2").chip->modem_input(sim::hw::ModemSignal::dsr)) << "its DTR no longer drives";
    EXPECT_THAT(output_of("irq"), HasSubstr("com1 (INTR unplugged)"));
    EXPECT_THAT(output_of("hardware"), HasSubstr("clock 1843200, to com2, unplugged\n"));
    // The port stays open; what the driver sends goes nowhere, and nothing crashes.
    run("write ttyS0 hello\nrun 20ms");
    EXPECT_EQ(output_of("read ttyS1"), "ttyS1: 0 bytes\n");

    // Plugging back resets the chip: MCR returns to zero although the port is still open, and LSR
    // reads 0x60 again.
    run("chip plug com1");
    EXPECT_EQ(chip("com1").chip->mcr(), 0x00) << "back as after power-on";
    EXPECT_EQ(traced([&] { bus().inb(0x3fd); }).value, 0x60u);
    run("close ttyS0\nclose ttyS1\nrmmod 8250");
}

// One trigger kind for the shared line and what the kernel is expected to do about it.
struct StuckLine {
    const char* trigger;
    bool disabled;            // the kernel turned the line off
    const char* kernel_says;  // beside the driver's own complaint
};

void PrintTo(const StuckLine& row, std::ostream* out) { *out << row.trigger; }

class StuckSharedLineTest : public HostileHardwareTest, public ::testing::WithParamInterface<StuckLine> {
protected:
    // A four-port card on irq 9 with the row's trigger; ttyS5 and ttyS6 are cabled, and "before"
    // must arrive whole, so a later silence can only come from the fault. ASSERT_EQ in SetUp skips
    // the test body when this fails.
    void SetUp() override {
        run(std::string("board add fourport io=0x1a0 irq=9 trigger=") + GetParam().trigger +
            " names=ast0,ast1,ast2,ast3 name=ast\n"
            "cable ast1 ast2\nplatform add serial8250 ast\ninsmod 8250 nr_uarts=8\n"
            "open ttyS4\nopen ttyS5\nopen ttyS6\nstty -F ttyS5 raw -echo\nstty -F ttyS6 raw -echo\n"
            "write ttyS5 before\nrun 20ms");
        ASSERT_EQ(output_of("read ttyS6"), "ttyS6: 6 bytes: \"before\"\n") << "healthy before the fault";
    }
};

// An edge line held high by the stuck chip never rises again: the healthy ports on it lose
// their interrupts. A level line would call the handlers for ever at one instant; the kernel
// takes it for stuck and turns it off. Either way the healthy port receives nothing, and
// closing and unloading still work.
TEST_P(StuckSharedLineTest, DriverGivesUpHealthyPortStarvesAndUnloadStillWorks) {
    const StuckLine& row = GetParam();
    // A bare stuck-iir holds IIR at 0x04, a pending interrupt that never clears; one millisecond
    // is enough for the driver's handler loop to give up.
    run("chip fault ast0 stuck-iir\nrun 1ms");
    const std::string log = output_of("dmesg");
    EXPECT_THAT(log, HasSubstr("serial8250: too much work for irq9\n"));
    // An empty kernel_says marks the edge row, where the kernel must not report disabling the
    // line.
    if (*row.kernel_says != '\0') {
        EXPECT_THAT(log, HasSubstr(row.kernel_says));
    } else {
        EXPECT_THAT(log, Not(HasSubstr("Disabling IRQ")));
    }
    EXPECT_EQ(line(9).disabled, row.disabled);
    EXPECT_TRUE(line(9).level) << "ast0 holds the wire";

    run("write ttyS5 during\nrun 100ms");
    EXPECT_EQ(output_of("read ttyS6"), "ttyS6: 0 bytes\n");

    // Even with ast0 still stuck, closing every port and unloading must free the line's handlers
    // and every I/O region.
    run("close ttyS4\nclose ttyS5\nclose ttyS6\nrmmod 8250");
    EXPECT_TRUE(line(9).handlers.empty());
    EXPECT_EQ(output_of("cat /proc/ioports"), "");
}

INSTANTIATE_TEST_SUITE_P(Triggers, StuckSharedLineTest,
                         ::testing::Values(StuckLine{"edge", false, ""},
                                           StuckLine{"level", true, "Disabling IRQ #9\n"}),
                         [](const auto& info) { return std::string(info.param.trigger); });

TEST_F(HostileHardwareTest, IrqShowsTriggerWireDriversHandlersAndCount) {
    run("board add mmio phys=0xfe000000 chip=16550A irq=12 trigger=level name=soc\n"
        "platform add serial8250 soc\ninsmod 8250\nopen ttyS0");
    const IrqLineView com1 = line(4);
    EXPECT_EQ(com1.trigger, sim::hw::Trigger::edge);
    ASSERT_EQ(com1.wired.size(), 1u);
    EXPECT_EQ(com1.wired[0].name, "com1");
    ASSERT_EQ(com1.handlers.size(), 1u);
    EXPECT_EQ(com1.handlers[0].name, "serial");
    EXPECT_FALSE(com1.disabled);
    EXPECT_EQ(line(12).trigger, sim::hw::Trigger::level);
    EXPECT_TRUE(line(12).handlers.empty()) << "soc's port is not open";
    run("write ttyS0 x\nrun 10ms");
    EXPECT_GT(line(4).count, 0u);
    EXPECT_EQ(output_of("irq"),
              "irq 3: edge-triggered, wire low, 0 interrupts, enabled\n"
              "  driven by: com2 (INTR low)\n"
              "  handlers:  none\n"
              "irq 4: edge-triggered, wire low, " +
                  std::to_string(line(4).count) +
                  " interrupts, enabled\n"
                  "  driven by: com1 (INTR low)\n"
                  "  handlers:  serial (shared)\n"
                  "irq 12: level-triggered, wire low, 0 interrupts, enabled\n"
                  "  driven by: soc (INTR low)\n"
                  "  handlers:  none\n");
}

// A line that must be refused, and the error text expected after "bad.lab:1: ".
struct RefusedFaultLine {
    std::string line;
    std::string error;
};

void PrintTo(const RefusedFaultLine& row, std::ostream* out) { *out << row.line; }

class RefusedFaultLineTest : public HostileHardwareTest,
                             public ::testing::WithParamInterface<RefusedFaultLine> {
protected:
    // An empty socket named hole at 0x3e8, a loaded driver with ttyS0 open, and dr-stuck already
    // on com2, so a refusal is checked against a fault state that is not empty.
    void SetUp() override {
        run("chip add none io=0x3e8 name=hole\ninsmod 8250\nopen ttyS0\nchip fault com2 dr-stuck");
    }
};

// The machine snapshot plus both chips' fault listings, taken before and after the refused line,
// must match exactly.
TEST_P(RefusedFaultLineTest, GivesOneErrorAndChangesNoFault) {
    const std::string before = snapshot() + output_of("chip fault com1\nchip fault com2");
    EXPECT_EQ(refusal_of(GetParam().line), "bad.lab:1: " + GetParam().error);
    EXPECT_EQ(snapshot() + output_of("chip fault com1\nchip fault com2"), before);
}

// stuck-iir=0x100 is 256, one past the 0xff limit; "com2 clear now" is refused for its extra word,
// so com2's dr-stuck survives; plug is refused on a chip that was never unplugged.
INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedFaultLineTest,
    ::testing::Values(
        RefusedFaultLine{"chip fault",
                         "chip: missing chip (chip fault CHIP dr-stuck, dead-interrupt, thre-once, "
                         "thre-silent, ier-reads-zero, broken-loopback, stuck-iir[=VALUE], random "
                         "seed=N, clear)"},
        RefusedFaultLine{"chip fault nothere dr-stuck", "chip: no chip 'nothere' (see 'hardware')"},
        RefusedFaultLine{"chip fault hole dr-stuck", "chip: hole is an empty socket"},
        RefusedFaultLine{"chip fault com1 sticky",
                         "chip: no fault 'sticky' (dr-stuck, dead-interrupt, thre-once, "
                         "thre-silent, ier-reads-zero, broken-loopback, "
                         "stuck-iir[=VALUE], random seed=N, clear)"},
        RefusedFaultLine{"chip fault com1 random",
                         "chip: random needs seed=N (the same seed gives the same answers)"},
        RefusedFaultLine{"chip fault com1 random seed=x", "chip: bad seed 'x'"},
        RefusedFaultLine{"chip fault com1 stuck-iir=0x100",
                         "chip: IIR value '0x100' is out of range (at most 0xff)"},
        RefusedFaultLine{"chip fault com1 dr-stuck now", "chip: unexpected argument 'now'"},
        RefusedFaultLine{"chip fault com2 clear now", "chip: unexpected argument 'now'"},
        RefusedFaultLine{"chip unplug", "chip: missing chip (chip unplug CHIP)"},
        RefusedFaultLine{"chip plug com1", "chip: com1 is not unplugged"},
        RefusedFaultLine{"chip unplug hole", "chip: hole is an empty socket"}));

}  // namespace
}  // namespace lab
