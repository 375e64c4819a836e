// The collinear libration points and their linear centre modes, and the bounded Lissajous
// trajectories of that linear flow.
#pragma once

#include <cstdint>
#include <vector>

#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

struct CenterModes {
    double x_l;       // abscissa of the point
    double omega_xy;  // in-plane centre frequency
    double omega_z;   // out-of-plane frequency
    double y_ratio;   // κ: y amplitude over x amplitude of the in-plane centre solution
};

// The point by bisection of the x-axis equilibrium condition, then the modes of the linearised
// flow there. mu must lie in (0, 0.5) and the point be 1, 2 or 3.
Result<CenterModes> collinear_center_modes(double mu, std::uint8_t collinear_point);

struct LissajousTrajectory {
    std::vector<State6> states;
    std::vector<double> times;
    double period;  // the in-plane period 2π/ω_xy
};

// The linear centre flow sampled at max(n_periods·points_per_period, 30) times over n_periods
// in-plane periods (at most 1,000,000 samples); amplitudes in km, phases in fractions of a turn.
Result<LissajousTrajectory> lissajous_bounded_trajectory(double mu, std::uint8_t collinear_point,
                                                         double char_length_km, double amplitude_in_km,
                                                         double amplitude_out_km, double phase_in, double phase_out,
                                                         std::uint64_t n_periods, std::uint64_t points_per_period);

}  // namespace orvik
