// Fault plans: which calls fail, with which error, and that the count of calls goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/base/faults.h"

namespace sim::kernel {
namespace {

// Calls check `calls` times and records 0 for each call that passes (nullopt) and the returned
// negative error for each call that fails.
std::vector<int> outcomes(FaultInjector& faults, FaultPoint point, int calls) {
    std::vector<int> seen;
    for (int i = 0; i < calls; ++i) seen.push_back(faults.check(point).value_or(0));
    return seen;
}

TEST(FaultInjectorTest, PlansFailTheCallsTheyName) {
    FaultInjector faults;
    faults.check(FaultPoint::request_irq);  // calls before the plan do not count towards it
    // fail_nth counts from the plan, so the call made just before does not count, and the third
    // call after it fails with request_irq's default -busy.
    faults.fail_nth(FaultPoint::request_irq, 3);
    EXPECT_EQ(outcomes(faults, FaultPoint::request_irq, 4), (std::vector<int>{0, 0, -kerr::busy, 0}));

    // An error of 0 keeps the point's own default, -nomem for ioremap, and the count of 2 fails
    // the next two calls only.
    faults.fail_next(FaultPoint::ioremap, 0, 2);
    EXPECT_EQ(outcomes(faults, FaultPoint::ioremap, 3), (std::vector<int>{-kerr::nomem, -kerr::nomem, 0}));

    // A positive error is taken as the number and reported negated.
    faults.fail_always(FaultPoint::platform_device_add, 19);
    EXPECT_EQ(outcomes(faults, FaultPoint::platform_device_add, 2),
              (std::vector<int>{-kerr::nodev, -kerr::nodev}));
    faults.clear(FaultPoint::platform_device_add);
    EXPECT_EQ(outcomes(faults, FaultPoint::platform_device_add, 1), (std::vector<int>{0}));

    // Points are independent.
    faults.fail_next(FaultPoint::request_region);
    EXPECT_EQ(faults.check(FaultPoint::platform_driver_register), std::nullopt);
    EXPECT_EQ(faults.check(FaultPoint::request_region), -kerr::busy);
    // calls counts all five request_irq checks, including the one made before the plan. failures
    // counts only the one planned failure.
    EXPECT_EQ(faults.calls(FaultPoint::request_irq), 5u);
    EXPECT_EQ(faults.failures(FaultPoint::request_irq), 1u);
    faults.fail_next(FaultPoint::allocation);
    // clear_all also drops the fail_next still pending on allocation.
    faults.clear_all();
    EXPECT_EQ(faults.check(FaultPoint::allocation), std::nullopt);
}

TEST(FaultInjectorTest, RandomPlansFailAboutTheirShareAndRepeatForTheSameSeed) {
    const auto run = [](double probability, std::uint32_t seed) {
        FaultInjector faults;
        // A random plan fails with -io. At 0.25 over 1000 calls about 250 fail, and the band from
        // 180 to 320 leaves room for the seed's draw.
        faults.fail_randomly(FaultPoint::allocation, probability, seed, 5);
        return outcomes(faults, FaultPoint::allocation, 1000);
    };
    const auto first = run(0.25, 7);
    EXPECT_EQ(run(0.25, 7), first);
    // The same seed must repeat the sequence exactly, and seed 8 must give a different one.
    EXPECT_NE(run(0.25, 8), first);
    const auto failed = std::count(first.begin(), first.end(), -kerr::io);
    EXPECT_GT(failed, 180);
    EXPECT_LT(failed, 320);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0) + failed, 1000);
    // The end points are exact: probability 0 never fails and 1 fails every call.
    EXPECT_EQ(run(0.0, 7), std::vector<int>(1000, 0));
    EXPECT_EQ(run(1.0, 7), std::vector<int>(1000, -kerr::io));
}

TEST(FaultInjectorTest, PlanViewShowsWhatIsPlannedAndClearForgetsIt) {
    FaultInjector faults;
    faults.check(FaultPoint::request_irq);
    // After one call, fail_nth with 2 shows in at_call as absolute call number 3, with
    // request_irq's default error. The random plan sits beside it in the same view.
    faults.fail_nth(FaultPoint::request_irq, 2);
    faults.fail_randomly(FaultPoint::request_irq, 0.5, 3);
    FaultPlanView view = faults.plan_view(FaultPoint::request_irq);
    EXPECT_TRUE(view.planned());
    EXPECT_EQ(view.at_call, (std::vector<std::pair<unsigned, int>>{{3u, -kerr::busy}}));
    EXPECT_EQ(view.probability, 0.5);
    EXPECT_EQ(view.seed, 3u);
    EXPECT_EQ(view.calls, 1u);
    // One clear forgets both plans on the point.
    faults.clear(FaultPoint::request_irq);
    EXPECT_FALSE(faults.plan_view(FaultPoint::request_irq).planned());
    EXPECT_FALSE(faults.plan_view(FaultPoint::ioremap).planned());
}

}  // namespace
}  // namespace sim::kernel
