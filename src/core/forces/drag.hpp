// Atmospheric drag of a cannonball spacecraft in the Earth's atmosphere: a piecewise-exponential
// density profile scaled by solar flux and geomagnetic activity.
//
// The atmosphere is taken at rest in the axes of the state's inertial `frame`: the velocity is
// only rotated into the Earth-fixed frame, with no Earth-rotation term (a prograde equatorial orbit
// at 400 km feels about 14 % more drag than under a co-rotating atmosphere). Earth only: the
// altitude is |r| above a sphere of 6378.1363 km, r taken as relative to the Earth's centre.
#pragma once

#include <array>
#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;

struct AtmosphereRow {
    double h0;    // base altitude, km
    double rho0;  // density at h0, kg/m^3
    double H;     // scale height, km
};

// Rows in increasing h0. Each scale height but the last is (next h0 - h0) / ln(rho0 / next rho0).
inline constexpr std::array<AtmosphereRow, 14> ATMOSPHERE_TABLE{{
    {0.0, 1.225, 7.331618892322608},
    {25.0, 0.04048, 6.858008170502325},
    {50.0, 0.001057, 7.219693724358908},
    {75.0, 3.313e-05, 6.128136369140916},
    {100.0, 5.604e-07, 9.157725411895106},
    {150.0, 2.384e-09, 22.333321684784742},
    {200.0, 2.541e-10, 38.686169439786056},
    {300.0, 1.916e-11, 52.02549560463512},
    {400.0, 2.803e-12, 59.462355295564535},
    {500.0, 5.215e-13, 67.63948155613723},
    {600.0, 1.189e-13, 79.52120682305413},
    {700.0, 3.381e-14, 91.7617823533994},
    {800.0, 1.137e-14, 105.08075090981244},
    {900.0, 4.39e-15, 117.8426073097403},
}};

inline constexpr double DRAG_EARTH_RADIUS = 6378.1363;  // km

// kg/m^3 at altitude h (km): the row at or below h, times (1 + 0.5 (f107 - 150)/150) and
// (1 + 0.1 (ap - 15)/15). Below the surface (or NaN) the altitude is 0; at 1000 km and above the
// density is 0. Never fails.
double exponential_atmosphere_density(double h, double f107, double ap);

// -0.5 rho (cd area/mass) |v| v (km/s^2) in `frame`, computed in ITRF93 axes with the rotation
// ITRF93 -> `frame` at t (one lookup). Mass 0 gives a non-finite acceleration; it is not checked.
Result<Vec3, SpiceFfiError> drag_accel(double t, const State6& state, double area, double mass, double cd,
                                       double f107, double ap, std::string_view frame);

// drag_accel and its partials by central differences in each of the six components, step
// max(max(|s_k|, 1) 2^-26, 1e-6): thirteen evaluations, each with its own rotation lookup.
Result<AccelJacobian, SpiceFfiError> drag_jacobian(double t, const State6& state, double area, double mass,
                                                   double cd, double f107, double ap, std::string_view frame);

}  // namespace orvik::forces
