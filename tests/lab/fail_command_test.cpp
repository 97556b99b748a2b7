// 'fail': a kernel service fails on the call the user names, with its own error or the one
// given, and the listing says what is planned and what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using ::testing::HasSubstr;

class FailCommandTest : public testing::LabTest {};

// Worked count: opening ttyS0 is request-irq call 1, the first open of ttyS1 is call 2 and fails
// with the service's own -16, and the retry is call 3 and succeeds. That gives "3 calls, 1
// failed", and nth plans only one failure, so nothing is left planned.
TEST_F(FailCommandTest, NthCallFailsOnceWithTheServicesError) {
    run("insmod 8250\nfail request-irq nth=2");
    run("open ttyS0");
    EXPECT_EQ(refusal_of("open ttyS1"), "bad.lab:1: open: cannot open ttyS1 (-16 Device or resource busy)");
    run("open ttyS1");
    EXPECT_THAT(output_of("fail"), HasSubstr("request-irq      3 calls, 1 failed: no failures planned\n"));
}

// The listing is read before any call, so it shows 0 calls and the given EIO in place of the
// service's own error. Two refusals in a row show that "always" does not wear off, and the final
// open must succeed once the plan is cleared.
TEST_F(FailCommandTest, AlwaysFailsUntilClearedWithTheErrorGiven) {
    run("insmod 8250\nfail request-irq always error=EIO");
    EXPECT_THAT(output_of("fail"),
                HasSubstr("request-irq      0 calls, 0 failed: every call (-5 Input/output error)\n"));
    EXPECT_EQ(refusal_of("open ttyS0"), "bad.lab:1: open: cannot open ttyS0 (-5 Input/output error)");
    EXPECT_EQ(refusal_of("open ttyS0"), "bad.lab:1: open: cannot open ttyS0 (-5 Input/output error)");
    run("fail clear request-irq\nopen ttyS0");
}

TEST_F(FailCommandTest, AFailedRegionClaimLosesThePortAtLoad) {
    // ttyS0's region is the first claim the driver makes on the legacy PC.
    run("fail region nth=1\ninsmod 8250");
    // Only ttyS1's region at 0x2f8 stays claimed, yet ttyS0 is still listed by setserial with its
    // UART unknown.
    EXPECT_EQ(output_of("cat /proc/ioports"), "02f8-02ff : serial\n");
    EXPECT_EQ(output_of("setserial ttyS0"), "/dev/ttyS0, UART: unknown, Port: 0x03f8, IRQ: 4\n");
}

TEST_F(FailCommandTest, ProbabilityFailsTheSameCallsForTheSameSeed) {
    // "machine pc" comes first in each round so both rounds start from the same machine before the
    // same probabilistic plan is set.
    const auto failures = [&](const char* seed) {
        run("machine pc");
        run(std::string("fail allocation probability=50% seed=") + seed);
        // Six load-and-unload rounds give the allocation service enough calls for the seeded
        // choice to fail some of them and pass others.
        for (int line = 0; line < 6; ++line) session.run_line("insmod 8250\nrmmod 8250", Location{"try", 0});
        return output_of("fail");
    };
    const std::string first = failures("11");
    EXPECT_THAT(first, HasSubstr("probability 0.5 seed 11 (-12 Cannot allocate memory)"));
    // The whole listing must match, so the call and failure counts are checked along with the plan
    // line.
    EXPECT_EQ(failures("11"), first);
}

// A rejected fail line and the text expected after the "bad.lab:1: fail: " prefix.
struct RefusedFail {
    std::string line;
    std::string error;
};

void PrintTo(const RefusedFail& row, std::ostream* out) { *out << row.line; }

class RefusedFailTest : public FailCommandTest, public ::testing::WithParamInterface<RefusedFail> {
protected:
    // A failure already planned and spent before insmod gives each refused line existing fail
    // state that it must leave alone.
    void SetUp() override { run("fail add-port nth=2\ninsmod 8250"); }
};

TEST_P(RefusedFailTest, GivesOneErrorAndPlansNothing) {
    // Machine state and the fail listing are taken together, so a refused line can change neither
    // the machine nor the plans.
    const std::string before = snapshot() + output_of("fail");
    EXPECT_EQ(refusal_of(GetParam().line), "bad.lab:1: fail: " + GetParam().error);
    EXPECT_EQ(snapshot() + output_of("fail"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedFailTest,
    ::testing::Values(
        RefusedFail{"fail kmalloc nth=1",
                    "no service 'kmalloc' (allocation, device-alloc, device-add, "
                    "driver-register, region, mapping, request-irq, add-port)"},
        RefusedFail{"fail region", "give one of nth=N, always or probability=P seed=S (fail region nth=1)"},
        RefusedFail{"fail region nth=1 always",
                    "give one of nth=N, always or probability=P seed=S (fail region nth=1)"},
        RefusedFail{"fail region nth=0", "nth counts from 1 (the next call)"},
        RefusedFail{"fail region nth=x", "bad nth 'x'"},
        RefusedFail{"fail region nth=1 seed=3", "seed= goes with probability="},
        RefusedFail{"fail region probability=0.5",
                    "probability= needs seed=S (the same seed fails the same calls)"},
        RefusedFail{"fail region probability=1.5 seed=1", "bad probability '1.5' (0 to 1, or 0% to 100%)"},
        RefusedFail{"fail region probability=nan seed=1", "bad probability 'nan' (0 to 1, or 0% to 100%)"},
        RefusedFail{"fail region nth=1 error=EWHAT",
                    "bad error 'EWHAT' (1 to 4095, or one of EPERM EIO ENXIO EAGAIN ENOMEM EBUSY ENODEV "
                    "EINVAL ENOSPC ETIMEDOUT)"},
        RefusedFail{"fail region nth=1 error=0",
                    "bad error '0' (1 to 4095, or one of EPERM EIO ENXIO EAGAIN ENOMEM EBUSY ENODEV EINVAL "
                    "ENOSPC ETIMEDOUT)"},
        RefusedFail{"fail region always count=2",
                    "unknown setting 'count' (known: nth, probability, seed, error)"},
        RefusedFail{"fail clear region now", "unexpected argument 'now'"},
        RefusedFail{"fail clear nothing",
                    "no service 'nothing' (allocation, device-alloc, device-add, "
                    "driver-register, region, mapping, request-irq, add-port)"}));

}  // namespace
}  // namespace lab
