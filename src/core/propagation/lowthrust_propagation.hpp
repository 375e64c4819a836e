// Propagation of a spacecraft of variable mass under the force program and a constant engine
// thrust: the 7-state [r, v, m], or the 64-state that adds the STM and the sensitivity to the
// controls (throttle, θ1, θ2). The compiled Runge-Kutta loop with two differences: no step is cut
// at a thrust-window boundary, and a step budget spent before the last output time is an error.
// The step error covers the whole state (the mass, and for the 64-state Φ and S too).
//
// Pure and re-entrant, like propagate_compiled_core.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "core/forces/thrust_eom.hpp"
#include "core/ode/butcher.hpp"
#include "core/support/result.hpp"

namespace orvik::propagation {

using forces::State64;
using forces::State7;
using forces::ThrustParams;

// The 7-D equations of motion with a fixed thrust.
struct LowThrustRhs {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;
    ThrustParams thrust;

    Result<void> operator()(double t, std::span<const double, 7> y, std::span<double, 7> dy) const;
};

// The 64-D variational equations with the direction u(θ1, θ2); thrust.direction is not read.
struct LowThrustSensitivityRhs {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;
    ThrustParams thrust;
    double theta1, theta2;

    Result<void> operator()(double t, std::span<const double, 64> y, std::span<double, 64> dy) const;
};

struct LowThrustTrajectory {
    std::vector<double> time;    // the requested output times (t0 itself for those matched at the start)
    std::vector<State7> states;  // r, v, m
    std::vector<std::array<double, 36>> stm;          // Φ row-major; sensitivity runs only
    std::vector<std::array<double, 21>> sensitivity;  // S 7x3 row-major; sensitivity runs only
    std::uint64_t n_steps = 0;
    std::uint64_t n_rejected = 0;
    std::uint64_t n_steps_capped = 0;
};

// Both check the request as propagate_compiled_core's callers do (check_forward_request, h_init and
// tol positive, a non-empty t_eval) and the result size; the initial mass is the caller's to check.
Result<LowThrustTrajectory> propagate_lowthrust(RkMethod method, double t0, const State7& y0, double h_init,
                                                double tol, std::span<const double> t_eval, std::string_view observer,
                                                std::span<const forces::CompiledForce> forces,
                                                const ThrustParams& thrust, std::uint64_t max_steps);

// From y0 with Φ = I and S = 0.
Result<LowThrustTrajectory> propagate_lowthrust_sensitivity(RkMethod method, double t0, const State7& y0,
                                                            double h_init, double tol, std::span<const double> t_eval,
                                                            std::string_view observer,
                                                            std::span<const forces::CompiledForce> forces,
                                                            const ThrustParams& thrust, double theta1, double theta2,
                                                            std::uint64_t max_steps);

}  // namespace orvik::propagation
