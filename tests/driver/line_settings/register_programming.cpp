// What one change of line settings writes to the UART: the framing byte, the FIFO control
// byte, the order of the writes on each family member, the receive path's status masks and
// the modem-status interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "line_port.h"
#include "sim/hw/line/host_endpoint.h"

namespace driver_test {
namespace {

using sim::hw::LineFormat;
using sim::hw::Parity;
using sim::hw::UartModel;

// Checks the register writes that one change of line settings produces on simulated UART models,
// and the state it leaves in the driver and chip. Each test builds a LinePort for a model and
// applies a ktermios from line_settings through lp.apply, which returns the register trace. It
// compares the whole trace, or its writes to chosen registers picked out with writes_among,
// against a table of expected accesses. Tables run case by case under SCOPED_TRACE. Where one port
// serves several cases, the port fields a case depends on are preset or restored around it.
// Besides the trace, the tests read lcr_shadow and ier_shadow, the port's receive masks and
// fifo_timeout, and the chip model's registers and framing.
struct FramingCase {
    const char* what;
    tcflag_t framing;
    std::uint8_t lcr;
    LineFormat on_the_wire;
};

TEST(Framing, SettingsBecomeTheLineControlByteAndTheChipFramesThatWay) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    // CS5 to CS8 give 0x00 to 0x03, CSTOPB adds 0x04, PARENB 0x08, the even bit 0x10 whenever
    // PARODD is clear, and CMSPAR 0x20. For example, CS6 with CSTOPB is 0x01+0x04+0x10 = 0x15. The
    // last field of the wire format counts stop time in half bits: 2 for one, 3 for the 1.5 a
    // 5-bit word gets, 4 for two.
    const FramingCase cases[] = {
        // The even-parity bit follows PARODD alone, so it shows although parity is off.
        {"CS8 without parity", CS8, 0x13, {8, Parity::none, 2}},
        {"CS8 odd parity", CS8 | PARENB | PARODD, 0x0b, {8, Parity::odd, 2}},
        {"CS7 even parity", CS7 | PARENB, 0x1a, {7, Parity::even, 2}},
        {"CS5 long stop, PARODD without PARENB", CS5 | CSTOPB | PARODD, 0x04, {5, Parity::none, 3}},
        {"CS6 two stop bits", CS6 | CSTOPB, 0x15, {6, Parity::none, 4}},
        {"CS7 odd parity two stop bits", CS7 | PARENB | PARODD | CSTOPB, 0x0e, {7, Parity::odd, 4}},
        {"CS8 mark parity", CS8 | PARENB | PARODD | CMSPAR, 0x2b, {8, Parity::mark, 2}},
        {"CS8 space parity", CS8 | PARENB | CMSPAR, 0x3b, {8, Parity::space, 2}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // One port serves all cases; each apply replaces the whole framing.
        const auto trace = lp.apply(line_settings(B9600, c.framing));
        // The first LCR write adds 0x80 to open the divisor latch, e.g. 0x93 for CS8; the second
        // writes the bare framing byte.
        const std::vector<RegisterAccess> expected = {wr("LCR", static_cast<std::uint8_t>(c.lcr | 0x80)),
                                                      wr("LCR", c.lcr)};
        EXPECT_EQ(writes_among(trace, {"LCR"}), expected) << "latch opened with the framing, then closed";
        EXPECT_EQ(lp.up().lcr_shadow, c.lcr);
        EXPECT_EQ(lp.chip().lcr(), c.lcr);
        EXPECT_EQ(lp.chip().line_format(), c.on_the_wire);
    }
}

struct FifoCase {
    const char* what;
    UartModel model;
    std::uint32_t clock_hz;  // 0: the part's own
    tcflag_t speed;
    std::vector<RegisterAccess> fcr_writes;
    unsigned chip_fifo_depth;  // 0: not asserted
};

TEST(FifoControl, TriggerByRateAndModeByType) {
    // clang-format off
    const FifoCase cases[] = {
        {"16550A at 1800 bit/s: one-byte trigger", UartModel::ns16550a, 0, B1800,
         {wr("FCR", 0x01), wr("FCR", 0x01)}, 16},
        {"16550A at 2400 bit/s: the type's trigger", UartModel::ns16550a, 0, B2400,
         {wr("FCR", 0x01), wr("FCR", 0x81)}, 16},
        // A 38,384 Hz clock tops out at 2399 bit/s (clock / 16): the serial core keeps the
        // asked 2400 within that maximum, which puts the rate one below the threshold.
        {"16550A at 2399 bit/s", UartModel::ns16550a, 2399 * 16, B2400, {wr("FCR", 0x01), wr("FCR", 0x01)}, 0},
        {"16550A at 115200 bit/s", UartModel::ns16550a, 0, B115200, {wr("FCR", 0x01), wr("FCR", 0x81)}, 16},
        {"TI16750 at 1800 bit/s", UartModel::ti16c750, 0, B1800, {wr("FCR", 0x01)}, 0},
        {"TI16750 at 9600 bit/s: 64-byte mode", UartModel::ti16c750, 0, B9600, {wr("FCR", 0xa1)}, 64},
        {"ST16650V2", UartModel::st16c650v2, 0, B9600, {wr("FCR", 0x01), wr("FCR", 0x41)}, 0},
        {"ST16654", UartModel::st16c654, 0, B9600, {wr("FCR", 0x01), wr("FCR", 0x61)}, 0},
        {"RSA board", UartModel::rsa_16550a, 0, B9600, {wr("FCR", 0x01), wr("FCR", 0xc1)}, 0},
        {"16450 has no FIFO", UartModel::ns16450, 0, B9600, {wr("FCR", 0x00)}, 0},
        {"ST16650: FIFO capability but depth 1", UartModel::st16c650, 0, B9600, {wr("FCR", 0x00)}, 0},
        {"ST16650 below 2400 bit/s", UartModel::st16c650, 0, B1800, {wr("FCR", 0x00)}, 0},
    };
    // clang-format on
    for (const FifoCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port per case, since model and clock differ; clock 0 keeps the part's own.
        LinePort lp({.model = c.model, .clock_hz = c.clock_hz});
        ASSERT_TRUE(lp.ready());
        const auto trace = lp.apply(line_settings(c.speed));
        // FIFO parts get FCR 0x01, then the trigger byte. Below 2400 bit/s the second write stays
        // 0x01 (one-byte trigger); from 2400 up it carries the type's trigger, e.g. 0x81 on the
        // 16550A. The TI16750 gets a single write, 0xa1 at 9600, and parts without a usable FIFO a
        // single 0x00.
        EXPECT_EQ(writes_among(trace, {"FCR"}), c.fcr_writes);
        // Chip checks run only when the port has a simulated chip attached.
        if (lp.has_chip()) {
            // The chip's FIFO must be on exactly when bit 0x01 of the last FCR write is set;
            // value_or(0) counts an entry with no value as off.
            EXPECT_EQ(lp.chip().fifo_enabled(), (c.fcr_writes.back().value.value_or(0) & 0x01) != 0);
            if (c.chip_fifo_depth != 0) {
                EXPECT_EQ(lp.chip().fifo_depth(), c.chip_fifo_depth);
            }
        }
    }
}

struct SequenceCase {
    const char* what;
    UartModel model;
    tcflag_t flow;
    std::vector<RegisterAccess> writes;
};

// At 9600 bit/s the divisor is 12 on the PC's 1.8432 MHz crystal and 96 on a 14.7456 MHz one.
TEST(SettingsSequence, EachFamilyMemberGetsItsRegistersInItsOrder) {
    // clang-format off
    const SequenceCase cases[] = {
        {"16550A", UartModel::ns16550a, 0,
         {wr("IER", 0x00), wr("LCR", 0x93), wr("DLL", 0x0c), wr("DLM", 0x00), wr("LCR", 0x13), wr("FCR", 0x01),
          wr("FCR", 0x81), wr("MCR", 0x00)}},
        {"ST16650V2 with CRTSCTS: automatic CTS in EFR", UartModel::st16c650v2, CRTSCTS,
         {wr("IER", 0x08), wr("LCR", 0xbf), wr("EFR", 0x80), wr("LCR", 0x93), wr("DLL", 0x0c), wr("DLM", 0x00),
          wr("LCR", 0x13), wr("FCR", 0x01), wr("FCR", 0x41), wr("MCR", 0x00)}},
        {"ST16650V2 without CRTSCTS", UartModel::st16c650v2, 0,
         {wr("IER", 0x00), wr("LCR", 0xbf), wr("EFR", 0x00), wr("LCR", 0x93), wr("DLL", 0x0c), wr("DLM", 0x00),
          wr("LCR", 0x13), wr("FCR", 0x01), wr("FCR", 0x41), wr("MCR", 0x00)}},
        // The 64-byte mode bit is only taken while the divisor latch is open.
        {"TI16750 with CRTSCTS", UartModel::ti16c750, CRTSCTS,
         {wr("IER", 0x08), wr("LCR", 0x93), wr("DLL", 0x0c), wr("DLM", 0x00), wr("FCR", 0xa1), wr("LCR", 0x13),
          wr("MCR", 0x20)}},
        {"16C950: sample clock first", UartModel::ox16c950, 0,
         {wr("SCR", 0x02), wr("ICR", 0x00), wr("IER", 0x00), wr("LCR", 0x93), wr("DLL", 0x0c), wr("DLM", 0x00),
          wr("LCR", 0x13), wr("FCR", 0x01), wr("FCR", 0x81), wr("MCR", 0x00)}},
        // Autoconfiguration switched the part to its fast clock; bank 2 holds the latch.
        {"NS16550A: divisor latch in bank 2", UartModel::ns_pc8733x, 0,
         {wr("IER", 0x00), wr("LCR", 0xe0), wr("DLL", 0x60), wr("DLM", 0x00), wr("LCR", 0x13), wr("FCR", 0x01),
          wr("FCR", 0x81), wr("MCR", 0x00)}},
        {"XScale: unit enable and receiver time-out", UartModel::pxa_xscale, 0,
         {wr("IER", 0x50), wr("LCR", 0x93), wr("DLL", 0x60), wr("DLM", 0x00), wr("LCR", 0x13), wr("FCR", 0x01),
          wr("FCR", 0x81), wr("MCR", 0x00)}},
    };
    // clang-format on
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port per case, since each case has its own model.
        LinePort lp({.model = c.model});
        ASSERT_TRUE(lp.ready());
        // Zeroing ier_shadow first makes the single IER write show only what these settings turn
        // on, e.g. 0x08 with CRTSCTS on the ST16650V2 and TI16750.
        lp.up().ier_shadow = 0;
        const auto trace = lp.apply(line_settings(B9600, CS8 | c.flow));
        // The whole trace is compared. On EFR parts, EFR is written with LCR at 0xbf before the
        // latch opens with 0x93: 0x80 with CRTSCTS, 0x00 without. MCR ends at 0x00 except for 0x20
        // on the TI16750 with CRTSCTS.
        EXPECT_EQ(trace, c.writes) << "nothing is read, nothing else is written";
        EXPECT_EQ(lp.up().lcr_shadow, 0x13);
        // Every expected sequence holds exactly one IER write, and the shadow must end at its
        // value.
        const auto ier_writes = writes_among(c.writes, {"IER"});
        ASSERT_EQ(ier_writes.size(), 1u);
        EXPECT_EQ(lp.up().ier_shadow, ier_writes[0].value.value_or(0));
        EXPECT_NE(lp.port()->fifo_timeout, 0u) << "the serial core was told the new timing";
    }
}

TEST(SettingsSequence, XScaleUnitRunsAfterItsFirstSettings) {
    LinePort lp({.model = UartModel::pxa_xscale});
    ASSERT_TRUE(lp.ready());
    lp.apply(line_settings(B115200));
    // After the first settings the XScale unit runs and IER keeps 0x50, the unit-enable and
    // receiver time-out bits of the sequence table.
    EXPECT_TRUE(lp.chip().unit_enabled());
    EXPECT_EQ(lp.chip().ier() & 0x50, 0x50);
}

struct MaskCase {
    const char* what;
    tcflag_t iflag;
    bool receiver_on;
    std::uint32_t status_mask;
    std::uint32_t ignore_mask;
};

TEST(StatusMasks, InputFlagsChooseWhatTheReceivePathReportsAndDrops) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    // The status mask starts from 0x23: INPCK adds 0x0c, and BRKINT or PARMRK adds 0x10. In the
    // ignore mask, IGNPAR sets 0x0c, IGNBRK 0x10, both together also 0x02, and CREAD clear 0x01.
    // So the last case ignores 0x0c|0x10|0x02|0x01 = 0x1f.
    const MaskCase cases[] = {
        {"nothing asked", 0, true, 0x23, 0x00},
        {"INPCK: parity and framing errors", INPCK, true, 0x2f, 0x00},
        {"BRKINT: breaks", BRKINT, true, 0x33, 0x00},
        {"PARMRK: breaks", PARMRK, true, 0x33, 0x00},
        {"INPCK and BRKINT", INPCK | BRKINT, true, 0x3f, 0x00},
        {"IGNPAR", IGNPAR, true, 0x23, 0x0c},
        {"IGNBRK alone", IGNBRK, true, 0x23, 0x10},
        {"IGNBRK with IGNPAR also drops overruns", IGNBRK | IGNPAR, true, 0x23, 0x1e},
        {"CREAD clear drops every character", 0, false, 0x23, 0x01},
        {"everything ignored, receiver off", IGNBRK | IGNPAR | INPCK, false, 0x2f, 0x1f},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Leftovers of earlier settings must not survive.
        lp.port()->rx_status_mask = 0xff;
        lp.port()->rx_ignore_mask = 0xff;
        ktermios settings = line_settings(B9600, CS8, c.iflag);
        if (!c.receiver_on) settings.c_cflag &= ~CREAD;
        lp.apply(settings);
        EXPECT_EQ(lp.port()->rx_status_mask, c.status_mask);
        EXPECT_EQ(lp.port()->rx_ignore_mask, c.ignore_mask);
    }
}

