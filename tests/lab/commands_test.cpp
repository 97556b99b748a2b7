// The lab's commands against the real module on the simulated machine: what a user types and
// what the tools they know would show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "command.h"
#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using test_support::CommandResult;
using test_support::run_command_interleaved;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to LabTest; every test below drives the lab through run, output_of and refusal_of,
// and each refusal comes back prefixed with a script name and line, as the bad.lab:1 in the
// expectations shows.
class CommandsTest : public testing::LabTest {};

TEST_F(CommandsTest, ModinfoShowsWhatTheDistributionsModinfoShows) {
    // Resolves the 8250 module to its file so the system's own modinfo reads the same file; the
    // lab's output must match it byte for byte. A missing modinfo fails the test rather than
    // skipping it.
    const auto module = lab.machine().kernel_machine().modules().resolve("8250");
    ASSERT_TRUE(module);
    ASSERT_TRUE(std::filesystem::exists("/usr/sbin/modinfo")) << "kmod's modinfo is not installed";
    const CommandResult theirs = run_command_interleaved({"/usr/sbin/modinfo", module->string()});
    EXPECT_EQ(output_of("modinfo 8250"), theirs.standard_output);
}

// Asking for nr_uarts=40 gives a banner of 32 ports, so the count is clamped. dmesg -r keeps the
// raw <6> priority prefix that plain dmesg strips.
TEST_F(CommandsTest, LoadBannerCarriesItsPriorityAndTheClampedCount) {
    run("insmod 8250 nr_uarts=40");
    EXPECT_THAT(
        output_of("dmesg -r"),
        HasSubstr(
            "<6>[    0.000000] Serial: 8250/16550 driver $Revision: 1.90 $ 32 ports, IRQ sharing enabled\n"));
    // dmesg -C empties the log, so the second check sees only the banner of the reload: the
    // default of 4 ports, with sharing now off.
    run("rmmod 8250\ndmesg -C\ninsmod 8250 share_irqs=0");
    EXPECT_THAT(output_of("dmesg"), HasSubstr("4 ports, IRQ sharing disabled\n"));
}

// A remove names what it could not find, and a chip that shares its board points to the board.
TEST_F(CommandsTest, RemovingWhatIsNotThereOrSharesABoardSaysWhat) {
    // A fourport board places four chips, chip1 among them. The snapshot taken before the three
    // refusals must still match afterwards, so a refused remove leaves the hardware unchanged.
    run("board add fourport io=0x1a0 irq=5 name=fp");
    const std::string before = snapshot();
    EXPECT_EQ(refusal_of("chip remove chip1"),
              "bad.lab:1: chip: chip1 sits on fp with 3 other chips; remove the board (board remove fp)");
    EXPECT_EQ(refusal_of("chip remove nosuch"),
              "bad.lab:1: chip: no chip or board 'nosuch' (see 'hardware')");
    EXPECT_EQ(refusal_of("board remove nosuch"),
              "bad.lab:1: board: no chip or board 'nosuch' (see 'hardware')");
    EXPECT_EQ(snapshot(), before);
    // Removing the board takes its chips with it, and chip1 disappears from the hardware listing.
    run("board remove fp");
    EXPECT_THAT(output_of("hardware"), Not(HasSubstr("chip1")));
}

// Only com1 and com2 answer the probe. Slot ttyS2 keeps its legacy address but reads unknown, and
// /proc/ioports lists just the two ports that were claimed, in ascending address order.
TEST_F(CommandsTest, LegacyPcHasTwoPortsAndTwoEmptySlots) {
    run("insmod 8250");
    EXPECT_EQ(output_of("setserial ttyS0"), "/dev/ttyS0, UART: 16550A, Port: 0x03f8, IRQ: 4\n");
    EXPECT_EQ(output_of("setserial ttyS1"), "/dev/ttyS1, UART: 16550A, Port: 0x02f8, IRQ: 3\n");
    EXPECT_EQ(output_of("setserial ttyS2"), "/dev/ttyS2, UART: unknown, Port: 0x03e8, IRQ: 4\n");
    EXPECT_EQ(output_of("cat /proc/ioports"), "02f8-02ff : serial\n03f8-03ff : serial\n");
}

