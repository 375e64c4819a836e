/*
 * Computes the point-mass acceleration of a perturbing body on a spacecraft, its indirect term
 * alone, or the acceleration with its gradient. Each public overload fetches the body's position
 * relative to the observer through body_position. It then passes that Result to a same-named
 * internal helper, which forwards any error untouched. The shared core third_body builds d, rho
 * and the acceleration, so the gradient reuses the same floored rho.
 */
#include "core/spice/third_body.hpp"

#include <cmath>

#include "core/spice/cspice.hpp"
#include "core/support/panic.hpp"

namespace orvik::spice {

namespace {

// The cache's answer; SPICE only when no cache is installed (and the strict flag is off).
Result<Vec3, cspice::Error> body_position(CacheLookup<Vec3> cached, double et, std::string_view target,
                                          std::string_view observer) {
    // A failed lookup becomes EPHEM_CACHE_MISS and SPICE is not asked; only an empty successful
    // lookup falls through to spkezr.
    if (!cached) return std::unexpected(cache_error_to_spice_error(cached.error()));
    if (*cached) return **cached;
    // Geometric state in J2000 with no aberration correction; only its first three entries are
    // kept.
    auto state = cspice::spkezr(target, et, "J2000", cspice::Aberration::None, observer);
    if (!state) return std::unexpected(std::move(state.error()));
    return Vec3{state->state[0], state->state[1], state->state[2]};
}

Result<Vec3, cspice::Error> body_position(double et, std::string_view target, std::string_view observer) {
    return body_position(cached_body_position(target, observer, et), et, target, observer);
}

Result<Vec3, cspice::Error> body_position(double et, const BodyHandle& body) {
    // Resolved once in the handle; its target and observer texts still feed the SPICE fallback.
    return body_position(cached_body_position(body, et), et, body.target(), body.observer());
}

// |x| raised to `floor`; a NaN distance stays NaN.
double floored_norm(const Vec3& x, double floor) {
    double s = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    // With floor 1 and x = (0,0,0) the result is 1, not 0, so inverse_cube stays finite.
    return floor > s ? floor : s;
}

double inverse_cube(double s) { return 1.0 / (s * s * s); }

struct Geometry {
    Vec3 d;           // sc_pos - r_b
    double rho;       // floored |d|
    double inv_rho3;  // 1/rho^3
    Vec3 accel;
};

// With mu = 1, floor 0, r_b = (2,0,0) and sc_pos = (1,0,0): d = (-1,0,0), rho = 1 and R = 2. So
// accel_x = -(2/8 - 1) = 0.75, the direct pull of 1 toward the body less the observer's 0.25.
Geometry third_body(const Vec3& r_b, const double* sc_pos, double mu, double floor) {
    Geometry g;
    for (int i = 0; i < 3; ++i) g.d[i] = sc_pos[i] - r_b[i];
    g.rho = floored_norm(g.d, floor);
    const double inv_r3 = inverse_cube(floored_norm(r_b, floor));
    g.inv_rho3 = inverse_cube(g.rho);
    // The first term is the indirect part; the second is the direct pull, toward the body because
    // d points from body to spacecraft.
    for (int i = 0; i < 3; ++i) g.accel[i] = -mu * (r_b[i] * inv_r3 + g.d[i] * g.inv_rho3);
    return g;
}

}  // namespace

cspice::Error cache_error_to_spice_error(const EphemCacheError& error) {
    return cspice::Error{"EPHEM_CACHE_MISS", ephem_cache_error_message(error), "", ""};
}

namespace {

Result<Vec3, cspice::Error> third_body_accel(Result<Vec3, cspice::Error> r_b, std::span<const double> sc_pos,
                                             double mu, double floor) {
    if (!r_b) return std::unexpected(std::move(r_b.error()));
    return third_body(*r_b, sc_pos.data(), mu, floor).accel;
}

Result<Vec3, cspice::Error> indirect_term_accel(Result<Vec3, cspice::Error> r_b, double mu, double floor) {
    if (!r_b) return std::unexpected(std::move(r_b.error()));
    const double inv_r3 = inverse_cube(floored_norm(*r_b, floor));
    Vec3 a;
    // Uses only the body's position, so it matches the spacecraft-independent part of third_body's
    // acceleration.
    for (int i = 0; i < 3; ++i) a[i] = -mu * (*r_b)[i] * inv_r3;
    return a;
}

Result<AccelGradient, cspice::Error> third_body_accel_and_gradient(Result<Vec3, cspice::Error> r_b,
                                                                   const Vec3& sc_pos, double mu, double floor) {
    if (!r_b) return std::unexpected(std::move(r_b.error()));
    const Geometry g = third_body(*r_b, sc_pos.data(), mu, floor);
    // Derived from the floored rho, so the floor also bounds the gradient.
    const double inv_rho3 = g.inv_rho3, inv_rho5 = inv_rho3 / (g.rho * g.rho);
    AccelGradient out{g.accel, {}};
    for (int i = 0; i < 3; ++i) {
        // Only the direct term depends on the spacecraft, so G has no R part. With mu = 1 and d =
        // (1,0,0) the diagonal is (2, -1, -1), the off-diagonals are 0 and the trace is 0.
        out.gradient[i * 3 + i] = -mu * (inv_rho3 - 3.0 * g.d[i] * g.d[i] * inv_rho5);
        // Computed once for i < j and mirrored, so that G is symmetric bit for bit.
        for (int j = i + 1; j < 3; ++j)
            out.gradient[i * 3 + j] = out.gradient[j * 3 + i] = 3.0 * mu * g.d[i] * g.d[j] * inv_rho5;
    }
    return out;
}

}  // namespace

Result<Vec3, cspice::Error> third_body_accel(double et, std::string_view target, std::string_view observer,
                                             std::span<const double> sc_pos, double mu, double floor) {
    // third_body reads three entries through a raw pointer, so a shorter span panics here.
    ensure(sc_pos.size() >= 3, "third_body_accel needs a spacecraft position of three entries");
    return third_body_accel(body_position(et, target, observer), sc_pos, mu, floor);
}

Result<Vec3, cspice::Error> third_body_accel(double et, const BodyHandle& body, std::span<const double> sc_pos,
                                             double mu, double floor) {
    ensure(sc_pos.size() >= 3, "third_body_accel needs a spacecraft position of three entries");
    return third_body_accel(body_position(et, body), sc_pos, mu, floor);
}

Result<Vec3, cspice::Error> indirect_term_accel(double et, std::string_view target, std::string_view observer,
                                                double mu, double floor) {
    return indirect_term_accel(body_position(et, target, observer), mu, floor);
}

Result<Vec3, cspice::Error> indirect_term_accel(double et, const BodyHandle& body, double mu, double floor) {
    return indirect_term_accel(body_position(et, body), mu, floor);
}

Result<AccelGradient, cspice::Error> third_body_accel_and_gradient(double et, std::string_view target,
                                                                   std::string_view observer, const Vec3& sc_pos,
                                                                   double mu, double floor) {
    return third_body_accel_and_gradient(body_position(et, target, observer), sc_pos, mu, floor);
}

Result<AccelGradient, cspice::Error> third_body_accel_and_gradient(double et, const BodyHandle& body,
                                                                   const Vec3& sc_pos, double mu, double floor) {
    return third_body_accel_and_gradient(body_position(et, body), sc_pos, mu, floor);
}

}  // namespace orvik::spice
