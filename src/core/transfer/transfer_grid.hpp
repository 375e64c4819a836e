// The transfer grid search: every departure (state row and time) with every alpha, departure
// outer, alpha inner, each evaluated by evaluate_point. Serial and parallel drivers give the same
// records in the same order; progress ticks once per finished departure.
#pragma once

#include <span>
#include <vector>

#include "core/support/progress_channel.hpp"
#include "core/transfer/transfer_point.hpp"

namespace orvik {

// Both drivers panic, before any point is evaluated, on a dep_states length that is not a
// multiple of 6, a dep_times length other than n_dep, an arrival_states length that is not a
// multiple of 6 or is 0, and an n_dep · n_alpha beyond 64 bits.
std::vector<TransferPointResult> transfer_grid_search_serial(std::span<const double> dep_states,
                                                             std::span<const double> dep_times,
                                                             std::span<const double> alpha_grid,
                                                             std::span<const double> arrival_states,
                                                             const TransferGridConfig& config,
                                                             const ProgressSender& progress);

// On the current pool.
std::vector<TransferPointResult> transfer_grid_search_parallel(std::span<const double> dep_states,
                                                               std::span<const double> dep_times,
                                                               std::span<const double> alpha_grid,
                                                               std::span<const double> arrival_states,
                                                               const TransferGridConfig& config,
                                                               const ProgressSender& progress);

}  // namespace orvik
