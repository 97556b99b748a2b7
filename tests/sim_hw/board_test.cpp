// Boards around the chips: address decoding, interrupt gating and wiring, and the stand-ins
// for missing or odd chips, checked on the bus by register name.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/hw/board/four_port_board.h"
#include "sim/hw/board/hub6_board.h"
#include "sim/hw/board/mmio_board.h"
#include "sim/hw/board/pc_card.h"
#include "sim/hw/board/rsa_board.h"
#include "sim/hw/bus.h"
#include "sim/hw/logging.h"
#include "sim/hw/uart/odd_uarts.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_socket.h"
#include "tests/sim_hw/sim_fixture.h"
#include "tests/sim_hw/uart_probe.h"

namespace sim::hw {
namespace {

using namespace test;

// Each test gets a fresh event queue, a bus built on it and an interrupt controller. The bus trace
// holds only the accesses made while tracing is on, so a test turns it on just before the accesses
// it wants named.
class Boards : public ::testing::Test {
protected:
    // Collects the register name of each traced access in order, so a test can compare the
    // sequence of registers the decoding chose against an expected list.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const BusAccess& a : bus.trace()) out.emplace_back(a.register_name);
        return out;
    }
    // Raise the chip's THR-empty interrupt.
    static void raise_interrupt(UartRegisters& chip) {
        // Clearing IER first makes the second write turn the THR-empty enable on from off. The
        // helper therefore raises the interrupt even on a chip whose enable bit is already set.
        chip.write(1, 0x00);
        chip.write(1, 0x02);
    }

