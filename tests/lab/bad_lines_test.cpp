// Every bad line gets one error line naming the script line, what was wrong and, for a call
// the kernel refused, its error; and the machine is left as it was.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

struct BadLine {
    std::string line;
    std::string error;  // after "bad.lab:1: "
};

void PrintTo(const BadLine& row, std::ostream* out) { *out << row.line; }

class BadLineTest : public testing::LabTest, public ::testing::WithParamInterface<BadLine> {
protected:
    void SetUp() override { run("cable com1 com2\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 19200 crtscts\n"); }
};

TEST_P(BadLineTest, GivesOneErrorLineAndChangesNothing) {
    const std::string before = snapshot();
    const std::string shown = refusal_of(GetParam().line);
    EXPECT_EQ(shown, "bad.lab:1: " + GetParam().error);
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "more than one line";
    EXPECT_EQ(snapshot(), before);
}

// The snapshot must see what the table says stays the same, or the table proves nothing.
TEST_F(BadLineTest, SnapshotSeesEveryKindOfChange) {
    for (const char* change : {"stty -F ttyS0 9600", "chip add 16550A io=0x3e8 irq=4",
                               "echo 2 > /sys/module/8250/parameters/nr_uarts", "setserial ttyS0 spd_hi",
                               "open ttyS1", "run 1ms"}) {
        const std::string before = snapshot();
        run(change);
        EXPECT_NE(snapshot(), before) << change;
    }
}

