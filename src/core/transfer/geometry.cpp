#include "core/transfer/geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"

namespace orvik {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

double squared_norm(double dx, double dy, double dz) { return (dx * dx + dy * dy) + dz * dz; }

// Above it no square can have a root equal to or below r: a square that rounds up to r's
// successor's square still roots strictly above r, whatever the rounding of sqrt.
double squares_above_root(double r) {
    const double r2 = std::nextafter(std::nextafter(r, INF), INF);
    return r2 * r2;
}

}  // namespace

std::size_t state_rows(std::span<const double> states) {
    if (states.size() % 6 != 0) panic(fill("states 展平长度必须是 6 的倍数，得到 {}", {std::to_string(states.size())}));
    return states.size() / 6;
}

OrbitSamples::OrbitSamples(std::span<const double> orbit) : n(state_rows(orbit)), x(n), y(n), z(n) {
    for (std::size_t j = 0; j < n; ++j) x[j] = orbit[6 * j], y[j] = orbit[6 * j + 1], z[j] = orbit[6 * j + 2];
    const std::size_t n_blocks = (n + BLOCK - 1) / BLOCK;
    // A block without a finite member keeps an empty box (lo = +∞, hi = −∞), infinitely far from
    // everything: such members are never nearer than +∞ anyway.
    lo_x.assign(n_blocks, INF), lo_y.assign(n_blocks, INF), lo_z.assign(n_blocks, INF);
    hi_x.assign(n_blocks, -INF), hi_y.assign(n_blocks, -INF), hi_z.assign(n_blocks, -INF);
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(x[j]) || !std::isfinite(y[j]) || !std::isfinite(z[j])) continue;
        const std::size_t b = j / BLOCK;
        lo_x[b] = std::min(lo_x[b], x[j]), hi_x[b] = std::max(hi_x[b], x[j]);
        lo_y[b] = std::min(lo_y[b], y[j]), hi_y[b] = std::max(hi_y[b], y[j]);
        lo_z[b] = std::min(lo_z[b], z[j]), hi_z[b] = std::max(hi_z[b], z[j]);
    }
}

// Every comparison is made on squares, which sqrt maps monotonically, and a root is taken only
// when a square beats the best one: the answer is the scan of roots in index order that keeps the
// first of equal roots. A box's gap to the query, squared and summed in the distance's own order,
// is never above any member's square (rounding is monotone), so skipping a box whose gap square
// already reaches the best square loses no candidate that could win or tie.
void nearest_orbit_points(std::span<const double> traj, const OrbitSamples& orbit, std::size_t first, std::size_t end,
                          std::span<double> d_out, std::span<std::uint64_t> idx_out) {
    constexpr std::size_t BLOCK = OrbitSamples::BLOCK;
    const std::size_t n_blocks = orbit.lo_x.size();
    std::vector<double> gap_sq(n_blocks);
    std::array<double, BLOCK> member_sq;
    std::uint64_t seed = 0;
    for (std::size_t k = first; k < end; ++k) {
        const double px = traj[6 * k], py = traj[6 * k + 1], pz = traj[6 * k + 2];
        double best = INF, best_sq = INF;
        std::uint64_t best_idx = 0;
        // The previous row's nearest sample bounds this row's answer: a trajectory moves little
        // between samples. It only prunes; the scan below still decides in index order.
        double bound = INF;
        if (seed < orbit.n)
            bound = squares_above_root(
                std::sqrt(squared_norm(px - orbit.x[seed], py - orbit.y[seed], pz - orbit.z[seed])));
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const double gx = std::max(orbit.lo_x[b] - px, 0.0) + std::max(px - orbit.hi_x[b], 0.0);
            const double gy = std::max(orbit.lo_y[b] - py, 0.0) + std::max(py - orbit.hi_y[b], 0.0);
            const double gz = std::max(orbit.lo_z[b] - pz, 0.0) + std::max(pz - orbit.hi_z[b], 0.0);
            gap_sq[b] = squared_norm(gx, gy, gz);
        }
        for (std::size_t b = 0; b < n_blocks; ++b) {
            if (!(gap_sq[b] < best_sq) || gap_sq[b] > bound) continue;
            const std::size_t j0 = b * BLOCK, count = std::min(BLOCK, orbit.n - j0);
            for (std::size_t t = 0; t < count; ++t)
                member_sq[t] = squared_norm(px - orbit.x[j0 + t], py - orbit.y[j0 + t], pz - orbit.z[j0 + t]);
            for (std::size_t t = 0; t < count; ++t) {
                if (!(member_sq[t] < best_sq)) continue;
                const double d = std::sqrt(member_sq[t]);
                if (best > d) {
                    best = d;
                    best_idx = j0 + t;
                }
                // An equal root (a different square rounding to it) keeps the earlier sample but
                // still tightens the bound.
                best_sq = member_sq[t];
            }
        }
        d_out[k] = best;
        idx_out[k] = best_idx;
        seed = best_idx;
    }
}

