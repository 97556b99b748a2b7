// Ctrl-C during a long command: the command stops at the instant the machine had reached, says
// how far it got in one error line, a script stops with status 130, and the machine is intact.
// Ctrl-C is raised here by a machine event at a chosen virtual instant, as the SIGINT handler
// would raise it from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/interruption.h"

namespace lab {
namespace {

using namespace std::chrono_literals;

constexpr sim::hw::Duration ctrl_c_after = 1500ms;

struct LongLine {
    std::string setup;  // after both ends are open at 9600
    std::string line;
    std::string error;  // after "long.lab:1: "
};

void PrintTo(const LongLine& row, std::ostream* out) { *out << row.line.substr(0, 40); }

class InterruptedCommandTest : public testing::LabTest, public ::testing::WithParamInterface<LongLine> {
protected:
    void SetUp() override {
        run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nstty -F ttyS0 9600 raw -echo\n"
            "stty -F ttyS1 9600 raw -echo\nrun 10ms\nread ttyS0\nread ttyS1\n");
    }
    void TearDown() override { take_interrupt(); }

    // Ctrl-C comes `after` from now, in machine time.
    void press_ctrl_c_after(sim::hw::Duration after) {
        lab.machine().kernel_machine().events().schedule_after(after, [] { raise_interrupt(); });
    }
    sim::hw::TimePoint now() { return lab.machine().kernel_machine().now(); }
};

TEST_P(InterruptedCommandTest, StopsAtTheInstantAndSaysHowFarItGot) {
    run(GetParam().setup);
    const auto start = now();
    press_ctrl_c_after(ctrl_c_after);
    captured.errors.clear();
    EXPECT_EQ(session.run_script(GetParam().line, "long.lab"), exit_status::interrupted);
    EXPECT_EQ(captured.errors, "long.lab:1: " + GetParam().error + "\n");
    EXPECT_EQ(now() - start, ctrl_c_after) << "the machine ran on past Ctrl-C";
    EXPECT_FALSE(interrupt_pending()) << "the session did not take Ctrl-C back";
    // Intact: both ends still open, no break left on, and the next line runs as usual.
    EXPECT_EQ(lab.machine().open_files().size(), 2u);
    EXPECT_FALSE(lab.machine().hardware().chip("com1")->chip->break_active());
    run("modem ttyS1 set RTS\nwrite ttyS1 ok\nread ttyS0 2 within 1s\nrun 1s");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InterruptedCommandTest,
    ::testing::Values(
        LongLine{"", "run 1000s", "run: interrupted at 1.500s of 1000.000s"},
        LongLine{"", "wait ttyS0 bytes 5 within 10s",
                 "wait: ttyS0 bytes 5: interrupted at 1.500s of 10.000s (0 there)"},
        LongLine{"", "wait ttyS0 DSR off",
                 "wait: ttyS0 DSR off: interrupted at 1.500s of 10.000s (still on)"},
        LongLine{"", "read ttyS0 5 within 60s",
                 "read: ttyS0: read interrupted at 1.500s of 60.000s, 0 of 5 bytes"},
        LongLine{"", "break ttyS0 5s",
                 "break: ttyS0: break interrupted at 1.500s of 5.000s (the break is over)"},
        // A write sleeping for room: the far end holds CTS off, so the ring stays full.
        LongLine{"stty -F ttyS0 crtscts\nmodem ttyS1 clear RTS", "write ttyS0 " + std::string(6000, 'x'),
                 "write: ttyS0: write interrupted at 1.500s of 10.000s, 4095 of 6000 bytes taken"},
        LongLine{"", "transfer ttyS0 ttyS1 size=64K",
                 "transfer: interrupted at 1.494s of 600.000s: 1432 of 65536 bytes arrived (sent 5535; the "
                 "4095 still queued in ttyS0 were dropped)"}));

// An interrupted transfer writes nothing more: what it had queued in the sending port is dropped
// (and counted in its line), so only what the UART itself already held still goes out.
TEST_F(InterruptedCommandTest, TransferDropsWhatItHadQueuedAndSendsNothingMore) {
    press_ctrl_c_after(ctrl_c_after);
    captured.errors.clear();
    EXPECT_EQ(session.run_script("transfer ttyS0 ttyS1 size=64K", "long.lab"), exit_status::interrupted);
    EXPECT_NE(captured.errors.find("were dropped"), std::string::npos) << captured.errors;

    auto& core = lab.machine().serial_core();
    const sim::kernel::FileHandle sender = *lab.machine().open_file(0);
    EXPECT_EQ(core.output_pending(sender).value(), 0u);
    const std::uint32_t sent_at_ctrl_c = core.get_counters(sender)->tx_chars;
    run("run 5s");
    // The 16550A's transmit FIFO holds at most 16 characters.
    EXPECT_LE(core.get_counters(sender)->tx_chars - sent_at_ctrl_c, 16u);
}

// Ctrl-C that came between two statements stops the line before the next one.
TEST_F(InterruptedCommandTest, BetweenStatementsTheNextDoesNotRun) {
    raise_interrupt();
    captured.output.clear();
    captured.errors.clear();
    EXPECT_EQ(session.run_script("time\ntime", "long.lab"), exit_status::interrupted);
    EXPECT_EQ(captured.errors, "long.lab:1: interrupted\n");
    EXPECT_EQ(captured.output, "");
    EXPECT_FALSE(interrupt_pending());
}

// At the prompt (no script), the interrupted command's own line is all that is said; nothing
// is added for a command that had finished, and the flag is taken back either way.
TEST_F(InterruptedCommandTest, AtThePromptTheLineEndsAndTheNextRuns) {
    press_ctrl_c_after(ctrl_c_after);
    captured.errors.clear();
    EXPECT_FALSE(session.run_line("run 10s; time", Location{}));
    EXPECT_EQ(captured.errors, "run: interrupted at 1.500s of 10.000s\n");
    EXPECT_TRUE(session.interrupted());
    EXPECT_TRUE(session.run_line("time", Location{}));
    EXPECT_FALSE(session.interrupted());
}

// A -c string stops with the shell's status for SIGINT too.
TEST_F(InterruptedCommandTest, CommandStringsStopWithStatus130) {
    press_ctrl_c_after(ctrl_c_after);
    captured.errors.clear();
    EXPECT_EQ(session.run_command_string("run 2s; run 2s"), exit_status::interrupted);
    EXPECT_EQ(captured.errors, "-c:1: run: interrupted at 1.500s of 2.000s\n");
}

}  // namespace
}  // namespace lab