// A transfer given no time is refused before it writes a byte, so none goes on after it.
TEST_F(BadLineTest, ATransferGivenNoTimeWritesNothing) {
    run("open ttyS1\nstty -F ttyS1 raw -echo");
    const std::string before = snapshot();
    EXPECT_EQ(refusal_of("transfer ttyS0 ttyS1 size=10 within=0ms"),
              "bad.lab:1: transfer: within=0 leaves no time for a byte to arrive");
    EXPECT_EQ(snapshot(), before);
    run("run 50ms");
    EXPECT_EQ(output_of("counters ttyS0").rfind("ttyS0: rx 0 tx 0 ", 0), 0u) << "bytes went out";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadLineTest,
    ::testing::Values(
        BadLine{"frobnicate 1", "frobnicate: unknown command (type 'help' for the list)"},
        BadLine{"echo \"open", "unterminated double quote"},
        // A bad escape further on still names the command whose line it is, when there is one.
        BadLine{R"(write ttyS0 "a\q")", R"(write: unknown escape '\q')"},
        BadLine{R"(  write ttyS0 "\400")",
                R"(write: octal escape '\400' is more than a byte (at most \377))"},
        BadLine{R"(frobnicate "\q")", R"(unknown escape '\q')"},
        BadLine{R"("write" "\q")", R"(unknown escape '\q')"},
        // A slip of the fingers gets the nearest word; a missing word is named from the usage.
        BadLine{"tranfer ttyS0 ttyS1 size=1K", "tranfer: unknown command (did you mean 'transfer'?)"},
        BadLine{"help tranfer", "help: no command 'tranfer' (did you mean 'transfer'?)"},
        BadLine{"stty -F ttyS0 crtcts", "stty: unknown setting 'crtcts' (did you mean 'crtscts'?)"},
        BadLine{"stty -F ttyS0 -prenb", "stty: unknown setting '-prenb' (did you mean '-parenb'?)"},
        BadLine{"setserial ttyS0 ^skip_tst",
                "setserial: unknown word '^skip_tst' (did you mean '^skip_test'?)"},
        BadLine{"run", "run: missing DURATION (usage: run DURATION)"},
        BadLine{"close", "close: missing ttySN (usage: close ttySN)"},
        BadLine{"open", "open: missing ttySN (usage: open ttySN [nonblock] [raw])"},
        BadLine{"read",
                "read: missing ttySN (usage: read ttySN [COUNT] [within DURATION] [hex] [partial] [json])"},
        BadLine{"modem", "modem: missing ttySN (usage: modem ttySN [set LINE...] [clear LINE...] [json])"},
        BadLine{"counters", "counters: missing ttySN... (usage: counters ttySN... [json])"},
        BadLine{"outb 0x3f8", "outb: missing VALUE (usage: outb PORT VALUE)"},
        BadLine{"wait ttyS0", "wait: missing condition (wait ttyS0 bytes N | sent | CTS|DSR|CD|RI [on|off])"},
        BadLine{"wait ttyS0 bytes", "wait: missing N (wait ttyS0 bytes N)"},
        BadLine{"wait ttyS0 bytes 5 6", "wait: unexpected argument '6'"},
        BadLine{"write", "write: missing ttySN (usage: write ttySN TEXT... | write ttySN -f FILE)"},
        BadLine{"transfer ttyS0",
                "transfer: missing TO (usage: transfer FROM TO file=PATH|size=N [within=DURATION] [json])"},
        BadLine{"transfer ttyS0 ttyS1",
                "transfer: missing file=PATH|size=N (usage: transfer FROM TO file=PATH|size=N "
                "[within=DURATION] [json])"},
        // A line the driver did not set up, with what shows those it did.
        BadLine{"regs ttyS9",
                "regs: ttyS9 has no port (cat /proc/tty/driver/serial lists those the driver has)"},
        BadLine{"wave on ttyS9",
                "wave: ttyS9 has no port (cat /proc/tty/driver/serial lists those the driver has)"},
        BadLine{"write ttyS0", "write: missing TEXT... (usage: write ttySN TEXT... | write ttySN -f FILE)"},
        // Of a synopsis with several forms, the one whose words the line gave.
        BadLine{"chip remove",
                "chip: missing NAME (usage: chip add MODEL io=PORT [irq=N|none] "
                "[trigger=edge|level] [clock=HZ] [gate=out2|out1|none] [name=NAME] | chip remove NAME | chip "
                "models | "
                "chip fault CHIP FAULT|clear | chip unplug|plug CHIP)"},
        BadLine{"bridge ttyS0",
                "bridge: starts from the shell, not here: serial-lab bridge ... (see 'help bridge')"},
        BadLine{"serve ttyS0=7000",
                "serve: starts from the shell, not here: serial-lab serve ... (see 'help serve')"},
        BadLine{"insmod 8250",
                "insmod: could not insert module 8250: module file is already loaded (-17 File exists)"},
        BadLine{"rmmod 8250",
                "rmmod: could not remove module 8250: Module 8250 is in use (-16 Device or resource busy)"},
        BadLine{"cat /proc/ioports /proc/nope", "cat: /proc/nope (-2 No such file or directory)"},
        // A file that is there but takes no writes, and a folder, as a kernel answers for them.
        BadLine{"echo 1 > /proc/interrupts", "echo: write error on /proc/interrupts (-13 Permission denied)"},
        BadLine{"echo 1 > /proc/tty/driver/serial",
                "echo: write error on /proc/tty/driver/serial (-13 Permission denied)"},
        BadLine{"echo 1 > /proc/irq/4", "echo: write error on /proc/irq/4 (-21 Is a directory)"},
        BadLine{"echo 1 > /sys/module/8250/parameters/",
                "echo: write error on /sys/module/8250/parameters/ (-21 Is a directory)"},
        BadLine{"cat /proc/tty", "cat: /proc/tty (-21 Is a directory)"},
        BadLine{"echo 1 > /sys/module/8250/parameters/probe_rsa",
                "echo: write error on /sys/module/8250/parameters/probe_rsa (-13 Permission denied)"},
        BadLine{"echo abc > /sys/module/8250/parameters/nr_uarts",
                "echo: write error on /sys/module/8250/parameters/nr_uarts (-22 Invalid argument)"},
        BadLine{"stty -F ttyS0 115201", "stty: invalid speed '115201' (not a standard rate)"},
        // The speed before the bad word is not applied either.
        BadLine{"stty -F ttyS0 115200 -crtscts bogus", "stty: unknown setting 'bogus'"},
        // A rate the chip's clock cannot make: the kernel keeps the one it had, and stty reads
        // the settings back to say so.
        BadLine{
            "stty -F ttyS0 230400",
            "stty: ttyS0: unable to perform all requested operations: the port cannot run at 230400 bit/s; "
            "nothing was changed"},
        // What the kernel took beside the rate is put back too.
        BadLine{
            "stty -F ttyS0 230400 cs7 parenb -crtscts",
            "stty: ttyS0: unable to perform all requested operations: the port cannot run at 230400 bit/s; "
            "nothing was changed"},
        BadLine{"stty -F ttyS9 -a", "stty: cannot open ttyS9 (-6 No such device or address)"},
        BadLine{"stty -F ttyS99", "stty: unknown device 'ttyS99' (ttyS0 to ttyS31)"},
        BadLine{"setserial ttyS0 uart 16551", "setserial: unknown UART type '16551'"},
        // Numbers go to the port's own check, as setserial's do; the lab only refuses what the
        // serial-information record cannot carry.
        BadLine{"setserial ttyS0 irq 5000",
                "setserial: /dev/ttyS0: cannot set the serial information (-22 Invalid argument)"},
        BadLine{"setserial ttyS0 irq 99999999999",
                "setserial: irq '99999999999' is out of range (at most 2147483647)"},
        BadLine{"setserial ttyS0 close_delay 70000",
                "setserial: close_delay '70000' is out of range (at most 65535)"},
        BadLine{"setserial ttyS0 spd_hi baud_base 100",
                "setserial: /dev/ttyS0: cannot set the serial information (-22 Invalid argument)"},
        BadLine{"write ttyS1 hi", "write: ttyS1 is not open (open ttyS1 first)"},
        BadLine{"modem ttyS0 set DTR CTS",
                "modem: 'CTS' is not a line the port drives (DTR RTS OUT1 OUT2 LOOP)"},
        BadLine{"modem ttyS0 set RTS clear RTS", "modem: a line cannot be set and cleared at once"},
        BadLine{"break ttyS0 5parsecs",
                "break: bad time '5parsecs': unknown unit 'parsecs' (units: ns, us, ms, s, min)"},
        BadLine{"break ttyS0 0 ms",
                "break: a break of no length sends nothing (give one above 0, or none for 250ms)"},
        BadLine{"open ttyS0", "open: ttyS0 is already open"},
        BadLine{"transfer ttyS0 ttyS1 size=1K", "transfer: ttyS1 is not open (open ttyS1 first)"},
        BadLine{"chip add 16550A io=0x3f8 irq=4", "chip: I/O ports 0x3f8-0x3ff would overlap com1"},
        BadLine{"chip add 16550A io=0x3fc irq=4", "chip: I/O ports 0x3fc-0x403 would overlap com1"},
        BadLine{"chip add 16550A io=0x10000", "chip: io '0x10000' is out of range (at most 0xffff)"},
        BadLine{"chip add 16550A io=0x3e8 irq=4 name=com1", "chip: the name 'com1' is taken"},
        BadLine{"chip remove com1", "chip: ttyS0 is open on com1; close it first"},
        BadLine{"board add mmio phys=0xfe000000 irq=4 trigger=level",
                "board: irq 4 is edge-triggered for com1"},
        BadLine{"board add fourport io=0x1a8 irq=9",
                "board: a fourport board sits at a multiple of 0x20, not 0x1a8"},
        BadLine{"board add rsa io=0x340 irq=5 chip=none", "board: an RSA board needs its UART"},
        BadLine{"board add mmio io=0x300", "board: a mmio board sits at phys=ADDRESS"},
        BadLine{"cable com1 com2", "cable: com1 is already connected to com2"},
        BadLine{"cable com1 nothing", "cable: no chip 'nothing' (see 'hardware')"},
        BadLine{"host attach com1", "host: com1 is already connected to com2"},
        BadLine{"platform add serial8250 nothing",
                "platform: no chip or board 'nothing' (or give an entry: io=0x100,irq=5)"},
        BadLine{"platform add serial8250 io=0x100,irq=5,flags=0",
                "platform: an entry's flags must not be 0 (0 ends the list)"},
        BadLine{"platform remove serial8250.7",
                "platform: no board device 'serial8250.7' (see 'platform list')"},
        BadLine{"run 10", "run: time '10' needs a unit (ns, us, ms, s, min), as in 10ms"},
        BadLine{"run 10 sec", "run: bad time '10sec': unknown unit 'sec' (units: ns, us, ms, s, min)"},
        BadLine{"run 10 ms later", "run: unexpected argument 'later'"},
        BadLine{"wait ttyS0 bytes 1 within 5 ms more", "wait: 'within DURATION' comes last"},
        BadLine{"chip add NS16550A io=0x3e8",
                "chip: no chip model 'NS16550A' (the type NS16550A is found on 'pc87338'; a plain 16550A is "
                "'16550a')"},
        BadLine{"wait ttyS0 frob", "wait: unknown condition 'frob' (bytes, sent, CTS, DSR, CD, RI)"},
        BadLine{"inb 0x10000", "inb: port '0x10000' is out of range (at most 0xffff)"},
        BadLine{"outb 0x3f8 0x100", "outb: value '0x100' is out of range (at most 0xff)"},
        BadLine{"readl 0xfe000001", "readl: address 0xfe000001 is not aligned to 4 bytes"},
        BadLine{"machine z80", "machine: no machine 'z80' (pc, bare)"},
        // Host files: whole and up to the size cap, so a folder or an endless device is one refusal.
        BadLine{"write ttyS0 -f /", "write: cannot read '/': it is a folder"},
        // Refused by the size cap it reaches: pipes and devices that end are read like files.
        BadLine{"write ttyS0 -f /dev/zero",
                "write: cannot read '/dev/zero': larger than 64 MiB (a device that "
                "never ends, such as /dev/zero, is refused here too)"},
        BadLine{"write ttyS0 -f /proc/self/mem", "write: cannot read '/proc/self/mem': Input/output error"},
        BadLine{"write ttyS0 -f /nonexistent/x",
                "write: cannot read '/nonexistent/x': No such file or directory"},
        BadLine{"modinfo /", "modinfo: /: not a regular file"},
        BadLine{"modinfo /dev/zero", "modinfo: /dev/zero: not a regular file"},
        BadLine{"modinfo /" + std::string(300, 'a'),
                "modinfo: /" + std::string(300, 'a') + ": File name too long (-2 No such file or directory)"},
        BadLine{"machine pc log_buf_len=1k", "machine: log_buf_len must be at least 4k"},
        BadLine{"machine pc checks=maybe", "machine: checks must be on or off, not 'maybe'"},
        BadLine{"trace on limit=0", "trace: limit=0 would keep nothing (trace off stops the trace)"}));

