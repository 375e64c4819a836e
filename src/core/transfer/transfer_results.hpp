// Records of the transfer searches, one per candidate or grid point.
#pragma once

#include "core/restricted/variational_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

// Filled by the WSB cell search. tof_sec is arrival_time_dim scaled by characteristic_time_sec.
// perilune_time_dim and arrival_time_dim stay in the arc's own time units, and perilune_alt_km is
// in kilometres.
struct WsbCandidate {
    double sun_phase0 = 0.0;
    double departure_phase = 0.0;
    double tof_sec = 0.0;
    State6 departure_state{};
    State6 perilune_state{};
    double perilune_alt_km = 0.0;
    double perilune_time_dim = 0.0;
    State6 arrival_state{};
    double h2_kepler = 0.0;
    double dv_departure = 0.0;
    double dv_arrival = 0.0;
    // This is dv_departure plus dv_arrival. The candidate list is sorted by it.
    double total_dv = 0.0;
    double arrival_time_dim = 0.0;
};

struct LowEnergyPatchCandidate {
    std::uint64_t i_a = 0;
    std::uint64_t i_b = 0;
    State6 state_a{};
    State6 state_b{};
    double delta_r = 0.0;
    double delta_v = 0.0;
    double cost = 0.0;
};

// Built by evaluate_point, one record per grid point.
struct TransferPointResult {
    std::string status;
    std::string cause;
    std::string message;
    std::vector<double> departure_state;
    double departure_time = 0.0;
    double alpha = 0.0;
    // Set only for "converged" records, as flat rows of six values matching transfer_times.
    std::optional<std::vector<double>> transfer_trajectory;
    std::optional<std::vector<double>> transfer_times;
    std::optional<double> transfer_time;
    std::optional<double> min_distance;
    std::optional<std::int64_t> min_distance_idx;
    std::optional<std::int64_t> min_distance_orbit_idx;
    double dv_departure = 0.0;
    std::optional<double> dv_insertion;
    bool intersection_found = false;
    std::optional<std::vector<double>> intersection_point;
    // This is −1 unless intersection_found, in which case it is the closest-approach step.
    std::int64_t intersection_idx = 0;
    std::optional<std::int64_t> first_intersection_idx;
    std::optional<double> first_intersection_time;
    std::optional<std::int64_t> first_min_distance_idx;
    std::optional<double> first_min_distance_time;
    bool local_minimum_found = false;
    // Starts out infinite, then is overwritten by the local minimum search once the propagation
    // succeeds.
    double local_minimum_distance = 0.0;
    std::int64_t local_minimum_idx = 0;
    bool collision_found = false;
    std::optional<std::string> collision_body;
    // Starts at −1 and is then taken from the collision check.
    std::int64_t collision_idx = 0;
};

}  // namespace orvik
