// Equations of motion of a spacecraft of variable mass under the force program and a constant
// engine thrust, and their variational extension (STM and control sensitivities). Units: km, km/s,
// kg, seconds; thrust in N, specific impulse in s.
//
// Pure and re-entrant on fixed-size arrays, like the force evaluation they call (see evaluate.hpp
// for what that requires of the ephemeris cache on pool workers).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/support/result.hpp"

namespace orvik::forces {

// The mass flow's standard gravity is 9.81 m/s^2 exactly, not 9.80665: every low-thrust
// propagation, shooting and collocation of the system shares this value, so it stays.
inline constexpr double THRUST_G0 = 9.81;

struct ThrustParams {
    double t_max;     // N
    double isp;       // s
    double throttle;  // fraction of t_max; callers keep it in [0, 1], not checked here
    Vec3 direction;   // inertial; used exactly as stored, not normalised
};

// [throttle, theta1, theta2]: azimuth theta1 in the x-y plane from +x towards +y, elevation theta2
// above it (radians).
using ThrustControl = std::array<double, 3>;

// (cos t2 cos t1, cos t2 sin t1, sin t2).
Vec3 thrust_direction(double theta1, double theta2);

// {t_max, isp, throttle, u(theta1, theta2)}.
ThrustParams thrust_params(const ThrustControl& control, double t_max, double isp);

using State7 = std::array<double, 7>;    // x, y, z, vx, vy, vz, m
using State64 = std::array<double, 64>;  // state 7, STM 6x6 (row-major), control sensitivity 7x3

// [vx, vy, vz, ax, ay, az, dm/dt]: the forces' accelerations with the state's mass, in list order,
// plus (t_max/m) throttle/1000 direction; dm/dt = t_max throttle / (isp (-9.81)). The mass is not
// checked here (only SRPVariableMass terms refuse m <= 0); the propagators check the initial mass.
Result<State7> augmented_eom_7d(std::span<const CompiledForce> forces, std::string_view observer, double t,
                                const State7& state, const ThrustParams& thrust);

// The derivative of the 64-component state: the 7-D derivative with direction u(theta1, theta2)
// and the forces' accelerations from their Jacobian evaluation, Phi' = A6 Phi, S' = A S + B.
// thrust.direction is not read. A non-empty force list refuses m <= 0, after its Jacobian.
Result<State64> augmented_eom_64d(std::span<const CompiledForce> forces, std::string_view observer, double t,
                                  const State64& y, const ThrustParams& thrust, double theta1, double theta2);

}  // namespace orvik::forces
