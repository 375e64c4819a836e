/*
 * Tests porkchop_endpoint_state, which gives the state of a periodic orbit at time t by reducing t
 * − t0 to a phase within one period and propagating the CR3BP from the stored start. A fixed state
 * is returned as is, while an orbit needs a propagation config. The tests compare endpoints
 * bit-for-bit with direct propagation and with each other for equivalent phases. They also check
 * against the analytic circle for μ = 0 and the error strings for failed or unconfigured
 * propagation.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/restricted/cr3bp_propagation.hpp"
#include "core/transfer/porkchop.hpp"

using namespace orvik;
using orvik::testing::same_bits;

namespace {

constexpr double MU = 0.012150585609624;
const State6 START{0.82, 0.0, 0.03, 0.0, 0.16, 0.0};
// The fields follow propagate_cr3bp's argument order below: mass ratio, two tolerances, then a
// maximum step of 0.5.
const PorkchopPropagationConfig CONFIG{MU, 1e-12, 1e-12, 0.5};

// EXPECT records a failure but still returns a zero state, so the calling test can continue and
// report its own comparison.
State6 endpoint(double t0, double period, double t, const PorkchopPropagationConfig& config = CONFIG) {
    auto s = porkchop_endpoint_state(PorkchopOrbit{t0, period, START}, t, config);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s.value_or(State6{});
}

}  // namespace

TEST(PorkchopEndpoint, PropagatesThroughTheSampledOutputTimes) {
    // t = 0.025 with t0 = 0: k = 3 samples of dt = 0.025/3, then t itself.
    const double dt = 0.025 / 3;
    const std::vector<double> t_eval{0.0, dt, 2 * dt, 0.025};
    auto direct = propagate_cr3bp(MU, 0.0, 0.025, t_eval, START, 1e-12, 1e-12, 0.5, std::nullopt);
    ASSERT_TRUE(direct.has_value());
    // Bit equality shows that the endpoint propagates through exactly these intermediate output
    // times, not straight to t.
    EXPECT_TRUE(same_bits(endpoint(0.0, 1.0, 0.025), direct->states.back()));
}

TEST(PorkchopEndpoint, PhaseWithinOnePeriod) {
    const State6 at_075 = endpoint(0.0, 1.0, 0.75);
    // Each of these times reduces to phase 0.75 exactly, which is why the bits match: −0.25 wraps
    // forward, −1.0 is taken as 1.0, and 3.75 drops three whole periods.
    EXPECT_TRUE(same_bits(endpoint(0.0, 1.0, -0.25), at_075)) << "before t0: |period| plus the remainder";
    EXPECT_TRUE(same_bits(endpoint(0.0, -1.0, 0.75), at_075)) << "a negative period acts as its absolute value";
    EXPECT_TRUE(same_bits(endpoint(0.0, 1.0, 3.75), at_075));
}

TEST(PorkchopEndpoint, WholePeriodsNeedNoPropagation) {
    // A negative max_step fails every propagation, so only an unpropagated endpoint succeeds.
    const PorkchopPropagationConfig failing{MU, 1e-12, 1e-12, -1.0};
    // 2 + 3·1.5 = 6.5 leaves a remainder of 0, as t = t0 does, so START comes back untouched. t =
    // 2.5 leaves 0.5 and must propagate, which makes it fail.
    EXPECT_TRUE(same_bits(endpoint(2.0, 1.5, 2.0 + 3 * 1.5, failing), START));
    EXPECT_TRUE(same_bits(endpoint(2.0, 1.5, 2.0, failing), START));
    auto propagated = porkchop_endpoint_state(PorkchopOrbit{2.0, 1.5, START}, 2.5, failing);
    ASSERT_FALSE(propagated);
    // The message starts with a fixed prefix that includes t.
    EXPECT_EQ(propagated.error().rfind("porkchop 终端状态传播失败（t=2.5）：", 0), 0u) << propagated.error();
}

TEST(PorkchopEndpoint, CircularOrbitWithoutSecondaryMatchesAnalyticMotion) {
    // mu = 0: a circle of radius r about the origin turns at n - 1 in the rotating frame.
    const double r = 0.6, n = std::pow(r, -1.5), w = n - 1.0;
    const State6 circle{r, 0, 0, 0, r * w, 0};
    const PorkchopPropagationConfig config{0.0, 1e-13, 1e-13, 0.1};
    const PorkchopOrbit orbit{0.3, 2 * M_PI / w, circle};
    for (double t : {0.31, 1.0, 2.7, 0.3 + 0.999 * orbit.period, -4.0}) {
        auto s = porkchop_endpoint_state(orbit, t, config);
        ASSERT_TRUE(s.has_value());
        const double th = w * (t - 0.3);
        const State6 exact{r * std::cos(th), r * std::sin(th), 0, -r * w * std::sin(th), r * w * std::cos(th), 0};
        for (int l = 0; l < 6; ++l) EXPECT_NEAR((*s)[l], exact[l], 1e-10) << "t " << t << " component " << l;
    }
}

TEST(PorkchopEndpoint, UndefinedPhasesFailInThePropagation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero period, NaN period, NaN time and infinite time leave no defined phase. The failure
    // surfaces as a propagation error with the same prefix, not as a separate check.
    for (auto [period, t] : {std::pair{0.0, 1.0}, {nan, 1.0}, {1.0, nan}, {1.0, INFINITY}}) {
        auto s = porkchop_endpoint_state(PorkchopOrbit{0.0, period, START}, t, CONFIG);
        ASSERT_FALSE(s) << period << " " << t;
        EXPECT_EQ(s.error().rfind("porkchop 终端状态传播失败（t=", 0), 0u) << s.error();
    }
}

TEST(PorkchopEndpoint, FixedStatesAndMissingConfig) {
    const State6 fixed{1, 2, 3, 4, 5, 6};
    // A fixed endpoint ignores both a NaN time and the missing config.
    auto s = porkchop_endpoint_state(PorkchopState{fixed}, std::numeric_limits<double>::quiet_NaN(), std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, fixed);
    auto orbit = porkchop_endpoint_state(PorkchopOrbit{0, 1, START}, 0.5, std::nullopt);
    ASSERT_FALSE(orbit);
    EXPECT_EQ(orbit.error(), "orbit 终端需要传播配置（CR3BP mu/容差/步长），但未提供");
}
