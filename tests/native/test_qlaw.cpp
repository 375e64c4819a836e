#include <gtest/gtest.h>

#include <span>
#include <string>

#include "core/correction/qlaw.hpp"
#include "core/support/format.hpp"

using namespace orvik;

namespace {

// A right-hand side whose stages disagree (so every step's error grows with h) for its first
// `rough_attempts` steps, and is zero afterwards (error 0, always accepted).
struct RoughThenFlat {
    std::size_t rough_attempts;
    std::size_t calls = 0;

    void operator()(double, std::span<const double, 7>, std::span<double, 7> dy) {
        const std::size_t call = calls++;
        for (double& d : dy) d = 0.0;
        if (call < 7 * rough_attempts) dy[0] = static_cast<double>(call % 7);
    }
};

// Huge steps against a huge end time: every rejection divides h by exactly 10 and none comes
// near the 1e-6 floor, so only the count of consecutive rejections can end the run.
constexpr double H_INIT = 1e120, TF = 1e300, TOL = 1.0;
const QlawState Y0{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};

TEST(QlawPropagate, NinetyNineConsecutiveRejectionsAreTolerated) {
    RoughThenFlat rhs{99};
    auto run = qlaw_propagate_with(0.0, TF, Y0, H_INIT, TOL, 100000, rhs);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->time.size(), run->states.size());
    EXPECT_EQ(run->time.front(), 0.0);
    EXPECT_GE(run->time.back(), TF * (1 - 1e-15));
}

TEST(QlawPropagate, TheHundredthConsecutiveRejectionFails) {
    RoughThenFlat rhs{100};
    double h = H_INIT;
    for (int k = 0; k < 100; ++k) h = h * 0.1;
    auto run = qlaw_propagate_with(0.0, TF, Y0, H_INIT, TOL, 100000, rhs);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "100 consecutive rejected steps at t=0.000000 (h=" + fmt_fixed(h, 3) +
                               "); trajectory diverges");
    EXPECT_EQ(rhs.calls, 700u);
}

TEST(QlawPropagate, RecordsOnlyAcceptedStepsAndNeverReservesTheBudget) {
    RoughThenFlat rhs{3};
    auto run = qlaw_propagate_with(0.0, 50.0, Y0, 10.0, 1e-30, 1'000'000'000'000, rhs);
    ASSERT_TRUE(run.has_value()) << run.error();
    // Three rejections, then flat steps of 10·0.1³ growing fivefold until the end time.
    EXPECT_EQ(run->time.size(), run->states.size());
    EXPECT_LT(run->time.capacity(), 64u);
    EXPECT_EQ(run->time.back(), 50.0);
    for (const QlawState& y : run->states) EXPECT_EQ(y, Y0);
}

}  // namespace
