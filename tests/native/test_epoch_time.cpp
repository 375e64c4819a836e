// The epoch clock: steps add up exactly where a double clock rounds, and the double clock keeps the
// plain expressions of the restricted problems' loops.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/ode/epoch_time.hpp"

namespace orvik {
namespace {

// Steps of 1 to 600 s, each a whole number of 2^-40 s with a full 49-bit count, from a 2026 epoch:
// the exact time is an integer count of 2^-40 s (held in 128 bits), which the clock must match at
// every step, with |lo| within half an ulp of hi; going back over the same steps returns to the
// start exactly. A plain double sum is off by many ulps (1.2e-7 s each) by the end.
TEST(EpochTime, StepsAddUpExactly) {
    const double unit = std::ldexp(1.0, -40);
    auto units = [&](double x) { return static_cast<__int128>(std::ldexp(x, 40)); };
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> count(std::int64_t{1} << 40, std::int64_t{600} << 40);
    std::vector<double> steps(20000);
    for (double& h : steps) h = static_cast<double>(count(rng)) * unit;

    const double t0 = 8.2e8;
    EpochTime clock(t0);
    double naive = t0;
    __int128 exact = units(t0);
    for (double h : steps) {
        time_advance(clock, h);
        naive = naive + h;
        exact += units(h);
        ASSERT_EQ(units(clock.hi) + units(clock.lo), exact);
        ASSERT_LE(std::abs(clock.lo), 0.5 * (std::nextafter(clock.hi, INFINITY) - clock.hi));
    }
    EXPECT_NE(units(naive), exact);
    for (auto h = steps.rbegin(); h != steps.rend(); ++h) time_advance(clock, -*h);
    EXPECT_EQ(clock.hi, t0);
    EXPECT_EQ(clock.lo, 0.0);
}

TEST(EpochTime, OffsetsAreTakenAgainstTheWholeClock) {
    EpochTime clock(8.2e8);
    time_advance(clock, 1e-9);  // far below an ulp of 8.2e8
    EXPECT_EQ(time_value(clock), 8.2e8);
    EXPECT_EQ(clock.lo, 1e-9);
    EXPECT_EQ(time_since(clock, 8.2e8), 1e-9);
    EXPECT_EQ(time_until(8.2e8 + 256.0, clock), 256.0 - 1e-9);
    EXPECT_EQ(time_plus(clock, 256.0), 8.2e8 + 256.0);

    // A step cut to end on a target lands on it, not a rounding of the step away.
    time_advance(clock, time_until(8.2e8 + 1000.1, clock), 8.2e8 + 1000.1);
    EXPECT_EQ(clock.hi, 8.2e8 + 1000.1);
    EXPECT_EQ(clock.lo, 0.0);
}

TEST(EpochTime, DoubleClockIsThePlainArithmetic) {
    double t = 3.0;
    time_advance(t, 0.1, 7.0);  // the landing is ignored: t + h, as the restricted loops always did
    EXPECT_EQ(t, 3.0 + 0.1);
    EXPECT_EQ(time_plus(t, 0.7), t + 0.7);
    EXPECT_EQ(time_until(5.0, t), 5.0 - t);
    EXPECT_EQ(time_since(t, 5.0), t - 5.0);
}

}  // namespace
}  // namespace orvik
