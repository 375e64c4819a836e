// Equations of motion of the circular restricted three-body problem in the rotating frame:
// primaries of mass fraction 1 − mu at (−mu, 0, 0) and mu at (1 − mu, 0, 0), frame rate 1 about +z.
// The operation order of the state derivative is fixed: every right-hand side built on it (the
// variational, BCR4BP and MEGNO forms) repeats its bits, so 6-, 14- and 42-component propagations
// take the same steps.
#pragma once

#include <cmath>
#include <span>

#include "core/restricted/variational_state.hpp"

namespace orvik {

// Distances are floored so that a state on a primary stays finite; a NaN norm becomes the floor.
inline double floor_distance(double r) { return r >= 1e-10 ? r : 1e-10; }

// The two primary terms at a position: offsets, floored distances and 1/r³.
struct Cr3bpPrimaries {
    double dx1, r1, k1;  // larger primary
    double dx2, r2, k2;  // smaller primary
    double m1;           // 1 − mu

    Cr3bpPrimaries(double mu, double x, double y, double z)
        : dx1(x + mu),
          r1(floor_distance(std::sqrt((dx1 * dx1 + y * y) + z * z))),
          k1(1.0 / ((r1 * r1) * r1)),
          dx2((x - 1.0) + mu),  // not x − (1 − mu): the rounding residue at the smaller primary is kept
          r2(floor_distance(std::sqrt((dx2 * dx2 + y * y) + z * z))),
          k2(1.0 / ((r2 * r2) * r2)),
          m1(1.0 - mu) {}
};

// ds = [vx, vy, vz, ax, ay, az] for the first six components of s, from its primaries.
inline void cr3bp_rhs(double mu, const Cr3bpPrimaries& p, std::span<const double, 6> s, std::span<double, 6> ds) {
    const double x = s[0], y = s[1], z = s[2], vx = s[3], vy = s[4], vz = s[5];
    ds[0] = vx;
    ds[1] = vy;
    ds[2] = vz;
    ds[3] = ((x + 2.0 * vy) - p.k1 * (p.m1 * p.dx1)) - p.k2 * (mu * p.dx2);
    ds[4] = ((y - 2.0 * vx) - p.k1 * (p.m1 * y)) - p.k2 * (mu * y);
    ds[5] = ((-p.m1) * z) * p.k1 - (z * mu) * p.k2;
}

inline void cr3bp_rhs(double mu, std::span<const double, 6> s, std::span<double, 6> ds) {
    cr3bp_rhs(mu, Cr3bpPrimaries(mu, s[0], s[1], s[2]), s, ds);
}

// U, the Hessian of the effective potential at the floored distances: the lower-left block of
// A = ∂f/∂x.
inline Mat3 cr3bp_hessian(double mu, const Cr3bpPrimaries& p, std::span<const double, 6> s) {
    const double y = s[1], z = s[2];
    const double q1 = p.k1 / (p.r1 * p.r1), q2 = p.k2 / (p.r2 * p.r2);
    const double d1[3] = {p.dx1, y, z}, d2[3] = {p.dx2, y, z};
    Mat3 U;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double delta = i == j ? 1.0 : 0.0;
            double rot = i == j && i < 2 ? 1.0 : 0.0;
            U[3 * i + j] =
                rot - p.m1 * (delta * p.k1 - 3.0 * d1[i] * d1[j] * q1) - mu * (delta * p.k2 - 3.0 * d2[i] * d2[j] * q2);
        }
    return U;
}

// The matrix A = ∂f/∂x of the variational equations: [0 I; U C], C the Coriolis block.
inline Mat6 cr3bp_jacobian(double mu, std::span<const double, 6> s) {
    return rotating_frame_jacobian(cr3bp_hessian(mu, Cr3bpPrimaries(mu, s[0], s[1], s[2]), s));
}

// The state derivative of cr3bp_rhs followed by Φ' = A·Φ, the primaries evaluated once.
inline void cr3bp_stm_rhs(double mu, std::span<const double, 42> s, std::span<double, 42> ds) {
    const auto x = s.first<6>();
    const Cr3bpPrimaries p(mu, x[0], x[1], x[2]);
    cr3bp_rhs(mu, p, x, ds.first<6>());
    stm_derivative(cr3bp_hessian(mu, p, x), s, ds);
}

}  // namespace orvik