struct ModemIrqCase {
    const char* what;
    tcflag_t cflag_extra;
    bool modem_lines_ignored;  // CLOCAL
    bool always_modem_irq;
    bool has_core_state;
    std::uint32_t core_flags;
    bool modem_irq;
};

TEST(ModemStatusInterrupt, OnWhenAnythingWatchesTheModemLines) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    // IER gains 0x08 when CLOCAL is clear, CRTSCTS is set, the port has always_modem_irq, or the
    // open port's core state has state_dsr_flow. state_cts_flow and state_check_cd alone leave it
    // off.
    const ModemIrqCase cases[] = {
        {"CLOCAL and nothing else", 0, true, false, false, 0, false},
        {"CLOCAL clear: carrier is watched", 0, false, false, false, 0, true},
        {"CRTSCTS", CRTSCTS, true, false, false, 0, true},
        {"always_modem_irq", 0, true, true, false, 0, true},
        {"DSR flow control of the open port", 0, true, false, true, state_dsr_flow, true},
        {"open port with other flow flags only", 0, true, false, true, state_cts_flow | state_check_cd,
         false},
    };
    // Taken once, so each case adds always_modem_irq to the same base flags.
    const std::uint32_t flags_before = lp.port()->port_flags;
    for (const ModemIrqCase& c : cases) {
        SCOPED_TRACE(c.what);
        core_port_state state{};
        state.flags = c.core_flags;
        // With no core state only the settings and port flags decide.
        lp.port()->core_state = c.has_core_state ? &state : nullptr;
        lp.port()->port_flags = flags_before | (c.always_modem_irq ? always_modem_irq : 0u);
        // The other causes stay as they were; the modem-status bit is decided afresh.
        lp.up().ier_shadow = 0x0f;
        ktermios settings = line_settings(B9600, CS8 | c.cflag_extra);
        if (!c.modem_lines_ignored) settings.c_cflag &= ~CLOCAL;
        const auto trace = lp.apply(settings);
        // Only bit 0x08 differs between the two values; the 0x07 causes in the shadow are kept.
        const std::uint8_t ier = c.modem_irq ? 0x0f : 0x07;
        EXPECT_EQ(writes_among(trace, {"IER"}), std::vector<RegisterAccess>{wr("IER", ier)});
        EXPECT_EQ(lp.up().ier_shadow, ier);
        EXPECT_EQ(lp.chip().ier(), ier);
        // state lives only for this iteration, so the port must not keep pointing at it
        // afterwards.
        lp.port()->core_state = nullptr;
        lp.port()->port_flags = flags_before;
    }
}