// Nothing is placed, so no port is claimed and a read of an unplaced port returns 0xff.
TEST_F(CommandsTest, BareMachineFindsNothing) {
    run("machine bare\ninsmod 8250");
    EXPECT_EQ(output_of("hardware"), "no hardware placed\n");
    EXPECT_EQ(output_of("cat /proc/ioports"), "");
    EXPECT_EQ(output_of("inb 0x3fd"), "0x03fd: 0xff\n");
}

// A write through the sysfs file after loading shows up on the next read. The listing holds the
// module's three parameters in alphabetical order.
TEST_F(CommandsTest, ParameterFilesReadAndWriteAsInSysfs) {
    run("insmod 8250");
    EXPECT_EQ(output_of("cat /sys/module/8250/parameters/nr_uarts"), "4\n");
    run("echo 8 > /sys/module/8250/parameters/nr_uarts");
    EXPECT_EQ(output_of("cat /sys/module/8250/parameters/nr_uarts"), "8\n");
    EXPECT_EQ(output_of("ls /sys/module/8250/parameters"), "nr_uarts\nprobe_rsa\nshare_irqs\n");
}

TEST_F(CommandsTest, BoardDeviceAddsItsPortsAndTakesThemAway) {
    // With nr_uarts=8 the four legacy slots 0 to 3 fill first, so the platform device's two chips
    // land in slots 4 and 5.
    run("board add mmio phys=0xfe000000 shift=2 width=4 chip=XR16850 irq=10 trigger=level name=xr0\n"
        "board add mmio phys=0xfe001000 shift=2 chip=TI16750 irq=11 trigger=level name=ti0\n"
        "platform add serial8250 xr0 ti0\n"
        "insmod 8250 nr_uarts=8");
    const std::string ports = output_of("cat /proc/tty/driver/serial");
    EXPECT_THAT(ports, HasSubstr("4: uart:XR16850 mmio:0xFE000000 irq:10"));
    EXPECT_THAT(ports, HasSubstr("5: uart:TI16750 mmio:0xFE001000 irq:11"));
    // The byte-wide window is the driver's to claim; the 32-bit one comes mapped.
    EXPECT_THAT(output_of("cat /proc/iomem"), HasSubstr("fe001000-fe00101f : serial"));
    // Removal gives the slots back as ports of unknown type; the regions go with the chips.
    run("platform remove serial8250.0");
    // After removal the slots stay and keep their address and irq, but their type goes back to
    // unknown, and /proc/iomem is left empty.
    EXPECT_THAT(output_of("cat /proc/tty/driver/serial"),
                HasSubstr("4: uart:unknown mmio:0xFE000000 irq:10\n"));
    EXPECT_EQ(output_of("cat /proc/iomem"), "");
}

TEST_F(CommandsTest, RsaBoardIsFoundThroughProbeRsa) {
    // With probe_rsa naming the board's base, the driver reports the port as RSA and claims two
    // regions: an extra serial-rsa window of eight ports just below the base, and the usual eight
    // at the base.
    run("board add rsa io=0x100 irq=5 name=rsa0\nplatform add serial8250 rsa0\ninsmod 8250 probe_rsa=0x100");
    EXPECT_THAT(output_of("cat /proc/tty/driver/serial"), HasSubstr("uart:RSA port:00000100 irq:5"));
    EXPECT_THAT(output_of("cat /proc/ioports"), HasSubstr("00f8-00ff : serial-rsa\n0100-0107 : serial\n"));
}

