// A machine with several processors from the lab: which processor serves a line (as /proc/irq/N
// shows and takes it), the per-processor columns of /proc/interrupts, and commands run on a
// chosen processor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/completion/completion.h"

namespace lab {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProcessorsTest : public testing::LabTest {
protected:
    // Two ports cabled together on lines 4 and 3, on a machine with four processors.
    void SetUp() override {
        // The trailing reads take whatever arrived during the 10ms, before any test counts
        // interrupts.
        run("machine pc cpus=4 seed=3\ncable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\n"
            "stty -F ttyS0 9600 raw -echo\nstty -F ttyS1 9600 raw -echo\nrun 10ms\nread ttyS0\nread ttyS1\n");
    }
    std::string affinity_list(unsigned line) {
        return output_of("cat /proc/irq/" + std::to_string(line) + "/smp_affinity_list");
    }
    // The count in processor `cpu`'s column of /proc/interrupts for `line`.
    unsigned long long count_on(unsigned line, unsigned cpu) {
        const std::string table = output_of("cat /proc/interrupts");
        const std::string label = (line < 10 ? "  " : " ") + std::to_string(line) + ":";
        // The leading newline ties the match to the start of a row.
        const auto row = table.find("\n" + label);
        if (row == std::string::npos) return ~0ull;
        // Reads from just past the label, so the first number read is CPU0's count.
        std::istringstream words(table.substr(row + 1 + label.size()));
        unsigned long long count = 0;
        // Reads cpu + 1 numbers and keeps the last: for cpu 2 it reads CPU0, CPU1 and CPU2 and
        // returns CPU2's.
        for (unsigned column = 0; column <= cpu; ++column) words >> count;
        return count;
    }
};

struct AffinityWrite {
    std::string line;    // the lab line that sets line 4's processors
    std::string list;    // smp_affinity_list then
    std::string mask;    // smp_affinity then
    // The lowest processor in the list: for 1-3 the mask is e (bits 1, 2 and 3, 2 + 4 + 8 = 14)
    // and the line is served on CPU1.
    unsigned served_on;  // the processor that serves it
};

// Prints the row by the lab line it runs.
void PrintTo(const AffinityWrite& row, std::ostream* out) { *out << row.line; }

class AffinityWriteTest : public ProcessorsTest, public ::testing::WithParamInterface<AffinityWrite> {};

TEST_P(AffinityWriteTest, MovesTheLineAndItsInterruptsToTheLowestProcessorNamed) {
    EXPECT_EQ(affinity_list(4), "0\n") << "line 4 starts on processor 4 % 4";
    run(GetParam().line);
    EXPECT_EQ(affinity_list(4), GetParam().list);
    EXPECT_EQ(output_of("cat /proc/irq/4/smp_affinity"), GetParam().mask);
    EXPECT_EQ(affinity_list(3), "3\n") << "only the line named moves";

    const unsigned cpu = GetParam().served_on;
    const auto before = count_on(4, cpu);
    const auto before_on_0 = count_on(4, 0);
    run("write ttyS1 \"ping\"\nread ttyS0 4 within 1s\n");
    EXPECT_GT(count_on(4, cpu), before) << "the receive interrupts of ttyS0 counted on CPU" << cpu;
    // Skipped when the serving processor is CPU0, where the count is expected to rise rather than
    // stay.
    if (cpu != 0) {
        EXPECT_EQ(count_on(4, 0), before_on_0) << "and none on CPU0";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Forms, AffinityWriteTest, ::testing::Values(
    AffinityWrite{"echo 2 > /proc/irq/4/smp_affinity_list", "2\n", "4\n", 2},
    AffinityWrite{"echo 1-3 > /proc/irq/4/smp_affinity_list", "1-3\n", "e\n", 1},
    AffinityWrite{"echo 3,1 > /proc/irq/4/smp_affinity_list", "1,3\n", "a\n", 1},
    AffinityWrite{"echo c > /proc/irq/4/smp_affinity", "2-3\n", "c\n", 2},
    AffinityWrite{"echo 0F > /proc/irq/4/smp_affinity", "0-3\n", "f\n", 0},
    AffinityWrite{"irq 4 affinity 3", "3\n", "8\n", 3},
    AffinityWrite{"irq 4 affinity 0,2-3", "0,2-3\n", "d\n", 0},
    // Processors the machine lacks beside ones it has: the line goes to those it has.
    AffinityWrite{"echo 0-7 > /proc/irq/4/smp_affinity_list", "0-3\n", "f\n", 0},
    AffinityWrite{"echo 2,5-31 > /proc/irq/4/smp_affinity_list", "2\n", "4\n", 2},
    AffinityWrite{"echo ff > /proc/irq/4/smp_affinity", "0-3\n", "f\n", 0},
    AffinityWrite{"irq 4 affinity 3-7", "3\n", "8\n", 3}));
// clang-format on

struct RefusedAffinity {
    std::string line;
    // The expected text as refusal_of returns it, with the script name and line.
    std::string error;  // the whole error line
};

void PrintTo(const RefusedAffinity& row, std::ostream* out) { *out << row.line; }

class RefusedAffinityTest : public ProcessorsTest, public ::testing::WithParamInterface<RefusedAffinity> {};

TEST_P(RefusedAffinityTest, SaysWhatIsWrongAndChangesNothing) {
    run("irq 4 affinity 1");
    const std::string before = snapshot() + affinity_list(4) + output_of("cat /proc/irq/4/smp_affinity");
    EXPECT_EQ(refusal_of(GetParam().line), GetParam().error);
    EXPECT_EQ(snapshot() + affinity_list(4) + output_of("cat /proc/irq/4/smp_affinity"), before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Values, RefusedAffinityTest, ::testing::Values(
    // Only processors the machine does not have, an empty mask, garbage.
    RefusedAffinity{"echo 4 > /proc/irq/4/smp_affinity_list",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity_list (-22 Invalid argument)"},
    RefusedAffinity{"echo 4-7 > /proc/irq/4/smp_affinity_list",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity_list (-22 Invalid argument)"},
    RefusedAffinity{"echo 0-32 > /proc/irq/4/smp_affinity_list",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity_list (-22 Invalid argument)"},
    RefusedAffinity{"echo f0 > /proc/irq/4/smp_affinity",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity (-22 Invalid argument)"},
    RefusedAffinity{"echo 10 > /proc/irq/4/smp_affinity",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity (-22 Invalid argument)"},
    RefusedAffinity{"echo 0 > /proc/irq/4/smp_affinity",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity (-22 Invalid argument)"},
    RefusedAffinity{"echo > /proc/irq/4/smp_affinity_list",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity_list (-22 Invalid argument)"},
    RefusedAffinity{"echo 3-1 > /proc/irq/4/smp_affinity_list",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity_list (-22 Invalid argument)"},
    RefusedAffinity{"echo 1,,2 > /proc/irq/4/smp_affinity_list",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity_list (-22 Invalid argument)"},
    RefusedAffinity{"echo 0x2 > /proc/irq/4/smp_affinity",
                    "bad.lab:1: echo: write error on /proc/irq/4/smp_affinity (-22 Invalid argument)"},
    RefusedAffinity{"irq 4 affinity 7",
                    "bad.lab:1: irq: bad processor list '7' (CPU numbers 0 to 3, as 0,2-3) (-22 Invalid argument)"},
    RefusedAffinity{"irq 4 affinity one",
                    "bad.lab:1: irq: bad processor list 'one' (CPU numbers 0 to 3, as 0,2-3) (-22 Invalid argument)"},
    RefusedAffinity{"irq 4096 affinity 1",
                    "bad.lab:1: irq: interrupt line '4096' is out of range (at most 4095)"},
    RefusedAffinity{"irq 4 affinty 1",
                    "bad.lab:1: irq: unknown word 'affinty' (irq N affinity [CPU,...])"}));
// clang-format on

// A chip wired above the PC's sixteen lines: its line gets /proc/irq/N when the driver requests it
// (at open), keeps it after, and moves to the processor named there.
class LineAboveSixteenTest : public testing::LabTest {};

TEST_F(LineAboveSixteenTest, GetsItsProcFilesWhenItsHandlerIsRequested) {
    run("machine pc cpus=2\nchip add 16550A io=0x3e8 irq=20\ninsmod 8250\n");
    EXPECT_EQ(refusal_of("cat /proc/irq/20/smp_affinity_list"),
              "bad.lab:1: cat: /proc/irq/20/smp_affinity_list (-2 No such file or directory)");
    run("open ttyS2\necho 1 > /proc/irq/20/smp_affinity_list\n");
    EXPECT_EQ(output_of("cat /proc/irq/20/smp_affinity_list"), "1\n");
    EXPECT_EQ(output_of("cat /proc/irq/20/smp_affinity"), "2\n");
    run("close ttyS2\nopen ttyS2\n");
    EXPECT_EQ(output_of("cat /proc/irq/20/smp_affinity_list"), "1\n") << "kept, and made once";
}

TEST_F(ProcessorsTest, ProcInterruptsHasAColumnPerProcessor) {
    run("irq 3 affinity 2");
    std::vector<unsigned long long> before;
    for (unsigned cpu = 0; cpu < 4; ++cpu) before.push_back(count_on(3, cpu));
    run("write ttyS0 \"pong\"\nread ttyS1 4 within 1s\n");
    const std::string table = output_of("cat /proc/interrupts");
    EXPECT_THAT(table, StartsWith("           CPU0       CPU1       CPU2       CPU3\n"));
    // NMI's row has a count for each of the four processors.
    EXPECT_THAT(table, HasSubstr("\nNMI:          0          0          0          0\n"));
    for (unsigned cpu = 0; cpu < 4; ++cpu) {
        if (cpu == 2) {
            EXPECT_GT(count_on(3, cpu), before[cpu]) << table;
        } else {
            EXPECT_EQ(count_on(3, cpu), before[cpu]) << "CPU" << cpu << "\n" << table;
        }
    }
    EXPECT_THAT(output_of("irq"), HasSubstr("  affinity:  2 (served on CPU2); counts CPU0 "));
}

// Built by hand rather than through the fixture, so the machine has its default single processor.
TEST(ProcessorsOfOneCpu, ProcInterruptsKeepsItsSingleColumn) {
    CapturedConsole captured;
    Lab lab{captured.console};
    Session session{lab};
    lab.set_module_folders({LAB_MODULE_DIR});
    ASSERT_EQ(session.run_script("insmod 8250\nopen ttyS0\ncat /proc/interrupts\n", "one.lab"), 0)
        << captured.errors;
    // Compares from the header onward, so anything printed before the table is ignored.
    EXPECT_EQ(captured.output.substr(captured.output.find("           CPU0")),
              "           CPU0       \n  4:          1    IO-APIC-edge  serial\nNMI:          0\nERR:        "
              "  0\n");
}

// Counts processor switches: a command on cpu0 causes none, and each command on another processor
// switches there and back, so two such lines add at least four.
TEST_F(ProcessorsTest, OnRunsTheCommandOnTheProcessorNamed) {
    auto& processors = lab.machine().kernel_machine().processors();
    const auto switches = processors.switches();
    run("on cpu0 time");
    EXPECT_EQ(processors.switches(), switches) << "cpu0 is the lab's own";
    run("on cpu2 write ttyS1 \"from two\"\non cpu3 read ttyS0 8 within 1s");
    EXPECT_GE(processors.switches(), switches + 4) << "to each named processor and back";
    EXPECT_THAT(captured.output, HasSubstr("from two"));
    // After the lines the lab is back on processor 0.
    EXPECT_EQ(processors.current_index(), 0u);
}

// Reuses the refusal row of a lab line and its expected error.
class RefusedOnTest : public ProcessorsTest, public ::testing::WithParamInterface<RefusedAffinity> {};

// The snapshot before and after must match, so a refused line runs nothing.
TEST_P(RefusedOnTest, SaysWhatIsWrongAndRunsNothing) {
    const std::string before = snapshot();
    EXPECT_EQ(refusal_of(GetParam().line), GetParam().error);
    EXPECT_EQ(snapshot(), before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, RefusedOnTest, ::testing::Values(
    RefusedAffinity{"on cpu4 close ttyS0",
                    "bad.lab:1: on: no processor 'cpu4' (this machine has 4: cpu0 to cpu3) (-22 Invalid argument)"},
    RefusedAffinity{"on 1 close ttyS0",
                    "bad.lab:1: on: no processor '1' (this machine has 4: cpu0 to cpu3) (-22 Invalid argument)"},
    RefusedAffinity{"on cpu1",
                    "bad.lab:1: on: missing the processor or the command (on cpu1 open ttyS0)"},
    RefusedAffinity{"on cpu1 clsoe ttyS0", "bad.lab:1: on: unknown command 'clsoe'"},
    RefusedAffinity{"on cpu1 machine pc",
                    "bad.lab:1: on: 'machine' cannot run on one processor: it acts on the whole lab"},
    RefusedAffinity{"on cpu1 on cpu2 close ttyS0",
                    "bad.lab:1: on: 'on' cannot run on one processor: it acts on the whole lab"}));
// clang-format on

struct Offer {
    std::string line;
    std::vector<std::string> words;
};

// Quoted, so a trailing blank in the line shows in the test's name.
void PrintTo(const Offer& row, std::ostream* out) { *out << '"' << row.line << '"'; }

class ProcessorCompletionTest : public ProcessorsTest, public ::testing::WithParamInterface<Offer> {};

// Offers are compared in full and in order, processor names before the command's own words.
TEST_P(ProcessorCompletionTest, OffersTheProcessorsAndThenTheCommandsWords) {
    EXPECT_THAT(complete_line(lab, GetParam().line), ElementsAreArray(GetParam().words));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Lines, ProcessorCompletionTest, ::testing::Values(
    Offer{"on ", {"cpu0", "cpu1", "cpu2", "cpu3"}},
    Offer{"on cpu", {"cpu0", "cpu1", "cpu2", "cpu3"}},
    Offer{"on cpu1 clo", {"close"}},
    Offer{"on cpu1 chip ", {"add", "fault", "models", "plug", "remove", "unplug"}},
    Offer{"irq 1", {"1", "10", "11", "12", "13", "14", "15"}},
    Offer{"irq 4 ", {"affinity", "jitter=", "latency=", "seed="}},
    Offer{"irq 4 affinity ", {"0", "1", "2", "3"}}));
// clang-format on

}  // namespace
}  // namespace lab
