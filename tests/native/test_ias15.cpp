#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/ode/ias15.hpp"

namespace {

using namespace orvik;
using ld = long double;

// ---------------------------------------------------------------------------------------------
// Constants

// P_7 + P_8 and its derivative, in extended precision.
std::pair<ld, ld> radau_polynomial(ld x) {
    ld p_prev = 1.0L, p = x, dp_prev = 0.0L, dp = 1.0L, sum = 0.0L, dsum = 0.0L;
    for (int k = 2; k <= 8; ++k) {
        ld next = ((2 * k - 1) * x * p - (k - 1) * p_prev) / k;
        ld dnext = ((2 * k - 1) * (p + x * dp) - (k - 1) * dp_prev) / k;
        p_prev = p, p = next, dp_prev = dp, dp = dnext;
        if (k == 7) sum = p, dsum = dp;
    }
    return {sum + p, dsum + dp};
}

TEST(Ias15Constants, SpacingsAreTheRootsOfTheRadauPolynomial) {
    for (double h : GAUSS_RADAU_SPACINGS) {
        auto [p, dp] = radau_polynomial(2.0L * h - 1.0L);
        // Newton's correction in h is within an ulp of the spacing.
        EXPECT_LE(std::abs(p / dp) / 2.0L, 1.2e-16L) << h;
    }
}

// Monomial coefficients of w_k(s) = (s - h_0)...(s - h_{k-1}), lowest degree first.
std::array<ld, 9> newton_monomials(int k) {
    std::array<ld, 9> c{};
    c[0] = 1.0L;
    for (int j = 0; j < k; ++j)
        for (int i = j + 1; i >= 0; --i) c[i] = (i > 0 ? c[i - 1] : 0.0L) - GAUSS_RADAU_SPACINGS[j] * c[i];
    return c;
}

TEST(Ias15Constants, TableHoldsTheBasisValuesAndExactIntegrals) {
    const Ias15Constants& c = ias15_constants();
    // Exact polynomial integration in extended precision; its own rounding grows with the
    // terms that cancel, so that much is granted on top of the table's rounding.
    struct Exact {
        ld value = 0.0L, terms = 0.0L;
        void add(ld term) { value += term, terms += std::abs(term); }
    };
    auto expect_close = [](double got, Exact exact, const char* block, int n, int k) {
        ld allowed = 1.2e-16L * std::abs(exact.value) + 16.0L * LDBL_EPSILON * exact.terms;
        EXPECT_LE(std::abs(got - exact.value), allowed) << block << "[" << n << "][" << k << "]";
    };
    for (int n = 0; n <= 8; ++n) {
        ld a = n == 8 ? 1.0L : GAUSS_RADAU_SPACINGS[n];
        for (int k = 0; k < 8; ++k) {
            std::array<ld, 9> m = newton_monomials(k);
            Exact value, vel, pos;
            ld power = 1.0L;
            for (int i = 0; i <= k; ++i) {
                value.add(m[i] * power);
                vel.add(m[i] * power * a / (i + 1));
                pos.add(m[i] * power * a * a / ((i + 1) * (i + 2)));
                power *= a;
            }
            if (n < 8) expect_close(c.node_basis(n)[k], k <= n ? value : Exact{}, "node_basis", n, k);
            expect_close(c.vel_integrals(n)[k], vel, "vel_integrals", n, k);
            expect_close(c.pos_integrals(n)[k], pos, "pos_integrals", n, k);
        }
        if (n < 8) {
            EXPECT_EQ(c.node_basis_diag()[n], c.node_basis(n)[n]);
        }
    }
    // A constant acceleration moves the velocity by a h and the position by a h^2 / 2, exactly.
    EXPECT_EQ(c.V()[0], 1.0);
    EXPECT_EQ(c.V()[1], 0.5);
    EXPECT_EQ(c.P()[0], 0.5);
    EXPECT_EQ(c.P()[1], 1.0 / 6.0);
}

TEST(Ias15Constants, BothNamingsViewTheSameBlocks) {
    const Ias15Constants& c = ias15_constants();
    const double* v = c.values.data();
    for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_EQ(c.C(n).data(), v + 8 * n);
        EXPECT_EQ(c.A(n).data(), v + 72 + 8 * n);
        EXPECT_EQ(c.B(n).data(), v + 144 + 8 * n);
    }
    EXPECT_EQ(c.D().data(), v + 64);
    EXPECT_EQ(c.V().data(), v + 136);
    EXPECT_EQ(c.P().data(), v + 208);
    EXPECT_EQ(c.vel_integrals(8).data(), c.V().data());
    EXPECT_EQ(c.pos_integrals(8).data(), c.P().data());
}

