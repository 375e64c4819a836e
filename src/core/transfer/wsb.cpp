/*
 * Searches a grid of sun phase × time of flight in the BCR4BP for low-energy transfer candidates.
 * Each cell sweeps the departure phases: the departure state is rotated about z by the phase, its
 * speed is set to tli_speed along the rotated velocity, and the arc is propagated. From the arc,
 * evaluate_arc finds the first perilune by a sign change of the radial rate about (1 − mu, 0, 0),
 * then filters on perilune altitude, Kepler energy and total Δv. Listed propagation errors skip
 * one phase, while any other error fails the cell and the whole search. Cells are stored by index,
 * merged in index order, and their candidates stable-sorted by total Δv.
 */
#include "core/transfer/wsb.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/restricted/bcr4bp_propagation.hpp"
#include "core/support/parallel.hpp"

namespace orvik {

namespace {

double position_norm(const State6& s) { return std::sqrt((s[0] * s[0] + s[1] * s[1]) + s[2] * s[2]); }

double velocity_norm(double vx, double vy, double vz) { return std::sqrt((vx * vx + vy * vy) + vz * vz); }

// Failures that cost only their departure phase; any other text ends the cell.
bool tolerated(std::string_view message) {
    // Plain substring match: the text may appear anywhere in the message.
    for (std::string_view text : {"step size collapsed", "output length mismatch", "RK step error", "max_step"})
        if (message.find(text) != std::string_view::npos) return true;
    return false;
}

// The launch of one departure phase: its initial state, its phase and the boost it took.
struct Launch {
    State6 y0;
    double departure_phase;
    double dv_departure;
};

// One propagated arc: the perilune in its first interval where the radial rate does not keep its
// sign, the filters, and the candidate it gives, if any; counts the perilunes in the band.
std::optional<WsbCandidate> evaluate_arc(const WsbCellContext& context, double sun_phase, double tf,
                                         const StateTrajectory& arc, const Launch& launch, WsbSearchResult& counts) {
    const WsbSearchConfig& config = context.config;
    const double mu = context.mu;
    const std::vector<double>& t = arc.time;
    const std::vector<State6>& s = arc.states;
    const std::size_t m = s.size();

    std::vector<double> rate(m);
    // The rate is the dot product of the position relative to (1 − mu, 0, 0) with the velocity. A
    // sign change brackets a closest approach to that point.
    for (std::size_t k = 0; k < m; ++k) rate[k] = moon_radial_rate(mu, s[k]);
    std::size_t k = 0;
    // A first rate of exactly zero is passed over; a zero, negative or NaN product marks the interval.
    while (k + 1 < m && (rate[k] == 0.0 || rate[k] * rate[k + 1] > 0.0)) ++k;
    if (k + 1 >= m) return std::nullopt;

    double t_peri;
    State6 peri;
    // A zero at the interval's right end is taken as is. Otherwise the root is bisected on states
    // interpolated linearly between the two samples.
    if (rate[k + 1] == 0.0) {
        t_peri = t[k + 1];
        peri = s[k + 1];
    } else {
        t_peri = bisect_rate_root(t[k], t[k + 1], rate[k], rate[k + 1], [&](double mid) {
            return moon_radial_rate(mu, interpolate_state(t[k], t[k + 1], s[k], s[k + 1], mid));
        });
        peri = interpolate_state(t[k], t[k + 1], s[k], s[k + 1], t_peri);
    }

    const double rho = moon_distance(mu, peri);
    // Altitude is characteristic_length_km · rho minus secondary_radius_km.
    const double alt = config.characteristic_length_km * rho - config.secondary_radius_km;
    if (alt < config.perilune_alt_min || alt > config.perilune_alt_max) return std::nullopt;
    // The count includes arcs that the energy or Δv filters reject afterwards.
    ++counts.n_perilune_in_band;
    const double h2 = kepler_energy_h2(mu, peri);
    // h2 must be strictly below the threshold.
    if (h2 >= config.h2_energy_threshold) return std::nullopt;

    std::vector<double> radii(m);
    for (std::size_t j = 0; j < m; ++j) radii[j] = position_norm(s[j]);
    // The search starts at k + 1, after the perilune interval, so find_arrival's look back to j −
    // 1 stays in range.
    const Arrival arrival = find_arrival(t, s, radii, k + 1, context.target_radius, tf);
    const State6& v = arrival.state;
    const State6& target = context.target_state;
    const double dv_arrival = velocity_norm(v[3] - target[3], v[4] - target[4], v[5] - target[5]);
    const double total_dv = launch.dv_departure + dv_arrival;
    // max_total_dv is converted into the arc's units by the factor characteristic_time_sec /
    // characteristic_length_km before comparing.
    if (total_dv > config.max_total_dv * config.characteristic_time_sec / config.characteristic_length_km)
        return std::nullopt;

    return WsbCandidate{.sun_phase0 = sun_phase,
                        .departure_phase = launch.departure_phase,
                        .tof_sec = config.characteristic_time_sec * arrival.time,
                        .departure_state = launch.y0,
                        .perilune_state = peri,
                        .perilune_alt_km = alt,
                        .perilune_time_dim = t_peri,
                        .arrival_state = arrival.state,
                        .h2_kepler = h2,
                        .dv_departure = launch.dv_departure,
                        .dv_arrival = dv_arrival,
                        .total_dv = total_dv,
                        .arrival_time_dim = arrival.time};
}

}  // namespace

WsbCellContext make_wsb_context(const State6& departure_state, const State6& target_state, double mu, double mu_sun,
                                double sun_distance, double sun_angular_rate, const WsbSearchConfig& config) {
    return WsbCellContext{
        .target_state = target_state,
        .config = config,
        .departure_state = departure_state,
        .tli_speed = config.tli_speed_factor * std::sqrt(2.0 * (1.0 - mu) / position_norm(departure_state)),
        .mu = mu,
        .mu_sun = mu_sun,
        .sun_distance = sun_distance,
        .sun_angular_rate = sun_angular_rate,
        .target_radius = position_norm(target_state),
    };
}

double moon_radial_rate(double mu, const State6& s) {
    return ((s[0] - (1.0 - mu)) * s[3] + s[1] * s[4]) + s[2] * s[5];
}

double moon_distance(double mu, const State6& s) {
    const double dx = s[0] - (1.0 - mu);
    return std::sqrt((dx * dx + s[1] * s[1]) + s[2] * s[2]);
}

double kepler_energy_h2(double mu, const State6& s) {
    const double wx = s[3] - s[1];
    const double wy = s[4] + s[0] - (1.0 - mu);
    // The velocity is taken with the frame rotation added back, relative to (1 − mu, 0, 0): half
    // its squared norm minus mu / rho.
    return 0.5 * ((wx * wx + wy * wy) + s[5] * s[5]) - mu / moon_distance(mu, s);
}

State6 interpolate_state(double t_a, double t_b, const State6& s_a, const State6& s_b, double t) {
    // g is 0 at t_a and 1 at t_b. For example, t = (t_a + t_b)/2 gives the midpoint of the two
    // states.
    const double g = (t - t_a) / (t_b - t_a);
    State6 out;
    for (std::size_t l = 0; l < 6; ++l) out[l] = s_a[l] + g * (s_b[l] - s_a[l]);
    return out;
}

Arrival find_arrival(std::span<const double> times, std::span<const State6> states, std::span<const double> radii,
                     std::size_t first, double target_radius, double final_time) {
    const double w = target_radius;
    for (std::size_t j = first; j < radii.size(); ++j) {
        const double r0 = radii[j - 1], r1 = radii[j];
        // A crossing of the target radius counts in either direction, with the endpoints included.
        // NaN radii fail both tests and are skipped.
        if (!((r0 <= w && w <= r1) || (r0 >= w && w >= r1))) continue;
        // For r0 = 1, r1 = 3 and w = 2, f = 0.5. A flat interval with |r1 − r0| ≤ 1e-12 falls back
        // to its midpoint.
        const double f = std::abs(r1 - r0) > 1e-12 ? (w - r0) / (r1 - r0) : 0.5;
        const double t_arr = times[j - 1] + f * (times[j] - times[j - 1]);
        return {t_arr, interpolate_state(times[j - 1], times[j], states[j - 1], states[j], t_arr)};
    }
    // With no crossing, the arrival is the final time and the last state.
    return {final_time, states.back()};
}

Result<WsbSearchResult> wsb_evaluate_cell(const WsbCellContext& context, double sun_phase, double tof_sec) {
    const WsbSearchConfig& config = context.config;
    const Bcr4bpParams params{context.mu, context.mu_sun, context.sun_distance, context.sun_angular_rate, sun_phase};
    const double tf = tof_sec / config.characteristic_time_sec;
    const std::size_t m = config.n_propagation_samples;
    std::vector<double> grid(m, 0.0);
    // grid[0] stays 0 and the last point is exactly tf. With one sample the grid is just {0}, and
    // m − 1 is never used as a divisor.
    for (std::size_t k = 1; k < m; ++k) grid[k] = (static_cast<double>(k) * tf) / static_cast<double>(m - 1);

    WsbSearchResult out;
    const State6& dep = context.departure_state;
    const double n_phase = static_cast<double>(config.n_departure_phase);
    for (std::uint64_t i = 0; i < config.n_departure_phase; ++i) {
        // The phases exclude departure_phase_max. For min 0, max 2π and n = 4 they are 0, π/2, π
        // and 3π/2.
        const double theta = config.departure_phase_min +
                             (static_cast<double>(i) * (config.departure_phase_max - config.departure_phase_min)) /
                                 n_phase;
        const double c = std::cos(theta), sn = std::sin(theta);
        // Position and velocity are rotated about the z axis by theta, and z components stay as
        // they are.
        const double vx = dep[3] * c - dep[4] * sn, vy = dep[3] * sn + dep[4] * c, vz = dep[5];
        const double speed = velocity_norm(vx, vy, vz);
        // A zero rotated velocity has no direction to boost along. That phase is skipped without
        // being counted.
        if (speed < 1e-12) continue;
        Launch launch{{dep[0] * c - dep[1] * sn, dep[0] * sn + dep[1] * c, dep[2], 0.0, 0.0, 0.0}, theta, 0.0};
        const double u[3] = {vx / speed, vy / speed, vz / speed};
        for (std::size_t l = 0; l < 3; ++l) launch.y0[3 + l] = context.tli_speed * u[l];
        // The boost is the difference between the new launch velocity and the rotated velocity.
        launch.dv_departure = velocity_norm(launch.y0[3] - vx, launch.y0[4] - vy, launch.y0[5] - vz);

        auto arc = propagate_bcr4bp(params, 0.0, tf, grid, launch.y0, config.rtol, config.atol, config.max_step,
                                    config.max_steps);
        if (!arc) {
            // Candidates already found in this cell are discarded along with it.
            if (!tolerated(arc.error())) return fail(std::move(arc.error()));
            ++out.n_tolerated_failures;
            continue;
        }
        if (auto candidate = evaluate_arc(context, sun_phase, tf, *arc, launch, out))
            out.candidates.push_back(*candidate);
    }
    return out;
}

void sort_candidates(std::vector<WsbCandidate>& candidates) {
    // NaN (an arc of non-finite states passes every filter) is ordered after every number, which
    // keeps the comparison a strict weak order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const WsbCandidate& a, const WsbCandidate& b) {
        // For total Δv [NaN, 2, 1] the order becomes [1, 2, NaN]. Equal values keep their merge
        // order.
        return a.total_dv < b.total_dv || (!std::isnan(a.total_dv) && std::isnan(b.total_dv));
    });
}

