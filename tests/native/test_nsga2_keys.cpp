// The sort keys behind the NSGA-II ranking, crowding and survival orders.
#include "core/nsga2/keyed_sort.hpp"
#include "core/nsga2/total_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace orvik {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Nsga2Keys, TotalOrderRunsFromNegativeNanToPositiveNan) {
    const double ascending[] = {-std::nan(""), -INF, -1e300, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0, INF,
                                std::nan("")};
    for (std::size_t k = 1; k < std::size(ascending); ++k)
        EXPECT_LT(total_order_key(ascending[k - 1]), total_order_key(ascending[k])) << k;
}

TEST(Nsga2Keys, AscendingKeyIsNumericOrderWithSignedZerosAndNansEqual) {
    const double ascending[] = {-INF, -1e300, -1.0, -5e-324, 0.0, 5e-324, 1.0, 1e300, INF};
    for (std::size_t k = 1; k < std::size(ascending); ++k)
        EXPECT_LT(ascending_key(ascending[k - 1]), ascending_key(ascending[k])) << k;
    EXPECT_EQ(ascending_key(-0.0), ascending_key(0.0));
    EXPECT_EQ(ascending_key(std::nan("")), ascending_key(-std::nan("")));
    EXPECT_GT(ascending_key(std::nan("")), ascending_key(INF));
}

TEST(Nsga2Keys, KeyedSortOrdersByKeyThenIndexAtEverySize) {
    std::mt19937_64 rng(5);
    for (std::size_t n : {0, 1, 7, 63, 64, 300, 5000}) {
        for (std::uint64_t distinct : {3ull, 1000ull, ~0ull}) {
            std::vector<KeyedIndex> items(n);
            for (std::size_t i = 0; i < n; ++i) items[i] = {rng() % distinct, i};
            std::vector<KeyedIndex> expected = items;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const KeyedIndex& a, const KeyedIndex& b) { return a.first < b.first; });
            sort_by_key(items);
            EXPECT_EQ(items, expected) << n << " " << distinct;
        }
    }
}

}  // namespace
}  // namespace orvik
