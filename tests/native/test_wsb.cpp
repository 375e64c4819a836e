// The pieces of the WSB arc evaluation on hand-made samples, the candidate order and the drivers'
// refusals.
#include "core/transfer/wsb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvik {
namespace {

constexpr double MU = 0.012150585609624;

TEST(WsbPerilune, BisectionFindsTheRootInEitherDirection) {
    // A linear rate of −1 at t = 0 and +3 at t = ∓1, root at ±0.25; and its forward mirror.
    struct Case {
        double t_a, t_b, rate_a, rate_b, root;
    };
    const Case cases[] = {{0.0, -1.0, -1.0, 3.0, -0.25}, {0.0, 1.0, -1.0, 3.0, 0.25}, {-1.0, 0.0, 3.0, -1.0, -0.25},
                          {2.0, 1.0, 5.0, -3.0, 1.375}};
    for (const Case& c : cases) {
        auto rate = [&](double t) { return c.rate_a + (t - c.t_a) / (c.t_b - c.t_a) * (c.rate_b - c.rate_a); };
        EXPECT_NEAR(bisect_rate_root(c.t_a, c.t_b, c.rate_a, c.rate_b, rate), c.root, 1e-13)
            << c.t_a << " " << c.t_b;
    }
    // A root the bisection cannot reach exactly stops on the half-width rule, within 1e-14.
    auto cubic = [](double t) { return t * t * t - 2.0 * t - 5.0; };
    const double root = bisect_rate_root(3.0, 2.0, cubic(3.0), cubic(2.0), cubic);
    EXPECT_NEAR(root, 2.0945514815423265, 2e-14);
}

TEST(WsbPerilune, RateDistanceAndEnergyAgainstTheirDefinitions) {
    const State6 s{1.05, -0.02, 0.01, 0.1, 0.3, -0.05};
    const double dx = s[0] - (1.0 - MU);
    EXPECT_DOUBLE_EQ(moon_radial_rate(MU, s), dx * s[3] + s[1] * s[4] + s[2] * s[5]);
    const double rho = std::sqrt(dx * dx + s[1] * s[1] + s[2] * s[2]);
    EXPECT_DOUBLE_EQ(moon_distance(MU, s), rho);
    // Inertial velocity relative to the Moon: v + ẑ × (r − r_Moon).
    const double wx = s[3] - s[1], wy = s[4] + dx, wz = s[5];
    EXPECT_DOUBLE_EQ(kepler_energy_h2(MU, s), 0.5 * (wx * wx + wy * wy + wz * wz) - MU / rho);
    // A circular orbit about the Moon at radius a has h2 = −mu / (2a).
    const double a = 0.01, v = std::sqrt(MU / a);
    const State6 circular{1.0 - MU + a, 0.0, 0.0, 0.0, v - a, 0.0};
    EXPECT_NEAR(kepler_energy_h2(MU, circular), -MU / (2.0 * a), 1e-14);
}

TEST(WsbArrival, InterpolatesTheFirstCrossingFromTheGivenInterval) {
    const std::vector<double> t = {0.0, 1.0, 2.0, 3.0};
    const std::vector<State6> s = {{1, 0, 0, 0, 0, 0}, {2, 0, 0, 1, 0, 0}, {4, 0, 0, 3, 0, 0}, {1, 0, 0, 7, 0, 0}};
    const std::vector<double> r = {1.0, 2.0, 4.0, 1.0};
    // W = 3 lies in (1, 2) at f = 0.5.
    Arrival a = find_arrival(t, s, r, 1, 3.0, 3.0);
    EXPECT_EQ(a.time, 1.5);
    EXPECT_EQ(a.state, (State6{3, 0, 0, 2, 0, 0}));
    // The scan starts at `first`: from interval (2, 3) the falling crossings are found, also for a
    // W that an earlier interval holds.
    a = find_arrival(t, s, r, 3, 3.0, 3.0);
    EXPECT_NEAR(a.time, 2.0 + 1.0 / 3.0, 1e-15);
    a = find_arrival(t, s, r, 3, 1.5, 3.0);
    EXPECT_NEAR(a.time, 2.0 + 2.5 / 3.0, 1e-15);
    // Never reached: the last sample, at the final time given (not the last grid time).
    a = find_arrival(t, s, r, 1, 10.0, 3.25);
    EXPECT_EQ(a.time, 3.25);
    EXPECT_EQ(a.state, s.back());
    // W at an interval's end is inside it; a flat interval holding W takes its midpoint.
    const std::vector<double> flat = {1.0, 2.0, 2.0, 1.0};
    EXPECT_EQ(find_arrival(t, s, flat, 1, 2.0, 3.0).time, 1.0);
    EXPECT_EQ(find_arrival(t, s, flat, 2, 2.0, 3.0).time, 1.5);
    EXPECT_EQ(interpolate_state(2.0, 1.0, s[2], s[1], 1.25), (State6{2.5, 0, 0, 1.5, 0, 0}));
}

TEST(WsbSort, AscendingStableWithNanLast) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double dv[] = {nan, 2.0, 1.0, nan, 1.0, 0.5, -0.0, 0.0};
    std::vector<WsbCandidate> c;
    for (std::size_t i = 0; i < std::size(dv); ++i) c.push_back({.departure_phase = double(i), .total_dv = dv[i]});
    sort_candidates(c);
    std::vector<double> order;
    for (const WsbCandidate& x : c) order.push_back(x.departure_phase);
    EXPECT_EQ(order, (std::vector<double>{6, 7, 5, 2, 4, 1, 0, 3}));
}

