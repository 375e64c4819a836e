/*
 * Computes the post-Newtonian correction for a spacecraft about a central body as the sum of up to
 * three flagged parts, each making only the lookups it needs. spin_of supplies the Lense-Thirring
 * spin vector, either as given or derived from the rotation of the body-fixed frame. barycentric
 * supplies the body and source states for the de Sitter part.
 */
#include "core/forces/relativity.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "core/forces/ephem_source.hpp"
#include "core/forces/vec3.hpp"

namespace orvik::forces {

namespace {

using namespace vec3;

constexpr std::string_view BARYCENTRE = "SOLAR SYSTEM BARYCENTER";

std::optional<double> spin_radius(std::string_view body) {
    if (body == "SUN") return 696000.0;
    if (body == "MOON") return 1737.4;
    if (body == "MARS") return 3396.19;
    if (body == "EARTH") return 6378.1363;
    if (body == "JUPITER") return 71492.0;
    return std::nullopt;
}

std::string_view body_fixed_frame(std::string_view body) {
    if (body == "EARTH") return "ITRF93";
    if (body == "MOON") return "MOON_PA";
    return "IAU_EARTH";
}

// Angular momentum per unit mass of a homogeneous sphere turning with the body-fixed frame.
Result<Vec3, SpiceFfiError> spin_of(const Relativistic& term, double t) {
    // A given spin skips both the radius check and the state-transformation lookup.
    if (term.spin) return *term.spin;
    const std::optional<double> radius = term.radius ? term.radius : spin_radius(term.body);
    if (!radius)
        return std::unexpected(SpiceFfiError{"no default body radius for " + term.body + "; provide override"});
    auto T = ephem_state_transformation(body_fixed_frame(term.body), "J2000", t);
    if (!T) return std::unexpected(std::move(T.error()));
    // R (body -> J2000) is the upper-left block, its rate the lower-left; W = R^T Rdot is skew.
    auto R = [&](int i, int j) { return (*T)[i * 6 + j]; };
    auto Rdot = [&](int i, int j) { return (*T)[(3 + i) * 6 + j]; };
    // W(i,j) = sum_k R(k,i) Rdot(k,j). Its axial vector (W21, W02, W10) has length omega, the
    // rotation rate per second.
    auto W = [&](int i, int j) { return R(0, i) * Rdot(0, j) + R(1, i) * Rdot(1, j) + R(2, i) * Rdot(2, j); };
    const double omega = norm(Vec3{W(2, 1), W(0, 2), W(1, 0)});
    const double s = 0.4 * *radius * *radius * omega;
    // The third column of R is the body's z axis in J2000, and the spin lies along it with size
    // 0.4 R^2 omega.
    return Vec3{s * R(0, 2), s * R(1, 2), s * R(2, 2)};
}

Result<Vec3, SpiceFfiError> barycentric(std::string_view body, double t, bool velocity) {
    return velocity ? ephem_body_velocity(body, BARYCENTRE, t) : ephem_body_position(body, BARYCENTRE, t);
}

}  // namespace

Result<Vec3, SpiceFfiError> relativistic_accel(const Relativistic& term, double t, const State6& state) {
    const Vec3 r{state[0], state[1], state[2]}, v{state[3], state[4], state[5]};
    const double rn = norm(r);
    const double c2 = SPEED_OF_LIGHT_SQUARED;
    Vec3 total{};
    if (term.schwarzschild) {
        // Schwarzschild part: k [(4 gm/r - v^2) r + 4 (r·v) v], where k = scale * gm / (c^2 r^3).
        const double k = term.schwarzschild_scale * (term.gm / (c2 * rn * rn * rn));
        const double radial = 4.0 * term.gm / rn - dot(v, v), along = 4.0 * dot(r, v);
        for (int i = 0; i < 3; ++i) total[i] += k * (radial * r[i] + along * v[i]);
    }
    if (term.lense_thirring) {
        auto J = spin_of(term, t);
        if (!J) return std::unexpected(std::move(J.error()));
        const double k = 2.0 * term.gm / (c2 * rn * rn * rn);
        // Lense-Thirring part: (2 gm / (c^2 r^3)) [(3/r^2)(r·J)(r×v) + v×J].
        const double radial = 3.0 / (rn * rn) * dot(r, *J);
        const Vec3 h = cross(r, v), vj = cross(v, *J);
        for (int i = 0; i < 3; ++i) total[i] += k * (radial * h[i] + vj[i]);
    }
    if (term.de_sitter && term.source_body && term.source_gm) {
        Vec3 looked_up[4];  // body position, body velocity, source position, source velocity
        // Looks up body position, body velocity, source position and source velocity, in that
        // order; the first failure is returned and nothing from this part is added.
        for (int k = 0; k < 4; ++k) {
            auto x = barycentric(k < 2 ? std::string_view(term.body) : std::string_view(*term.source_body), t,
                                 k % 2 == 1);
            if (!x) return std::unexpected(std::move(x.error()));
            looked_up[k] = *x;
        }
        const Vec3 R_bs = minus(looked_up[0], looked_up[2]), V = minus(looked_up[1], looked_up[3]);
        const double d = norm(R_bs);
        const double scale = c2 * d * d * d;
        // g = -GM_s R_bs / (c^2 d^3), where R_bs and V are the body's position and velocity
        // relative to the source; then Omega = 1.5 V×g, and the added acceleration is 2 Omega×v.
        const Vec3 g{-*term.source_gm * R_bs[0] / scale, -*term.source_gm * R_bs[1] / scale,
                     -*term.source_gm * R_bs[2] / scale};
        const Vec3 vg = cross(V, g);
        const Vec3 Omega{1.5 * vg[0], 1.5 * vg[1], 1.5 * vg[2]};
        const Vec3 w = cross(Omega, v);
        for (int i = 0; i < 3; ++i) total[i] += 2.0 * w[i];
    }
    return total;
}

}  // namespace orvik::forces
