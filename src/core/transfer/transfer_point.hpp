// One point of the transfer grid: a departure state with its velocity scaled by alpha,
// propagated in the CR3BP on a fixed output grid and graded against a sampled arrival orbit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/transfer/transfer_results.hpp"

namespace orvik {

// The scalars shared by every point of one search.
struct TransferGridConfig {
    double mu;
    double max_transfer_time;
    double integration_dt;
    double intersection_threshold;
    double min_distance_threshold;
    double collision_earth_radius;
    double collision_moon_radius;
    double rtol;
    double atol;
    double max_step;
};

// Output samples of one point: trunc(T / dt) + 1 with saturation, wrapping at 2^64, and never
// fewer than 2.
std::uint64_t transfer_sample_count(double max_transfer_time, double integration_dt);

// t_i = (i · T) / (m − 1) for i = 0 … m − 1.
std::vector<double> transfer_output_grid(double max_transfer_time, double integration_dt);

// Never fails: a failed propagation is the record's "failed" status. The arrival orbit must hold
// at least one state.
TransferPointResult evaluate_point(const State6& departure_state, double departure_time, double alpha,
                                   std::span<const double> arrival_states, const TransferGridConfig& config);

}  // namespace orvik
