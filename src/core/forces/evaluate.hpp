// Evaluation of the force program at one instant: accelerations, their partials with respect to
// position and velocity, coefficient sensitivities and thrust-window boundaries.
//
// Arguments: t in seconds of ephemeris time; state [x, y, z, vx, vy, vz] (km, km/s) of the
// spacecraft relative to `observer` in the propagation's inertial frame; mass in kg. Errors are
// texts, made at the dispatch from the models' own errors; nothing is allocated on success.
//
// Every function is re-entrant (no scratch outside the call) and may run on many threads at once
// with one force list. Ephemerides come from the installed cache, else from SPICE; under the strict
// cache flag a lookup reads the installed cache only and never enters the toolkit, so evaluations
// on pool workers without the interpreter lock are safe there. Bind the list's ephemeris pairs
// (bind_ephemeris) so that the inner loop hashes no body or frame name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/support/result.hpp"

namespace orvik::forces {

// A SRPVariableMass term fails here ("SRPVariableMass requires acceleration_with_mass").
Result<Vec3> acceleration(const CompiledForce& term, double t, const State6& state, std::string_view observer);

// As acceleration, with the spacecraft mass for SRPVariableMass (a mass <= 0 is refused, a NaN
// one is not); ignored by every other kind.
Result<Vec3> acceleration_with_mass(const CompiledForce& term, double t, const State6& state, double mass,
                                    std::string_view observer);

// Sum of the terms in list order from (0, 0, 0); the first error ends it.
Result<Vec3> compute_total_acceleration(std::span<const CompiledForce> forces, double t, const State6& state,
                                        std::string_view observer);

// Acceleration and partials. Analytic for point masses and third bodies; central differences of
// the acceleration for radiation pressure (position) and low thrust (position and velocity); no
// Jacobian for Relativistic terms ("Jacobian not supported for this force type"). The mass
// matters only for SRPVariableMass.
Result<AccelJacobian> acceleration_and_jacobian(const CompiledForce& term, double t, const State6& state,
                                                std::optional<double> mass, std::string_view observer);

// Sums of acceleration_and_jacobian in list order from 21 zeros; the first error ends them.
Result<AccelJacobian> total_acceleration_and_jacobian(std::span<const CompiledForce> forces, double t,
                                                      const State6& state, std::string_view observer);
Result<AccelJacobian> total_acceleration_and_jacobian_with_mass(std::span<const CompiledForce> forces, double t,
                                                                const State6& state, double mass,
                                                                std::string_view observer);

// d a / d p of an SRP term's cr or a Drag term's cd (both accelerations are linear in p); any
// other pair fails ("force does not support sensitivity parameter Cr").
Result<Vec3> acceleration_sensitivity(const CompiledForce& term, SensParameter parameter, double t,
                                      const State6& state, std::string_view observer);

// The earliest t_start or t_end of a windowed LowThrust term in (t0, t1], in the total order of
// doubles (-0 before +0); none when there is none. A window is on over [t_start, t_end): a
// propagation that steps past a boundary backwards finds no event here.
std::optional<double> next_thrust_window_event(std::span<const CompiledForce> forces, double t0, double t1);

}  // namespace orvik::forces