TEST_F(CommandsTest, SttySettingsReachTheChipThroughTheDriver) {
    // The stty settings travel through the driver into the chip. regs reads the result back from
    // the registers: the divisor 12 gives 1843200 / 16 / 12 = 9600, and cs7 parenb parodd cstopb
    // show as 7O2.
    run("insmod 8250\nopen ttyS0\nstty -F ttyS0 9600 cs7 parenb parodd cstopb");
    EXPECT_THAT(output_of("stty -F ttyS0 -a"),
                HasSubstr("parenb parodd -cmspar cs7 hupcl cstopb cread clocal -crtscts\n"));
    EXPECT_THAT(output_of("regs com1"), HasSubstr("(9600 bit/s: 1843200 Hz / 16 / 12), framing 7O2"));
}

// regs gives the rate the chip runs at, through its own clock path: the NS fast-clock mode the
// driver turns on, the 16C950's sample clock at high rates, the 650's clock divide.
struct ClockCase {
    // A script run before the check; the lab commands in it set the chip up and set its rate.
    std::string setup;
    // The name passed to regs: a legacy name, a tty name or a chip name.
    std::string chip;
    // A substring that the regs output must contain.
    std::string shown;
};

// Runs each ClockCase in a fresh LabTest.
class RegsClockTest : public testing::LabTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(RegsClockTest, DecodesTheRateThroughTheChipsClockPath) {
    run(GetParam().setup);
    EXPECT_THAT(output_of("regs " + GetParam().chip), HasSubstr(GetParam().shown));
}

// The four cases check the arithmetic: 1843200 / 16 / 12 = 9600; 1843200 x 8 / 16 / 8 = 115200
// with the fast clock; 1843200 / 8 / 1 = 230400 with the 950's sample clock of 8; and 1843200 / 4
// / 16 / 1 = 28800 with the 650's clock divide. The last case loads no driver, so only its outb
// writes set the registers.
INSTANTIATE_TEST_SUITE_P(
    Chips, RegsClockTest,
    ::testing::Values(
        ClockCase{"insmod 8250\nstty -F ttyS0 9600", "com1",
                  "divisor 0x000c (9600 bit/s: 1843200 Hz / 16 / 12)"},
        ClockCase{"chip add pc87338 io=0x2e8 irq=3\ninsmod 8250\nstty -F ttyS3 115200", "ttyS3",
                  "divisor 0x0008 (115200 bit/s: 1843200 Hz x8 / 16 / 8)"},
        ClockCase{"chip add 16c950 io=0x3e8 irq=4\ninsmod 8250\nstty -F ttyS2 230400", "ttyS2",
                  "divisor 0x0001 (230400 bit/s: 1843200 Hz / 8 / 1)"},
        // EFR enhanced, divisor 1, then MCR's clock-divide bit, straight on the bus.
        ClockCase{"chip add st16650v2 io=0x3e8 irq=none\noutb 0x3eb 0xbf\noutb 0x3ea 0x10\noutb 0x3eb 0x80\n"
                  "outb 0x3e8 0x01\noutb 0x3e9 0x00\noutb 0x3eb 0x03\noutb 0x3ec 0x80",
                  "chip0", "divisor 0x0001 (28800 bit/s: 1843200 Hz / 4 / 16 / 1)"}));

TEST_F(CommandsTest, TraceNamesTheRegistersOfOneChip) {
    // Tracing starts before open and stty, so the divisor programming done by the 19200 setting is
    // in the trace.
    run("insmod 8250\ntrace on\nopen ttyS1\nstty -F ttyS1 19200");
    const std::string com2 = output_of("trace show com2");
    // The LCR write with the divisor-latch bit set comes before the DLL write. The filter keeps
    // only com2's rows, so com1's name never appears.
    EXPECT_THAT(com2, HasSubstr("out    0x02fb     LCR   0x93\n"));
    EXPECT_THAT(com2, HasSubstr("  com2       out    0x02f8     DLL   "));
    EXPECT_THAT(com2, HasSubstr("  com2       in     0x02fd     LSR   "));
    EXPECT_THAT(com2, Not(HasSubstr("com1")));
    // rfind from the second-to-last character skips the trailing newline and finds the start of
    // the last row. "last 1" must then be exactly as long as that row.
    EXPECT_EQ(output_of("trace show com2 last 1").size(),
              com2.substr(com2.rfind('\n', com2.size() - 2) + 1).size());
}

