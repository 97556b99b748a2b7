// Register access for every way a UART is wired: where each access lands on the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/driver_harness.h"

namespace driver_test {
namespace {

using sim::hw::AccessKind;
using sim::hw::BusAccess;

// A window of memory that answers every read with one 32-bit pattern (its low byte for byte
// reads), so that a test sees which width reached it.
class PatternWindow final : public sim::hw::MemoryDevice {
public:
    explicit PatternWindow(std::uint32_t pattern) : pattern_(pattern) {}
    std::uint32_t mem_read(std::uint64_t, unsigned width) override {
        // A 4-byte read gets the whole pattern and any other width only its low byte: with
        // 0xa1b2c3d4 a byte read returns 0xd4 and a word read all four bytes, which is how the
        // tests tell the widths apart.
        return width == 4 ? pattern_ : (pattern_ & 0xff);
    }
    // Writes are dropped; the tests check only the bus trace, never stored values.
    void mem_write(std::uint64_t, unsigned, std::uint32_t) override {}
    std::string_view register_name(std::uint64_t, bool) const override { return "WINDOW"; }

private:
    std::uint32_t pattern_;
};

// The window's bus address, length and read pattern; every memory case expects its addresses as
// window_phys plus the shifted register offset.
constexpr std::uint64_t window_phys = 0xfe000000;
constexpr std::uint64_t window_length = 0x100;
constexpr std::uint32_t window_pattern = 0xa1b2c3d4;

class AccessKinds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dm.load("nr_uarts=0"));
        // serial_in and serial_out come from the loaded driver; the window is then claimed on the
        // bus and mapped, and memory-wired ports use the mapped pointer as their reg_window.
        serial_in = dm.function<decltype(::serial_in)>("serial_in");
        serial_out = dm.function<decltype(::serial_out)>("serial_out");
        window_claim = dm.machine.bus().claim_memory(window_phys, window_length, window, "window");
        ASSERT_TRUE(window_claim.has_value());
        window_address = static_cast<unsigned char*>(dm.machine.mappings().map(window_phys, window_length));
        ASSERT_NE(window_address, nullptr);
        // Tracing starts last, so the claim and the mapping leave nothing in the trace and the
        // first access a test sees is its own.
        dm.start_trace();
    }
    void TearDown() override {
        // The mapping goes before the claim is released, the reverse of SetUp.
        dm.machine.mappings().unmap(window_address);
        dm.machine.bus().release(*window_claim);
    }

    // A port reached through port I/O at io_base; reg_shift spaces the registers 1 << shift ports
    // apart, so base 0x100, shift 2, offset 3 lands at 0x10c.
    serial8250_uart io_port(std::uint32_t base, std::uint8_t shift = 0, std::uint8_t kind = access_port_io) {
        serial8250_uart up{};
        up.port.io_base = base;
        up.port.reg_shift = shift;
        up.port.access_kind = kind;
        return up;
    }
    // A port reached through the mapped window; the access kind decides the width and any quirks.
    serial8250_uart mem_port(std::uint8_t kind, std::uint8_t shift = 0) {
        serial8250_uart up{};
        up.port.reg_window = window_address;
        up.port.reg_shift = shift;
        up.port.access_kind = kind;
        return up;
    }
    // Copies the bus trace into a vector the test owns.
    std::vector<BusAccess> accesses() {
        auto trace = dm.machine.bus().trace();
        return {trace.begin(), trace.end()};
    }

    DriverMachine dm;
    PatternWindow window{window_pattern};
    std::optional<sim::hw::ClaimId> window_claim;
    unsigned char* window_address = nullptr;
    decltype(&::serial_in) serial_in = nullptr;
    decltype(&::serial_out) serial_out = nullptr;
};

struct PortIoCase {
    const char* what;
    std::uint32_t io_base;
    std::uint8_t shift;
    std::uint8_t kind;
    // May be negative; expected_port is the 16-bit port that both the read and the write must hit.
    int offset;
    std::uint16_t expected_port;
};