TEST(Ias15Constants, AllThreadsShareOneTable) {
    std::vector<const Ias15Constants*> seen(8);
    std::vector<std::thread> threads;
    for (auto& p : seen) threads.emplace_back([&p] { p = &ias15_constants(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->values, build_ias15_constants().values);
}

TEST(Ias15StepFactor, ClampedSeventhRootOfTheErrorRatio) {
    struct Case {
        double h, err, tol, factor;
    };
    for (Case k : {Case{2.0, 0.0, 1e-9, 10.0}, Case{-1.0, 1e-9, 1e-9, 0.9}, Case{1.0, 1e-40, 1e-9, 10.0},
                   Case{1.0, 1.0, 1e-9, 0.1}, Case{-3.0, 1e-12 / 128.0, 1e-12, 1.8}}) {
        auto [h_next, factor] = ias15_step_factor(k.h, k.err, k.tol);
        EXPECT_NEAR(factor, k.factor, 1e-15) << k.err;
        EXPECT_EQ(h_next, k.h * factor);
    }
    EXPECT_TRUE(std::isnan(ias15_step_factor(1.0, std::nan(""), 1e-9).second));
}

// ---------------------------------------------------------------------------------------------
// Driving loop of the tests: steps to each stop in turn, calling `at_stop` there, within a
// budget of attempts.

template <std::size_t N, class F, class AtStop>
Result<void> run(Ias15Integrator<N>& ias, F& rhs, double t0, std::span<double, N> y, std::span<const double> stops,
                 AtStop at_stop) {
    double t = t0;
    for (double stop : stops) {
        while (t != stop) {
            if (ias.n_steps() == 500000) return fail("budget spent at t=" + fmt_float(t));
            auto r = ias.step(rhs, t, y, stop);
            if (!r) return fail(r.error());
        }
        at_stop(stop);
    }
    return {};
}

std::vector<double> evenly(double t0, double t1, int count) {
    std::vector<double> stops;
    for (int k = 1; k <= count; ++k) stops.push_back(t0 + (t1 - t0) * k / count);
    return stops;
}

// ---------------------------------------------------------------------------------------------
// Kepler problem, GM = 1, a = 1: the orbit is tilted so that no axis is special.

struct KeplerOrbit {
    ld e;
    std::array<ld, 9> rot;

    explicit KeplerOrbit(ld ecc) : e(ecc) {
        ld i = 0.7L, node = 0.3L, w = 1.1L;
        rot = {std::cos(node) * std::cos(w) - std::sin(node) * std::sin(w) * std::cos(i),
               -std::cos(node) * std::sin(w) - std::sin(node) * std::cos(w) * std::cos(i),
               0.0L,
               std::sin(node) * std::cos(w) + std::cos(node) * std::sin(w) * std::cos(i),
               -std::sin(node) * std::sin(w) + std::cos(node) * std::cos(w) * std::cos(i),
               0.0L,
               std::sin(w) * std::sin(i),
               std::cos(w) * std::sin(i),
               0.0L};
    }
    static double period() { return 2.0 * std::numbers::pi; }

    // Pericentre at t = 0.
    std::array<double, 6> state(double t) const {
        ld mean = std::fmod(static_cast<ld>(t), 2.0L * std::numbers::pi_v<ld>), ecc = mean;
        for (int i = 0; i < 60; ++i) ecc -= (ecc - e * std::sin(ecc) - mean) / (1.0L - e * std::cos(ecc));
        ld b = std::sqrt(1.0L - e * e), den = 1.0L - e * std::cos(ecc);
        ld p[2] = {std::cos(ecc) - e, b * std::sin(ecc)};
        ld v[2] = {-std::sin(ecc) / den, b * std::cos(ecc) / den};
        std::array<double, 6> s;
        for (int r = 0; r < 3; ++r) {
            s[r] = static_cast<double>(rot[3 * r] * p[0] + rot[3 * r + 1] * p[1]);
            s[r + 3] = static_cast<double>(rot[3 * r] * v[0] + rot[3 * r + 1] * v[1]);
        }
        return s;
    }
};

auto kepler_rhs = [](double, std::span<const double, 6> z, std::span<double, 6> f) {
    double r2 = z[0] * z[0] + z[1] * z[1] + z[2] * z[2];
    double k = -1.0 / (r2 * std::sqrt(r2));
    for (int i = 0; i < 3; ++i) f[i + 3] = k * z[i];
};

double kepler_energy(const std::array<double, 6>& y) {
    return 0.5 * (y[3] * y[3] + y[4] * y[4] + y[5] * y[5]) - 1.0 / std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
}

double position_error(const std::array<double, 6>& a, const std::array<double, 6>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

struct KeplerCase {
    double e, tol;
};

class Ias15Kepler : public ::testing::TestWithParam<KeplerCase> {};

TEST_P(Ias15Kepler, FollowsTheAnalyticSolution) {
    KeplerOrbit orbit(GetParam().e);
    double t1 = 3.0 * KeplerOrbit::period();
    std::array<double, 6> y = orbit.state(0.0);
    Ias15Integrator<6> ias(6, 0.0, t1, GetParam().tol);
    double worst = 0.0;
    auto r = run<6>(ias, kepler_rhs, 0.0, y, evenly(0.0, t1, 97),
                    [&](double t) { worst = std::max(worst, position_error(y, orbit.state(t))); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(worst, 1e-12);
}

TEST_P(Ias15Kepler, KeepsEnergyAndReturnsToStartOverManyPeriods) {
    KeplerOrbit orbit(GetParam().e);
    const int periods = 300;
    std::array<double, 6> y0 = orbit.state(0.0), y = y0;
    Ias15Integrator<6> ias(6, 0.0, periods * KeplerOrbit::period(), GetParam().tol);
    double e0 = kepler_energy(y0), worst_energy = 0.0;
    auto r = run<6>(ias, kepler_rhs, 0.0, y, evenly(0.0, periods * KeplerOrbit::period(), periods),
                    [&](double) { worst_energy = std::max(worst_energy, std::abs(kepler_energy(y) / e0 - 1.0)); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(worst_energy, 5e-14);
    // A drift of the energy would show as a phase error growing with the square of time.
    EXPECT_LT(position_error(y, y0), 2e-10);
}

INSTANTIATE_TEST_SUITE_P(Eccentricities, Ias15Kepler,
                         ::testing::Values(KeplerCase{0.5, 1e-12}, KeplerCase{0.9, 1e-12}, KeplerCase{0.9, 1e-15}));

// A first step spanning the pericentre of a nearly parabolic orbit leaves the error estimate
// near its saturation on every retry: the estimate stalls there, far above the tolerance,
// and must keep the step shrinking instead of being accepted at a relaxed tolerance.
TEST(Ias15KeplerPericentre, StalledEstimateIsNotAcceptedAtE099) {
    KeplerOrbit orbit(0.99);
    const double period = KeplerOrbit::period(), t1 = 10.0 * period;
    std::array<double, 6> y = orbit.state(0.0);
    Ias15Integrator<6> ias(6, 0.0, t1, 1e-12);
    // The energy is read at the apocentres, where its two terms do not cancel.
    std::vector<double> stops = evenly(-0.5 * period, t1 - 0.5 * period, 10);
    stops.push_back(t1);
    double e0 = kepler_energy(y), worst_energy = 0.0;
    auto r = run<6>(ias, kepler_rhs, 0.0, y, stops, [&](double t) {
        if (t != t1) worst_energy = std::max(worst_energy, std::abs(kepler_energy(y) / e0 - 1.0));
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(worst_energy, 1e-13);
    EXPECT_LT(position_error(y, orbit.state(t1)), 1e-9);
}

// An orbit in the x-y plane whose force is evaluated in a tilted frame and rotated back, as a
// force model does: the z acceleration is pure rounding residue. Judged by itself that row
// never shows a small last term; judged with the x and y rows it is negligible.
TEST(Ias15KeplerPlanar, RoundingResidueInOneRowDoesNotHoldTheStep) {
    const double c = std::cos(0.6), s = std::sin(0.6);
    auto rhs = [c, s](double, std::span<const double, 6> z, std::span<double, 6> f) {
        double x = z[0], y = c * z[1] - s * z[2], w = s * z[1] + c * z[2];
        double r2 = x * x + y * y + w * w;
        double k = -1.0 / (r2 * std::sqrt(r2));
        double ax = k * x, ay = k * y, aw = k * w;
        f[3] = ax;
        f[4] = c * ay + s * aw;
        f[5] = -s * ay + c * aw;
    };
    const double e = 0.5, t1 = 20.0 * 2.0 * std::numbers::pi;
    std::array<double, 6> y = {1.0 - e, 0.0, 0.0, 0.0, std::sqrt((1.0 + e) / (1.0 - e)), 0.0};
    const std::array<double, 6> y0 = y;
    Ias15Integrator<6> ias(6, 0.0, t1, 1e-12);
    double stop[] = {t1};
    auto r = run<6>(ias, rhs, 0.0, y, stop, [](double) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(position_error(y, y0), 1e-11);
    EXPECT_LT(ias.n_steps(), 20u * 200u);
}

// ---------------------------------------------------------------------------------------------
// First-order rows: the transition matrix of the isotropic oscillator r'' = -w^2 r is known
// in closed form, Phi = [[cos wt I, sin wt / w I], [-w sin wt I, cos wt I]].

TEST(Ias15FirstOrderRows, IsotropicOscillatorTransitionMatrix) {
    const double w = 1.3;
    auto rhs = [w](double, std::span<const double> z, std::span<double> f) {
        for (int i = 0; i < 3; ++i) f[i + 3] = -w * w * z[i];
        for (int j = 0; j < 6; ++j) {
            for (int i = 0; i < 3; ++i) {
                f[6 + 6 * i + j] = z[6 + 6 * (i + 3) + j];
                f[6 + 6 * (i + 3) + j] = -w * w * z[6 + 6 * i + j];
            }
        }
    };
    std::vector<double> y(42, 0.0);
    const std::array<double, 6> x0 = {1.0, -0.5, 0.25, 0.3, 0.8, -0.6};
    std::copy(x0.begin(), x0.end(), y.begin());
    for (int i = 0; i < 6; ++i) y[6 + 7 * i] = 1.0;

    double t1 = 10.0 * 2.0 * std::numbers::pi / w;
    Ias15Integrator<> ias(42, 0.0, t1, 1e-13);
    double worst_stm = 0.0, worst_state = 0.0;
    auto r = run<std::dynamic_extent>(ias, rhs, 0.0, std::span<double>(y), evenly(0.0, t1, 37), [&](double t) {
        ld c = std::cos(static_cast<ld>(w) * t), s = std::sin(static_cast<ld>(w) * t);
        auto phi = [&](int i, int j) -> ld {
            if (i % 3 != j % 3) return 0.0L;
            return i < 3 ? (j < 3 ? c : s / w) : (j < 3 ? -w * s : c);
        };
        for (int i = 0; i < 6; ++i) {
            ld x = 0.0L;
            for (int j = 0; j < 6; ++j) {
                worst_stm = std::max(worst_stm, static_cast<double>(std::abs(y[6 + 6 * i + j] - phi(i, j))));
                x += phi(i, j) * x0[j];
            }
            worst_state = std::max(worst_state, static_cast<double>(std::abs(y[i] - x)));
        }
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(worst_stm, 1e-12);
    EXPECT_LT(worst_state, 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Stops, crossings and the smallest step.

// Force-free flight through a window of constant thrust that the integrator is not told about;
// the mass (component 6) drains at a constant rate inside the window.
struct ThrustWindow {
    double on = 3000.3, off = 6000.7, mdot = 1e-4;
    std::array<double, 3> a = {1e-6, 2e-6, -0.5e-6};

    bool operator()(double t, std::span<const double, 7>, std::span<double, 7> f) const {
        bool lit = t >= on && t < off;
        for (int i = 0; i < 3; ++i) f[i + 3] = lit ? a[i] : 0.0;
        f[6] = lit ? -mdot : 0.0;
        return true;
    }
    const char* error() const { return ""; }

    std::array<double, 7> state(double t, const std::array<double, 7>& y0) const {
        ld burn = std::clamp<ld>(t, on, off) - on, after = std::max<ld>(t - off, 0.0L);
        std::array<double, 7> y;
        for (int i = 0; i < 3; ++i) {
            ld dv = a[i] * burn;
            y[i] = static_cast<double>(y0[i] + y0[i + 3] * static_cast<ld>(t) + a[i] * burn * burn / 2 + dv * after);
            y[i + 3] = static_cast<double>(y0[i + 3] + dv);
        }
        y[6] = static_cast<double>(y0[6] - mdot * burn);
        return y;
    }
};

TEST(Ias15SmallestStep, CrossesAThrustWindowForwardAndBackward) {
    ThrustWindow rhs;
    const std::array<double, 7> y0 = {7000.0, -300.0, 20.0, 0.5, 7.5, 0.1, 1000.0};
    const double t_end = 1e4;
    auto norm = [](const std::array<double, 7>& y, int first, int count) {
        double s = 0.0;
        for (int i = first; i < first + count; ++i) s += y[i] * y[i];
        return std::sqrt(s);
    };
    for (bool forward : {true, false}) {
        double t0 = forward ? 0.0 : t_end, t1 = forward ? t_end : 0.0;
        std::array<double, 7> y = rhs.state(t0, y0), start = y;
        Ias15Integrator<7> ias(7, t0, t1, 1e-12);
        double stop[] = {t1};
        auto r = run<7>(ias, rhs, t0, y, stop, [](double) {});
        ASSERT_TRUE(r) << r.error();
        std::array<double, 7> exact = rhs.state(t1, y0), error;
        for (int i = 0; i < 7; ++i) error[i] = y[i] - exact[i];
        for (auto [first, count] : {std::pair{0, 3}, std::pair{3, 3}, std::pair{6, 1}}) {
            double scale = std::max(norm(start, first, count), norm(exact, first, count));
            EXPECT_LT(norm(error, first, count), 1e-13 * scale) << forward << first;
        }
        EXPECT_GT(ias.n_rejected(), 0u);
    }
}

// Run backwards, a thrust arc that started from rest at the origin ends there: the switch at its
// start is met where the state is near zero, and is crossed against the size the run had.
TEST(Ias15SmallestStep, CrossesASwitchBackwardsIntoRest) {
    ThrustWindow rhs;
    const std::array<double, 7> rest{};
    const std::array<double, 7> start = rhs.state(1e4, rest);
    std::array<double, 7> y = start;
    Ias15Integrator<7> ias(7, 1e4, 0.0, 1e-12);
    double stop[] = {0.0};
    auto r = run<7>(ias, rhs, 1e4, y, stop, [](double) {});
    ASSERT_TRUE(r) << r.error();
    for (int i = 0; i < 7; ++i) EXPECT_LT(std::abs(y[i]), 1e-11 * std::abs(start[i])) << i;
}

// A switch that is large against the state itself cannot be crossed: a body at rest at the
// origin whose thrust comes on. Nor can any step shorter than the smallest (max_step = 0).
TEST(Ias15SmallestStep, CollapseIsAnError) {
    struct Case {
        double max_step;
        std::array<double, 7> y0;
    };
    ThrustWindow rhs;
    for (Case k : {Case{INFINITY, {0, 0, 0, 0, 0, 0, 0}}, Case{0.0, {7000.0, 0, 0, 0, 7.5, 0, 1000.0}}}) {
        std::array<double, 7> y = k.y0;
        Ias15Integrator<7> ias(7, 0.0, 1e4, 1e-12, k.max_step);
        double stop[] = {1e4};
        auto r = run<7>(ias, rhs, 0.0, y, stop, [](double) {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "ias15: step size collapsed below minimum after " + std::to_string(ias.n_steps()) + " steps");
        if (k.max_step == 0.0) {
            EXPECT_EQ(ias.n_steps(), 1u);
        }
    }
}

// Stops closer together than the smallest step are reached exactly, not refused.
TEST(Ias15Stops, StopsCloserThanTheSmallestStepAreReachedExactly) {
    const double w = 1e-3;
    auto rhs = [w](double, std::span<const double, 6> z, std::span<double, 6> f) {
        for (int i = 0; i < 3; ++i) f[i + 3] = -w * w * z[i];
    };
    std::array<double, 6> y = {1.0, 0.0, 0.0, 0.0, w, 0.0};
    Ias15Integrator<6> ias(6, 0.0, 1e7, 1e-12);  // smallest step 1e-5
    double stops[] = {100.0, 100.0 + 1e-7, 100.0 + 2e-7, 200.0};
    double t = 0.0;
    for (double stop : stops) {
        while (t != stop) ASSERT_TRUE(ias.step(rhs, t, std::span<double, 6>(y), stop));
        EXPECT_NEAR(y[0], std::cos(w * stop), 1e-14);
        EXPECT_NEAR(y[1], std::sin(w * stop), 1e-14);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures of the right-hand side.

struct FailingRhs {
    double t_bad;         // from this time on the derivative is spoiled
    int component;        // which entry is spoiled
    double value;         // with what; the sign alternates from one evaluation to the next
    bool refuse = false;  // or the evaluation fails with a message
    double first_bad = NAN;

    bool operator()(double t, std::span<const double> z, std::span<double> f) {
        for (std::size_t i = 0; i < z.size(); ++i) f[i] = i < 6 ? (i < 3 ? z[i + 3] : -z[i - 3]) : 0.0;
        if (t < t_bad) return true;
        if (std::isnan(first_bad)) first_bad = t;
        if (refuse) return false;
        value = -value;
        f[component] = value;
        return true;
    }
    std::string error() const { return "force model refused t=" + fmt_float(first_bad); }
};

TEST(Ias15Failures, NonFiniteOrFailedDerivativeEndsTheRun) {
    struct Case {
        FailingRhs rhs;
        const char* expected;  // the message, "{}" standing for the first spoiled time; empty: no failure
    };
    for (Case k : {Case{{2.5, 4, NAN}, "ias15: non-finite derivative at t={}"},
                   Case{{2.5, 7, INFINITY}, "ias15: non-finite derivative at t={}"},
                   Case{{2.5, 1, NAN}, ""},  // velocities of the right-hand side are never read
                   Case{{2.5, 0, 0.0, true}, "force model refused t={}"}}) {
        std::vector<double> y = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 2.0};
        Ias15Integrator<> ias(8, 0.0, 5.0, 1e-12);
        double stop[] = {5.0};
        auto r = run<std::dynamic_extent>(ias, k.rhs, 0.0, std::span<double>(y), stop, [](double) {});
        if (!*k.expected) {
            EXPECT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fill(k.expected, {fmt_float(k.rhs.first_bad)}));
    }
}

// Finite derivatives that swing between the largest doubles overflow the Newton coefficients;
// the attempt that meets them fails instead of being judged by a NaN estimate.
TEST(Ias15Failures, OverflowingCoefficientsEndTheRun) {
    FailingRhs rhs{2.5, 7, 1e308};
    std::vector<double> y = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 2.0};
    Ias15Integrator<> ias(8, 0.0, 5.0, 1e-12);
    double t = 0.0;
    Result<bool> r = true;
    while (r && t != 5.0) r = ias.step(rhs, t, std::span<double>(y), 5.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ias15: non-finite error estimate at t=" + fmt_float(t));
    EXPECT_LE(t, rhs.first_bad);
}

}  // namespace
