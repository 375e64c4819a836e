// Equations of motion of the bicircular restricted four-body problem: the Earth-Moon CR3BP with
// the Sun on a circle of radius sun_distance in the x-y plane of the rotating frame, turning at
// sun_angular_rate from sun_phase0 at t = 0 (absolute time, not time since a start).
#pragma once

#include <cmath>
#include <span>

#include "core/restricted/cr3bp.hpp"
#include "core/restricted/variational_state.hpp"

namespace orvik {

struct Bcr4bpParams {
    double mu;
    double mu_sun;  // GM_sun / GM_EMB
    double sun_distance;
    double sun_angular_rate;  // negative: retrograde
    double sun_phase0;
};

struct SunPosition {
    double xs, ys;

    SunPosition(const Bcr4bpParams& p, double t) {
        double theta = t * p.sun_angular_rate + p.sun_phase0;
        xs = std::cos(theta) * p.sun_distance;
        ys = std::sin(theta) * p.sun_distance;
    }
};

// The Sun's offset from a position, its floored distance and 1/r³.
struct SunTerm {
    SunPosition sun;
    double dxs, dys, r3, k3;

    SunTerm(const Bcr4bpParams& p, double t, double x, double y, double z)
        : sun(p, t),
          dxs(x - sun.xs),
          dys(y - sun.ys),
          r3(floor_distance(std::sqrt((dys * dys + dxs * dxs) + z * z))),
          k3(1.0 / ((r3 * r3) * r3)) {}
};

// The CR3BP derivative plus −mu_sun·((r − r_s)/|r − r_s|³ + r_s/a_s³): the Sun's pull and the
// indirect term of its pull on the Earth-Moon barycentre.
inline void bcr4bp_rhs(const Bcr4bpParams& p, const Cr3bpPrimaries& primaries, const SunTerm& st,
                       std::span<const double, 6> s, std::span<double, 6> ds) {
    cr3bp_rhs(p.mu, primaries, s, ds);
    const double z = s[2];
    const double ks = 1.0 / ((p.sun_distance * p.sun_distance) * p.sun_distance);
    ds[3] = ds[3] - p.mu_sun * (st.k3 * st.dxs + ks * st.sun.xs);
    ds[4] = ds[4] - p.mu_sun * (st.k3 * st.dys + ks * st.sun.ys);
    ds[5] = ds[5] - p.mu_sun * (st.k3 * z + ks * 0.0);
}

inline void bcr4bp_rhs(const Bcr4bpParams& p, double t, std::span<const double, 6> s, std::span<double, 6> ds) {
    bcr4bp_rhs(p, Cr3bpPrimaries(p.mu, s[0], s[1], s[2]), SunTerm(p, t, s[0], s[1], s[2]), s, ds);
}

// U(t): the CR3BP Hessian plus the gradient of the Sun's direct term; the indirect term does not
// depend on the position.
inline Mat3 bcr4bp_hessian(const Bcr4bpParams& p, const Cr3bpPrimaries& primaries, const SunTerm& st,
                           std::span<const double, 6> s) {
    Mat3 U = cr3bp_hessian(p.mu, primaries, s);
    const double d[3] = {st.dxs, st.dys, s[2]};
    const double q3 = st.k3 / (st.r3 * st.r3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double delta = i == j ? 1.0 : 0.0;
            U[3 * i + j] = U[3 * i + j] - p.mu_sun * (delta * st.k3 - 3.0 * d[i] * d[j] * q3);
        }
    return U;
}

inline Mat6 bcr4bp_jacobian(const Bcr4bpParams& p, std::span<const double, 6> s, double t) {
    return rotating_frame_jacobian(
        bcr4bp_hessian(p, Cr3bpPrimaries(p.mu, s[0], s[1], s[2]), SunTerm(p, t, s[0], s[1], s[2]), s));
}

// The primaries and the Sun evaluated once for the state and the STM.
inline void bcr4bp_stm_rhs(const Bcr4bpParams& p, double t, std::span<const double, 42> s, std::span<double, 42> ds) {
    const auto x = s.first<6>();
    const Cr3bpPrimaries primaries(p.mu, x[0], x[1], x[2]);
    const SunTerm st(p, t, x[0], x[1], x[2]);
    bcr4bp_rhs(p, primaries, st, x, ds.first<6>());
    stm_derivative(bcr4bp_hessian(p, primaries, st, x), s, ds);
}

}  // namespace orvik
