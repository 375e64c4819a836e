#include "core/support/panic.hpp"
#include "core/transfer/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "test_support.hpp"

namespace orvik {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The nearest sample by the plain scan over every pair: roots compared in index order, replaced
// only by a strictly smaller one.
DistanceSeries scan_every_pair(const std::vector<double>& traj, const std::vector<double>& orbit) {
    DistanceSeries s;
    for (std::size_t k = 0; k < traj.size() / 6; ++k) {
        double best = INF;
        std::uint64_t idx = 0;
        for (std::size_t j = 0; j < orbit.size() / 6; ++j) {
            const double dx = traj[6 * k] - orbit[6 * j], dy = traj[6 * k + 1] - orbit[6 * j + 1],
                         dz = traj[6 * k + 2] - orbit[6 * j + 2];
            const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
            if (best > d) best = d, idx = j;
        }
        s.d_per_step.push_back(best);
        s.orbit_idx_per_step.push_back(idx);
    }
    return s;
}

void expect_same(const DistanceSeries& a, const DistanceSeries& b) {
    EXPECT_TRUE(testing::same_bits(a.d_per_step, b.d_per_step));
    EXPECT_EQ(a.orbit_idx_per_step, b.orbit_idx_per_step);
}

std::vector<double> random_states(std::size_t n, std::mt19937_64& rng, double scale) {
    std::normal_distribution<double> normal(0.0, scale);
    std::vector<double> s(6 * n);
    for (double& v : s) v = normal(rng);
    return s;
}

TEST(TransferGeometry, PrunedSearchEqualsTheScanOfEveryPair) {
    std::mt19937_64 rng(11);
    for (auto [n_traj, n_orbit, scale] : {std::tuple{300, 1000, 1.0}, {50, 33, 0.01}, {1, 1, 1.0}, {7, 31, 1e-3},
                                          {200, 65, 1e3}}) {
        const auto traj = random_states(n_traj, rng, scale), orbit = random_states(n_orbit, rng, 1.0);
        expect_same(compute_distance_series(traj, orbit), scan_every_pair(traj, orbit));
    }
}

// Two squares one rounding apart can share their root; the earlier sample keeps the place, also
// when the later one has the smaller square and lies in another block.
TEST(TransferGeometry, EqualRootsOfDifferentSquaresKeepTheFirstIndex) {
    // Two points (1, y) whose squares from the origin differ but round to one root.
    std::map<double, std::pair<double, double>> first_by_root;  // root -> (square, y)
    double y_large = 0.0, y_small = 0.0;
    for (int k = 0; k < 4096 && y_large == 0.0; ++k) {
        const double y = 1.0 + k * 0x1p-52, sq = 1.0 + y * y;
        auto [it, fresh] = first_by_root.try_emplace(std::sqrt(sq), sq, y);
        if (!fresh && it->second.first != sq) {
            y_large = it->second.first > sq ? it->second.second : y;
            y_small = it->second.first > sq ? y : it->second.second;
        }
    }
    ASSERT_NE(y_large, 0.0) << "no two squares with one root found";
    // The larger square at index 3, the smaller one at 40, in another block; the rest far away.
    std::vector<double> orbit(6 * 64, 5.0);
    for (auto [j, y] : {std::pair{3, y_large}, std::pair{40, y_small}})
        orbit[6 * j] = 1.0, orbit[6 * j + 1] = y, orbit[6 * j + 2] = 0.0;
    // The first row seeds the search of the second (the origin) with sample 40.
    std::vector<double> traj(12, 0.0);
    traj[0] = 1.0, traj[1] = y_small;
    const DistanceSeries s = compute_distance_series(traj, orbit);
    expect_same(s, scan_every_pair(traj, orbit));
    EXPECT_EQ(s.orbit_idx_per_step[1], 3u);
}

TEST(TransferGeometry, BlocksOfRowsEqualOnePass) {
    std::mt19937_64 rng(5);
    const auto traj = random_states(37, rng, 1.0), orbit = random_states(23, rng, 1.0);
    const DistanceSeries direct = scan_every_pair(traj, orbit);
    const std::size_t pairs = 37 * 23;
    // One pass at the limit, blocks above it, one row per block down to an orbit above the limit.
    for (std::size_t limit : {pairs, pairs - 1, std::size_t{100}, std::size_t{23}, std::size_t{22}, std::size_t{1}}) {
        SCOPED_TRACE(limit);
        expect_same(compute_distance_series(traj, orbit, limit), direct);
        expect_same(compute_distance_series_chunked(traj, orbit, limit), direct);
    }
    expect_same(compute_distance_series_chunked(traj, {}, 1), scan_every_pair(traj, {}));
}

TEST(TransferGeometry, LengthsThatAreNotMultiplesOfSixPanic) {
    const std::vector<double> seven(7, 0.0), six(6, 0.0);
    EXPECT_THROW(compute_distance_series(seven, six), Panic);
    EXPECT_THROW(compute_distance_series(six, seven), Panic);
    EXPECT_THROW(check_collision(seven, 0.01, 0.1, 0.1), Panic);
    EXPECT_THROW(compute_min_distance({}, six), Panic);
}

}  // namespace
}  // namespace orvik
