/*
 * Evaluates one transfer grid point. It scales the departure velocity by alpha, propagates in the
 * CR3BP from 0 to max_transfer_time on a fixed output grid, and records every sample into a flat
 * trajectory. It then checks for a body collision and grades the trajectory against the arrival
 * orbit's samples using a single distance series. A collision outranks convergence, which outranks
 * infeasibility, and a failed propagation returns early with the "failed" status. Only converged
 * records keep their trajectory and times.
 */
#include "core/transfer/transfer_point.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/restricted/cr3bp_propagation.hpp"
#include "core/support/checked.hpp"
#include "core/support/panic.hpp"
#include "core/transfer/geometry.hpp"

namespace orvik {

namespace {

double norm3(double x, double y, double z) { return std::sqrt((x * x + y * y) + z * z); }

// The first step whose distance is at or below the threshold (inclusive; NaN matches nothing).
std::optional<std::int64_t> first_within(std::span<const double> d, double threshold) {
    for (std::size_t k = 0; k < d.size(); ++k)
        if (d[k] <= threshold) return static_cast<std::int64_t>(k);
    return std::nullopt;
}

std::optional<double> time_at(const std::vector<double>& times, std::optional<std::int64_t> k) {
    if (!k) return std::nullopt;
    return times[static_cast<std::size_t>(*k)];
}

// This is the base record. An index of −1 means none was found, and an infinite local minimum
// distance is the default until the search overwrites it.
TransferPointResult received(const State6& departure_state, double departure_time, double alpha) {
    TransferPointResult r;
    r.departure_state.assign(departure_state.begin(), departure_state.end());
    r.departure_time = departure_time;
    r.alpha = alpha;
    r.intersection_idx = -1;
    r.local_minimum_distance = std::numeric_limits<double>::infinity();
    r.local_minimum_idx = -1;
    r.collision_idx = -1;
    return r;
}

}  // namespace

std::uint64_t transfer_sample_count(double max_transfer_time, double integration_dt) {
    // For T = 1 and dt = 0.3 this gives trunc(3.33) + 1 = 4 samples. T = 0 gives 1, which is then
    // raised to 2. A saturated quotient wraps to 0 and is raised to 2 as well.
    const std::uint64_t m = saturating_u64(max_transfer_time / integration_dt) + 1;  // wraps to 0 at the top
    return m < 2 ? 2 : m;
}

std::vector<double> transfer_output_grid(double max_transfer_time, double integration_dt) {
    const std::uint64_t m = transfer_sample_count(max_transfer_time, integration_dt);
    std::vector<double> t(m);
    const double last = static_cast<double>(m - 1);
    // Multiplying before dividing makes the last sample exactly T, since (m − 1)·T / (m − 1) = T.
    // For m = 4 and T = 1 the grid is 0, 1/3, 2/3, 1.
    for (std::uint64_t i = 0; i < m; ++i) t[i] = (static_cast<double>(i) * max_transfer_time) / last;
    return t;
}

TransferPointResult evaluate_point(const State6& departure_state, double departure_time, double alpha,
                                   std::span<const double> arrival_states, const TransferGridConfig& config) {
    ensure(state_rows(arrival_states) > 0, "the arrival orbit must hold at least one state");
    TransferPointResult r = received(departure_state, departure_time, alpha);

    State6 y0 = departure_state;
    // A speed below 1e-10 is left unscaled. A NaN speed fails the comparison, so its velocity is
    // scaled. For a speed of 2 and alpha 1.1, dv_departure comes out as 0.2.
    if (!(1e-10 > norm3(y0[3], y0[4], y0[5])))
        for (std::size_t l = 3; l < 6; ++l) y0[l] *= alpha;
    const double dv_departure =
        norm3(y0[3] - departure_state[3], y0[4] - departure_state[4], y0[5] - departure_state[5]);

    std::vector<double> times = transfer_output_grid(config.max_transfer_time, config.integration_dt);
    std::vector<double> traj;
    traj.reserve(6 * times.size());
    // Each output sample appends its six components, so trajectory row k lines up with times[k].
    auto record = [&](double, double, std::span<const double, 6> y) { traj.insert(traj.end(), y.begin(), y.end()); };
    auto run = propagate_cr3bp(config.mu, 0.0, config.max_transfer_time, times, y0, config.rtol, config.atol,
                               config.max_step, std::nullopt, record);
    if (!run) {
        r.status = "failed";
        r.cause = "integration_failed";
        r.message = "转移轨迹积分失败";
        // A failed record carries dv_departure 1e10 instead of the computed boost. Its other
        // fields keep the defaults from received, and transfer_time stays empty.
        r.dv_departure = 1e10;
        return r;
    }
    r.dv_departure = dv_departure;

    const Collision collision =
        check_collision(traj, config.mu, config.collision_earth_radius, config.collision_moon_radius);
    r.collision_found = collision.found;
    r.collision_body = collision.body;
    r.collision_idx = collision.idx;

    // One distance series serves the closest approach, the intersection, the local minimum and
    // the first crossings: each would compute the very same series again.
    const DistanceSeries series = compute_distance_series(traj, arrival_states);
    const MinDistance closest = first_minimum(series);
    r.min_distance = closest.min_dist;
    r.min_distance_idx = static_cast<std::int64_t>(closest.step_idx);
    r.min_distance_orbit_idx = static_cast<std::int64_t>(closest.orbit_idx);
    // These are the velocities of the closest trajectory sample and of the nearest arrival state.
    // dv_insertion is the norm of their difference.
    const double* v = &traj[6 * closest.step_idx + 3];
    const double* w = &arrival_states[6 * closest.orbit_idx + 3];
    r.dv_insertion = norm3(v[0] - w[0], v[1] - w[1], v[2] - w[2]);

    // This test is strict, while first_within is inclusive. A distance exactly equal to the
    // threshold therefore sets first_intersection_idx but leaves intersection_found false.
    if (config.intersection_threshold > closest.min_dist) {
        r.intersection_found = true;
        r.intersection_idx = static_cast<std::int64_t>(closest.step_idx);
        r.intersection_point.emplace(traj.begin() + static_cast<std::ptrdiff_t>(6 * closest.step_idx),
                                     traj.begin() + static_cast<std::ptrdiff_t>(6 * closest.step_idx + 6));
    }

    const LocalMinimum local = local_minimum(series.d_per_step);
    r.local_minimum_found = local.found;
    r.local_minimum_distance = local.dist;
    r.local_minimum_idx = local.idx;

    r.first_intersection_idx = first_within(series.d_per_step, config.intersection_threshold);
    r.first_intersection_time = time_at(times, r.first_intersection_idx);
    r.first_min_distance_idx = first_within(series.d_per_step, config.min_distance_threshold);
    r.first_min_distance_time = time_at(times, r.first_min_distance_idx);

    // A collision takes precedence even when the distance criteria are met.
    if (collision.found) {
        r.status = "collision", r.cause = "body_collision", r.message = "发生天体碰撞";
    } else if (r.intersection_found || config.min_distance_threshold > closest.min_dist) {
        r.status = "converged", r.cause = "none", r.message = "找到可行转移候选";
    } else {
        r.status = "infeasible", r.cause = "no_intersection", r.message = "未达到目标轨道";
    }

    // This is always T, the last output time.
    r.transfer_time = times.back();
    if (r.status == "converged") {
        // The trajectory and times are moved into the record only for converged points. For every
        // other status they are dropped with the locals.
        r.transfer_trajectory = std::move(traj);
        r.transfer_times = std::move(times);
    }
    return r;
}

}  // namespace orvik
