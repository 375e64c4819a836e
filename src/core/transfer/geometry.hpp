// Geometric tests of a trajectory against a sampled target orbit and the two CR3BP primaries.
// Both are flat state sets: n rows of [x, y, z, vx, vy, vz]; only positions enter a distance,
// √((dx² + dy²) + dz²) with the squares summed in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/restricted/variational_state.hpp"

namespace orvik {

// Above this many sample pairs a distance series is computed in blocks of trajectory rows.
inline constexpr std::size_t PAIR_LIMIT = 10'000'000;

struct DistanceSeries {
    std::vector<double> d_per_step;                 // distance of each trajectory row to its nearest orbit sample
    std::vector<std::uint64_t> orbit_idx_per_step;  // index of that sample
};

struct MinDistance {
    double min_dist;
    std::uint64_t step_idx;
    std::uint64_t orbit_idx;
};

struct Intersection {
    bool found;
    std::optional<State6> point;
    std::int64_t step_idx;  // −1 when not found
};

struct LocalMinimum {
    bool found;
    double dist;      // +∞ when not found
    std::int64_t idx;  // −1 when not found
};

struct Collision {
    bool found;
    std::optional<std::string> body;  // "earth" or "moon"
    std::int64_t idx;                 // −1 when none
};

// A state set whose length is not a multiple of 6 is a caller's bug here: it panics.
std::size_t state_rows(std::span<const double> states);

// The orbit's positions prepared for nearest-sample queries: copied by axis and grouped in
// blocks of consecutive samples, each with the bounding box of its finite members, so a query
// skips every block whose box is already farther than the best sample found.
struct OrbitSamples {
    static constexpr std::size_t BLOCK = 32;
    explicit OrbitSamples(std::span<const double> orbit);

    std::size_t n;
    std::vector<double> x, y, z;
    std::vector<double> lo_x, lo_y, lo_z, hi_x, hi_y, hi_z;  // per block
};

// Fills rows [first, end) of both outputs with the nearest orbit sample of each trajectory row:
// first index on equal distances, a NaN distance never wins, +∞ and index 0 when no sample is at
// a finite distance (an empty orbit included).
void nearest_orbit_points(std::span<const double> traj, const OrbitSamples& orbit, std::size_t first, std::size_t end,
                          std::span<double> d_out, std::span<std::uint64_t> idx_out);

// One pass when n_traj · n_orbit ≤ pair_limit, else blocks of rows; both give the same bits.
DistanceSeries compute_distance_series(std::span<const double> traj, std::span<const double> orbit,
                                       std::size_t pair_limit = PAIR_LIMIT);
DistanceSeries compute_distance_series_chunked(std::span<const double> traj, std::span<const double> orbit,
                                               std::size_t pair_limit = PAIR_LIMIT);

// The smallest entry and the first step holding it; the series must not be empty.
MinDistance first_minimum(const DistanceSeries& series);

// The smallest interior strict local minimum, the first of equal ones.
LocalMinimum local_minimum(std::span<const double> d);

// The trajectory must hold at least one row.
MinDistance compute_min_distance(std::span<const double> traj, std::span<const double> orbit);
Intersection detect_intersection(std::span<const double> traj, std::span<const double> orbit, double threshold);
LocalMinimum detect_local_minimum(std::span<const double> traj, std::span<const double> orbit);

// The Earth is scanned over the whole trajectory before the Moon; strict comparisons.
Collision check_collision(std::span<const double> traj, double mu, double collision_earth_radius,
                          double collision_moon_radius);

}  // namespace orvik