// A far end that hangs up when its carrier drops: ttyS1 held open on a cable without clocal,
// ttyS0 closed. A refused line that opened and closed ttyS0 on the user's behalf would drop
// ttyS0's DTR, which ttyS1 sees as carrier loss, and hang ttyS1 up.
class RefusedLineBesideAHeldPortTest : public testing::LabTest,
                                       public ::testing::WithParamInterface<BadLine> {
protected:
    void SetUp() override { run("cable com1 com2\ninsmod 8250\nopen ttyS1\nstty -F ttyS1 -clocal\n"); }
};

TEST_P(RefusedLineBesideAHeldPortTest, NeitherOpensNorHangsUpAnything) {
    const std::string before = snapshot();
    const std::string shown = refusal_of(GetParam().line);
    EXPECT_EQ(shown, "bad.lab:1: " + GetParam().error);
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "more than one line";
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(output_of("read ttyS1"), "ttyS1: 0 bytes\n") << "ttyS1 was hung up";
}

// A line that does open ttyS0 for the call hangs ttyS1 up, and the snapshot sees it.
TEST_F(RefusedLineBesideAHeldPortTest, SnapshotSeesTheHangUp) {
    const std::string before = snapshot();
    run("stty -F ttyS0 9600");
    EXPECT_NE(snapshot(), before);
    EXPECT_EQ(output_of("read ttyS1"), "ttyS1: 0 bytes (end of file: hung up)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedLineBesideAHeldPortTest,
    ::testing::Values(
        // Commands that open a port nobody holds for the call: nothing is opened for a bad line.
        BadLine{"stty -F ttyS0 9600 bogusword", "stty: unknown setting 'bogusword'"},
        BadLine{"stty -F ttyS0 9600 min", "stty: missing argument to 'min'"},
        BadLine{"stty -F ttyS0 9600 intr ^^^",
                "stty: invalid character '^^^' for intr (^C, ^?, ^-, one "
                "character or a number)"},
        BadLine{"stty -F ttyS0 -a 9600",
                "stty: the options for verbose output and for changing settings are mutually exclusive"},
        BadLine{"stty -F ttyS0 1234567", "stty: invalid speed '1234567' (not a standard rate)"},
        BadLine{"stty -F ttyS0 -g 9600",
                "stty: the options for verbose output and for changing settings are mutually exclusive"},
        BadLine{"stty -F ttyS0 -a -g",
                "stty: the options for verbose and stty-readable output styles are mutually exclusive"},
        BadLine{
            "stty -F ttyS0 500:5:cbd:8a3b",
            "stty: invalid saved settings '500:5:cbd:8a3b' (as 'stty -g' prints them: four flag words and "
            "32 control characters, in hex, separated by ':')"},
        BadLine{"stty -F ttyS0 "
                "500:5:cbd:8a3b:3:1c:7f:15:4:0:1:0:11:13:1a:0:12:f:17:16:0:0:0:0:100:0:0:0:0:0:0:0:0:0:0:0",
                "stty: invalid saved settings "
                "'500:5:cbd:8a3b:3:1c:7f:15:4:0:1:0:11:13:1a:0:12:f:17:16:0:0:0:0:100:0:0:0:0:0:0:0:0:0:0:0':"
                " bad field '100'"},
        BadLine{"counters ttyS0 BADWORD", "counters: unknown device 'BADWORD'"},
        BadLine{"counters ttyS1 ttyS0 ttyS99", "counters: unknown device 'ttyS99' (ttyS0 to ttyS31)"},
        BadLine{"setserial ttyS0 bogus", "setserial: unknown word 'bogus'"},
        BadLine{"setserial ttyS0 spd_hi irq", "setserial: missing value after 'irq'"},
        BadLine{"setserial -x ttyS0", "setserial: unknown option '-x' (-a, -G, -b)"},
        // Commands that work on a port the lab holds open: ttyS0 is not, and stays closed.
        BadLine{"modem ttyS0 set DTR", "modem: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"break ttyS0", "break: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"write ttyS0 hi", "write: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"read ttyS0", "read: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"wait ttyS0 bytes 1", "wait: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"close ttyS0", "close: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"transfer ttyS1 ttyS0 size=1K", "transfer: ttyS0 is not open (open ttyS0 first)"},
        BadLine{"open ttyS0 bogus", "open: unexpected argument 'bogus' (nonblock, raw)"},
        BadLine{"port ttyS0 extra", "port: unexpected argument 'extra'"},
        BadLine{"regs ttyS0 extra", "regs: unexpected argument 'extra'"},
        // And on the held port, a bad word refuses the line before any call on it.
        BadLine{"modem ttyS1 clear DTR set BOGUS",
                "modem: 'BOGUS' is not a line the port drives (DTR RTS OUT1 OUT2 LOOP)"},
        BadLine{"break ttyS1 5parsecs",
                "break: bad time '5parsecs': unknown unit 'parsecs' (units: ns, us, ms, s, min)"},
        BadLine{"break ttyS1 on off", "break: unexpected argument 'off'"},
        BadLine{"write ttyS1 -f /", "write: cannot read '/': it is a folder"},
        BadLine{"read ttyS1 5 within", "read: 'within' needs a time"},
        BadLine{"read ttyS1 0", "read: count must not be 0"},
        BadLine{"wait ttyS1 bytes 5 within", "wait: 'within' needs a time"},
        BadLine{"wait ttyS1 CTS maybe", "wait: expected on or off, got 'maybe'"},
        BadLine{"transfer ttyS1 ttyS1 size=1K", "transfer: sender and receiver are the same file"},
        BadLine{"close ttyS1 ttyS0", "close: unexpected argument 'ttyS0'"}));

// A load the kernel refuses leaves nothing loaded and says why in one line.
class RefusedLoadTest : public testing::LabTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(RefusedLoadTest, LeavesNothingLoaded) {
    const std::string before = snapshot();
    EXPECT_EQ(refusal_of(GetParam().line, "demo.lab"), "demo.lab:1: " + GetParam().error);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(lab.machine().kernel_machine().modules().names().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Loads, RefusedLoadTest,
    ::testing::Values(
        BadLine{"insmod 8250 foo=1",
                "insmod: could not insert module 8250: Unknown parameter `foo' (-22 Invalid argument)"},
        BadLine{"insmod 8250 nr_uarts=abc",
                "insmod: could not insert module 8250: `abc' invalid for parameter `nr_uarts' (-22 Invalid "
                "argument)"},
        BadLine{"insmod 8250 probe_rsa=1,2,3,4,5",
                "insmod: could not insert module 8250: `1,2,3,4,5' invalid for parameter `probe_rsa' (-22 "
                "Invalid argument)"}));

}  // namespace
}  // namespace lab