namespace {

Result<WsbSearchResult> wsb_search(const State6& departure_state, const State6& target_state, double mu,
                                   double mu_sun, double sun_distance, double sun_angular_rate,
                                   const WsbSearchConfig& config, const ProgressSender& progress, bool parallel) {
    // Zero counts are rejected before the context or any grid is built.
    if (config.n_sun_phase == 0) return fail("n_sun_phase 必须大于 0");
    if (config.n_departure_phase == 0) return fail("n_departure_phase 必须大于 0");
    if (config.n_tof == 0) return fail("n_tof 必须大于 0");
    if (config.n_propagation_samples == 0) return fail("n_propagation_samples 必须大于 0");

    const WsbCellContext context =
        make_wsb_context(departure_state, target_state, mu, mu_sun, sun_distance, sun_angular_rate, config);
    const std::size_t n_sun = config.n_sun_phase, n_tof = config.n_tof;
    // Sun phases exclude sun_phase_max, while times of flight include both ends. A single time of
    // flight uses tof_min_sec only, because the loop below is skipped.
    std::vector<double> sun_phases(n_sun), tofs(n_tof, config.tof_min_sec);
    for (std::size_t i = 0; i < n_sun; ++i)
        sun_phases[i] = config.sun_phase_min +
                        (static_cast<double>(i) * (config.sun_phase_max - config.sun_phase_min)) /
                            static_cast<double>(n_sun);
    for (std::size_t j = 0; n_tof > 1 && j < n_tof; ++j)
        tofs[j] = config.tof_min_sec + (static_cast<double>(j) * (config.tof_max_sec - config.tof_min_sec)) /
                                           static_cast<double>(n_tof - 1);

    // Each task writes its own slot and hands the pool only its failure (carrying the candidate
    // vectors inside the pool's std::expected slots trips a false -Wfree-nonheap-object in GCC 12).
    std::vector<WsbSearchResult> cells(n_sun * n_tof);
    auto done = try_map_indexed(cells.size(), parallel, [&](std::size_t c) -> Result<std::monostate> {
        auto cell = wsb_evaluate_cell(context, sun_phases[c / n_tof], tofs[c % n_tof]);
        // The serial mode ticks only for cells that succeed. The parallel mode ticks for every
        // evaluated cell, failed ones included.
        if (cell || parallel) progress.send(1);
        if (!cell) return fail(std::move(cell.error()));
        cells[c] = std::move(*cell);
        return {};
    });
    if (!done) return fail(std::move(done.error()));

    WsbSearchResult out;
    // The merge follows cell index order, so the candidate order, and with it the order of ties
    // after the stable sort, is the same in both modes.
    for (WsbSearchResult& cell : cells) {
        out.candidates.insert(out.candidates.end(), cell.candidates.begin(), cell.candidates.end());
        out.n_tolerated_failures += cell.n_tolerated_failures;
        out.n_perilune_in_band += cell.n_perilune_in_band;
    }
    sort_candidates(out.candidates);
    return out;
}

}  // namespace

Result<WsbSearchResult> wsb_search_serial(const State6& departure_state, const State6& target_state, double mu,
                                          double mu_sun, double sun_distance, double sun_angular_rate,
                                          const WsbSearchConfig& config, const ProgressSender& progress) {
    // Same search, one cell after another.
    return wsb_search(departure_state, target_state, mu, mu_sun, sun_distance, sun_angular_rate, config, progress,
                      false);
}

Result<WsbSearchResult> wsb_search_parallel(const State6& departure_state, const State6& target_state, double mu,
                                            double mu_sun, double sun_distance, double sun_angular_rate,
                                            const WsbSearchConfig& config, const ProgressSender& progress) {
    // Same search, with the cells on the pool.
    return wsb_search(departure_state, target_state, mu, mu_sun, sun_distance, sun_angular_rate, config, progress,
                      true);
}

}  // namespace orvik
