#include <gtest/gtest.h>

#include "test_support.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "core/restricted/bcr4bp.hpp"
#include "core/restricted/cr3bp.hpp"

using namespace orvik;
using orvik::testing::same_bits;

namespace {

constexpr double MU = 0.012150585609624;
// Earth-Moon-Sun values: the Sun's mass over the Earth-Moon mass, its distance and its synodic rate.
constexpr Bcr4bpParams SUN{MU, 328900.54, 388.81114, -0.925195985520347, 0.7};


// The effective potential the equations derive from: Ω of the rotating frame plus, with the Sun,
// its direct potential and the indirect term −mu_sun·(r·r_s)/a_s³.
double potential(const Bcr4bpParams& p, double t, const std::array<double, 3>& r) {
    auto dist = [&](double cx, double cy) { return std::hypot(r[0] - cx, r[1] - cy, r[2]); };
    double omega = 0.5 * (r[0] * r[0] + r[1] * r[1]) + (1 - p.mu) / dist(-p.mu, 0) + p.mu / dist(1 - p.mu, 0);
    double theta = p.sun_phase0 + p.sun_angular_rate * t;
    double xs = p.sun_distance * std::cos(theta), ys = p.sun_distance * std::sin(theta);
    double a3 = std::pow(p.sun_distance, 3);
    return omega + p.mu_sun * (1 / dist(xs, ys) - (r[0] * xs + r[1] * ys) / a3);
}

State6 derivative(const Bcr4bpParams& p, double t, const State6& s) {
    State6 ds;
    bcr4bp_rhs(p, t, s, ds);
    return ds;
}

const State6 STATES[] = {
    {0.8234, 0.01, 0.02, 0.003, 0.126, -0.01},
    {0.95, -0.04, 0.03, 0.2, -0.1, 0.05},
    {-0.3, 0.6, -0.2, 0.4, 0.1, 0.2},
    {1.1, 0.05, 0.1, -0.05, -0.2, 0.0},
};

// Accelerations are the Coriolis terms plus ∇Ω, the gradient taken by central differences.
TEST(RestrictedEquations, AccelerationIsCoriolisPlusPotentialGradient) {
    const Bcr4bpParams models[] = {{MU, 0, 1, 0, 0}, SUN, {MU, SUN.mu_sun, SUN.sun_distance, SUN.sun_angular_rate, 3.0}};
    for (const auto& p : models)
        for (double t : {0.0, 2.5})
            for (const State6& s : STATES) {
                State6 ds = derivative(p, t, s);
                for (int k = 0; k < 3; ++k) {
                    const double e = 1e-5;
                    std::array<double, 3> hi{s[0], s[1], s[2]}, lo = hi;
                    hi[k] += e;
                    lo[k] -= e;
                    double grad = (potential(p, t, hi) - potential(p, t, lo)) / (2 * e);
                    double coriolis = k == 0 ? 2 * s[4] : (k == 1 ? -2 * s[3] : 0.0);
                    EXPECT_NEAR(ds[3 + k], coriolis + grad, 1e-7 * (1 + std::abs(grad))) << "k=" << k;
                    EXPECT_EQ(ds[k], s[3 + k]);
                }
            }
}

// A(t) against central differences of the right-hand side itself.
TEST(RestrictedEquations, JacobianMatchesFiniteDifferences) {
    for (double mu_sun : {0.0, SUN.mu_sun})
        for (const State6& s : STATES) {
            Bcr4bpParams p = SUN;
            p.mu_sun = mu_sun;
            const double t = 1.3;
            Mat6 A = mu_sun == 0.0 ? cr3bp_jacobian(MU, s) : bcr4bp_jacobian(p, s, t);
            for (int j = 0; j < 6; ++j) {
                const double e = 1e-6;
                State6 hi = s, lo = s;
                hi[j] += e;
                lo[j] -= e;
                State6 fh = derivative(p, t, hi), fl = derivative(p, t, lo);
                for (int i = 0; i < 6; ++i) {
                    double fd = (fh[i] - fl[i]) / (2 * e);
                    EXPECT_NEAR(A[6 * i + j], fd, 1e-6 * (1 + std::abs(fd))) << "A[" << i << "][" << j << "]";
                }
            }
        }
}

TEST(RestrictedEquations, StmRhsWithIdentityReturnsTheMatrixAndLeavesTheStateBitsAlone) {
    for (const State6& s : STATES) {
        StmState y = with_identity_stm(s);
        std::array<double, 42> dy, dy_b;
        cr3bp_stm_rhs(MU, y, dy);
        bcr4bp_stm_rhs(SUN, 0.4, y, dy_b);
        Mat6 A = cr3bp_jacobian(MU, s), A_b = bcr4bp_jacobian(SUN, s, 0.4);
        EXPECT_TRUE(same_bits(std::span(dy).subspan(6), A));
        EXPECT_TRUE(same_bits(std::span(dy_b).subspan(6), A_b));
        EXPECT_EQ(A[6 * 3 + 4], 2.0);
        EXPECT_EQ(A[6 * 4 + 3], -2.0);
        EXPECT_EQ(A[6 * 5 + 5], 0.0);

        // Any Φ: the state part is the 6-component derivative, bit for bit; Φ' = A·Φ.
        for (int l = 6; l < 42; ++l) y[l] = std::sin(0.37 * l) * 3.1;
        cr3bp_stm_rhs(MU, y, dy);
        bcr4bp_stm_rhs(SUN, 0.4, y, dy_b);
        State6 f, f_b = derivative(SUN, 0.4, s);
        cr3bp_rhs(MU, s, f);
        EXPECT_TRUE(same_bits(std::span(dy).first(6), f));
        EXPECT_TRUE(same_bits(std::span(dy_b).first(6), f_b));
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) {
                long double sum = 0;
                for (int k = 0; k < 6; ++k) sum += (long double)A[6 * i + k] * y[6 + 6 * k + j];
                EXPECT_NEAR(dy[6 + 6 * i + j], (double)sum, 1e-12 * (1 + std::abs((double)sum)));
            }
    }
}

