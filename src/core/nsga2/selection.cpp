/*
 * Picks parents by binary tournaments on caller-drawn index pairs and survivors by sorting every
 * index and truncating, both preferring lower rank and then larger crowding. Neither function
 * draws random numbers itself.
 */
#include "core/nsga2/selection.hpp"

#include "core/nsga2/order_keys.hpp"

#include <algorithm>
#include <numeric>

namespace orvik {

Result<std::vector<std::uint64_t>> nsga2_tournament_selection(const std::vector<std::int64_t>& rank,
                                                              const std::vector<double>& crowd,
                                                              const std::vector<std::uint64_t>& draws) {
    const std::size_t n = rank.size();
    // An empty population fails even with no draws, and an odd number of draws fails because the
    // last tournament would have no opponent.
    if (n == 0 || crowd.size() != n || draws.size() % 2 != 0)
        return fail("invalid rank, crowd or tournament draws");
    std::vector<std::uint64_t> winners;
    winners.reserve(draws.size() / 2);
    for (std::size_t t = 0; t < draws.size(); t += 2) {
        const std::uint64_t a = draws[t], b = draws[t + 1];
        // One draw outside the population fails the whole call, so no partial winner list is
        // returned.
        if (a >= n || b >= n) return fail("tournament draw is outside population");
        const bool a_wins = rank[a] < rank[b] || (rank[a] == rank[b] && crowd[a] >= crowd[b]);
        winners.push_back(a_wins ? a : b);
    }
    return winners;
}

bool survival_order(std::int64_t rank_a, double crowd_a, std::int64_t rank_b, double crowd_b) {
    if (rank_a != rank_b) return rank_a < rank_b;
    // Integer keys give NaN crowding a fixed place: +NaN survives first within its rank and -NaN
    // last, so the sort's comparison stays consistent.
    return total_order_key(crowd_a) > total_order_key(crowd_b);
}

Result<std::vector<std::uint64_t>> nsga2_environmental_selection(const std::vector<std::int64_t>& rank,
                                                                 const std::vector<double>& crowd,
                                                                 std::uint64_t n_keep) {
    const std::size_t n = rank.size();
    if (n_keep > n || crowd.size() != n) return fail("invalid rank, crowd or n_keep");
    std::vector<std::uint64_t> order(n);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return survival_order(rank[a], crowd[a], rank[b], crowd[b]);
    });
    // With n_keep equal to n every index is kept; with zero the result is empty.
    order.resize(n_keep);
    return order;
}

}  // namespace orvik
