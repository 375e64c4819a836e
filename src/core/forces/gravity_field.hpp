// The acceleration of a GravityField term: its spherical-harmonic field evaluated in the body-fixed
// frame `input_frame`, optionally with the solid tide of the epoch added to its coefficients, and
// turned into `propagation_frame`; and its position Jacobian by central differences.
//
// Ephemerides come through the force models' access routines (the installed cache, else the
// toolkit). The origin shift asks the toolkit in `propagation_frame` axes but takes a cached
// position as the cache holds it, in J2000 axes: the two agree for a J2000 propagation.
//
// Tides: Solid and SolidAndPole act alike (no pole tide enters the force model). The corrections
// are computed in the geodesy convention and enter the field's coefficients with the factor
// (-1)^m of its Legendre functions.
//
// Failures, in this order, before any lookup: coefficient arrays shorter than the sums need
// ("gravity field coefficients too short: ..."), then with tides "k_love_flat must be length 25
// (5x5)" and "k_plus_flat must be length 5"; then the lookups (origin, body, rotation, tide frame,
// perturbers in turn) and "perturber position must be non-zero".
#pragma once

#include <optional>

#include "core/forces/compiled_force.hpp"
#include "core/forces/solid_tide.hpp"
#include "core/forces/spherical_harmonic.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/third_body.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;

// Builds the field's recursion factors when C and S hold what its degree and order need;
// otherwise leaves it unset and the evaluations fail with the length message.
void prepare_recursion(GravityField& field);

// Adds the corrections of rows n < min(stride, 5) to arrays of row stride `stride`, each entry as
// (-1)^m times the geodesy-convention value; entries past an array's end are skipped.
void add_tide_corrections(std::span<double> C, std::span<double> S, std::uint64_t stride, const TideCorrections& d);

// The per-evaluation record of the Jacobian path: everything the field's evaluation at a position
// needs, with the tide-corrected rows laid over the field's own coefficients.
struct GravityFieldSetup {
    Vec3 offset;  // propagation origin minus body (zero when they are the same)
    Mat3 rotation;  // input frame -> propagation frame
    std::optional<CoefficientOverlay> overlay;
    const GravityField* field;
};

Result<GravityFieldSetup, SpiceFfiError> gravity_field_setup(const GravityField& field, double t);
Vec3 gravity_field_setup_accel(const GravityFieldSetup& setup, const Vec3& r);
Mat3 gravity_field_position_jacobian(const GravityFieldSetup& setup, const Vec3& r);

// Acceleration of the term's field at position r (propagation frame about its own origin).
Result<Vec3, SpiceFfiError> gravity_field_accel(const GravityField& field, double t, const Vec3& r);
// The same acceleration and its gradient in r (row-major).
Result<spice::AccelGradient, SpiceFfiError> gravity_field_jacobian(const GravityField& field, double t,
                                                                   const Vec3& r);

}  // namespace orvik::forces
