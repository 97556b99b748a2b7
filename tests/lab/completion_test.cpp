// Tab at the prompt: what each partly typed line is offered, asked of the same function the
// prompt's completion calls, on a machine with the driver loaded for two ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/completion/completion.h"

namespace lab {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

struct Offer {
    std::string line;  // what is typed before Tab
    std::vector<std::string> words;
};

void PrintTo(const Offer& row, std::ostream* out) { *out << '"' << row.line << '"'; }

class CompletionTest : public testing::LabTest, public ::testing::WithParamInterface<Offer> {
protected:
    void SetUp() override {
        run("insmod 8250 nr_uarts=2\nhost attach com2 baud=9600\nopen ttyS0\n"
            "board add rsa io=0x100 irq=5 name=rsa0");
    }
};

TEST_P(CompletionTest, OffersTheWordsTheCommandTakesThere) {
    EXPECT_THAT(complete_line(lab, GetParam().line), ElementsAreArray(GetParam().words));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, CompletionTest, ::testing::Values(
    // Command names, also after a ';'.
    Offer{"st", {"stty"}},
    Offer{"se", {"serve", "setserial"}},
    Offer{"run 1ms; mode", {"modem"}},
    Offer{"help con", {"concepts"}},
    // Subcommands, chip models, KEY= settings and their values; a key given is not offered again.
    Offer{"chip ", {"add", "fault", "models", "plug", "remove", "unplug"}},
    Offer{"chip add 16550", {"16550", "16550a"}},
    Offer{"chip add pc", {"pc87338"}},
    Offer{"chip add 16550a io=0x3e8 ", {"clock=", "gate=", "irq=", "name=", "trigger="}},
    Offer{"chip add 16550a io=0x3e8 g", {"gate="}},
    Offer{"chip add 16550a io=0x3e8 gate=", {"gate=none", "gate=out1", "gate=out2"}},
    Offer{"chip add 16550a io=0x3e8 trigger=l", {"trigger=level"}},
    Offer{"chip fault com1 dr", {"dr-stuck"}},
    Offer{"board ", {"add", "remove"}},
    Offer{"board add ", {"fourport", "hub6", "iirword", "mmio", "pc", "rsa"}},
    Offer{"board add mmio phys=0xfe000000 w", {"width="}},
    Offer{"board add mmio phys=0xfe000000 width=", {"width=1", "width=4"}},
    Offer{"board remove ", {"com1", "com2", "rsa0"}},
    Offer{"machine ", {"bare", "pc"}},
    Offer{"machine pc h", {"hz="}},
    // Placed chips (and the ttyS devices naming them) and hosts by name.
    Offer{"cable com2 lo", {"loopback"}},
    Offer{"cable r", {"remove", "rsa0"}},
    Offer{"host ", {"attach", "break", "detach", "lines", "read", "send", "set"}},
    Offer{"host read ", {"host0"}},
    Offer{"host lines host0 d", {"dcd=", "dsr="}},
    Offer{"host set host0 flow=", {"flow=none", "flow=rts"}},
    Offer{"fail re", {"region", "request-irq"}},
    Offer{"fail region ", {"always", "error=", "nth=", "probability=", "seed="}},
    Offer{"fail region always error=EN", {"error=ENODEV", "error=ENOMEM", "error=ENOSPC", "error=ENXIO"}},
    Offer{"trace show last ", {}},
    Offer{"trace on ", {"limit="}},
    Offer{"wave svg line.svg f", {"from"}},
    // Only the ttyS devices the driver registered (nr_uarts=2), and for commands on an open
    // file, only the open ones.
    Offer{"open ", {"ttyS0", "ttyS1"}},
    Offer{"stty -F ", {"ttyS0", "ttyS1"}},
    Offer{"close ", {"ttyS0"}},
    Offer{"read ttyS0 ", {"hex", "partial", "within"}},
    Offer{"read ttyS0 5 within ", {}},
    Offer{"modem ", {"ttyS0"}},
    Offer{"modem ttyS0 ", {"clear", "set"}},
    Offer{"modem ttyS0 set ", {"DTR", "LOOP", "OUT1", "OUT2", "RTS", "clear", "set"}},
    Offer{"modem ttyS0 set DTR clear O", {"OUT1", "OUT2"}},
    Offer{"wait ttyS0 ", {"CD", "CTS", "DSR", "RI", "bytes", "sent"}},
    Offer{"wait ttyS0 CTS ", {"off", "on", "within"}},
    Offer{"break ttyS0 o", {"off", "on"}},
    Offer{"transfer ttyS0 ttyS1 fi", {"file="}},
    // stty and setserial words, with their '-' and '^' forms.
    Offer{"stty -F ttyS0 cr", {"cr0", "cr1", "cr2", "cr3", "cread", "crtscts"}},
    Offer{"stty -F ttyS0 -crt", {"-crtscts"}},
    Offer{"stty ttyS1 -ix", {"-ixany", "-ixoff", "-ixon"}},
    Offer{"stty -F ttyS0 sp", {"speed"}},
    Offer{"stty -F ttyS0 intr ", {}},
    Offer{"setserial ttyS0 ^sk", {"^skip_test", "^skip_txen_test"}},
    Offer{"setserial ttyS0 spd_", {"spd_cust", "spd_hi", "spd_normal", "spd_shi", "spd_vhi", "spd_warp"}},
    Offer{"setserial ttyS0 uart 16550", {"16550", "16550A"}},
    Offer{"setserial ttyS0 uart 16C", {"16C950/954"}},
    // The machine's own files, a folder at a time.
    Offer{"cat /proc/tty/", {"/proc/tty/driver/"}},
    Offer{"cat /proc/tty/driver/", {"/proc/tty/driver/serial"}},
    Offer{"cat /sys/module/8250/parameters/nr", {"/sys/module/8250/parameters/nr_uarts"}},
    Offer{"echo 1 > /sys/module/8250/parameters/sh", {"/sys/module/8250/parameters/share_irqs"}},
    Offer{"ls /sys/module/8250/", {"/sys/module/8250/parameters/"}},
    Offer{"ls /p", {"/proc/"}},
    Offer{"insmod 8250 nr", {"nr_uarts="}},
    Offer{"insmod 8250 share_irqs=", {"share_irqs=0", "share_irqs=1"}},
    Offer{"rmmod ", {"8250"}},
    // Nothing where a word of the user's own comes, inside quotes or in a comment.
    Offer{"write ttyS0 \"unfini", {}},
    Offer{"run 1ms # st", {}},
    Offer{"nosuchcommand ", {}}));
// clang-format on

// The machine's /proc, not the host's: no process folders, no /proc/self.
TEST_F(CompletionTest, OffersTheMachinesProcNotTheHosts) {
    const auto offered = complete_line(lab, "cat /proc/");
    EXPECT_THAT(offered, Contains("/proc/tty/"));
    EXPECT_THAT(offered, Contains("/proc/ioports"));
    EXPECT_THAT(offered, Not(Contains("/proc/self/")));
    EXPECT_THAT(offered, Not(Contains("/proc/1/")));
}

TEST_F(CompletionTest, OffersEveryCommandForAnEmptyLine) {
    EXPECT_THAT(complete_line(lab, ""), ElementsAreArray(lab.commands().names()));
}

// Host files only where a host path is taken: a folder at a time, folders ending in '/'.
TEST_F(CompletionTest, OffersHostFilesWhereAHostPathIsExpected) {
    const auto folder = std::filesystem::path(::testing::TempDir()) / "completion_files";
    std::filesystem::create_directories(folder / "notes");
    std::ofstream(folder / "data.bin") << "x";
    const std::string prefix = folder.string() + "/";
    EXPECT_THAT(complete_line(lab, "write ttyS0 -f " + prefix),
                ElementsAreArray({prefix + "data.bin", prefix + "notes/"}));
    EXPECT_THAT(complete_line(lab, "transfer ttyS0 ttyS1 file=" + prefix + "d"),
                ElementsAreArray({"file=" + prefix + "data.bin"}));
    EXPECT_THAT(complete_line(lab, "cat " + prefix), IsEmpty());
}

// Before insmod there is no ttyS device; placing chips changes nothing about that.
TEST(CompletionBeforeTheDriver, OffersNoTtyS) {
    CapturedConsole captured;
    Lab lab{captured.console};
    EXPECT_THAT(complete_line(lab, "open "), IsEmpty());
    EXPECT_THAT(complete_line(lab, "cable "), ElementsAreArray({"com1", "com2", "remove"}));
}

}  // namespace
}  // namespace lab
