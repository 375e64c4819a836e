// Solar radiation pressure: the cannonball model and the empirical D/Y/B model, both scaled with
// the squared ratio of one astronomical unit to the Sun distance and by the fraction of the solar
// disk that the listed occulting bodies leave visible.
//
// Positions are km relative to `observer` in J2000 axes, areas m^2, masses kg, accelerations
// km/s^2. Every lookup goes through the ephemeris access routines (the installed cache, else
// SPICE; under the strict flag the cache only), so the models may run on pool workers. Every
// failure is the direct layer's error; the first failing lookup decides it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;

// Solar pressure at one astronomical unit (N/m^2), the unit (km) and the Sun's radius (km) of the
// shadow model.
inline constexpr double SOLAR_PRESSURE_1AU = 4.559821181358738e-6;
inline constexpr double ASTRONOMICAL_UNIT = 149597870.7;
inline constexpr double SHADOW_SUN_RADIUS = 696000.0;

// Position of `target` relative to `observer` (km, J2000); (0, 0, 0) without any lookup when the
// two names are equal ignoring ASCII case.
Result<Vec3, SpiceFfiError> body_position(std::string_view target, std::string_view observer, double t);

// Radius (km) of an occulting body by exact, case-sensitive name: SUN, MOON, MARS, EARTH, VENUS,
// SATURN, URANUS, JUPITER, MERCURY, NEPTUNE; nothing for any other name.
std::optional<double> shadow_body_radius(std::string_view name);

// Fraction of a flat solar disk of angular radius alpha_s left visible by a body disk of angular
// radius alpha_b whose centre is theta away (radians): 1 apart, 1 - (alpha_b/alpha_s)^2 annular, 0
// total, else one minus the lens-shaped overlap over the Sun's disk.
double visible_solar_fraction(double alpha_s, double alpha_b, double theta);

// Fraction of the solar disk seen from r past the listed bodies, in [0, 1]. Each body's own
// factor comes from the overlap of the two apparent disks; two bodies whose disks touch combine
// as the smaller factor, two apart as n1 + n2 - 1, three or more as the smallest, and any total
// eclipse among two or more as 0. Names without a radius are skipped silently, and so is "SUN":
// the Sun never eclipses itself. An empty list gives 1 without any lookup. Allocates nothing.
Result<double, SpiceFfiError> shadow_factor(double t, const Vec3& r, std::span<const std::string> shadow_bodies,
                                            std::string_view observer);

// area (A/m)(AU/|d|)^2 P nu cr / 1000 along d, the Sun-to-spacecraft direction; (0, 0, 0) at the
// Sun's centre. One Sun lookup and one per recognised occulting body. The mass is not checked.
Result<Vec3, SpiceFfiError> srp_cannonball_accel(double t, const Vec3& r, double area, double mass, double cr,
                                                 std::span<const std::string> shadow_bodies,
                                                 std::string_view observer);

// (AU/|d|)^2 P nu dyb[0] / 1000 times (D e_D + Y e_Y + B e_B), with e_D from the Sun to the
// spacecraft, e_Y along r x e_D (else z x e_D, else x x e_D when those vanish) and e_B = e_D x e_Y;
// D = 1 + dyb[1] + dyb[3], Y = dyb[5], B = dyb[7] + dyb[8]. dyb[2], dyb[4] and dyb[6] do not enter:
// no orbit angle is evaluated.
Result<Vec3, SpiceFfiError> ecom_srp_accel(double t, const Vec3& r, const std::array<double, 9>& dyb,
                                           std::span<const std::string> shadow_bodies, std::string_view observer);

}  // namespace orvik::forces
