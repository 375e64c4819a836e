// Point-mass acceleration of a perturbing body on a spacecraft, in a J2000-aligned frame centred
// on an observer body: the full third-body term (direct and indirect), the indirect term alone,
// and the full term with its gradient. The body's position comes from the installed ephemeris
// cache, else (no cache, strict flag off) from the locked SPICE wrapper.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/spice/cspice_error.hpp"
#include "core/spice/ephem_cache_lookup.hpp"

namespace orvik::spice {

using Mat3Grad = std::array<double, 9>;  // row-major, element (i, j) = d a_i / d r_j, 1/s^2

struct AccelGradient {
    Vec3 accel;
    Mat3Grad gradient;
};

// Error "EPHEM_CACHE_MISS" with the cache's message as its explanation.
cspice::Error cache_error_to_spice_error(const EphemCacheError& error);

// -mu (r_b/R^3 + d/rho^3), d = sc_pos - r_b, with R and rho the distances raised to `floor` (km);
// reads sc_pos[0..2] (at least three entries). Failures: the cache's error as EPHEM_CACHE_MISS
// (SPICE not asked), or the SPICE fallback's Error unchanged.
Result<Vec3, cspice::Error> third_body_accel(double et, std::string_view target, std::string_view observer,
                                             std::span<const double> sc_pos, double mu, double floor);

// -mu r_b / R^3: the observer's own acceleration toward the body, subtracted.
Result<Vec3, cspice::Error> indirect_term_accel(double et, std::string_view target, std::string_view observer,
                                                double mu, double floor);

// The acceleration of third_body_accel and G = -mu (I/rho^3 - 3 d d^T/rho^5) (symmetric).
Result<AccelGradient, cspice::Error> third_body_accel_and_gradient(double et, std::string_view target,
                                                                   std::string_view observer, const Vec3& sc_pos,
                                                                   double mu, double floor);

// The same three with the (body, observer) pair resolved once (no text hashed per call while the
// handle's cache stays installed).
Result<Vec3, cspice::Error> third_body_accel(double et, const BodyHandle& body, std::span<const double> sc_pos,
                                             double mu, double floor);
Result<Vec3, cspice::Error> indirect_term_accel(double et, const BodyHandle& body, double mu, double floor);
Result<AccelGradient, cspice::Error> third_body_accel_and_gradient(double et, const BodyHandle& body,
                                                                   const Vec3& sc_pos, double mu, double floor);

}  // namespace orvik::spice