TEST_F(AccessKinds, PortIoAddressesWrapAtSixteenBitsAndKeepNegativeOffsets) {
    // The port is io_base plus offset << shift, cut to 16 bits: 0xfff8 + 9 is 0x10001 and becomes
    // 0x0001, and offset -8 at shift 2 is -32, so base 0x100 gives 0x0e0; the wide window and the
    // unknown kind 9 both fall back to port I/O.
    const PortIoCase cases[] = {
        {"plain register", 0x3f8, 0, access_port_io, 5, 0x3fd},
        {"spaced registers", 0x100, 2, access_port_io, 3, 0x10c},
        {"address wraps at 16 bits", 0xfff8, 0, access_port_io, 9, 0x0001},
        {"RSA register below the base", 0x100, 0, access_port_io, -8, 0x0f8},
        {"RSA register with spacing 4", 0x100, 2, access_port_io, -8, 0x0e0},
        {"wide window reaches registers as port I/O", 0x2f8, 0, access_wide_window, 3, 0x2fb},
        {"unknown kind reaches registers as port I/O", 0x2f8, 0, 9, 6, 0x2fe},
    };
    for (const PortIoCase& c : cases) {
        SCOPED_TRACE(c.what);
        serial8250_uart up = io_port(c.io_base, c.shift, c.kind);
        // Cleared for each case, so the trace holds only that case's two accesses.
        dm.machine.bus().clear_trace();
        EXPECT_EQ(serial_in(&up, c.offset), 0xffu);  // nothing answers there
        // 0x1234 has a second byte so the test sees that only 0x34 reaches the bus.
        serial_out(&up, c.offset, 0x1234);
        const auto trace = accesses();
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[0].kind, AccessKind::io_read);
        EXPECT_EQ(trace[0].address, c.expected_port);
        EXPECT_EQ(trace[1].kind, AccessKind::io_write);
        EXPECT_EQ(trace[1].address, c.expected_port);
        EXPECT_EQ(trace[1].value, 0x34u) << "only the low byte goes out";
    }
}

TEST_F(AccessKinds, Hub6SelectsTheRegisterThroughTheIndexPort) {
    struct Case {
        std::uint8_t hub6_index;
        int offset;
        std::uint8_t index_byte;
    };
    // Hub6 takes two accesses per register: a write of an index byte to the base port 0x302, then
    // the data access at base + 1, 0x303; each case gives the index byte its hub6 index and offset
    // must produce.
    for (const Case c : {Case{1, 5, 0x05}, Case{3, 1, 0x03}, Case{0, 0, 0xff}}) {
        SCOPED_TRACE(testing::Message() << "hub6 index " << unsigned{c.hub6_index} << " offset " << c.offset);
        serial8250_uart up = io_port(0x302, 0, access_hub6);
        up.port.hub6_index = c.hub6_index;
        dm.machine.bus().clear_trace();
        (void)serial_in(&up, c.offset);
        serial_out(&up, c.offset, 0x5a);
        const auto trace = accesses();
        ASSERT_EQ(trace.size(), 4u);
        // The read and the write each begin with the same index write, at trace places 0 and 2.
        for (std::size_t first : {0u, 2u}) {
            EXPECT_EQ(trace[first].kind, AccessKind::io_write);
            EXPECT_EQ(trace[first].address, 0x302u);
            EXPECT_EQ(trace[first].value, c.index_byte);
        }
        EXPECT_EQ(trace[1].kind, AccessKind::io_read);
        EXPECT_EQ(trace[1].address, 0x303u);
        EXPECT_EQ(trace[3].kind, AccessKind::io_write);
        EXPECT_EQ(trace[3].address, 0x303u);
        EXPECT_EQ(trace[3].value, 0x5au);
    }
}

TEST_F(AccessKinds, Mem8UsesByteAccessesAtTheShiftedOffset) {
    // Shift 2 multiplies offsets by 4: offset 3 reads window_phys + 12 and offset 4 writes
    // window_phys + 16, with 0x1ff cut to its low byte 0xff.
    serial8250_uart up = mem_port(access_mem8, 2);
    EXPECT_EQ(serial_in(&up, 3), window_pattern & 0xff);
    serial_out(&up, 4, 0x1ff);
    const auto trace = accesses();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].kind, AccessKind::mem_read);
    EXPECT_EQ(trace[0].address, window_phys + 12);
    EXPECT_EQ(trace[0].width, 1u);
    EXPECT_EQ(trace[1].kind, AccessKind::mem_write);
    EXPECT_EQ(trace[1].address, window_phys + 16);
    EXPECT_EQ(trace[1].width, 1u);
    EXPECT_EQ(trace[1].value, 0xffu);
}

