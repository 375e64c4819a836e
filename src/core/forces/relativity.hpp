// Post-Newtonian corrections for a spacecraft about a central body (both parameters of the
// parametrised post-Newtonian formalism equal to 1): the Schwarzschild term of `body`, the
// Lense-Thirring term of its spin and the de Sitter term of its motion about `source_body`.
//
// The state (km, km/s, J2000 axes) is taken as relative to `body`; no origin shift is made.
// Without a given spin, the spin is that of a homogeneous sphere, 0.4 R^2 |omega| along the body's
// z axis (1187 km^2/s for the Earth, where the IERS Conventions give about 980), with the axis and
// rate read from the body-fixed frame: ITRF93 for EARTH, MOON_PA for MOON, IAU_EARTH for every
// other body (SUN, MARS and JUPITER included). A de Sitter term without `source_body` or
// `source_gm` is 0, not an error.
#pragma once

#include "core/forces/compiled_force.hpp"
#include "core/spice/spice_ffi.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;

inline constexpr double SPEED_OF_LIGHT_SQUARED = 89875517873.68175;  // km^2/s^2

// The enabled parts, summed in the order Schwarzschild, Lense-Thirring, de Sitter (km/s^2). All
// flags off gives exactly (0, 0, 0) without any lookup. Lookups: the spin's state transformation
// (only without a given spin), then the positions and velocities of body and source about the
// solar-system barycentre. Fails with "no default body radius for {body}; provide override" when
// the spin must be derived for a body without built-in radius (SUN, MOON, MARS, EARTH, JUPITER)
// and without `radius`.
Result<Vec3, SpiceFfiError> relativistic_accel(const Relativistic& term, double t, const State6& state);

}  // namespace orvik::forces
