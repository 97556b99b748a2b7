// Modem-control lines out and in, automatic flow control on the TI16750, break, the
// transmitter-empty test and sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <vector>

#include "line_port.h"
#include "sim/hw/line/host_endpoint.h"

namespace driver_test {
namespace {

using namespace std::chrono_literals;
using sim::hw::ModemSignal;
using sim::hw::UartModel;
using sim::kernel::FileHandle;

// A port opened by a process, as the serial core drives it.
class OpenPort {
public:
    // Drives the modem-control side of the driver under test and checks the register accesses it
    // causes on simulated UART models. OpenPort wraps a LinePort and opens its device through the
    // serial core, so settings and modem-line changes take the same path a process would. It
    // closes the file again when it goes out of scope. The other tests call the port's operations
    // table on a LinePort directly. Each test records a register trace around one step with
    // traced, filters it with writes_among where needed, and compares the written values, the
    // driver's shadow fields and the simulated chip's state.
    explicit OpenPort(PortSetup setup) : lp(setup) {
        if (!lp.ready()) return;
        auto opened = lp.dm.core().open(lp.device());
        EXPECT_TRUE(opened.ok()) << opened.error().number;
        if (opened.ok()) file = *opened;
    }
    // Closes only a file the constructor managed to open, and expects the serial core to report
    // error number 0.
    ~OpenPort() {
        if (file.id >= 0) {
            EXPECT_EQ(lp.dm.core().close(file).error().number, 0);
        }
    }
    // False when the port setup failed or the open did; tests assert this before touching file.
    bool ready() const { return lp.ready() && file.id >= 0; }
    // Applies speed and framing through the serial core's set_termios on the open file and returns
    // the error number, 0 on success.
    int set(tcflag_t speed, tcflag_t framing) {
        return lp.dm.core().set_termios(file, line_settings(speed, framing)).error().number;
    }
    // MCR values written while `operation` ran.
    template <typename Operation>
    std::vector<RegisterAccess> mcr_writes(Operation&& operation) {
        // Runs operation under the register trace and keeps only the writes to MCR, in their
        // order.
        return writes_among(lp.traced(operation), {"MCR"});
    }