TEST_F(AccessKinds, Mem32MovesWholeWords) {
    // At shift 2, offset 5 reads window_phys + 20 and returns all 32 bits; writes carry the full
    // value, 0x60 as 0x00000060 and 0xdeadbeef unchanged.
    serial8250_uart up = mem_port(access_mem32, 2);
    EXPECT_EQ(serial_in(&up, 5), window_pattern) << "all 32 bits, not only the low byte";
    serial_out(&up, 1, 0x60);
    serial_out(&up, 1, 0xdeadbeef);
    const auto trace = accesses();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].address, window_phys + 20);
    EXPECT_EQ(trace[0].width, 4u);
    EXPECT_EQ(trace[1].width, 4u);
    EXPECT_EQ(trace[1].value, 0x00000060u);
    EXPECT_EQ(trace[2].value, 0xdeadbeefu);
}

TEST_F(AccessKinds, Mem8QuirkReadsIirFromTheWordAndDropsIerWritesWithBit6) {
    serial8250_uart up = mem_port(access_mem8_quirk);
    // Register 2 is read as one 32-bit word at the window base, and the value returned is the
    // word's second byte, (pattern >> 8) & 0xff.
    EXPECT_EQ(serial_in(&up, 2), (window_pattern >> 8) & 0xff);
    auto trace = accesses();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].kind, AccessKind::mem_read);
    EXPECT_EQ(trace[0].address, window_phys);
    EXPECT_EQ(trace[0].width, 4u);

    dm.machine.bus().clear_trace();
    // 0x45 has bit 0x40 set, so this write to register 1 is dropped entirely; 0x05 lacks it and
    // goes out as a byte write at window_phys + 1.
    serial_out(&up, 1, 0x45);
    EXPECT_TRUE(accesses().empty()) << "IER with bit 0x40 must never reach the board";
    serial_out(&up, 1, 0x05);
    // Other registers keep byte accesses: register 5 returns the pattern's low byte.
    EXPECT_EQ(serial_in(&up, 5), window_pattern & 0xff);
    trace = accesses();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].kind, AccessKind::mem_write);
    EXPECT_EQ(trace[0].address, window_phys + 1);
    EXPECT_EQ(trace[0].width, 1u);
    EXPECT_EQ(trace[0].value, 0x05u);
    EXPECT_EQ(trace[1].width, 1u);

    // The two exceptions apply to the shifted offset, not to the register number.
    serial8250_uart spaced = mem_port(access_mem8_quirk, 1);
    dm.machine.bus().clear_trace();
    // At shift 1 register 1 sits at shifted offset 2: the write with 0x40 is not dropped, and
    // reading register 1 becomes the word read at the window base.
    serial_out(&spaced, 1, 0x40);
    (void)serial_in(&spaced, 1);
    trace = accesses();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].kind, AccessKind::mem_write);
    EXPECT_EQ(trace[0].address, window_phys + 2);
    EXPECT_EQ(trace[0].value, 0x40u);
    EXPECT_EQ(trace[1].kind, AccessKind::mem_read);
    EXPECT_EQ(trace[1].address, window_phys);
    EXPECT_EQ(trace[1].width, 4u);
}

// Only posted memory writes need the read-back; port I/O is synchronous already.
TEST_F(AccessKinds, SerialOutSyncReadsLcrBackOnlyForMem8) {
    auto serial_out_sync = dm.function<decltype(::serial_out_sync)>("serial_out_sync");
    // Expected accesses per kind: one write, the index write before it for hub6, and the LCR
    // read-back after it for mem8 only.
    struct Case {
        std::uint8_t kind;
        std::size_t accesses;
    };
    for (const Case c : {Case{access_port_io, 1}, Case{access_hub6, 2}, Case{access_mem8, 2},
                         Case{access_mem32, 1}, Case{access_wide_window, 1}, Case{access_mem8_quirk, 1}}) {
        SCOPED_TRACE(testing::Message() << "access kind " << unsigned{c.kind});
        // The three memory kinds use the mapped window, the rest port 0x2f8.
        serial8250_uart up = c.kind == access_mem8 || c.kind == access_mem32 || c.kind == access_mem8_quirk
                                 ? mem_port(c.kind)
                                 : io_port(0x2f8, 0, c.kind);
        dm.machine.bus().clear_trace();
        serial_out_sync(&up, 1, 0x05);
        const auto trace = accesses();
        ASSERT_EQ(trace.size(), c.accesses);
        // At shift 0 LCR is register 3, so the read-back after the write to register 1 lands at
        // window_phys + 3.
        if (c.kind == access_mem8) {
            EXPECT_EQ(trace[0].kind, AccessKind::mem_write);
            EXPECT_EQ(trace[1].kind, AccessKind::mem_read);
            EXPECT_EQ(trace[1].address, window_phys + 3) << "the read-back is of LCR";
        } else {
            // Every other kind only writes: no read-back of any register.
            for (const BusAccess& access : trace) {
                EXPECT_TRUE(access.kind == AccessKind::io_write || access.kind == AccessKind::mem_write);
            }
        }
    }
}

