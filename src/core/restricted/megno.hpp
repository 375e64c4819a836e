// MEGNO, the mean exponential growth factor of nearby orbits: a tangent vector δ of the variational
// equations travels with the state, together with two accumulators
//   y_acc' = τ·(δ·δ')/(δ·δ),   w_acc' = 2·y_acc/τ,
// so that Y = 2·y_acc/τ and Ȳ = w_acc/τ. τ = t − t0 is the time since the start of the run: a run
// started at t0 ≠ 0, or run backwards, weighs its history as one started at 0 would. Ȳ tends to 2
// on quasi-periodic motion, to 0 near a stable equilibrium, and grows as λ·τ/2 on motion with
// largest Lyapunov exponent λ.
//
// The 14-component MEGNO state: 0-5 the state, 6-11 δ, 12 y_acc, 13 w_acc.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/restricted/bcr4bp.hpp"
#include "core/restricted/cr3bp.hpp"
#include "core/restricted/variational_state.hpp"

namespace orvik {

using MegnoState = std::array<double, 14>;

struct MegnoValues {
    double y, ybar;
};

// Y and Ȳ from the accumulators; both are 0 at the start of the run.
inline MegnoValues megno_values(double y_acc, double w_acc, double tau) {
    if (tau == 0.0) return {0.0, 0.0};
    return {2.0 * y_acc / tau, w_acc / tau};
}

// Σ δ_k² overflows for a length beyond ~1e154 and underflows below ~1e-154. There δ is first
// divided by its largest component m, which changes neither (δ·δ')/(δ·δ) nor the direction, so a
// tangent vector of any finite, non-zero size reads right. Returns m, or 1 where nothing is needed
// (q normal, δ zero, or q NaN).
inline double tangent_prescale(std::span<const double, 6> delta, double q) {
    if (std::isnan(q) || (std::isfinite(q) && q >= std::numeric_limits<double>::min())) return 1.0;
    double m = 0.0;
    for (double d : delta) m = std::max(m, std::abs(d));
    return std::isfinite(m) && m > 0.0 ? m : 1.0;
}

// The accumulator rates from δ and δ'. A zero (or NaN) δ adds nothing.
inline void megno_accumulator_rates(std::span<const double, 6> delta, std::span<const double, 6> delta_rate,
                                    double y_acc, double tau, double& y_acc_rate, double& w_acc_rate) {
    double p = 0.0, q = 0.0;
    for (std::size_t k = 0; k < 6; ++k) {
        p = p + delta_rate[k] * delta[k];
        q = q + delta[k] * delta[k];
    }
    if (const double m = tangent_prescale(delta, q); m != 1.0) {
        p = q = 0.0;
        for (std::size_t k = 0; k < 6; ++k) {
            const double d = delta[k] / m;
            p = p + (delta_rate[k] / m) * d;
            q = q + d * d;
        }
    }
    y_acc_rate = 0.0;
    w_acc_rate = 0.0;
    if (!(q > 0.0)) return;
    y_acc_rate = (p * tau) / q;
    if (tau != 0.0) w_acc_rate = 2.0 * y_acc / tau;
}

// Keeps δ representable: a length outside [1e-100, 1e100] is brought back to 1. The accumulators
// need no rescaling, since (δ·δ')/(δ·δ) is the same for every multiple of δ. A zero or NaN δ is
// left alone.
inline void rescale_tangent(std::span<double, 6> delta) {
    double q = 0.0;
    for (double d : delta) q = q + d * d;
    if (const double m = tangent_prescale(delta, q); m != 1.0) {
        // Far outside the band: to unit length through δ/m, whose length lies in [1, √6].
        q = 0.0;
        for (double& d : delta) {
            d = d / m;
            q = q + d * d;
        }
    } else if (const double u = std::sqrt(q); !(q > 0.0) || !std::isfinite(u) || (u >= 1e-100 && u <= 1e100)) {
        return;
    }
    const double u = std::sqrt(q);
    for (double& d : delta) d = d / u;
}

// δ' = A·δ and the accumulator rates, for A = [0 I; U C] (see lower_row_times): the position
// rows of δ' are copies of δ's velocity.
inline void megno_tangent_rhs(const Mat3& U, double tau, std::span<const double, 14> s, std::span<double, 14> ds) {
    const auto delta = s.subspan<6, 6>();
    for (std::size_t i = 0; i < 3; ++i) ds[6 + i] = delta[3 + i];
    for (std::size_t r = 0; r < 3; ++r)
        ds[9 + r] = lower_row_times(U, r, delta[0], delta[1], delta[2], delta[3], delta[4]);
    megno_accumulator_rates(delta, ds.subspan<6, 6>(), s[12], tau, ds[12], ds[13]);
}

// t is the stage time, t0 the start of the run. Components 0-5 repeat cr3bp_rhs bit for bit.
inline void cr3bp_megno_rhs(double mu, double t, double t0, std::span<const double, 14> s, std::span<double, 14> ds) {
    const auto x = s.first<6>();
    const Cr3bpPrimaries p(mu, x[0], x[1], x[2]);
    cr3bp_rhs(mu, p, x, ds.first<6>());
    megno_tangent_rhs(cr3bp_hessian(mu, p, x), t - t0, s, ds);
}

// The Sun is placed at the absolute stage time t. Components 0-5 repeat bcr4bp_rhs bit for bit.
inline void bcr4bp_megno_rhs(const Bcr4bpParams& params, double t, double t0, std::span<const double, 14> s,
                             std::span<double, 14> ds) {
    const auto x = s.first<6>();
    const Cr3bpPrimaries p(params.mu, x[0], x[1], x[2]);
    const SunTerm st(params, t, x[0], x[1], x[2]);
    bcr4bp_rhs(params, p, st, x, ds.first<6>());
    megno_tangent_rhs(bcr4bp_hessian(params, p, st, x), t - t0, s, ds);
}

}  // namespace orvik
