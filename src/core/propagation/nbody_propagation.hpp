// Propagation of a spacecraft among point masses whose GM the caller gives, in a J2000 frame
// centred on an origin body, with or without the 6x6 state transition matrix. The only ephemeris
// data are the positions of the other bodies relative to the origin (installed cache, else SPICE).
// Both propagations run the adaptive solve loop with the Prince-Dormand 8(7) pair; steps are
// accepted on the scaled RMS error of position and velocity (rtol, atol), Φ is not controlled.
//
// States: [x, y, z, vx, vy, vz]; the 42-state appends Φ row-major (6 + 6 i + j = ∂x_i(t)/∂x_j(t0)).
// Runs on the calling thread; SPICE is entered from it when no cache covers the bodies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/support/result.hpp"

namespace orvik::propagation {

// A body named exactly `origin` gives the central term, every other one a third-body term (direct
// and indirect); body i pairs with gm[i] for every i below the shorter length.
struct NBodyModel {
    NBodyModel(std::vector<std::string> bodies, std::string origin, std::vector<double> gm);

    std::vector<std::string> bodies;
    std::string origin;
    std::vector<double> gm;
    // Each third body's (body, origin) pair resolved once; empty for the origin itself.
    std::vector<std::optional<spice::BodyHandle>> pairs;
};

// The first body whose position cannot be obtained fails it with "SPICE query failed for {}: {}"
// (the name, the Error's debug form).
Result<forces::Vec3> nbody_acceleration(const NBodyModel& model, double t, std::span<const double> r);
// The same sum with ∂a/∂r beside it; ∂a/∂v is zero.
Result<forces::AccelJacobian> nbody_acceleration_and_gradient(const NBodyModel& model, double t,
                                                              std::span<const double> r);

// [v, a] of a 6-state, and [v, a, AΦ] of a 42-state with A = [[0, I], [∂a/∂r, 0]].
Result<void> nbody_state_rhs(const NBodyModel& model, double t, std::span<const double> y, std::span<double> dy);
Result<void> nbody_stm_rhs(const NBodyModel& model, double t, std::span<const double> y, std::span<double> dy);

struct NBodyTrajectory {
    std::vector<forces::State6> states;
    std::vector<std::array<double, 36>> stm;  // Φ row-major; empty for propagate_with_state
    std::vector<double> time;                 // a copy of t_eval
};

// From (t0, y0) to every output time in turn, whichever side of the current time it lies (t1 only
// sets the first step's direction and bound); max_step absent: no bound, max_steps absent:
// MAX_ADAPTIVE_STEPS. The time is kept as absolute seconds, so far from J2000 the rounding of t + h
// (about 1e-7 s per step around 2025) bounds the accuracy whatever the tolerances.
//
// Failures: the start evaluation's text (propagate_with_state) or "initial RHS evaluation failed
// at t={}: {}" (propagate_with_stm); then any early stop of the solve, a failing evaluation
// included, as "propagation truncated: got {} of {} time points (t_span=({}, {})); likely cause:
// SPICE kernels not loaded or step size collapsed". The request is checked first
// (check_nbody_request).
Result<NBodyTrajectory> propagate_with_state(const NBodyModel& model, std::pair<double, double> t_span,
                                             std::span<const double> t_eval, const forces::State6& y0, double rtol,
                                             double atol, std::optional<double> max_step,
                                             std::optional<std::uint64_t> max_steps);
Result<NBodyTrajectory> propagate_with_stm(const NBodyModel& model, std::pair<double, double> t_span,
                                           std::span<const double> t_eval, const forces::State6& y0, double rtol,
                                           double atol, std::optional<double> max_step,
                                           std::optional<std::uint64_t> max_steps);

// In this order: an empty t_eval; non-finite initial_state, t_span, t_eval or gm_values ("{} must
// be finite"); a NaN or negative rtol or atol, or both zero (every step would be refused or NaN);
// a negative max_step (it would reverse every clamped step); a result above the values cap.
Result<void> check_nbody_request(const NBodyModel& model, std::pair<double, double> t_span,
                                 std::span<const double> t_eval, const forces::State6& y0, double rtol, double atol,
                                 std::optional<double> max_step, std::size_t values_per_time);

}  // namespace orvik::propagation
