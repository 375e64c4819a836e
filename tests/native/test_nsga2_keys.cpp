// The sort keys behind the NSGA-II ranking, crowding and survival orders.
#include "core/nsga2/order_keys.hpp"
#include "core/nsga2/sort.hpp"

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

// The key that ranking and crowding sort by is the objective order, pair by pair: numeric, -0.0
// equal to +0.0, NaNs equal and last.
TEST(Nsga2Keys, AscendingKeyIsTheObjectiveOrder) {
    const double values[] = {-std::nan(""), -INF, -2.5, -5e-324, -0.0, 0.0, 5e-324, 1.0, 3.0, INF, std::nan("")};
    for (double a : values)
        for (double b : values)
            EXPECT_EQ(objective_order(a, b), ascending_key(a) < ascending_key(b)) << a << " " << b;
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
