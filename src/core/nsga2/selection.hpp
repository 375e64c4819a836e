// Binary tournaments on drawn contestants and environmental selection by rank and crowding.
#pragma once

#include "core/support/result.hpp"

#include <cstdint>
#include <vector>

namespace orvik {

// Winner of each tournament (draws[2t], draws[2t+1]): lower rank, then larger-or-equal crowding
// (IEEE comparison, so a NaN gives the tournament to the second contestant).
Result<std::vector<std::uint64_t>> nsga2_tournament_selection(const std::vector<std::int64_t>& rank,
                                                              const std::vector<double>& crowd,
                                                              const std::vector<std::uint64_t>& draws);

// Whether member a survives before member b: lower rank, then larger crowding in the IEEE total
// order.
bool survival_order(std::int64_t rank_a, double crowd_a, std::int64_t rank_b, double crowd_b);

// The first `n_keep` members in survival order (stable: full ties keep index order).
Result<std::vector<std::uint64_t>> nsga2_environmental_selection(const std::vector<std::int64_t>& rank,
                                                                 const std::vector<double>& crowd,
                                                                 std::uint64_t n_keep);

}  // namespace orvik