TEST(RestrictedEquations, Bcr4bpWithoutSunMassIsCr3bpBitForBit) {
    Bcr4bpParams p = SUN;
    p.mu_sun = 0.0;
    for (const State6& s : STATES) {
        State6 f;
        cr3bp_rhs(MU, s, f);
        EXPECT_TRUE(same_bits(derivative(p, 7.0, s), f));
        EXPECT_TRUE(same_bits(bcr4bp_jacobian(p, s, 7.0), cr3bp_jacobian(MU, s)));
    }
}

// The Sun's part of the acceleration at (1, 0, 0), with mu = 0 and a Sun of unit mass at
// distance 10: at t = 0 with θ0 = 0 the Sun is at (10, 0, 0), so the pull is 1/9² towards it less
// the indirect 1/10²; a retrograde rate then moves it to −y, so the pull turns towards −y.
TEST(RestrictedEquations, SunSitsAtItsPhaseOnAbsoluteTime) {
    auto sun_part = [](double rate, double t) {
        Bcr4bpParams p{0.0, 1.0, 10.0, rate, 0.0};
        State6 s{1, 0, 0, 0, 0, 0}, f;
        cr3bp_rhs(0.0, s, f);
        State6 g = derivative(p, t, s);
        return std::array<double, 2>{g[3] - f[3], g[4] - f[4]};
    };
    EXPECT_NEAR(sun_part(-0.5, 0.0)[0], 1.0 / 81.0 - 1.0 / 100.0, 1e-15);
    EXPECT_EQ(sun_part(-0.5, 0.0)[1], 0.0);
    EXPECT_LT(sun_part(-0.5, 1.0)[1], -1e-3);
    EXPECT_GT(sun_part(0.5, 1.0)[1], 1e-3);
}

TEST(RestrictedEquations, StatesOnABodyStayFinite) {
    // On the larger primary its term vanishes and its Jacobian entries are ~1/(1e-10)³.
    State6 on_earth{-MU, 0, 0, 0, 0, 0};
    State6 f;
    cr3bp_rhs(MU, on_earth, f);
    for (double v : f) EXPECT_TRUE(std::isfinite(v));
    Mat6 A = cr3bp_jacobian(MU, on_earth);
    EXPECT_NEAR(A[6 * 5 + 2], -(1 - MU) * 1e30, 1e16);

    // On the Sun the direct term vanishes and the indirect one remains.
    const double t = 0.8;
    const double theta = t * SUN.sun_angular_rate + SUN.sun_phase0;
    State6 on_sun{std::cos(theta) * SUN.sun_distance, std::sin(theta) * SUN.sun_distance, 0, 0, 0, 0};
    State6 g = derivative(SUN, t, on_sun);
    for (double v : g) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