TEST_F(CommandsTest, RawBusReachesRegistersAndFloatingPorts) {
    // No chip sits at 0x3e8 on this machine, so the read floats to 0xff.
    EXPECT_EQ(output_of("inb 0x3e8"), "0x03e8: 0xff\n");
    run("outb 0x3ff 0x5a");
    EXPECT_EQ(output_of("inb 0x3ff"), "0x03ff: 0x5a\n");  // com1's scratch register
    // With shift=2, register 7 sits at offset 7 << 2 = 0x1c, so the readl returns the value
    // written there. The address 0xfd000000 is outside every window and reads 0xff.
    run("board add mmio phys=0xfe000000 shift=2 width=4 chip=16550A name=m");
    run("writel 0xfe00001c 0x000000a5");
    EXPECT_EQ(output_of("readl 0xfe00001c"), "0xfe00001c: 0x000000a5\n");
    EXPECT_EQ(output_of("readb 0xfd000000"), "0xfd000000: 0xff\n");
}

TEST_F(CommandsTest, NullModemCarriesDataAndModemLines) {
    // Raw without echo, as programs that move bytes have it: two cooked ports on one cable
    // would echo each other's characters back and forth.
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\nstty -F ttyS1 raw "
        "-echo\n"
        "write ttyS0 \"hello\\r\\n\"\nwait ttyS1 bytes 7 within 20ms");
    // "hello\r\n" is 7 bytes, and the wait has already let all seven arrive.
    EXPECT_EQ(output_of("read ttyS1"), "ttyS1: 7 bytes: \"hello\\r\\n\"\n");
    EXPECT_EQ(output_of("modem ttyS1"), "ttyS1: DTR RTS -OUT1 OUT2 -LOOP  | CTS DSR CD -RI\n");
    // Dropping RTS and DTR on ttyS0 clears CTS, DSR and CD on ttyS1, while ttyS1's own outputs
    // stay up.
    run("modem ttyS0 clear RTS DTR");
    EXPECT_EQ(output_of("modem ttyS1"), "ttyS1: DTR RTS -OUT1 OUT2 -LOOP  | -CTS -DSR -CD -RI\n");
    // ttyS1 only received, so its counters read rx 7 tx 0.
    EXPECT_THAT(output_of("counters ttyS1"), HasSubstr("ttyS1: rx 7 tx 0 "));
}

TEST_F(CommandsTest, HostEndpointSeesFramingErrorsAndBreaks) {
    // The host is set to 7E1 to match cs7 parenb. inpck enables parity checking, and parmrk marks
    // faulty characters in the data stream instead of dropping them.
    run("host attach com1 baud=9600 format=7E1\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 9600 cs7 parenb raw "
        "-echo "
        "inpck parmrk");
    run("host send host0 \"AT\\r\"\nwait ttyS0 bytes 3 within 20ms");
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 3 bytes: \"AT\\r\"\n");
    // The parity-marked 'x' (0x78) and the break each arrive as \377 \0 followed by the character,
    // 3 bytes each, 6 in all; the counters tally one parity error and one break.
    run("host send host0 --parity-error x\nhost break host0 5ms\nrun 20ms");
    EXPECT_EQ(output_of("read ttyS0"),
              "ttyS0: 6 bytes: \"\\xff\\x00\" [parity 0x78] \"\\xff\\x00\" [break 0x00]\n")
        << "parmrk marks each as 0377 0 c";
    EXPECT_THAT(output_of("counters ttyS0"), HasSubstr("parity 1 overrun 0 break 1"));
    // With brkint a break raises SIGINT for the reader, and no marked bytes reach the buffer.
    run("stty -F ttyS0 brkint\nhost break host0 5ms\nrun 20ms");
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: SIGINT\nttyS0: 0 bytes\n") << "brkint: the reader gets SIGINT";
}

