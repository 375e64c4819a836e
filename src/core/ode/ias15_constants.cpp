/*
 * Builds the IAS15 table in long double and rounds each entry to double once. Newton-basis
 * products at the spacings are computed directly. Integrals over [0, a] use a 16-point
 * Gauss-Legendre rule, whose nodes come from Newton iteration on the Legendre recurrence.
 * ias15_constants caches the result.
 */
#include "core/ode/ias15_constants.hpp"

#include <cmath>
#include <numbers>

namespace orvik {

namespace {

// Extended precision, so that the rounded table holds the exact values (V[0] = 1, P[0] = 1/2, ...)
// rather than a quadrature's last-bit residue, which would bias every step the same way.
using Real = long double;

struct Legendre {
    Real p16, p15;
};

// Bonnet's recurrence k P_k = (2k−1) x P_{k−1} − (k−1) P_{k−2}, run up to k = 16; returns P16 and
// P15.
Legendre legendre_16(Real x) {
    Real p_prev = 1.0L, p = x;
    for (int k = 2; k <= 16; ++k) {
        Real next = ((2.0L * k - 1.0L) * x * p - (k - 1.0L) * p_prev) / k;
        p_prev = p;
        p = next;
    }
    return {p, p_prev};
}

Real legendre_16_slope(Real x) {
    Legendre l = legendre_16(x);
    // Uses (x² − 1) P'_n = n (x P_n − P_{n−1}), which divides by zero at x = ±1; every root lies
    // strictly inside.
    return 16.0L * (x * l.p16 - l.p15) / (x * x - 1.0L);
}

// 16-point Gauss-Legendre nodes on [-1, 1], ascending, and their weights.
struct GaussLegendre16 {
    std::array<Real, 16> node, weight;
};

GaussLegendre16 gauss_legendre_16() {
    GaussLegendre16 rule{};
    for (int j = 0; j < 8; ++j) {
        // cos(π(j + 3/4)/(16 + 1/2)) guesses the (j+1)-th largest root; the other eight roots
        // follow by symmetry.
        Real x = std::cos(std::numbers::pi_v<Real> * (j + 0.75L) / 16.5L);
        for (;;) {
            Real x_new = x - legendre_16(x).p16 / legendre_16_slope(x);
            bool done = std::abs(x_new - x) < 1e-15;
            x = x_new;
            if (done) break;
        }
        Real slope = legendre_16_slope(x);
        Real w = 2.0L / ((1.0L - x * x) * slope * slope);
        // cos is decreasing in j, so the positive roots come out in descending order.
        rule.node[15 - j] = x;
        rule.node[j] = -x;
        rule.weight[15 - j] = w;
        rule.weight[j] = w;
    }
    return rule;
}

Real newton_basis(int k, Real s) {
    Real w = 1.0L;
    for (int j = 0; j < k; ++j) w *= s - GAUSS_RADAU_SPACINGS[j];
    return w;
}

}  // namespace

Ias15Constants build_ias15_constants() {
    Ias15Constants c;
    double* v = c.values.data();
    for (int n = 0; n < 8; ++n) {
        for (int k = 0; k <= n; ++k)
            v[Ias15Constants::NODE_BASIS + 8 * n + k] = static_cast<double>(newton_basis(k, GAUSS_RADAU_SPACINGS[n]));
        v[Ias15Constants::NODE_BASIS_DIAG + n] = v[Ias15Constants::NODE_BASIS + 9 * n];
    }
    GaussLegendre16 rule = gauss_legendre_16();
    // Row 0 stays zero: spacing 0 gives an empty interval. n = 8 integrates to the step end, a =
    // 1.
    for (int n = 1; n <= 8; ++n) {
        Real a = n == 8 ? 1.0L : GAUSS_RADAU_SPACINGS[n];
        for (int k = 0; k < 8; ++k) {
            Real vel = 0.0L, pos = 0.0L;
            for (int m = 0; m < 16; ++m) {
                // Maps node −1 to 0 and +1 to a, scaling the weight by a/2. The integrand is at
                // most degree 8, well within the rule's exact degree 31.
                Real s = a / 2.0L * (rule.node[m] + 1.0L);
                Real w = a / 2.0L * rule.weight[m];
                Real omega = newton_basis(k, s);
                vel += w * omega;
                pos += w * (a - s) * omega;
            }
            v[Ias15Constants::VEL_INTEGRALS + 8 * n + k] = static_cast<double>(vel);
            v[Ias15Constants::POS_INTEGRALS + 8 * n + k] = static_cast<double>(pos);
        }
    }
    return c;
}

const Ias15Constants& ias15_constants() {
    // A function-local static is initialised once, and C++ makes concurrent first calls wait for
    // that.
    static const Ias15Constants table = build_ias15_constants();
    return table;
}

}  // namespace orvik
