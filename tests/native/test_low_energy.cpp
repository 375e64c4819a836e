/*
 * Checks that the low-energy patch search, serial and parallel, ranks every pair of states from
 * two sets in exactly the order a stable sort of their costs would give, and that its progress
 * reports add up to the number of pairs. States are flat vectors of six doubles each, and a pair
 * is identified by its flat index i_a * n_b + i_b.
 */
#include "core/transfer/low_energy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "core/support/parallel.hpp"

namespace orvik {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

// The pair order by std::stable_sort of the costs in generation order, NaN moved last.
std::vector<std::size_t> stable_reference(const std::vector<double>& a, const std::vector<double>& b, double wr,
                                          double wv) {
    // Pair k maps to state k / n_b of a and state k % n_b of b, so with n_b = 3, k = 7 is the pair
    // (2, 1).
    const std::size_t n_b = b.size() / 6;
    std::vector<double> cost(a.size() / 6 * n_b);
    for (std::size_t k = 0; k < cost.size(); ++k) cost[k] = patch_pair_metric(a, b, k / n_b, k % n_b, wr, wv).cost;
    std::vector<std::size_t> order(cost.size());
    std::iota(order.begin(), order.end(), 0);
    // NaN costs are split off first and kept in generation order, because the < comparison used by
    // the sort is not a valid ordering once NaN is among the values.
    auto nan_at =
        std::stable_partition(order.begin(), order.end(), [&](std::size_t k) { return !std::isnan(cost[k]); });
    std::stable_sort(order.begin(), nan_at, [&](std::size_t x, std::size_t y) { return cost[x] < cost[y]; });
    return order;
}

// Lattice states take components from {-1, 0, 1} only, so many pairs share a cost and the tie
// order gets tested.
std::vector<double> states(std::size_t n, std::mt19937_64& rng, bool lattice) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-1, 1);
    std::vector<double> s(6 * n);
    for (double& v : s) v = lattice ? small(rng) : normal(rng);
    return s;
}

void expect_order(const LowEnergyPatch& patch, const std::vector<std::size_t>& expected, std::size_t n_b) {
    ASSERT_EQ(patch.size(), expected.size());
    for (std::size_t p = 0; p < expected.size(); ++p) {
        const LowEnergyPatchCandidate c = patch[p];
        ASSERT_EQ(c.i_a * n_b + c.i_b, expected[p]) << "at " << p;
    }
}

// Many parts and buckets: ties (lattice states, zero weights), negative weights, infinite and NaN
// costs among finite ones.
TEST(LowEnergyPatch, SortEqualsTheStableSortInBothModes) {
    std::mt19937_64 rng(9);
    struct Case {
        bool lattice;
        double wr, wv;
        bool special_states;
    };
    for (const Case& c : {Case{false, 1.0, 0.5, false}, Case{true, 1.0, 1.0, false}, Case{true, -0.0, 0.0, false},
                          Case{false, 1.0, -2.0, true}, Case{false, INF, 1.0, false}, Case{true, 0.0, 0.0, true}}) {
        auto a = states(300, rng, c.lattice), b = states(250, rng, c.lattice);
        // These lines inject NaN and infinite components, for example a[6 * 7], which is component
        // 0 of state 7.
        if (c.special_states) a[6 * 7] = NAN_, a[6 * 11 + 4] = INF, b[6 * 3 + 1] = -INF, b[6 * 200 + 5] = NAN_;
        const auto expected = stable_reference(a, b, c.wr, c.wv);
        const ProgressSender none;
        expect_order(low_energy_patch_serial(a, b, c.wr, c.wv, none), expected, 250);
        expect_order(*run_in_pool(std::size_t{4}, [&] { return low_energy_patch_parallel(a, b, c.wr, c.wv, none); }),
                     expected, 250);
    }
}

TEST(LowEnergyPatch, ProgressAddsUpToThePairs) {
    std::mt19937_64 rng(1);
    const auto a = states(130, rng, false), b = states(200, rng, false);
    for (bool parallel : {false, true}) {
        ProgressChannel channel = progress_channel();
        {
            // The sender exists only inside this block, so it is gone before the receiver is
            // drained.
            const ProgressSender sender = std::move(channel.sender);
            if (parallel) low_energy_patch_parallel(a, b, 1.0, 1.0, sender);
            else low_energy_patch_serial(a, b, 1.0, 1.0, sender);
        }
        std::uint64_t total = 0;
        while (auto sum = channel.receiver.receive()) total += *sum;
        // 130 × 200 = 26000 pairs.
        EXPECT_EQ(total, 130u * 200u);
    }
}

}  // namespace
}  // namespace orvik
