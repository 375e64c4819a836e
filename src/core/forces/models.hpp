// The physical models that the force evaluation calls for the heavier kinds. Each fails with the
// direct call layer's error, whose debug form the evaluation reports.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/forces/compiled_force.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/third_body.hpp"

namespace orvik::forces {

using spice_ffi::SpiceFfiError;

template <class T>
using ModelResult = Result<T, SpiceFfiError>;

// Acceleration of the term's field at position r (propagation frame about its own origin).
ModelResult<Vec3> gravity_field_accel(const GravityField& field, double t, const Vec3& r);
// The same acceleration and its gradient in r (row-major).
ModelResult<spice::AccelGradient> gravity_field_jacobian(const GravityField& field, double t, const Vec3& r);

ModelResult<Vec3> srp_cannonball_accel(double t, const Vec3& r, double area, double mass, double cr,
                                       std::span<const std::string> shadow_bodies, std::string_view observer);

ModelResult<Vec3> ecom_srp_accel(double t, const Vec3& r, const std::array<double, 9>& dyb,
                                 std::span<const std::string> shadow_bodies, std::string_view observer);

ModelResult<Vec3> relativistic_accel(const Relativistic& term, double t, const State6& state);

ModelResult<Vec3> drag_accel(double t, const State6& state, double area, double mass, double cd, double f107,
                             double ap, std::string_view frame);
ModelResult<AccelJacobian> drag_jacobian(double t, const State6& state, double area, double mass, double cd,
                                         double f107, double ap, std::string_view frame);

}  // namespace orvik::forces