TEST_F(CommandsTest, SpeedFlagsGive38400ItsOtherMeaning) {
    // spd_vhi makes a request for 38400 program divisor 1, which is 115200 bit/s, and the driver
    // logs that this path is deprecated.
    run("insmod 8250\nopen ttyS0\nsetserial ttyS0 spd_vhi\nstty -F ttyS0 38400");
    EXPECT_THAT(output_of("regs com1"), HasSubstr("divisor 0x0001 (115200 bit/s: 1843200 Hz / 16 / 1)"));
    EXPECT_THAT(output_of("dmesg"), HasSubstr("ttyS0: a custom speed through the spd_* flags is deprecated"));
    // Any rate other than 38400 is untouched: 19200 gives 1843200 / 16 / 19200 = 6.
    run("stty -F ttyS0 19200");
    EXPECT_THAT(output_of("regs com1"), HasSubstr("divisor 0x0006 (19200 bit/s")) << "other rates stay";
}

TEST_F(CommandsTest, CarrierLossHangsUpWhileTimeRuns) {
    // -clocal makes the port watch carrier, and carrier is raised before the open so the open
    // succeeds.
    run("host attach com1\ninsmod 8250\nhost lines host0 dcd=1 dsr=1 cts=1\nopen ttyS0\nstty -F ttyS0 "
        "-clocal");
    EXPECT_THAT(output_of("regs com1"), HasSubstr("RTS on DTR on"));
    // The hangup happens only when simulated time runs, hence the run 1ms after dropping DCD.
    run("host lines host0 dcd=0\nrun 1ms");
    EXPECT_THAT(output_of("regs com1"), HasSubstr("RTS off DTR off")) << "hupcl dropped the lines, unasked";
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 0 bytes (end of file: hung up)\n");
    // Every form names the end of file: the dump has no bytes to show, JSON says so in a field.
    EXPECT_EQ(output_of("read ttyS0 hex"), "ttyS0: 0 bytes (end of file: hung up)\n");
    EXPECT_THAT(output_of("read ttyS0 json"), HasSubstr("\"end_of_file\":true,\"hung_up\":true"));
    // A hung-up port refuses writes with -5.
    EXPECT_EQ(refusal_of("write ttyS0 hi"), "bad.lab:1: write: ttyS0: write (-5 Input/output error)");
}

TEST_F(CommandsTest, LoopbackPlugSendsAPortsOwnBytesAndLinesBackThroughTheDriver) {
    // The probe's register writes put a moment of break on the wire; it has passed before the open.
    run("cable com1 loopback\ninsmod 8250\nrun 10ms\nopen ttyS0\nstty -F ttyS0 raw -echo\nwrite ttyS0 self\n"
        "wait ttyS0 bytes 4 within 20ms");
    EXPECT_EQ(output_of("read ttyS0"), "ttyS0: 4 bytes: \"self\"\n");
    EXPECT_THAT(output_of("hardware"), HasSubstr("to a loopback plug"));
    EXPECT_EQ(output_of("modem ttyS0"), "ttyS0: DTR RTS -OUT1 OUT2 -LOOP  | CTS DSR CD -RI\n");
    // In the plug, DTR drives both DSR and CD and RTS drives CTS, so clearing DTR drops DSR and CD
    // and leaves CTS up.
    run("modem ttyS0 clear DTR");
    EXPECT_EQ(output_of("modem ttyS0"), "ttyS0: -DTR RTS -OUT1 OUT2 -LOOP  | CTS -DSR -CD -RI\n");
    // A port with a plug refuses a cable until cable remove frees it.
    EXPECT_EQ(refusal_of("cable com1 com2"),
              "bad.lab:1: cable: com1 is already connected to a loopback plug");
    run("cable remove com1\ncable com1 com2");
    EXPECT_THAT(output_of("hardware"), HasSubstr("to com2"));
}

