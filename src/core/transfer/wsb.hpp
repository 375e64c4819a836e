// The weak-stability-boundary search in the bicircular four-body problem: rotated copies of one
// departure state, boosted to a trans-lunar speed, propagated with the Sun at a grid of phases and
// for a grid of flight times; an arc is kept when its first extremum of the Moon distance (its
// perilune) meets the altitude band, the Moon-centred energy limit and the velocity budget.
//
// The departure rotation, the escape speed and the target radius are all taken about the frame
// origin, the Earth-Moon barycentre, not about the Earth.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/support/progress_channel.hpp"
#include "core/support/result.hpp"
#include "core/transfer/transfer_results.hpp"

namespace orvik {

struct WsbSearchConfig {
    double sun_phase_min = 0.0;
    double sun_phase_max = 0.0;  // excluded
    std::uint64_t n_sun_phase = 0;
    double departure_phase_min = 0.0;
    double departure_phase_max = 0.0;  // excluded
    std::uint64_t n_departure_phase = 0;
    double tof_min_sec = 0.0;
    double tof_max_sec = 0.0;  // included
    std::uint64_t n_tof = 0;
    double perilune_alt_min = 0.0;  // km
    double perilune_alt_max = 0.0;  // km
    double max_total_dv = 0.0;      // km/s
    double h2_energy_threshold = 0.0;
    double tli_speed_factor = 0.0;
    std::uint64_t n_propagation_samples = 0;
    double rtol = 0.0;
    double atol = 0.0;
    std::uint64_t max_steps = 0;
    double max_step = 0.0;
    double secondary_radius_km = 0.0;
    double characteristic_length_km = 0.0;  // L*
    double characteristic_time_sec = 0.0;   // T*
};

// What every cell of one search shares, read-only.
struct WsbCellContext {
    State6 target_state{};
    WsbSearchConfig config;
    State6 departure_state{};
    double tli_speed = 0.0;
    double mu = 0.0;
    double mu_sun = 0.0;
    double sun_distance = 0.0;
    double sun_angular_rate = 0.0;
    double target_radius = 0.0;
};

WsbCellContext make_wsb_context(const State6& departure_state, const State6& target_state, double mu, double mu_sun,
                                double sun_distance, double sun_angular_rate, const WsbSearchConfig& config);

struct WsbSearchResult {
    std::vector<WsbCandidate> candidates;
    std::uint64_t n_tolerated_failures = 0;
    std::uint64_t n_perilune_in_band = 0;
};

// ---- the pieces of one arc's evaluation ----

// The rate of the Moon distance times the distance: (r − r_Moon)·v.
double moon_radial_rate(double mu, const State6& s);

// The distance from the Moon.
double moon_distance(double mu, const State6& s);

// The two-body energy about the Moon with the inertial velocity relative to the Moon.
double kepler_energy_h2(double mu, const State6& s);

// s_a + ((t − t_a) / (t_b − t_a))·(s_b − s_a), component by component.
State6 interpolate_state(double t_a, double t_b, const State6& s_a, const State6& s_b, double t);

// The root of a rate that changes sign between two sample times, by at most 50 bisections in
// time. The sign carried is that of the rate at the earlier time, so a backward-time interval
// (t_b < t_a) bisects towards its root too.
template <class Rate>
double bisect_rate_root(double t_a, double t_b, double rate_a, double rate_b, Rate&& rate_at) {
    const bool backward = t_b < t_a;
    double lo = backward ? t_b : t_a;
    double hi = backward ? t_a : t_b;
    double sign = backward ? rate_b : rate_a;
    double mid = lo;
    for (int iteration = 0; iteration < 50; ++iteration) {
        mid = (lo + hi) * 0.5;
        const double r = rate_at(mid);
        if (r == 0.0 || (hi - lo) * 0.5 < 1e-14) break;
        if (sign * r < 0.0) {
            hi = mid;
        } else {
            lo = mid;
            sign = r;
        }
    }
    return mid;
}

struct Arrival {
    double time;
    State6 state;
};

// Where the distance from the origin first reaches `target_radius` in an interval (j − 1, j),
// j = first … n − 1, by linear interpolation; the last sample at `final_time` when no interval
// holds it.
Arrival find_arrival(std::span<const double> times, std::span<const State6> states, std::span<const double> radii,
                     std::size_t first, double target_radius, double final_time);

// One (Sun phase, time of flight) cell over every departure phase. Fails only on a propagation
// failure whose text is not one of the tolerated ones.
Result<WsbSearchResult> wsb_evaluate_cell(const WsbCellContext& context, double sun_phase, double tof_sec);

// A stable sort by ascending total_dv with a NaN total_dv last.
void sort_candidates(std::vector<WsbCandidate>& candidates);

// The whole grid, Sun phase outermost, merged in cell order and sorted. The serial driver ticks
// after every successful cell, the parallel one after every cell it runs; both give the same
// result, and on failure the error of the lowest failing cell.
Result<WsbSearchResult> wsb_search_serial(const State6& departure_state, const State6& target_state, double mu,
                                          double mu_sun, double sun_distance, double sun_angular_rate,
                                          const WsbSearchConfig& config, const ProgressSender& progress = {});
Result<WsbSearchResult> wsb_search_parallel(const State6& departure_state, const State6& target_state, double mu,
                                            double mu_sun, double sun_distance, double sun_angular_rate,
                                            const WsbSearchConfig& config, const ProgressSender& progress = {});

}  // namespace orvik
