/*
 * Turns each perturbing body's fixed elements into the constants its position needs, and solves
 * Kepler's equation for that position at any time. FateMapDynamics builds one KeplerOrbit per
 * body, with mu the sum of the Earth's GM and the body's, and wraps it in a Perturber that caches
 * the last position asked for.
 */
#include "core/restricted/fate_map_model.hpp"

#include <bit>
#include <cstdint>

namespace orvik {

KeplerOrbit::KeplerOrbit(const KeplerBody& body, double mu)
    : n_(mean_motion(body, mu)),
      m0_(body.m0_rad),
      a_(body.a_km),
      e_(body.ecc),
      sqrt_1_e2_(std::sqrt(1.0 - body.ecc * body.ecc)) {
    // P and Q are the first two columns of Rz(Ω)·Rx(i)·Rz(ω): the periapsis direction and the
    // in-plane direction 90° ahead of it.
    const double cO = std::cos(body.raan_rad), sO = std::sin(body.raan_rad);
    const double cw = std::cos(body.argp_rad), sw = std::sin(body.argp_rad);
    const double ci = std::cos(body.inc_rad), si = std::sin(body.inc_rad);
    p_ = {cO * cw - sO * sw * ci, sO * cw + cO * sw * ci, sw * si};
    q_ = {-cO * sw - sO * cw * ci, -sO * sw + cO * cw * ci, cw * si};
}

Vec3 KeplerOrbit::position(double t) const {
    const double m = n_ * t + m0_;
    double E = m;
    // Each iterate depends on the previous one alone, so once an iterate repeats, every later one
    // would too: stopping there gives the bits of all eight iterations.
    for (int k = 0; k < 8; ++k) {
        // Newton step on f(E) = E − e·sin E − M, where f′(E) = 1 − e·cos E ≥ 1 − e > 0 for the
        // accepted range of e.
        const double next = E - (E - e_ * std::sin(E) - m) / (1.0 - e_ * std::cos(E));
        if (std::bit_cast<std::uint64_t>(next) == std::bit_cast<std::uint64_t>(E)) break;
        E = next;
    }
    const double c = std::cos(E), s = std::sin(E);
    const double r = 1.0 - e_ * c;
    const double rho = a_ * r;
    double xp = ((c - e_) / r) * rho;
    double yp = rho * ((s * sqrt_1_e2_) / r);
    if (std::abs(xp) > 1e300 || std::abs(yp) > 1e300) xp = yp = 0.0;
    return {xp * p_[0] + yp * q_[0], xp * p_[1] + yp * q_[1], xp * p_[2] + yp * q_[2]};
}

FateMapDynamics::FateMapDynamics(const FateMapModel& model)
    : earth_gm(model.earth_gm), moon(model.moon.gm, KeplerOrbit(model.moon, model.earth_gm + model.moon.gm)) {
    if (model.sun) sun.emplace(model.sun->gm, KeplerOrbit(*model.sun, model.earth_gm + model.sun->gm));
}

}  // namespace orvik