TEST_F(CommandsTest, TransferReportsTheFirstRefusalWithItsOwnNumber) {
    // The sender's file is gone behind the lab's back (-9) and the receiver has hung up (-5):
    // the sender's number is the one reported, not a mix of the two (-9 | -5 would be -1).
    run("host attach com1\ninsmod 8250\nhost lines host0 dcd=1 dsr=1 cts=1\nopen ttyS0\nstty -F ttyS0 "
        "-clocal\nopen ttyS1");
    run("host lines host0 dcd=0\nrun 1ms");
    // Closes ttyS1's open file directly through serial_core, leaving the lab with a descriptor
    // that is no longer open. A zero error number means that close itself succeeded.
    ASSERT_EQ(lab.machine().serial_core().close(*lab.machine().open_file(1)).error().number, 0);
    // Each direction reports its sender's own error: -9 when ttyS1 sends and -5 when the hung-up
    // ttyS0 sends.
    EXPECT_EQ(refusal_of("transfer ttyS1 ttyS0 size=16"),
              "bad.lab:1: transfer: cannot read the ports' state (-9 Bad file descriptor)");
    EXPECT_EQ(refusal_of("transfer ttyS0 ttyS1 size=16"),
              "bad.lab:1: transfer: cannot read the ports' state (-5 Input/output error)");
}

TEST_F(CommandsTest, TransferReportsBytesTimeAndUtilisation) {
    // With crtscts on both ends, nothing is lost at full rate.
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\n"
        "stty -F ttyS0 115200 crtscts\nstty -F ttyS1 115200 crtscts");
    const std::string report = output_of("transfer ttyS0 ttyS1 size=16K");
    EXPECT_THAT(report, HasSubstr("  100%      16384 bytes"));
    // At 10 bits per character, 16384 characters at 115200 bit/s take 16384 x 10 / 115200, about
    // 1.42 s, hence "in 1.4".
    EXPECT_THAT(report, HasSubstr("sent 16384 bytes, received 16384 bytes, all equal in 1.4"));
    const auto at = report.find("line utilisation ");
    ASSERT_NE(at, std::string::npos) << report;
    // The 17 skips the length of "line utilisation ", leaving the number for stod.
    EXPECT_GE(std::stod(report.substr(at + 17)), 99.0) << report;
}

// The line is busy until the last character's stop bit ends, so the transfer's time runs to
// there and the line can never seem more than full, at any rate and framing.
TEST_F(CommandsTest, TransferUtilisationIsNeverAboveAHundredPercent) {
    run("cable com1 com2\ninsmod 8250\nopen ttyS0 raw\nopen ttyS1 raw");
    // The rates and framings cover 7, 10 and 11-bit characters and both a slow and a fast line,
    // and each is tried with 1, 10 and 100 bytes.
    for (const char* settings : {"1200", "1200 cs7 parenb cstopb", "1200 cs5 cstopb", "115200"}) {
        run(fmt::format("stty -F ttyS0 {}\nstty -F ttyS1 {}", settings, settings));
        for (const char* size : {"1", "10", "100"}) {
            const std::string report = output_of(fmt::format("transfer ttyS0 ttyS1 size={}", size));
            const auto at = report.find("line utilisation ");
            ASSERT_NE(at, std::string::npos) << report;
            const double percent = std::stod(report.substr(at + 17));
            EXPECT_LE(percent, 100.0) << settings << ", " << size << " bytes:\n" << report;
            EXPECT_GT(percent, 0.0) << settings << ", " << size << " bytes:\n" << report;
        }
    }
}