    LinePort lp;
    FileHandle file{};
};

TEST(AutomaticFlowControl, TI16750KeepsMcrBit20WhileCrtsctsIsSet) {
    OpenPort op({.model = UartModel::ti16c750});
    ASSERT_TRUE(op.ready());
    auto& core = op.lp.dm.core();

    // With CRTSCTS set, the settings change and both DTR changes must each write MCR, hence at
    // least three writes below.
    auto on = op.mcr_writes([&] {
        ASSERT_EQ(op.set(B115200, CS8 | CRTSCTS), 0);
        ASSERT_EQ(core.lower_modem_lines(op.file, TIOCM_DTR).error().number, 0);
        ASSERT_EQ(core.raise_modem_lines(op.file, TIOCM_DTR).error().number, 0);
    });
    ASSERT_GE(on.size(), 3u) << "settings and each modem-line change write MCR";
    // Every MCR write in the window carries 0x20, not only the one from the settings change.
    for (const RegisterAccess& write : on) EXPECT_EQ(*write.value & 0x20, 0x20) << write;
    // 0x0b is DTR, RTS and OUT2 as mapped in ModemLinesOut; with 0x20 added it gives 0x2b once DTR
    // is raised again.
    EXPECT_EQ(on.back(), wr("MCR", 0x2b)) << "DTR, RTS and OUT2 of the open port, plus flow control";
    EXPECT_EQ(op.lp.chip().mcr() & 0x20, 0x20);

    // Clearing CRTSCTS must drop 0x20 from the settings write and from the DTR change that
    // follows.
    auto off = op.mcr_writes([&] {
        ASSERT_EQ(op.set(B115200, CS8), 0);
        ASSERT_EQ(core.lower_modem_lines(op.file, TIOCM_DTR).error().number, 0);
    });
    ASSERT_GE(off.size(), 2u);
    for (const RegisterAccess& write : off) EXPECT_EQ(*write.value & 0x20, 0) << write;
    EXPECT_EQ(op.lp.chip().mcr() & 0x20, 0);
}

TEST(AutomaticFlowControl, PartsWithoutItNeverGetMcrBit20) {
    for (UartModel model : {UartModel::ns16550a, UartModel::st16c650v2, UartModel::ox16c950}) {
        // SCOPED_TRACE names the part, so a failure shows which model wrote 0x20.
        SCOPED_TRACE(sim::hw::uart_preset(model).features.part);
        OpenPort op({.model = model});
        ASSERT_TRUE(op.ready());
        auto writes = op.mcr_writes([&] { ASSERT_EQ(op.set(B115200, CS8 | CRTSCTS), 0); });
        ASSERT_FALSE(writes.empty());
        for (const RegisterAccess& write : writes) EXPECT_EQ(*write.value & 0x20, 0) << write;
    }
}

TEST(Break, NewSettingsEndABreakThatIsOn) {
    OpenPort op({});
    ASSERT_TRUE(op.ready());
    ASSERT_EQ(op.set(B9600, CS7 | PARENB), 0);
    // A break on top of CS7 with even parity: the framing byte 0x1a plus the break bit 0x40 gives
    // 0x5a in the shadow.
    ASSERT_EQ(op.lp.dm.core().set_break(op.file, true).error().number, 0);
    ASSERT_TRUE(op.lp.chip().break_active());
    EXPECT_EQ(op.lp.up().lcr_shadow, 0x5a);

    // The new framing carries no break bit: the last LCR write is 0x13, the CS8 value, and the
    // chip stops sending the break.
    const auto lcr = writes_among(op.lp.traced([&] { ASSERT_EQ(op.set(B19200, CS8), 0); }), {"LCR"});
    ASSERT_FALSE(lcr.empty());
    EXPECT_EQ(lcr.back(), wr("LCR", 0x13));
    EXPECT_FALSE(op.lp.chip().break_active());
    EXPECT_EQ(op.lp.up().lcr_shadow, 0x13);
}

TEST(Break, OnlyMinusOneStartsIt) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    lp.apply(line_settings(B9600, CS8));
    struct Case {
        int state;
        bool on;
    };
    // Only -1 starts a break; 1, 0, -2 and INT_MIN all end it, so every other value tried counts
    // as off.
    for (const Case c :
         {Case{-1, true}, Case{1, false}, Case{0, false}, Case{-2, false}, Case{INT_MIN, false}}) {
        SCOPED_TRACE(testing::Message() << "break_ctl(" << c.state << ")");
        // Starting each case with a break on makes an "off" result visible as a change of LCR.
        lp.ops().break_ctl(lp.port(), -1);  // a break is on before each case
        const auto trace = lp.traced([&] { lp.ops().break_ctl(lp.port(), c.state); });
        const std::uint8_t lcr = c.on ? 0x53 : 0x13;
        // Exactly one LCR write and no read: the new value comes from lcr_shadow, 0x13 with 0x40
        // added for on.
        EXPECT_EQ(trace, std::vector<RegisterAccess>{wr("LCR", lcr)});
        EXPECT_EQ(lp.up().lcr_shadow, lcr);
        EXPECT_EQ(lp.chip().break_active(), c.on);
    }
}

TEST(TransmitterEmpty, HoldingRegisterEmptyIsNotEnoughWhileTheShiftRegisterSends) {
    LinePort lp({.model = UartModel::ns16450});
    ASSERT_TRUE(lp.ready());
    lp.apply(line_settings(B300, CS8));
    auto serial_out = lp.dm.function<decltype(::serial_out)>("serial_out");
    // A 16450 has no FIFO, so the character leaves the holding register at once and only the shift
    // register is busy.
    serial_out(&lp.up(), 0, 'x');  // moves on to the shift register at once
    // LSR is offset 5; 0x20 (THRE) must be set and 0x40 (TEMT) clear.
    ASSERT_EQ(lp.chip().peek(5) & 0x60, 0x20) << "THRE without TEMT";

    // Starts at 1 so a result of 0 can only come from tx_empty.
    unsigned empty = 1;
    const auto trace = lp.traced([&] { empty = lp.ops().tx_empty(lp.port()); });
    EXPECT_EQ(empty, 0u);
    // tx_empty decides from one LSR read, and reports not empty while TEMT is clear even though
    // THRE is set.
    EXPECT_EQ(trace, std::vector<RegisterAccess>{rd("LSR")});

    // A frame of start bit, 8 data bits and stop bit is 10 bits; 10 bits at 300 bit/s take 33.3
    // ms, so 50 ms leaves the shift register empty.
    lp.dm.machine.run_for(50ms);  // one character at 300 bit/s takes 33 ms
    ASSERT_EQ(lp.chip().peek(5) & 0x60, 0x60);
    EXPECT_EQ(lp.ops().tx_empty(lp.port()), 1u);
}

struct MctrlCase {
    const char* what;
    unsigned int mctrl;
    std::uint8_t mcr;
};

TEST(ModemLinesOut, ModemControlBitsBecomeMcrBits) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    // Each TIOCM output bit maps to one MCR bit: DTR 0x01, RTS 0x02, OUT1 0x04, OUT2 0x08, LOOP
    // 0x10. Input bits and every higher bit are dropped, so 0xffffffff yields 0x1f.
    const MctrlCase cases[] = {
        {"DTR, RTS and OUT2", TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2, 0x0b},
        {"nothing", 0, 0x00},
        {"DTR", TIOCM_DTR, 0x01},
        {"RTS", TIOCM_RTS, 0x02},
        {"OUT1", TIOCM_OUT1, 0x04},
        {"OUT2", TIOCM_OUT2, 0x08},
        {"LOOP", TIOCM_LOOP, 0x10},
        {"input lines are no outputs", TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG | TIOCM_LE, 0x00},
        {"all outputs", 0xffffffffu, 0x1f},
    };
    for (const MctrlCase& c : cases) {
        SCOPED_TRACE(c.what);
        // set_mctrl writes MCR once without reading it first.
        const auto trace = lp.traced([&] { lp.ops().set_mctrl(lp.port(), c.mctrl); });
        EXPECT_EQ(trace, std::vector<RegisterAccess>{wr("MCR", c.mcr)});
        EXPECT_EQ(lp.chip().mcr(), c.mcr);
        // In loopback the outputs are turned back inside the chip and the pins rest.
        const bool pins = (c.mcr & 0x10) == 0;
        EXPECT_EQ(lp.chip().dtr_output(), pins && (c.mcr & 0x01) != 0);
        EXPECT_EQ(lp.chip().rts_output(), pins && (c.mcr & 0x02) != 0);
    }
}

