// The low-energy patch: every pair of a state from set a with a state from set b, measured by a
// weighted position and velocity mismatch and sorted by that cost.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/support/progress_channel.hpp"
#include "core/transfer/transfer_results.hpp"

namespace orvik {

// Pair (i, j): both states, |r_a − r_b|, |v_a − v_b| and weight_r·delta_r + weight_v·delta_v.
LowEnergyPatchCandidate patch_pair_metric(std::span<const double> states_a, std::span<const double> states_b,
                                          std::size_t i, std::size_t j, double weight_r, double weight_v);

// All n_a · n_b candidates by cost ascending; equal costs keep the generation order (i, then j)
// and NaN costs come last. Progress receives the number of pairs measured, chunk by chunk, adding
// up to n_a · n_b. A pair count beyond 64 bits panics.
std::vector<LowEnergyPatchCandidate> low_energy_patch_serial(std::span<const double> states_a,
                                                             std::span<const double> states_b, double weight_r,
                                                             double weight_v, const ProgressSender& progress);

// The same, on the current pool; the result equals the serial one element for element.
std::vector<LowEnergyPatchCandidate> low_energy_patch_parallel(std::span<const double> states_a,
                                                               std::span<const double> states_b, double weight_r,
                                                               double weight_v, const ProgressSender& progress);

}  // namespace orvik
