// The result type the substitute and the lab share: a failure keeps its own number and message
// through TRY, a success carries no error, and taking the value of a failure stops the machine.
#include "sim/kernel/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace sim::kernel {
namespace {

Result<int> number_or(int value, int negative_errno) {
    if (negative_errno != 0) return Error{negative_errno, "refused"};
    return value;
}

// Two steps whose failures differ; the one that fails first is what comes out.
Result<int> sum_of_two(int first_errno, int second_errno, int* steps_run) {
    const int first = TRY(number_or(1, first_errno));
    ++*steps_run;
    const int second = TRY(number_or(2, second_errno));
    ++*steps_run;
    return first + second;
}

Result<void> checked(int negative_errno) {
    TRY(number_or(0, negative_errno));
    return {};
}

TEST(ResultTest, TryForwardsTheFirstFailureUnchangedAndStopsThere) {
    struct Case {
        int first_errno, second_errno;
        int number;
        int steps_run;
    };
    for (const Case c : {Case{0, 0, 0, 2}, Case{-16, -22, -16, 0}, Case{0, -22, -22, 1}}) {
        int steps_run = 0;
        const Result<int> result = sum_of_two(c.first_errno, c.second_errno, &steps_run);
        EXPECT_EQ(result.error().number, c.number) << c.first_errno << " then " << c.second_errno;
        EXPECT_EQ(steps_run, c.steps_run) << c.first_errno << " then " << c.second_errno;
        EXPECT_EQ(result ? result.value() : 0, c.number == 0 ? 3 : 0);
        EXPECT_EQ(result.error().message, c.number == 0 ? "" : "refused");
    }
    EXPECT_TRUE(checked(0));
    EXPECT_EQ(checked(-5).error().number, -5);
}

// GCC 12 at -O2 (RelWithDebInfo) sees the Error alternative of a variant that holds the value as
// "maybe uninitialized" after get_if has ruled it out; the test reads only the active one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(ResultTest, ASuccessHasNoErrorAndMovesItsValueOut) {
    Result<std::unique_ptr<std::string>> made = std::make_unique<std::string>("ttyS0");
    ASSERT_TRUE(made);
    EXPECT_EQ(made.error().number, 0);
    EXPECT_TRUE(made.error().message.empty());
    const std::unique_ptr<std::string> taken = std::move(made).value();
    EXPECT_EQ(*taken, "ttyS0");
    const Result<void> converted = Result<int>(kernel_error(-19));
    EXPECT_EQ(converted.error().number, -19) << "a value's result passes its failure to a plain one";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(ResultDeathTest, TheValueOfAFailureStopsTheMachine) {
    const Result<int> failed = Error{-22, "bad speed"};
    EXPECT_DEATH((void)failed.value(), "value\\(\\) of a failed result: bad speed");
}

}  // namespace
}  // namespace sim::kernel