TEST(ModemLinesOut, MaskAndForcedBitsAndFlowControlBitShapeTheMcrByte) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    struct Case {
        const char* what;
        std::uint8_t mask, force, shadow;
        std::uint8_t mcr;
    };
    // DTR and RTS alone give 0x03. The mask clears bits, mcr_force bits are added and mcr_shadow
    // adds the flow-control bit. So mask 0xfd drops RTS to give 0x01, force 0x08 gives 0x0b and
    // shadow 0x20 gives 0x23.
    const Case cases[] = {
        {"as set up: everything passes, nothing forced", 0xff, 0x00, 0x00, 0x03},
        {"a masked line stays off", 0xfd, 0x00, 0x00, 0x01},
        {"a forced line is on", 0xff, 0x08, 0x00, 0x0b},
        {"the flow-control bit is added", 0xff, 0x00, 0x20, 0x23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lp.up().mcr_mask = c.mask;
        lp.up().mcr_force = c.force;
        lp.up().mcr_shadow = c.shadow;
        const auto trace = lp.traced([&] { lp.ops().set_mctrl(lp.port(), TIOCM_DTR | TIOCM_RTS); });
        EXPECT_EQ(trace, std::vector<RegisterAccess>{wr("MCR", c.mcr)});
    }
    // Puts the shaping fields back to the "as set up" values of the first case.
    lp.up().mcr_mask = 0xff;
    lp.up().mcr_force = 0x00;
    lp.up().mcr_shadow = 0x00;
}

struct MsrCase {
    const char* what;
    std::vector<ModemSignal> asserted;
    unsigned int lines;
};