// A 32-bit register window whose words carry bits above the register's byte, as boards that
// put several signals on one word do; registers are named by their offset at shift 2.
class WideWordUart final : public sim::hw::MemoryDevice {
public:
    // Fills the three high bytes of every word read, so a byte register's value is only the word's
    // low byte.
    static constexpr std::uint32_t upper_bits = 0xa1b2c300;
    std::uint32_t mem_read(std::uint64_t offset, unsigned) override {
        // offset >> 2 turns the byte offset at shift 2 into a register number.
        switch (offset >> 2) {
        case 2:
            return upper_bits | 0xc1;  // IIR: FIFOs on, nothing pending
        case 5:
            return upper_bits | 0x60;  // LSR: transmitter empty, nothing received
        default:
            return upper_bits;
        }
    }
    void mem_write(std::uint64_t, unsigned, std::uint32_t) override {}
    std::string_view register_name(std::uint64_t offset, bool is_write) const override {
        static constexpr std::string_view reads[] = {"RBR", "IER", "IIR", "LCR", "MCR", "LSR", "MSR", "SCR"};
        static constexpr std::string_view writes[] = {"THR", "IER", "FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
        // Masking with 7 maps any offset onto the eight names, so every traced access gets one.
        const auto index = static_cast<std::size_t>((offset >> 2) & 7);
        return is_write ? writes[index] : reads[index];
    }
};

// size_fifo saves the IIR it reads and writes it back to FCR at the end; with 32-bit accesses the
// saved word carries upper_bits, which must not reach FCR.
TEST(FifoMeasurementOnWideWords, PutsOnlyTheByteOfIirBackIntoFcr) {
    DriverMachine dm;
    ASSERT_TRUE(dm.load("nr_uarts=0"));
    WideWordUart uart;
    const auto claim = dm.machine.bus().claim_memory(window_phys, window_length, uart, "wide");
    ASSERT_TRUE(claim.has_value());
    auto* address = static_cast<unsigned char*>(dm.machine.mappings().map(window_phys, window_length));
    ASSERT_NE(address, nullptr);
    serial8250_uart up{};
    up.port.reg_window = address;
    up.port.reg_shift = 2;
    up.port.access_kind = access_mem32;
    auto size_fifo = dm.function<decltype(::size_fifo)>("size_fifo");

    dm.start_trace();
    // The measured size is expected to be 0; what matters below are the FCR writes.
    EXPECT_EQ(size_fifo(&up), 0u);
    std::vector<std::uint32_t> fcr_writes;
    // FCR writes are found by the name WideWordUart gives offset 2 on a write.
    for (const BusAccess& access : dm.machine.bus().trace()) {
        if (access.register_name == "FCR" && access.kind == AccessKind::mem_write) {
            fcr_writes.push_back(access.value);
        }
    }
    ASSERT_EQ(fcr_writes.size(), 2u) << "FIFOs cleared for the burst, then the saved value back";
    EXPECT_EQ(fcr_writes.back(), 0xc1u) << "the byte IIR read, without the word's upper bits";

    // Tracing stops, then the mapping is undone before the claim is released, the same order as
    // the fixture's TearDown.
    dm.machine.bus().set_tracing(false);
    dm.machine.mappings().unmap(address);
    dm.machine.bus().release(*claim);
}

}  // namespace
}  // namespace driver_test
