#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/transfer/lambert.hpp"

using namespace orvik;

namespace {

// Lagrange's closed form in long double: the reference for every branch of lambert_tof, elliptic
// (|x| < 1) and hyperbolic (x > 1).
long double lagrange_tof(long double lambda, long double x, std::uint32_t revs) {
    const long double a = 1.0L / (1.0L - x * x);
    const long double sign = lambda < 0 ? -1.0L : 1.0L;
    if (a > 0) {
        const long double alpha = 2.0L * std::acos(x);
        const long double beta = sign * 2.0L * std::asin(std::sqrt(lambda * lambda / a));
        return std::pow(a, 1.5L) *
               (2.0L * std::numbers::pi_v<long double> * revs + (alpha - std::sin(alpha)) - (beta - std::sin(beta))) /
               2.0L;
    }
    const long double alpha = 2.0L * std::acosh(x);
    const long double beta = sign * 2.0L * std::asinh(std::sqrt(-lambda * lambda / a));
    return std::pow(-a, 1.5L) * ((beta - std::sinh(beta)) - (alpha - std::sinh(alpha))) / 2.0L;
}

struct TofCase {
    double lambda, x;
    std::uint32_t revs;
    double rel_tol;  // the series is truncated at terms of 1e-11
};

}  // namespace

TEST(LambertTof, EveryBranchMatchesLagrangesForm) {
    const TofCase cases[] = {
        // hypergeometric series, |x - 1| < 0.01
        {0.3, 0.995, 0, 1e-10}, {-0.6, 1.004, 0, 1e-10}, {0.9, 0.9999, 0, 1e-10}, {0.5, 0.993, 1, 1e-10},
        {-0.2, 0.9951, 2, 1e-10},
        // Lagrange, 0.01 < |x - 1| < 0.2
        {0.3, 0.9, 0, 1e-13}, {-0.7, 1.15, 0, 1e-13}, {0.8, 0.85, 1, 1e-13}, {-0.4, 0.95, 3, 1e-13},
        // Lancaster, |x - 1| >= 0.2
        {0.3, 0.5, 0, 1e-13}, {-0.6, -0.5, 0, 1e-13}, {0.0, 0.0, 0, 1e-13}, {0.99, -0.9, 0, 1e-12},
        {0.4, 0.3, 1, 1e-13}, {-0.9, -0.2, 2, 1e-13}, {0.5, 1.5, 0, 1e-13}, {-0.5, 3.0, 0, 1e-13},
        {0.7, 20.0, 0, 1e-13},
    };
    for (const TofCase& c : cases) {
        const double t = lambert_tof(c.lambda, c.lambda * c.lambda, c.x, c.revs);
        const double ref = static_cast<double>(lagrange_tof(c.lambda, c.x, c.revs));
        EXPECT_NEAR(t, ref, c.rel_tol * std::abs(ref)) << "lambda " << c.lambda << " x " << c.x << " N " << c.revs;
    }
}

TEST(LambertTof, ParabolicPointGivesTheParabolicTime) {
    // At x = 1 the revolution term is 0/0; with no revolution it is left out.
    for (double lambda : {-0.8, 0.0, 0.35, 1.0}) {
        const double expected = 2.0 / 3.0 * (1.0 - lambda * lambda * lambda);
        EXPECT_NEAR(lambert_tof(lambda, lambda * lambda, 1.0, 0), expected, 1e-14) << lambda;
    }
}