    EventQueue events;
    Bus bus{events};
    InterruptController irqs;
};

// Each name depends on the bank in force at that access. LCR 0xBF maps offset 2 to EFR. LCR 0x80
// maps offset 0 to DLL. LCR 0x03 returns offset 2 to IIR on reads. The names come out LCR, EFR,
// LCR, DLL, LCR, IIR.
TEST_F(Boards, PcCardRoutesPortsAndTracesRegisterNames) {
    UartChip chip(events, UartModel::st16c650v2);
    // Register offset is port minus base: 0x3fb is offset 3 (LCR) and 0x3fa is offset 2.
    PcSerialCard card(bus, irqs, chip, 0x3f8, InterruptWiring::edge(4));
    bus.set_tracing(true);
    bus.outb(0x3fb, 0xbf);
    bus.outb(0x3fa, 0x10);
    bus.outb(0x3fb, 0x80);
    bus.outb(0x3f8, 0x0c);
    bus.outb(0x3fb, 0x03);
    bus.inb(0x3fa);
    EXPECT_EQ(names(), (std::vector<std::string>{"LCR", "EFR", "LCR", "DLL", "LCR", "IIR"}));
    EXPECT_EQ(bus.trace()[1].device, "serial");
    EXPECT_EQ(chip.efr(), 0x10);
    EXPECT_EQ(chip.divisor(), 0x0c);
}

// Untraced accesses reach the row of the bank in force directly: a bank change must move them.
TEST_F(Boards, UntracedPortsFollowTheBankInForce) {
    // The card reaches the chip through the socket, so the chip can be pulled and put back while
    // the card stays on the bus.
    UartChip chip(events, UartModel::st16c650v2);
    UartSocket socket(chip);
    PcSerialCard card(bus, irqs, socket, 0x3f8, InterruptWiring::edge(4));
    bus.outb(0x3fb, 0x80);
    bus.outb(0x3f8, 0x0c);
    bus.outb(0x3f9, 0x00);
    EXPECT_EQ(bus.inb(0x3f8), 0x0c) << "DLL under the divisor latch";
    EXPECT_EQ(chip.divisor(), 0x0c);
    bus.outb(0x3fb, 0xbf);
    bus.outb(0x3fa, 0x10);
    EXPECT_EQ(bus.inb(0x3fa), 0x10) << "EFR under LCR 0xBF";
    // Unplugging makes reads float to 0xff. Replugging must not reset the chip's LCR, so offset 2
    // still reaches EFR.
    socket.unplug();
    EXPECT_EQ(bus.inb(0x3fa), 0xff) << "a pulled chip floats";
    socket.plug();
    EXPECT_EQ(bus.inb(0x3fa), 0x10) << "back in, still the bank it was left in";
    // Setting LCR back to 0x03 must move offsets 1 and 2 back to IER and IIR. The divisor still
    // reading 0x0c proves the 0x02 write reached IER rather than DLM.
    bus.outb(0x3fb, 0x03);
    bus.outb(0x3f9, 0x02);
    EXPECT_EQ(bus.inb(0x3f9), 0x02) << "IER again, not DLM";
    EXPECT_EQ(chip.divisor(), 0x0c);
    EXPECT_EQ(bus.inb(0x3fa) & 0x0f, 0x02) << "IIR again: THR empty";
    // Tracing starts only here, so the trace must hold just the one read that follows.
    bus.set_tracing(true);
    bus.inb(0x3fa);
    EXPECT_EQ(names(), (std::vector<std::string>{"IIR"}));
}

// A chip model drives the card's pin itself, through a socket too: pulling the chip, putting it
// back and taking the card away must each leave the line where the card's gate says.
TEST_F(Boards, CardLineFollowsASocketedChipInAndOut) {
    UartChip chip(events, UartModel::ns16550a);
    UartSocket socket(chip);
    const InterruptLine line{4};
    {
        PcSerialCard card(bus, irqs, socket, 0x3f8, InterruptWiring::level(4));
        bus.outb(0x3fc, 0x08);  // OUT2
        bus.outb(0x3f9, 0x02);  // THR empty
        EXPECT_TRUE(irqs.level(line));
        socket.unplug();
        EXPECT_FALSE(irqs.level(line)) << "a pulled chip's INTR is undriven";
        socket.plug();
        EXPECT_TRUE(irqs.level(line));
        bus.outb(0x3fc, 0x00);
        EXPECT_FALSE(irqs.level(line)) << "OUT2 off closes the gate";
        bus.outb(0x3fc, 0x08);
        EXPECT_TRUE(irqs.level(line));
    }
    EXPECT_EQ(irqs.drivers(line), 0u) << "the card took its pin with it";
    chip.write(1, 0x00);
    chip.write(1, 0x02);
    EXPECT_FALSE(irqs.level(line));
}

// A board that goes stops listening to its chip's banks: the chip lives on and changes bank.
TEST_F(Boards, ChipOutlivesItsCardAcrossABankChange) {
    // The card lives only inside this block. The bank change afterwards must not reach it, and its
    // port at 0x3f8 floats back to 0xff.
    UartChip chip(events, UartModel::ns16550a);
    { PcSerialCard card(bus, irqs, chip, 0x3f8, InterruptWiring::edge(4)); }
    chip.write(3, 0x80);
    chip.write(0, 0x01);
    EXPECT_EQ(chip.divisor(), 0x01);
    EXPECT_EQ(bus.inb(0x3f8), 0xff) << "the card's ports are free again";
}

TEST_F(Boards, PcCardGatesTheInterruptWithOut2) {
    UartChip chip(events, UartModel::ns16550a);
    PcSerialCard card(bus, irqs, chip, 0x2f8, InterruptWiring::edge(3));
    const InterruptLine line3{3};
    raise_interrupt(chip);
    EXPECT_TRUE(chip.interrupt_output());
    EXPECT_FALSE(irqs.level(line3)) << "OUT2 clear: the buffer is off";
    bus.outb(0x2fc, 0x08);
    EXPECT_TRUE(irqs.pending(line3));
    irqs.acknowledge(line3);
    // MCR 0x18 adds loopback (0x10) to OUT2. Clearing loopback with 0x08 is a fresh low-to-high
    // change, so after the acknowledge the line is pending again.
    bus.outb(0x2fc, 0x18);
    EXPECT_FALSE(irqs.level(line3)) << "loopback holds OUT2 inactive, so the line drops";
    bus.outb(0x2fc, 0x08);
    EXPECT_TRUE(irqs.pending(line3)) << "a new edge";
    bus.inb(0x2fa);  // IIR read clears THR empty
    EXPECT_FALSE(irqs.level(line3));
}

// The level card decodes 0x100 to 0x107 and the unwired card 0x108 to 0x10f. Each gets OUT2 and
// the THR-empty enable.
TEST_F(Boards, InterruptWiringLevelEdgeOrNone) {
    UartChip a(events, UartModel::ns16550a), b(events, UartModel::ns16550a);
    PcSerialCard level_card(bus, irqs, a, 0x100, InterruptWiring::level(9), "level");
    PcSerialCard no_line(bus, irqs, b, 0x108, InterruptWiring::none(), "none");
    EXPECT_EQ(irqs.trigger(InterruptLine{9}), Trigger::level);
    for (std::uint16_t base : {0x100, 0x108}) {
        bus.outb(static_cast<std::uint16_t>(base + 4), 0x08);
        bus.outb(static_cast<std::uint16_t>(base + 1), 0x02);
    }
    EXPECT_TRUE(irqs.pending(InterruptLine{9}));
    irqs.acknowledge(InterruptLine{9});
    // A level line, unlike an edge line, is pending again at once after the acknowledge while the
    // chip still drives it.
    EXPECT_TRUE(irqs.pending(InterruptLine{9})) << "a level line stays pending while driven";
    EXPECT_TRUE(no_line.interrupt_asserted());
    EXPECT_EQ(irqs.lowest_pending(), InterruptLine{9}) << "the unwired card drives nothing";
    // 0x104 falls inside the level card's ports at 0x100, and 5000 is not a usable line. Each
    // construction must throw ConfigurationError.
    EXPECT_THROW(PcSerialCard(bus, irqs, b, 0x104, InterruptWiring::edge(4), "overlap"), ConfigurationError);
    EXPECT_THROW(PcSerialCard(bus, irqs, b, 0x200, InterruptWiring::edge(5000), "bad line"),
                 ConfigurationError);
}

// The board's mode register sits at 0x2f8, eight ports below the UART base 0x300. Bit 0x04 of it
// switches the chip's clock and FIFO size.
TEST_F(Boards, RsaBoardModeRegisterSwitchesClockAndFifos) {
    UartChip chip(events, UartModel::rsa_16550a);
    RsaBoard board(bus, irqs, chip, 0x300, InterruptWiring::edge(5));
    program_line(chip, 8, 0x03);
    const Picoseconds slow_bit = chip.bit_time();
    chip.write(2, 0x01);
    EXPECT_EQ(chip.fifo_depth(), 16u);
    bus.set_tracing(true);
    const std::uint8_t mode = bus.inb(0x2f8);
    bus.outb(0x2f8, mode | 0x04);
    EXPECT_EQ(bus.inb(0x2f8) & 0x04, 0x04);
    EXPECT_EQ(names(), (std::vector<std::string>{"RSA_MSR", "RSA_MSR", "RSA_MSR"}));
    EXPECT_EQ(chip.input_clock(), 14'745'600u);
    // 14,745,600 Hz is exactly 8 × 1,843,200 Hz, so the new bit time is one eighth of the old one.
    // The tolerance of 8 ps allows for each picosecond value being rounded.
    EXPECT_NEAR(static_cast<double>(chip.bit_time() * 8), static_cast<double>(slow_bit), 8.0);
    // The larger FIFO appears only after the FIFOs are enabled again with FCR 0x01 under the new
    // mode.
    chip.write(2, 0x01);
    EXPECT_EQ(chip.fifo_depth(), 2048u);
    for (int i = 0; i < 100; ++i) chip.write(0, static_cast<std::uint8_t>(i));
    EXPECT_EQ(chip.tx_level(), 99u) << "far more than a 16550A holds";
    bus.outb(0x2fa, 0x00);  // FIFO reset
    EXPECT_EQ(chip.tx_level(), 0u);
    // Clearing the mode register brings back the standard 1.8432 MHz clock.
    bus.outb(0x2f8, 0x00);
    EXPECT_EQ(chip.input_clock(), 1'843'200u);
    EXPECT_EQ(bus.inb(0x300 + 3), 0x03) << "the UART sits at the base";
}

TEST_F(Boards, RsaBoardWithoutFifoOptionRefusesTheModeBit) {
    UartChip chip(events, UartModel::rsa_16550a);
    RsaBoard board(bus, irqs, chip, 0x300, InterruptWiring::edge(5));
    // Without the FIFO option, the mode bit must read back 0 and the clock must stay at 1.8432
    // MHz.
    board.set_fifo_option(false);
    bus.outb(0x2f8, 0x04);
    EXPECT_EQ(bus.inb(0x2f8) & 0x04, 0x00);
    EXPECT_EQ(chip.input_clock(), 1'843'200u);
}

TEST_F(Boards, FourPortBoardRegisterAndOut1Gating) {
    UartChip c0(events, UartModel::ns16550a), c1(events, UartModel::ns16550a),
        c2(events, UartModel::ns16550a);
    AbsentUart empty;
    FourPortBoard board(bus, irqs, {&c0, &c1, &c2, &empty}, 0x1a0, InterruptWiring::edge(5));
    // The board register sits at the top of the 32-port block. 0x1a8 & 0xfe0 gives 0x1a0, and
    // setting the low five bits gives 0x1bf.
    const std::uint16_t icp = (0x1a8 & 0xfe0) | 0x1f;
    EXPECT_EQ(icp, 0x1bf);
    bus.set_tracing(true);
    bus.inb(icp);
    bus.inb(0x1ab);
    EXPECT_EQ(names(), (std::vector<std::string>{"FOURPORT_IRQ", "LCR"}));
    bus.outb(0x1a8 + 1, 0x02);
    EXPECT_EQ(bus.inb(icp), 0x02) << "port 1 requests; the board output is still disabled";
    EXPECT_FALSE(irqs.level(InterruptLine{5}));
    bus.outb(icp, 0x80);
    EXPECT_TRUE(irqs.pending(InterruptLine{5}));
    // With OUT1 set, port 1's request leaves the board register. Only the enable bit 0x80 remains,
    // and the line drops.
    bus.outb(0x1a8 + 4, 0x04);  // OUT1 on port 1 turns its interrupt off
    EXPECT_FALSE(irqs.level(InterruptLine{5}));
    EXPECT_EQ(bus.inb(icp), 0x80);
    bus.outb(0x1a8 + 4, 0x03);
    EXPECT_TRUE(irqs.level(InterruptLine{5})) << "DTR and RTS only, as the interrupt probe sets them";
    // Port 3's window starts at 0x1b8. Offset 5 (LSR) of the AbsentUart in that socket reads 0xff.
    EXPECT_EQ(bus.inb(0x1b8 + 5), 0xff) << "the empty socket floats";
    EXPECT_THROW(FourPortBoard(bus, irqs, {&c0, &c1, &c2, &empty}, 0x2a8, InterruptWiring::edge(5)),
                 ConfigurationError);
}

// Untraced accesses go from the bus straight to the socket behind each eight-port window; the
// board keeps its own register and drives its line from every port's request.
TEST_F(Boards, FourPortBoardWindowsReachTheirSocketsWithoutTracing) {
    UartChip c0(events, UartModel::ns16550a), c1(events, UartModel::ns16550a),
        c2(events, UartModel::ns16550a), c3(events, UartModel::ns16550a);
    UartSocket s0(c0), s1(c1), s2(c2), s3(c3);
    FourPortBoard board(bus, irqs, {&s0, &s1, &s2, &s3}, 0x1a0, InterruptWiring::level(5));
    const std::uint16_t icp = 0x1bf;
    const InterruptLine line{5};
    // LCR of port n is at 0x1a3 + 8n. Each port gets a different value (0x03 down to 0x00), which
    // shows every write reached its own chip.
    for (unsigned port = 0; port < 4; ++port)
        bus.outb(static_cast<std::uint16_t>(0x1a3 + 8 * port), 0x03 - port);
    EXPECT_EQ(c0.lcr(), 0x03);
    EXPECT_EQ(c1.lcr(), 0x02);
    EXPECT_EQ(c2.lcr(), 0x01);
    EXPECT_EQ(c3.lcr(), 0x00);
    // 0x1bf is also offset 7 of port 3's window, but the board's register takes that address, so
    // port 3's scratch register is never reached.
    bus.outb(icp, 0x80);
    EXPECT_EQ(bus.inb(icp), 0x80) << "the board register, not port 3's scratch register";
    bus.outb(0x1a1, 0x02);  // ports 0 and 1 request service (THRE)
    bus.outb(0x1a9, 0x02);
    // 0x83 is the enable bit 0x80 plus request bits 0 and 1 for the two ports whose THR-empty
    // enable was just set.
    EXPECT_EQ(bus.inb(icp), 0x83);
    EXPECT_TRUE(irqs.level(line));
    // 0x1ac is port 1's MCR, so OUT1 removes bit 1 and leaves 0x81. Port 0's request still drives
    // the level line.
    bus.outb(0x1ac, 0x04);  // OUT1 turns port 1 off; port 0 still requests
    EXPECT_EQ(bus.inb(icp), 0x81);
    EXPECT_TRUE(irqs.level(line));
    bus.outb(0x1a4, 0x04);
    EXPECT_FALSE(irqs.level(line)) << "no port requests any more";
    bus.outb(0x1a4, 0x00);
    EXPECT_TRUE(irqs.level(line));
    // While s0 is pulled, its request is gone, its window reads 0xff, and the LCR write of 0x1b is
    // dropped. After the replug, c0 still shows the earlier 0x03.
    s0.unplug();
    EXPECT_FALSE(irqs.level(line)) << "a pulled chip's INTR is undriven";
    EXPECT_EQ(bus.inb(0x1a3), 0xff) << "and its window floats";
    bus.outb(0x1a3, 0x1b);
    s0.plug();
    EXPECT_EQ(c0.lcr(), 0x03) << "a write to a pulled chip goes nowhere";
    EXPECT_TRUE(irqs.level(line));
}

TEST_F(Boards, Hub6IndexSelectsPortAndRegister) {
    UartChip c0(events, UartModel::ns16550a), c1(events, UartModel::ns16550a);
    std::array<UartRegisters*, 2> chips{&c0, &c1};
    Hub6Board board(bus, irqs, chips, 0x302, InterruptWiring::edge(3));
    // The port's index value minus one, plus the register, as the driver writes it.
    const std::uint8_t port1 = (0 << 6) | (1 << 3);
    bus.set_tracing(true);
    // port1 + 3 selects c1's LCR and port1 + 5 selects its LSR. c0's LCR staying 0x00 shows that
    // the index picked c1 alone.
    bus.outb(0x302, port1 + 3);
    bus.outb(0x303, 0x1b);
    bus.outb(0x302, port1 + 5);
    bus.inb(0x303);
    EXPECT_EQ(names(), (std::vector<std::string>{"HUB6_INDEX", "LCR", "HUB6_INDEX", "LSR"}));
    EXPECT_EQ(c1.lcr(), 0x1b);
    EXPECT_EQ(c0.lcr(), 0x00);
    // Both indexes select nothing on this board, so the data port floats to 0xff.
    bus.outb(0x302, (1 << 6) | 3);  // card 1 is not this board
    EXPECT_EQ(bus.inb(0x303), 0xff);
    bus.outb(0x302, 0xff);  // port 7 does not exist
    EXPECT_EQ(bus.inb(0x303), 0xff);
    bus.outb(0x302, port1 + 4);
    bus.outb(0x303, 0x08);
    raise_interrupt(c1);
    EXPECT_TRUE(irqs.pending(InterruptLine{3}));
}

TEST_F(Boards, MemoryMappedBoardShiftAndWidth) {
    UartChip chip(events, UartModel::ns16550a);
    // With shift 2, register n sits at base + (n << 2). The window length checked below is 8
    // registers × 4 = 32 bytes.
    MmioUartBoard board(bus, irqs, chip, 0xfe000000, 2, InterruptWiring::level(40));
    bus.set_tracing(true);
    // A 4-byte write keeps only its low byte, so LCR gets 0x83 (divisor latch open, 8 bits). The
    // read-back of 0x03 shows the upper 24 bits read as zero.
    bus.write_memory(0xfe000000 + (3 << 2), 4, 0xffffff83);
    bus.write_memory(0xfe000000 + (0 << 2), 1, 0x01);
    bus.write_memory(0xfe000000 + (3 << 2), 4, 0x03);
    EXPECT_EQ(bus.read_memory(0xfe000000 + (3 << 2), 4), 0x03u) << "upper 24 bits read 0";
    // 0x60 is THR empty plus transmitter empty on an idle chip.
    EXPECT_EQ(bus.read_memory(0xfe000000 + (5 << 2), 1), 0x60u);
    EXPECT_EQ(names(), (std::vector<std::string>{"LCR", "DLL", "LCR", "LCR", "LSR"}));
    EXPECT_EQ(chip.divisor(), 1u);
    EXPECT_EQ(board.window_length(), 32u);
    raise_interrupt(chip);
    EXPECT_TRUE(irqs.pending(InterruptLine{40})) << "no OUT2 gate on this board";
}

TEST_F(Boards, IirWordBoardReadsIirInBits8To15AndHangsOnIerBit6) {
    UartChip chip(events, UartModel::ns16550a);
    IirWordBoard board(bus, irqs, chip, 0xfd000000, InterruptWiring::edge(7));
    bus.set_tracing(true);
    // The byte at +1 is IER. The 4-byte read at +0 is traced as a single IIR access and puts IIR
    // in bits 8 to 15, so IIR 0x02 reads as 0x0200.
    bus.write_memory(0xfd000001, 1, 0x02);
    const std::uint32_t word = bus.read_memory(0xfd000000, 4);
    EXPECT_EQ(word, 0x0200u) << "IIR 0x02 on the second byte lane";
    // The byte at +2 is IIR again. 0x01 (no interrupt pending) shows the word read counted as the
    // IIR read that clears THR empty.
    EXPECT_EQ(bus.read_memory(0xfd000002, 1), 0x01u) << "the word read cleared THR empty";
    EXPECT_EQ(names(), (std::vector<std::string>{"IER", "IIR", "IIR"}));
    // With the divisor latch open, offset 1 is DLM, so 0x45 with bit 6 set does nothing. Under LCR
    // 0x03 the same write reaches IER and hangs the board, after which reads return 0xff.
    bus.write_memory(0xfd000003, 1, 0x80);
    bus.write_memory(0xfd000001, 1, 0x45);  // DLM, not IER: harmless
    EXPECT_FALSE(board.hung());
    bus.write_memory(0xfd000003, 1, 0x03);
    bus.write_memory(0xfd000001, 1, 0x45);
    EXPECT_TRUE(board.hung());
    EXPECT_EQ(bus.read_memory(0xfd000005, 1), 0xffu);
}

// The chip's registers as the CPU sees them through port I/O.
class BusPorts final : public UartRegisters {
public:
    BusPorts(Bus& bus, std::uint16_t base) : bus_(bus), base_(base) {}
    std::uint8_t read(unsigned reg) override { return bus_.inb(static_cast<std::uint16_t>(base_ + reg)); }
    void write(unsigned reg, std::uint8_t v) override {
        bus_.outb(static_cast<std::uint16_t>(base_ + reg), v);
    }
    std::string_view register_name(unsigned reg, bool is_write) const override {
        return plain_register_name(reg, is_write);
    }
    bool interrupt_output() const override { return false; }
    bool out1() const override { return false; }
    bool out2() const override { return false; }
    void set_output_listener(UartOutputListener*) override {}

private:
    Bus& bus_;
    std::uint16_t base_;
};

TEST_F(Boards, AbsentChipIsTheFloatingBus) {
    // Nothing decodes 0x3e8, so every read floats to 0xff. The IER read-back fails and classify
    // yields no model.
    BusPorts ports(bus, 0x3e8);
    UartProbe probe(events, ports);
    EXPECT_FALSE(probe.ier_reads_back());
    EXPECT_FALSE(probe.classify().has_value());
    EXPECT_EQ(ports.read(5), 0xff) << "LSR all ones: the startup safety check's case";
    // An AbsentUart on a card must look the same as an empty bus, and the card must drive no
    // interrupt.
    AbsentUart socket;
    PcSerialCard card(bus, irqs, socket, 0x2e8, InterruptWiring::edge(3));
    BusPorts on_card(bus, 0x2e8);
    UartProbe card_probe(events, on_card);
    EXPECT_FALSE(card_probe.ier_reads_back());
    EXPECT_FALSE(card.interrupt_asserted());
}

TEST_F(Boards, ScriptedFakeAnswersFromItsTableAndRecordsWrites) {
    ScriptedUart fake(events);
    // A scripted register answers with its listed values in order. These answers lead the probe to
    // classify the fake as 0 and to write 0xBF to LCR along the way.
    fake.script_reads(2, {0x41});              // IIR bits 7-6 read 01
    fake.script_reads(1, {0x00, 0x00, 0x0f});  // saved, then the two read-backs
    fake.script_reads(6, {0x90});
    PcSerialCard card(bus, irqs, fake, 0x3f8, InterruptWiring::edge(4));
    BusPorts ports(bus, 0x3f8);
    UartProbe probe(events, ports);
    EXPECT_EQ(probe.classify(), 0u);
    EXPECT_EQ(fake.writes_to(3).front(), 0xbf);
    EXPECT_EQ(fake.reads_of(2), 1u);
    bus.set_tracing(true);
    bus.outb(0x3fb, 0x80);
    EXPECT_EQ(bus.trace()[0].register_name, "LCR");
    // Bank-tied answers take precedence while LCR holds their value.
    fake.script_reads(2, {0x00}, 0xbf);
    bus.outb(0x3fb, 0xbf);
    EXPECT_EQ(bus.inb(0x3fa), 0x00);
    bus.outb(0x3fb, 0x00);
    EXPECT_EQ(bus.inb(0x3fa), 0x41);
    fake.set_interrupt(true);
    fake.set_out_pins(false, true);
    EXPECT_TRUE(irqs.pending(InterruptLine{4}));
    // A failed fake floats its reads to 0xff and drops its interrupt, but it still records each
    // write it is given.
    fake.fail(true);
    EXPECT_EQ(bus.inb(0x3fa), 0xff);
    EXPECT_FALSE(card.interrupt_asserted());
    const std::size_t before = fake.writes().size();
    bus.outb(0x3f9, 0x01);
    EXPECT_EQ(fake.writes().size(), before + 1) << "a failed chip still shows what was written";
}

TEST_F(Boards, ScriptedFakeOverARealChipChangesOneAnswer) {
    UartChip chip(events, UartModel::ns16550a);
    // Wrapping a real chip, the fake overrides only the scripted LSR. Every other access, such as
    // the IER read-back, the loopback MSR and the LCR write, reaches the chip behind it.
    ScriptedUart fake(events, &chip);
    fake.script_reads(5, {0xff});
    BusPorts direct(bus, 0);
    PcSerialCard card(bus, irqs, fake, 0x3f8, InterruptWiring::edge(4));
    BusPorts ports(bus, 0x3f8);
    UartProbe probe(events, ports);
    EXPECT_TRUE(probe.ier_reads_back());
    EXPECT_EQ(probe.loopback_msr(), 0x90);
    EXPECT_EQ(ports.read(5), 0xff);
    ports.write(3, 0x1b);
    EXPECT_EQ(chip.lcr(), 0x1b) << "writes reach the chip behind";
    EXPECT_EQ(fake.register_name(2, false), "IIR");
}

}  // namespace
}  // namespace sim::hw