// The masks at work: a character with a parity error between two good ones, from a far end
// that uses even parity, read by a process.
struct ParityInputCase {
    const char* what;
    tcflag_t iflag;
    std::vector<unsigned char> bytes;
    std::vector<char> flags;
};

TEST(StatusMasks, ParityErrorsAreReportedDroppedOrPassedAsTheSettingsSay) {
    using namespace std::chrono_literals;
    // clang-format off
    const ParityInputCase cases[] = {
        {"INPCK reports it; the reader gets 0 in its place", INPCK, {'a', 0, 'c'}, {TTY_NORMAL, TTY_PARITY, TTY_NORMAL}},
        {"PARMRK marks it", INPCK | PARMRK, {'a', 0377, 0, 'b', 'c'},
         {TTY_NORMAL, TTY_NORMAL, TTY_NORMAL, TTY_PARITY, TTY_NORMAL}},
        {"IGNPAR drops it", INPCK | IGNPAR, {'a', 'c'}, {TTY_NORMAL, TTY_NORMAL}},
        {"without INPCK it passes as a plain character", 0, {'a', 'b', 'c'}, {TTY_NORMAL, TTY_NORMAL, TTY_NORMAL}},
    };
    // clang-format on
    for (const ParityInputCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port and file per case, so no received data or error counts carry over.
        LinePort lp({});
        ASSERT_TRUE(lp.ready());
        const auto file = lp.dm.core().open(lp.device());
        ASSERT_TRUE(file.ok()) << file.error().number;
        // PARENB without PARODD: even parity at 38400 bit/s, matching the host below.
        ASSERT_EQ(
            lp.dm.core().set_termios(*file, line_settings(B38400, CS8 | PARENB, c.iflag)).error().number, 0);
        lp.dm.machine.run_for(50ms);
        // Flushing after the run means the read sees only the host's three bytes.
        ASSERT_EQ(lp.dm.core().flush(*file, sim::kernel::FlushQueues::both).error().number, 0);

        // The host sends 8 data bits, even parity and one stop bit (2 half bits, as in the framing
        // table).
        sim::hw::HostEndpoint host(lp.dm.machine.events(), {38400, {8, Parity::even, 2}});
        host.connect(lp.chip());
        host.send_byte('a');
        // Only 'b' goes out with a wrong parity bit.
        host.send_byte('b', sim::hw::FrameFault::parity);
        host.send_byte('c');
        // An 11-bit frame at 38400 bit/s takes about 0.29 ms, so 20 ms covers all three.
        lp.dm.machine.run_for(20ms);
        // The read returns once as many bytes as the case expects are there, or after 200 ms; max
        // 16 leaves room for extra bytes to show up in the comparison.
        const auto got = lp.dm.core().read(*file, {.max = 16, .min = c.bytes.size(), .limit = 200ms});
        ASSERT_TRUE(got.ok()) << got.error().number;
        // With PARMRK the bad 'b' arrives as 0377, 0, 'b', and only 'b' carries TTY_PARITY.
        EXPECT_EQ(got->bytes, c.bytes);
        EXPECT_EQ(got->flags, c.flags);
        EXPECT_EQ(lp.dm.core().get_counters(*file)->parity_errors, 1u) << "counted whatever the settings";
        host.disconnect();
        EXPECT_EQ(lp.dm.core().close(*file).error().number, 0);
    }
}

}  // namespace
}  // namespace driver_test
