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

// The CR3BP derivative plus −mu_sun·((r − r_s)/|r − r_s|³ + r_s/a_s³): the Sun's pull and the
// indirect term of its pull on the Earth-Moon barycentre.
inline void bcr4bp_rhs(const Bcr4bpParams& p, double t, std::span<const double, 6> s, std::span<double, 6> ds) {
    cr3bp_rhs(p.mu, s, ds);
    const double x = s[0], y = s[1], z = s[2];
    const SunPosition sun(p, t);
    const double dxs = x - sun.xs, dys = y - sun.ys;
    const double r3 = floor_distance(std::sqrt((dys * dys + dxs * dxs) + z * z));
    const double k3 = 1.0 / ((r3 * r3) * r3);
    const double ks = 1.0 / ((p.sun_distance * p.sun_distance) * p.sun_distance);
    ds[3] = ds[3] - p.mu_sun * (k3 * dxs + ks * sun.xs);
    ds[4] = ds[4] - p.mu_sun * (k3 * dys + ks * sun.ys);
    ds[5] = ds[5] - p.mu_sun * (k3 * z + ks * 0.0);
}

// A(t): the CR3BP matrix plus the gradient of the Sun's direct term; the indirect term does not
// depend on the position.
inline Mat6 bcr4bp_jacobian(const Bcr4bpParams& p, std::span<const double, 6> s, double t) {
    Mat6 A = cr3bp_jacobian(p.mu, s);
    const SunPosition sun(p, t);
    const double d[3] = {s[0] - sun.xs, s[1] - sun.ys, s[2]};
    const double r3 = floor_distance(std::sqrt((d[1] * d[1] + d[0] * d[0]) + d[2] * d[2]));
    const double k3 = 1.0 / ((r3 * r3) * r3), q3 = k3 / (r3 * r3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double delta = i == j ? 1.0 : 0.0;
            A[6 * (i + 3) + j] = A[6 * (i + 3) + j] - p.mu_sun * (delta * k3 - 3.0 * d[i] * d[j] * q3);
        }
    return A;
}

inline void bcr4bp_stm_rhs(const Bcr4bpParams& p, double t, std::span<const double, 42> s, std::span<double, 42> ds) {
    bcr4bp_rhs(p, t, s.first<6>(), ds.first<6>());
    stm_derivative(bcr4bp_jacobian(p, s.first<6>(), t), s, ds);
}

}  // namespace orvik