namespace {

DistanceSeries series_in_blocks(std::span<const double> traj, std::span<const double> orbit,
                                std::size_t rows_per_block) {
    const std::size_t n_traj = state_rows(traj);
    const OrbitSamples samples(orbit);
    DistanceSeries series{std::vector<double>(n_traj), std::vector<std::uint64_t>(n_traj)};
    for (std::size_t s = 0; s < n_traj; s += rows_per_block)
        nearest_orbit_points(traj, samples, s, s + std::min(rows_per_block, n_traj - s),
                             series.d_per_step, series.orbit_idx_per_step);
    return series;
}

}  // namespace

DistanceSeries compute_distance_series(std::span<const double> traj, std::span<const double> orbit,
                                       std::size_t pair_limit) {
    const std::size_t n_traj = state_rows(traj), n_orbit = state_rows(orbit);
    const std::optional<std::size_t> pairs = checked_mul(n_traj, n_orbit);
    if (pairs && *pairs <= pair_limit) return series_in_blocks(traj, orbit, std::max<std::size_t>(n_traj, 1));
    return compute_distance_series_chunked(traj, orbit, pair_limit);
}

DistanceSeries compute_distance_series_chunked(std::span<const double> traj, std::span<const double> orbit,
                                               std::size_t pair_limit) {
    const std::size_t n_orbit = std::max<std::size_t>(state_rows(orbit), 1);
    const std::size_t rows = n_orbit <= pair_limit ? pair_limit / n_orbit : 0;
    return series_in_blocks(traj, orbit, std::max<std::size_t>(rows, 1));
}

MinDistance first_minimum(const DistanceSeries& series) {
    ensure(!series.d_per_step.empty(), "the closest approach of an empty trajectory is undefined");
    double min = INF;
    std::uint64_t step = 0;
    for (std::size_t k = 0; k < series.d_per_step.size(); ++k) {
        if (min > series.d_per_step[k]) {
            min = series.d_per_step[k];
            step = k;
        }
    }
    return {min, step, series.orbit_idx_per_step[step]};
}

LocalMinimum local_minimum(std::span<const double> d) {
    LocalMinimum result{false, INF, -1};
    if (d.size() < 3) return result;
    double prev = d[0];
    for (std::size_t k = 1; k + 1 < d.size(); ++k) {
        const double h = d[k];
        if (prev > h && result.dist > h && d[k + 1] > h) result = {true, h, static_cast<std::int64_t>(k)};
        prev = h;
    }
    return result;
}

MinDistance compute_min_distance(std::span<const double> traj, std::span<const double> orbit) {
    return first_minimum(compute_distance_series(traj, orbit));
}

Intersection detect_intersection(std::span<const double> traj, std::span<const double> orbit, double threshold) {
    const MinDistance m = compute_min_distance(traj, orbit);
    if (!(threshold > m.min_dist)) return {false, std::nullopt, -1};
    State6 point;
    std::copy_n(traj.begin() + static_cast<std::ptrdiff_t>(6 * m.step_idx), 6, point.begin());
    return {true, point, static_cast<std::int64_t>(m.step_idx)};
}

LocalMinimum detect_local_minimum(std::span<const double> traj, std::span<const double> orbit) {
    return local_minimum(compute_distance_series(traj, orbit).d_per_step);
}

Collision check_collision(std::span<const double> traj, double mu, double collision_earth_radius,
                          double collision_moon_radius) {
    const std::size_t n = state_rows(traj);
    const double moon_x = 1.0 - mu;
    for (std::size_t k = 0; k < n; ++k) {
        const double* s = &traj[6 * k];
        if (collision_earth_radius > std::sqrt(squared_norm(s[0] + mu, s[1], s[2])))
            return {true, "earth", static_cast<std::int64_t>(k)};
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double* s = &traj[6 * k];
        if (collision_moon_radius > std::sqrt(squared_norm(s[0] - moon_x, s[1], s[2])))
            return {true, "moon", static_cast<std::int64_t>(k)};
    }
    return {false, std::nullopt, -1};
}

}  // namespace orvik