// A receiver that is looked at only by its timer (no interrupt line) overruns at 115200 without
// flow control: once the sender is done and nothing more comes, the transfer ends and counts
// what was lost and why, instead of waiting out its time for bytes that will never come.
TEST_F(CommandsTest, AnOverrunningTransferEndsWhenTheSenderIsDoneAndCountsTheLostBytes) {
    // With irq 0 ttyS1 has no interrupt line, so it is read only on its timer.
    run("cable com1 com2\ninsmod 8250\nsetserial ttyS1 irq 0\nopen ttyS0 raw\nopen ttyS1 raw\n"
        "stty -F ttyS0 115200\nstty -F ttyS1 115200");
    const auto before = lab.machine().kernel_machine().now();
    // The clock is read on both sides of the transfer to measure how much simulated time it took.
    const std::string refusal = refusal_of("transfer ttyS0 ttyS1 size=4K");
    const auto took = lab.machine().kernel_machine().now() - before;
    unsigned long lost = 0, overruns = 0;
    // sscanf must fill both numbers, so a report in any other wording fails here and prints the
    // refusal.
    ASSERT_EQ(
        std::sscanf(refusal.c_str(),
                    "bad.lab:1: transfer: %lu of 4096 bytes were lost on the way (ttyS1 overran %lu time",
                    &lost, &overruns),
        2)
        << refusal;
    EXPECT_GT(lost, 0u);
    EXPECT_GT(overruns, 0u);
    // 4096 characters take 356 ms at 115200; the end comes soon after, not at 600 s.
    EXPECT_LT(took, std::chrono::seconds(2));
    // The normal output still carries the received count, which must equal 4096 minus the lost
    // bytes from the refusal.
    EXPECT_THAT(captured.output,
                HasSubstr(fmt::format("received {} bytes, {} lost (ttyS1 overran", 4096 - lost, lost)));
    const std::string counters = output_of("counters ttyS1");
    // The overrun count in the refusal must match the port's own counter.
    EXPECT_THAT(counters, HasSubstr(fmt::format("overrun {}", overruns)));
}

TEST_F(CommandsTest, TransferStartsFromAnEmptyReceiverAndSaysWhatItDiscarded) {
    // The written text is exactly 40 characters, and run 10ms lets it reach ttyS1 before the
    // transfer starts.
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\n"
        "stty -F ttyS1 raw -echo\nwrite ttyS0 forty bytes sent before the transfer....\nrun 10ms");
    const std::string report = output_of("transfer ttyS0 ttyS1 size=1K");
    EXPECT_THAT(report, HasSubstr("ttyS1: 40 bytes already waiting were discarded first"));
    // Once the 40 bytes are discarded, all 1024 bytes of the transfer match.
    EXPECT_THAT(report, HasSubstr("sent 1024 bytes, received 1024 bytes, all equal"));
    EXPECT_THAT(report, Not(HasSubstr("inf")));
}

TEST_F(CommandsTest, ATransferOutOfTimeSaysWhatIsStillOnItsWayAndLetsItGo) {
    // At 9600 bit/s with 10 bits per character, about 960 characters move each second, so 64K
    // cannot arrive within the 1 s limit.
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 9600 raw -echo\n"
        "stty -F ttyS1 9600 raw -echo");
    const auto before = lab.machine().kernel_machine().now();
    const std::string refusal = refusal_of("transfer ttyS0 ttyS1 size=64K within=1s");
    const auto returned = lab.machine().kernel_machine().now();
    // The numbers come from the run; the words around them are the message's.
    unsigned long arrived = 0, written = 0, on_their_way = 0, not_written = 0;
    // The four numbers are parsed first and the message is then rebuilt from them, so the exact
    // wording is checked while the counts vary from run to run.
    ASSERT_EQ(
        std::sscanf(refusal.c_str(),
                    "bad.lab:1: transfer: only %lu of 65536 bytes arrived within 1.000s; %lu were written to "
                    "ttyS0 and the %lu of them still on their way go on; the other %lu were not written",
                    &arrived, &written, &on_their_way, &not_written),
        4)
        << refusal;
    EXPECT_EQ(refusal,
              fmt::format("bad.lab:1: transfer: only {} of 65536 bytes arrived within 1.000s; {} were "
                          "written to ttyS0 and the {} of them still on their way go on; the other {} "
                          "were not written",
                          arrived, written, on_their_way, not_written));
    EXPECT_GT(arrived, 0u);
    // Bytes still on their way are those written that have not yet arrived, and the rest of the
    // 65536 were never written.
    EXPECT_EQ(on_their_way, written - arrived);
    EXPECT_EQ(not_written, 65536 - written);
    // The limit is 1 s, and the transfer must return within 1.1 s, not wait for the written bytes
    // to drain.
    EXPECT_LT(returned - before, std::chrono::milliseconds(1100)) << "the transfer waited for its queue";

    // What it said goes on does: the receiver gets every byte written, and no more.
    run("run 10s");
    const std::string counters = output_of("counters ttyS0 ttyS1");
    EXPECT_THAT(counters, HasSubstr(fmt::format(" tx {} ", written)));
    EXPECT_THAT(counters, HasSubstr(fmt::format("ttyS1: rx {} ", written)));
}