TEST(ModemLinesIn, MsrLinesBecomeModemStatusBits) {
    LinePort lp({});
    ASSERT_TRUE(lp.ready());
    // The far end drives CTS, DSR, DCD and RI into the chip through the machine's event queue.
    sim::hw::HostEndpoint far_end(lp.dm.machine.events());
    far_end.connect(lp.chip());
    // clang-format off
    const MsrCase cases[] = {
        {"none", {}, 0},
        {"CTS", {ModemSignal::cts}, TIOCM_CTS},
        {"DSR", {ModemSignal::dsr}, TIOCM_DSR},
        {"DCD", {ModemSignal::dcd}, TIOCM_CAR},
        {"RI", {ModemSignal::ri}, TIOCM_RNG},
        {"all", {ModemSignal::cts, ModemSignal::dsr, ModemSignal::dcd, ModemSignal::ri},
         TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG},
    };
    // clang-format on
    for (const MsrCase& c : cases) {
        SCOPED_TRACE(c.what);
        // All four inputs go low before each case so that lines asserted by an earlier case cannot
        // leak in.
        for (ModemSignal s : {ModemSignal::cts, ModemSignal::dsr, ModemSignal::dcd, ModemSignal::ri}) {
            far_end.set_modem_output(s, false);
        }
        for (ModemSignal s : c.asserted) far_end.set_modem_output(s, true);
        unsigned int lines = 0;
        // get_mctrl reports from a single MSR read; DCD comes back as TIOCM_CAR and RI as
        // TIOCM_RNG.
        const auto trace = lp.traced([&] { lines = lp.ops().get_mctrl(lp.port()); });
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(trace, std::vector<RegisterAccess>{rd("MSR")});
    }
    far_end.disconnect();
}

struct SleepCase {
    const char* what;
    UartModel model;
    unsigned int state;
    std::vector<RegisterAccess> writes;
    bool asleep;
};

TEST(PowerState, SleepIsEnteredAndLeftThroughIerAndOnEfrPartsWithEnhancedFunctionsOn) {
    // On parts with an EFR, the IER write (0x10 to sleep, 0x00 to wake) sits between two EFR
    // writes, each made while LCR holds 0xbf. EFR gets 0x10 first, then 0x00, and LCR goes to 0x00
    // after each.
    const std::vector<RegisterAccess> efr_sleep = {wr("LCR", 0xbf), wr("EFR", 0x10), wr("LCR", 0x00),
                                                   wr("IER", 0x10), wr("LCR", 0xbf), wr("EFR", 0x00),
                                                   wr("LCR", 0x00)};
    const std::vector<RegisterAccess> efr_wake = {wr("LCR", 0xbf), wr("EFR", 0x10), wr("LCR", 0x00),
                                                  wr("IER", 0x00), wr("LCR", 0xbf), wr("EFR", 0x00),
                                                  wr("LCR", 0x00)};
    // clang-format off
    const SleepCase cases[] = {
        {"ST16650V2 to state 3", UartModel::st16c650v2, 3, efr_sleep, true},
        {"ST16650V2 to state 0", UartModel::st16c650v2, 0, efr_wake, false},
        {"XR16850 to state 1", UartModel::xr16c850, 1, efr_sleep, true},
        {"TI16750 to state 3", UartModel::ti16c750, 3, {wr("IER", 0x10)}, true},
        {"TI16750 to state 0", UartModel::ti16c750, 0, {wr("IER", 0x00)}, false},
        {"16550A cannot sleep", UartModel::ns16550a, 3, {}, false},
    };
    // clang-format on
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh port per case, since the model differs.
        LinePort lp({.model = c.model});
        ASSERT_TRUE(lp.ready());
        // IER is written 0x10 or 0x00 whatever ier_shadow holds, and the shadow stays at 0x0f.
        lp.up().ier_shadow = 0x0f;  // not consulted
        // A wake case first puts the port to sleep, so leaving sleep can be observed.
        if (c.state == 0) lp.ops().pm(lp.port(), 3, 0);
        // State 3, and state 1 on the XR16850, enter sleep and state 0 leaves it; the 16550A gets
        // no register access at all and stays awake.
        const auto trace = lp.traced([&] { lp.ops().pm(lp.port(), c.state, 0); });
        EXPECT_EQ(trace, c.writes);
        EXPECT_EQ(lp.chip().asleep(), c.asleep);
        EXPECT_EQ(lp.up().ier_shadow, 0x0f);
    }
}

}  // namespace
}  // namespace driver_test