WsbSearchConfig small_config() {
    return WsbSearchConfig{.sun_phase_min = 0.0, .sun_phase_max = 1.0, .n_sun_phase = 2,
                           .departure_phase_min = 0.0, .departure_phase_max = 6.0, .n_departure_phase = 3,
                           .tof_min_sec = 86400.0, .tof_max_sec = 172800.0, .n_tof = 2,
                           .perilune_alt_min = 0.0, .perilune_alt_max = 1e9, .max_total_dv = 1e9,
                           .h2_energy_threshold = 1e9, .tli_speed_factor = 1.0, .n_propagation_samples = 20,
                           .rtol = 1e-10, .atol = 1e-10, .max_steps = 1, .max_step = 0.1,
                           .secondary_radius_km = 1737.4, .characteristic_length_km = 384400.0,
                           .characteristic_time_sec = 375190.0};
}

TEST(WsbSearch, DriversRefuseZeroCountsInOrder) {
    const State6 dep{-0.02, 0.0, 0.0, 0.0, 8.0, 0.0}, target{0.98, 0.0, 0.0, 0.0, 0.1, 0.0};
    struct Case {
        std::uint64_t WsbSearchConfig::*field;
        const char* message;
    };
    const Case cases[] = {{&WsbSearchConfig::n_sun_phase, "n_sun_phase 必须大于 0"},
                          {&WsbSearchConfig::n_departure_phase, "n_departure_phase 必须大于 0"},
                          {&WsbSearchConfig::n_tof, "n_tof 必须大于 0"},
                          {&WsbSearchConfig::n_propagation_samples, "n_propagation_samples 必须大于 0"}};
    WsbSearchConfig config = small_config();
    // Zeroed one after another: each refusal names the first zero count in the driver's order.
    for (const Case& c : cases) config.*c.field = 0;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        for (auto search : {wsb_search_serial, wsb_search_parallel}) {
            auto result = search(dep, target, MU, 0.0, 388.0, -0.925, config, {});
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), cases[k].message);
        }
        config.*cases[k].field = 1;
    }
}

TEST(WsbSearch, ToleratedFailuresAreCountedAndTicked) {
    // A budget of one step fails every arc with a tolerated text.
    const State6 dep{-0.02, 0.0, 0.0, 0.0, 8.0, 0.0}, target{0.98, 0.0, 0.0, 0.0, 0.1, 0.0};
    for (auto search : {wsb_search_serial, wsb_search_parallel}) {
        ProgressChannel channel = progress_channel();
        auto result = search(dep, target, MU, 0.0, 388.0, -0.925, small_config(), channel.sender);
        channel.sender.close();
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->candidates.empty());
        EXPECT_EQ(result->n_tolerated_failures, 2u * 2u * 3u);
        EXPECT_EQ(result->n_perilune_in_band, 0u);
        std::uint64_t ticks = 0;
        while (auto got = channel.receiver.receive()) ticks += *got;
        EXPECT_EQ(ticks, 4u);
    }
}

}  // namespace
}  // namespace orvik