TEST_F(CommandsTest, ScriptFilesAreFoundBesideTheScript) {
    // The payload path in the script is relative; it resolves against the script's own folder, not
    // the working directory.
    const auto folder = std::filesystem::temp_directory_path() / "lab-script-folder";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "payload.txt") << "from a file";
    std::ofstream(folder / "send.lab")
        << "cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 raw -echo\nstty -F ttyS1 raw "
           "-echo\n"
           "write ttyS0 -f payload.txt\nwait ttyS1 bytes 11 within 20ms\nread ttyS1\n";
    // Clearing the captured output leaves only the script's output for the check.
    captured.output.clear();
    EXPECT_EQ(session.run_script_file(folder / "send.lab"), 0) << captured.errors;
    EXPECT_THAT(captured.output, HasSubstr("ttyS1: 11 bytes: \"from a file\"\n"));
    std::filesystem::remove_all(folder);
}

TEST_F(CommandsTest, WaitThatTimesOutSaysWhatItSaw) {
    run("insmod 8250\nopen ttyS0");
    // The refusal gives the condition, the limit and how many bytes were there when it ran out.
    EXPECT_EQ(refusal_of("wait ttyS0 bytes 1 within 1ms"),
              "bad.lab:1: wait: ttyS0 bytes 1: not within 1.000ms (0 there)");
}

TEST(Program, CommandStringsRunInOrderAndStopAtTheFirstError) {
    // The semicolons split the first string into commands. nope is command 2, so its error reads
    // "-c:2:"; the run stops there, so neither b nor the second -c string's c is printed, and the
    // exit status is 1.
    const CommandResult lab =
        run_command_interleaved({SERIAL_LAB_PATH, "-c", "echo a; nope; echo b", "-c", "echo c"});
    EXPECT_EQ(lab.standard_output, "a\n-c:2: nope: unknown command (type 'help' for the list)\n");
    EXPECT_EQ(lab.exit_status, 1);
}

TEST(Program, HelpDescribesEveryCommandWithAnExample) {
    const std::string output = run_command_interleaved({SERIAL_LAB_PATH, "--help"}).standard_output;
    // Each synopsis must appear as given, options and placeholders included.
    for (const char* synopsis :
         {"insmod MODULE [PARAM=VALUE ...]", "stty -F ttySN [-a|-g|speed] [SETTING...]", "inb PORT",
          "transfer FROM TO", "platform add serial8250", "wait CONDITION [within DURATION]"}) {
        EXPECT_THAT(output, HasSubstr(synopsis));
    }
    EXPECT_THAT(output, HasSubstr("e.g. insmod 8250 nr_uarts=8 probe_rsa=0x100"));
}

TEST(Program, ScriptOnStandardInput) {
    // With no arguments the program reads its script from standard input, and a successful run
    // exits with 0.
    const CommandResult lab = run_command_interleaved({SERIAL_LAB_PATH}, "insmod 8250\nsetserial ttyS0\n");
    EXPECT_EQ(lab.standard_output, "/dev/ttyS0, UART: 16550A, Port: 0x03f8, IRQ: 4\n");
    EXPECT_EQ(lab.exit_status, 0);
}

}  // namespace
}  // namespace lab
