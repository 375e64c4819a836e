/*
 * Tests the CR3BP and BCR4BP propagators first against independent checks: closure of corrected
 * periodic orbits, Jacobi-constant drift, the Kepler solution when mu = 0, finite-difference
 * state-transition matrices (STMs), symplecticity and monodromy eigenvalues. It then requires
 * bit-for-bit agreement between 6- and 42-component runs, between the two models when the Sun has
 * no mass, and between serial and threaded runs. Next it checks how adaptive_t_eval_loop feeds
 * recorders and the accept hook. Last come the exact error texts and kinds that the propagators
 * and their argument checks return. The helpers compute the Jacobi constant, a max-norm
 * difference, an Eigen copy of a row-major Mat6 and a default STM run.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/restricted/bcr4bp_propagation.hpp"
#include "core/restricted/cr3bp_propagation.hpp"

using namespace orvik;
using orvik::testing::grid;
using orvik::testing::same_bits;

namespace {

constexpr double MU = 0.012150585609624;
constexpr Bcr4bpParams SUN{MU, 328900.54, 388.81114, -0.925195985520347, 0.7};
// Fills the two optional trailing arguments, max_step and then max_steps, the same order
// cr3bp_error passes them in.
constexpr auto NONE = std::nullopt;

// Symmetric periodic orbits, corrected with an independent model under scipy's DOP853 at
// rtol = atol = 1e-13: they start on the x-axis moving along y and return after `period`.
struct Orbit {
    State6 y0;
    double period;
};
const Orbit LYAPUNOV_L1{{0.8234, 0, 0, 0, 0.1262316940396041, 0}, 2.7429120843288004};
const Orbit DRO{{0.80, 0, 0, 0, 0.5263593142959969, 0}, 3.3171257131934824};


// C = x² + y² + 2(1−MU)/r1 + 2·MU/r2 − |v|², with the primaries at (−MU, 0, 0) and (1−MU, 0, 0).
// Exact motion keeps C fixed, so any change measures integration error.
double jacobi(const State6& s) {
    double r1 = std::hypot(s[0] + MU, s[1], s[2]), r2 = std::hypot(s[0] - 1 + MU, s[1], s[2]);
    return (s[0] * s[0] + s[1] * s[1]) + 2 * (1 - MU) / r1 + 2 * MU / r2 - (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
}

// The max-norm of a − b over all six components.
double max_abs_diff(const State6& a, const State6& b) {
    double m = 0;
    for (int l = 0; l < 6; ++l) m = std::max(m, std::abs(a[l] - b[l]));
    return m;
}

// Mat6 is stored row-major, with entry (i, j) at 6i + j as the tests index it. The Map reads it in
// that layout and the return copies it into Eigen's default layout.
Eigen::Matrix<double, 6, 6> matrix(const Mat6& m) {
    return Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(m.data());
}

// With n = 2, only the two ends are recorded, so .stm.back() is Φ(t1). atol is passed as 0.0.
StmTrajectory stm_run(const State6& y0, double t1, std::size_t n = 2, double rtol = 1e-13) {
    auto r = propagate_cr3bp_stm(MU, 0.0, t1, grid(0.0, t1, n), y0, rtol, 0.0, NONE, NONE);
    EXPECT_TRUE(r.has_value()) << r.error();
    return *r;
}

// ---- Against independent truth -----------------------------------------------------------------

TEST(RestrictedPropagation, CorrectedOrbitsCloseAfterOnePeriod) {
    // The Lyapunov orbit is unstable (multiplier ~2.4e3), so its closure error is amplified.
    for (auto [orbit, tol] : {std::pair{LYAPUNOV_L1, 1e-9}, std::pair{DRO, 1e-11}}) {
        // With 1001 grid points, index 500 falls exactly at half the period.
        auto r = propagate_cr3bp(MU, 0.0, orbit.period, grid(0.0, orbit.period, 1001), orbit.y0, 1e-13, 0.0, NONE, NONE);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_LT(max_abs_diff(r->states.back(), orbit.y0), tol);
        // Orbits symmetric about the x-axis cross it at half period with y = 0 and vx = 0, which
        // are components 1 and 3.
        const State6& half = r->states[500];  // the perpendicular crossing of the x-axis
        EXPECT_LT(std::abs(half[1]), tol);
        EXPECT_LT(std::abs(half[3]), tol);
        // Exact equality: the recorded times are the requested grid itself, not the times where
        // steps happened to end.
        EXPECT_EQ(r->time, grid(0.0, orbit.period, 1001));
    }
}

TEST(RestrictedPropagation, JacobiConstantHoldsOverTenPeriods) {
    // Ten periods of the stable orbit, recorded at 2001 points, so any drift in C has time to
    // build up.
    const double t1 = 10 * DRO.period;
    auto r = propagate_cr3bp(MU, 0.0, t1, grid(0.0, t1, 2001), DRO.y0, 1e-13, 0.0, NONE, NONE);
    ASSERT_TRUE(r.has_value());
    const double c0 = jacobi(DRO.y0);
    double drift = 0;
    for (const State6& s : r->states) drift = std::max(drift, std::abs(jacobi(s) - c0));
    EXPECT_LT(drift, 1e-12);
    EXPECT_LT(max_abs_diff(r->states.back(), DRO.y0), 1e-10);  // stable: still on the orbit
}

// mu = 0 is the Kepler problem about the origin seen from a frame turning at rate 1.
TEST(RestrictedPropagation, MassRatioZeroIsKeplerInTheRotatingFrame) {
    // With mu = 0 the only mass is 1, at the origin, so the mean motion is n = a^(−3/2). For a =
    // 0.6 that gives n ≈ 2.15.
    const double a = 0.6, e = 0.3, n = std::pow(a, -1.5);
    auto inertial = [&](double t) {
        double M = n * t, E = M;
        // Newton's method on Kepler's equation E − e·sin E = M, starting from E = M. Fifty
        // iterations is far more than e = 0.3 needs.
        for (int k = 0; k < 50; ++k) E -= (E - e * std::sin(E) - M) / (1 - e * std::cos(E));
        double b = a * std::sqrt(1 - e * e), Edot = n / (1 - e * std::cos(E));
        // Inertial position and velocity about the focus at the origin; at t = 0 (E = 0) the
        // particle is at periapsis (a(1−e), 0) = (0.42, 0).
        return std::array<double, 4>{a * (std::cos(E) - e), b * std::sin(E), -a * std::sin(E) * Edot,
                                     b * std::cos(E) * Edot};
    };
    auto rotating = [&](double t) {  // r' = R(−t)·r, v' = R(−t)·v − ẑ × r'
        auto [x, y, vx, vy] = inertial(t);
        double c = std::cos(t), s = std::sin(t);
        double xr = c * x + s * y, yr = -s * x + c * y;
        // ẑ × r' = (−yr, xr), so subtracting it adds yr to the rotated vx and subtracts xr from
        // the rotated vy.
        return State6{xr, yr, 0.0, (c * vx + s * vy) + yr, (-s * vx + c * vy) - xr, 0.0};
    };
    const auto t_eval = grid(0.0, 12.0, 97);
    auto r = propagate_cr3bp(0.0, 0.0, 12.0, t_eval, rotating(0.0), 1e-13, 0.0, NONE, NONE);
    ASSERT_TRUE(r.has_value());
    // Each of the 97 grid times is compared with the closed-form rotating-frame state.
    for (std::size_t k = 0; k < t_eval.size(); ++k) EXPECT_LT(max_abs_diff(r->states[k], rotating(t_eval[k])), 1e-11);
}

// The STM against central differences of the 6-state propagation, for both models.
TEST(RestrictedPropagation, StmMatchesCentralDifferences) {
    // 0.6 of a period, so Φ is compared away from the identity that a full period's symmetry would
    // not give either.
    const double t1 = 0.6 * DRO.period;
    const std::vector<double> t_eval{0.0, t1};
    for (double mu_sun : {0.0, SUN.mu_sun}) {
        Bcr4bpParams p = SUN;
        p.mu_sun = mu_sun;
        auto r = propagate_bcr4bp_stm(p, 0.0, t1, t_eval, DRO.y0, 1e-13, 0.0, NONE, NONE);
        ASSERT_TRUE(r.has_value()) << r.error();
        const Mat6& phi = r->stm.back();
        // Column j of Φ is the central difference of the final state when initial component j
        // moves by ±1e-6. The relative tolerance covers the finite-difference error.
        for (int j = 0; j < 6; ++j) {
            const double eps = 1e-6;
            State6 hi = DRO.y0, lo = DRO.y0;
            hi[j] += eps;
            lo[j] -= eps;
            auto a = propagate_bcr4bp(p, 0.0, t1, t_eval, hi, 1e-13, 0.0, NONE, NONE);
            auto b = propagate_bcr4bp(p, 0.0, t1, t_eval, lo, 1e-13, 0.0, NONE, NONE);
            ASSERT_TRUE(a && b);
            for (int i = 0; i < 6; ++i) {
                double fd = (a->states.back()[i] - b->states.back()[i]) / (2 * eps);
                EXPECT_NEAR(phi[6 * i + j], fd, 1e-7 * (1 + std::abs(fd))) << "mu_sun " << mu_sun << " (" << i << "," << j << ")";
            }
        }
    }
}

// Φ preserves the symplectic form. In position-velocity coordinates of the rotating frame the
// form is Tᵀ·J·T with T the map to canonical momenta (p_x = vx − y, p_y = vy + x).
TEST(RestrictedPropagation, StmIsSymplectic) {
    // T maps position-velocity to canonical coordinates: row 3 gives p_x = vx − y and row 4 gives
    // p_y = vy + x. J is the standard form [[0, I], [−I, 0]].
    Eigen::Matrix<double, 6, 6> T = Eigen::Matrix<double, 6, 6>::Identity(), J = Eigen::Matrix<double, 6, 6>::Zero();
    T(3, 1) = -1;
    T(4, 0) = 1;
    J.topRightCorner<3, 3>().setIdentity();
    J.bottomLeftCorner<3, 3>() = -Eigen::Matrix3d::Identity();
    const Eigen::Matrix<double, 6, 6> W = T.transpose() * J * T;
    const State6 y0{0.85, 0.02, 0.05, 0.01, 0.2, 0.03};
    for (double mu_sun : {0.0, SUN.mu_sun}) {
        Bcr4bpParams p = SUN;
        p.mu_sun = mu_sun;
        auto r = propagate_bcr4bp_stm(p, 0.0, 2.0, std::vector<double>{0.0, 1.0, 2.0}, y0, 1e-13, 0.0, NONE, NONE);
        ASSERT_TRUE(r.has_value());
        for (const Mat6& m : r->stm) {
            auto phi = matrix(m);
            // The error bound grows with ‖Φ‖², since ΦᵀWΦ is quadratic in Φ.
            EXPECT_LT((phi.transpose() * W * phi - W).cwiseAbs().maxCoeff(), 1e-11 * phi.squaredNorm()) << mu_sun;
        }
    }
}

// The monodromy matrix of a periodic orbit has eigenvalues in reciprocal pairs, one pair at 1.
TEST(RestrictedPropagation, MonodromyEigenvaluesComeInReciprocalPairs) {
    // Φ after exactly one period of the periodic orbit is its monodromy matrix.
    auto M = matrix(stm_run(LYAPUNOV_L1.y0, LYAPUNOV_L1.period).stm.back());
    // A symplectic matrix has determinant 1.
    EXPECT_NEAR(M.determinant(), 1.0, 1e-6);
    auto ev = M.eigenvalues();
    std::vector<std::complex<double>> lam(ev.begin(), ev.end());
    // Sorted by decreasing modulus, so lam[0] and lam[5] are the unstable pair and their product
    // should have modulus 1.
    std::sort(lam.begin(), lam.end(), [](auto a, auto b) { return std::abs(a) > std::abs(b); });
    // The unstable pair; the multiplier agrees with scipy's finite-difference monodromy.
    EXPECT_NEAR(lam[0].real(), 2361.612, 0.01);
    EXPECT_NEAR(std::abs(lam[0] * lam[5]), 1.0, 1e-5);
    // The out-of-plane centre pair and the trivial pair lie on the unit circle.
    for (int k = 1; k < 5; ++k) EXPECT_NEAR(std::abs(lam[k]), 1.0, 1e-5);
    // Of the four unit-modulus eigenvalues, exactly two lie within 1e-3 of 1: the trivial pair.
    // The other two are the out-of-plane centre pair.
    int near_one = 0;
    for (int k = 1; k < 5; ++k) near_one += std::abs(lam[k] - 1.0) < 1e-3;
    EXPECT_EQ(near_one, 2);
}

// ---- Bit-for-bit agreements ---------------------------------------------------------------------

TEST(RestrictedPropagation, SixAndFortyTwoComponentRunsTakeTheSameSteps) {
    const auto t_eval = grid(0.0, 4.0, 37);
    const State6 y0{0.85, 0.02, 0.05, 0.01, 0.2, 0.03};
    auto a = propagate_cr3bp(MU, 0.0, 4.0, t_eval, y0, 1e-11, 0.0, NONE, NONE);
    auto b = propagate_cr3bp_stm(MU, 0.0, 4.0, t_eval, y0, 1e-11, 0.0, NONE, NONE);
    auto c = propagate_bcr4bp(SUN, 0.0, 4.0, t_eval, y0, 1e-11, 0.0, NONE, NONE);
    auto d = propagate_bcr4bp_stm(SUN, 0.0, 4.0, t_eval, y0, 1e-11, 0.0, NONE, NONE);
    ASSERT_TRUE(a && b && c && d);
    // Bit-equal states and equal step and rejection counts mean that carrying Φ does not change
    // any step the 6-component run chose.
    EXPECT_TRUE(same_bits(a->states, b->states));
    EXPECT_TRUE(same_bits(a->time, b->time));
    EXPECT_EQ(a->n_steps, b->n_steps);
    EXPECT_EQ(a->n_rejected, b->n_rejected);
    EXPECT_TRUE(same_bits(c->states, d->states));
    EXPECT_EQ(c->n_steps, d->n_steps);
    EXPECT_EQ(c->n_rejected, d->n_rejected);
    EXPECT_GT(a->n_rejected, 0u);  // the comparison covers rejections too
}

TEST(RestrictedPropagation, Bcr4bpWithoutSunMassIsCr3bpBitForBit) {
    Bcr4bpParams p = SUN;
    p.mu_sun = 0.0;
    const auto t_eval = grid(0.0, -3.0, 21);  // backwards, too
    auto a = propagate_cr3bp_stm(MU, 0.0, -3.0, t_eval, DRO.y0, 1e-12, 0.0, NONE, NONE);
    auto b = propagate_bcr4bp_stm(p, 0.0, -3.0, t_eval, DRO.y0, 1e-12, 0.0, NONE, NONE);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same_bits(a->states, b->states));
    // With the Sun's mass zero, the BCR4BP Φ matches the CR3BP Φ bit for bit as well, on a
    // backward run.
    EXPECT_TRUE(same_bits(a->stm, b->stm));
    EXPECT_EQ(a->n_steps, b->n_steps);
}

// The Sun's phase refers to absolute time: a start at t0 = 5 is a start at 0 with the phase
// advanced by 5·ω_s.
TEST(RestrictedPropagation, Bcr4bpStartTimeShiftsTheSunPhase) {
    const double t0 = 5.0, dt = 2.5;
    Bcr4bpParams shifted = SUN;
    // Advancing the phase by t0·ω_s = 5 × (−0.925…) puts the Sun where the t0 = 5 start finds it.
    shifted.sun_phase0 = SUN.sun_phase0 + t0 * SUN.sun_angular_rate;
    const State6 y0{0.85, 0.02, 0.05, 0.01, 0.2, 0.03};
    auto late = propagate_bcr4bp(SUN, t0, t0 + dt, std::vector<double>{t0, t0 + dt}, y0, 1e-13, 0.0, NONE, NONE);
    auto moved = propagate_bcr4bp(shifted, 0.0, dt, std::vector<double>{0.0, dt}, y0, 1e-13, 0.0, NONE, NONE);
    auto unmoved = propagate_bcr4bp(SUN, 0.0, dt, std::vector<double>{0.0, dt}, y0, 1e-13, 0.0, NONE, NONE);
    ASSERT_TRUE(late && moved && unmoved);
    // This is a tolerance and not a bit comparison: the two runs evaluate the Sun's angle from
    // different arithmetic.
    EXPECT_LT(max_abs_diff(late->states.back(), moved->states.back()), 1e-10);
    // The unshifted run ends more than 1e-3 away, so the closeness above depends on the phase
    // shift.
    EXPECT_GT(max_abs_diff(late->states.back(), unmoved->states.back()), 1e-3);
}

TEST(RestrictedPropagation, ConcurrentRunsEqualSerialRuns) {
    constexpr int N_THREADS = 8;
    // Each k changes both vy and the Sun's phase, so the threads integrate different problems at
    // the same time.
    auto run = [](int k) {
        State6 y0 = DRO.y0;
        y0[4] += 1e-3 * k;
        Bcr4bpParams p = SUN;
        p.sun_phase0 = 0.3 * k;
        auto a = propagate_cr3bp_stm(MU, 0.0, 2.0, grid(0.0, 2.0, 50), y0, 1e-12, 0.0, NONE, NONE);
        auto b = propagate_bcr4bp(p, 0.0, 2.0, grid(0.0, 2.0, 50), y0, 1e-12, 0.0, NONE, NONE);
        return std::pair{*a, *b};
    };
    std::vector<std::pair<StmTrajectory, StateTrajectory>> serial, parallel(N_THREADS);
    for (int k = 0; k < N_THREADS; ++k) serial.push_back(run(k));
    std::vector<std::thread> threads;
    // Each thread writes only its own preallocated slot, so the threads never resize the vector.
    for (int k = 0; k < N_THREADS; ++k) threads.emplace_back([&, k] { parallel[k] = run(k); });
    for (auto& t : threads) t.join();
    for (int k = 0; k < N_THREADS; ++k) {
        // Threaded results must match the serial ones bit for bit, for states and Φ.
        EXPECT_TRUE(same_bits(serial[k].first.states, parallel[k].first.states));
        EXPECT_TRUE(same_bits(serial[k].first.stm, parallel[k].first.stm));
        EXPECT_TRUE(same_bits(serial[k].second.states, parallel[k].second.states));
    }
}

// ---- Recording policies and the accept hook -----------------------------------------------------

TEST(RestrictedPropagation, FoldingRecordersSeeWhatFullRecordingKeeps) {
    const auto t_eval = grid(0.0, LYAPUNOV_L1.period, 1000);
    auto full = stm_run(LYAPUNOV_L1.y0, LYAPUNOV_L1.period, 1000);
    // Keeps only the last record; when given a recorder, the propagator returns only the step
    // counts.
    LastRecord<42> last;
    auto counts = propagate_cr3bp_stm(MU, 0.0, LYAPUNOV_L1.period, t_eval, LYAPUNOV_L1.y0, 1e-13, 0.0, NONE, NONE, last);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(last.time, full.time.back());
    EXPECT_TRUE(same_bits(std::span(last.y).first(6), full.states.back()));
    EXPECT_TRUE(same_bits(std::span(last.y).subspan(6), full.stm.back()));
    EXPECT_EQ(counts->n_steps, full.n_steps);
    EXPECT_EQ(counts->n_rejected, full.n_rejected);

    // A recorder that folds as it goes: it keeps the maximum x and counts calls without storing
    // any state.
    double max_x = -INFINITY;
    std::size_t seen = 0;
    auto fold = [&](double, double, std::span<const double, 6> y) {
        max_x = std::max(max_x, y[0]);
        ++seen;
    };
    ASSERT_TRUE(propagate_cr3bp(MU, 0.0, LYAPUNOV_L1.period, t_eval, LYAPUNOV_L1.y0, 1e-13, 0.0, NONE, NONE, fold));
    double expected = -INFINITY;
    for (const State6& s : full.states) expected = std::max(expected, s[0]);
    EXPECT_EQ(max_x, expected);
    // One call per requested time, so the fold sees exactly the outputs that full recording keeps.
    EXPECT_EQ(seen, t_eval.size());
}

// The hook runs after every accepted step and before the outputs of that step are recorded:
// doubling Φ after each step scales the recorded Φ exactly by 2^(steps accepted so far), since
// the variational equations are linear and the error leaves Φ out.
TEST(RestrictedPropagation, AcceptHookAdjustsTheStateBeforeItIsRecorded) {
    const auto t_eval = grid(0.0, 1.5, 7);
    const State6 y0{0.85, 0.02, 0.05, 0.01, 0.2, 0.03};
    auto plain = propagate_cr3bp_stm(MU, 0.0, 1.5, t_eval, y0, 1e-12, 0.0, NONE, NONE);
    ASSERT_TRUE(plain.has_value());
    int accepted = 0;
    std::vector<int> accepted_at;
    std::vector<StmState> recorded;
    auto rhs = [](double, std::span<const double, 42> y, std::span<double, 42> dy) { cr3bp_stm_rhs(MU, y, dy); };
    auto record = [&](double, double, std::span<const double, 42> y) {
        recorded.emplace_back();
        std::copy(y.begin(), y.end(), recorded.back().begin());
        // Stores how many hook calls happened before this record. That count is the power of two
        // expected for this record's Φ.
        accepted_at.push_back(accepted);
    };
    auto twice = [&](std::span<double, 42> y) {
        for (int l = 6; l < 42; ++l) y[l] *= 2.0;
        ++accepted;
    };
    auto counts = adaptive_t_eval_loop<42>(rhs, with_identity_stm(y0), 0.0, 1.5, t_eval, 1e-12, NONE, NONE, 6, record, twice);
    ASSERT_TRUE(counts.has_value());
    // Hook calls equal n_steps − n_rejected, so n_steps counts attempted steps, rejections
    // included, and the hook runs only on accepted ones.
    EXPECT_EQ(static_cast<std::uint64_t>(accepted), counts->n_steps - counts->n_rejected);
    for (std::size_t k = 0; k < t_eval.size(); ++k) {
        EXPECT_TRUE(same_bits(std::span(recorded[k]).first(6), plain->states[k]));
        // ldexp(x, k) is x·2^k with no rounding, so exact equality holds. For example, after 3
        // accepted steps each Φ entry is 8 times the plain run's.
        for (int l = 0; l < 36; ++l) EXPECT_EQ(recorded[k][6 + l], std::ldexp(plain->stm[k][l], accepted_at[k]));
    }
}

// ---- The loop's rules and failures --------------------------------------------------------------

const State6 Y0{0.85, 0.02, 0.05, 0.01, 0.2, 0.03};

// Runs propagate_cr3bp with rtol 1e-12 and atol 0, and returns "success" or the error message, so
// every case compares a single string.
std::string cr3bp_error(double t0, double t1, std::vector<double> t_eval, std::optional<double> max_step = NONE,
                        std::optional<std::uint64_t> max_steps = NONE, State6 y0 = Y0) {
    auto r = propagate_cr3bp(MU, t0, t1, t_eval, y0, 1e-12, 0.0, max_step, max_steps);
    return r ? "success" : r.error().message;
}

TEST(RestrictedPropagation, FailuresCarryTheirExactTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every case is evaluated while the array is built, and checked in the loop below. A shortfall
    // in recorded points shows up as the "output length mismatch" text: t0 given twice, a zero
    // budget, equal span ends with a later point, a NaN state spending its budget, and points
    // behind t0. A zero max_step collapses after one step, a NaN max_step bounds nothing, and a
    // point within 1e-10 of equal span ends succeeds.
    struct Case {
        const char* what;
        std::string got, expected;
    } cases[] = {
        {"empty t_eval", cr3bp_error(0, 1, {}), "t_eval must not be empty"},
        {"t0 twice", cr3bp_error(0, 1, {0, 0}), "output length mismatch: got 1 time points, expected 2"},
        {"no step budget", cr3bp_error(0, 1, {0, 1}, NONE, 0), "output length mismatch: got 1 time points, expected 2"},
        {"no step budget, t0 only", cr3bp_error(0, 1, {0}, NONE, 0), "success"},
        {"max_step 0", cr3bp_error(0, 1, {0, 1}, 0.0), "step size collapsed below minimum after 1 steps"},
        {"equal span ends", cr3bp_error(0, 0, {0, 1}, NONE, 40), "output length mismatch: got 1 time points, expected 2"},
        {"equal span, a point within the tolerance", cr3bp_error(0, 0, {0, 1e-10}), "success"},
        {"NaN state spends the budget", cr3bp_error(0, 1, {0, 1}, NONE, 30, {nan, 0, 0, 0, 0, 0}),
         "output length mismatch: got 1 time points, expected 2"},
        // Every rejection cuts back to the point behind, so the loop never turns forward.
        {"first point behind t0", cr3bp_error(0, 1, {-0.5, 1}, NONE, 2000),
         "output length mismatch: got 0 time points, expected 2"},
        {"all points behind t0", cr3bp_error(0, 1, {-0.5, -0.2}), "output length mismatch: got 0 time points, expected 2"},
        {"negative max_step", cr3bp_error(0, 1, {0, 1}, -0.5), "max_step must not be negative, got -0.5"},
        {"NaN max_step bounds nothing", cr3bp_error(0, 1, {0, 1}, nan), "success"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

    // The step collapse from a zero max_step is the only kind here other than Other.
    auto collapsed = propagate_cr3bp(MU, 0, 1, std::vector<double>{0, 1}, Y0, 1e-12, 0, 0.0, NONE);
    EXPECT_EQ(collapsed.error().kind, Cr3bpPropagationError::Kind::StepSizeCollapsed);
    // A length mismatch carries the kind Other, not StepSizeCollapsed.
    auto other = propagate_cr3bp(MU, 0, 1, std::vector<double>{0, 0}, Y0, 1e-12, 0, NONE, NONE);
    EXPECT_EQ(other.error().kind, Cr3bpPropagationError::Kind::Other);
}

// A negative bound used to run every step forwards whatever the direction, returning states
// under the wrong labels; every propagator refuses it now.
TEST(RestrictedPropagation, NegativeMaxStepIsRefusedByEveryPropagator) {
    const std::vector<double> t_eval{0, -1};
    const std::string text = "max_step must not be negative, got -0.25";
    // Only propagate_cr3bp returns a structured error with .message; the other three give the text
    // directly. All four must produce the same text.
    EXPECT_EQ(propagate_cr3bp(MU, 0, -1, t_eval, Y0, 1e-12, 0, -0.25, NONE).error().message, text);
    EXPECT_EQ(propagate_cr3bp_stm(MU, 0, -1, t_eval, Y0, 1e-12, 0, -0.25, NONE).error(), text);
    EXPECT_EQ(propagate_bcr4bp(SUN, 0, -1, t_eval, Y0, 1e-12, 0, -0.25, NONE).error(), text);
    EXPECT_EQ(propagate_bcr4bp_stm(SUN, 0, -1, t_eval, Y0, 1e-12, 0, -0.25, NONE).error(), text);
    // No bound, 0.0, −0.0 and a positive bound are all accepted.
    for (std::optional<double> fine : {std::optional<double>(), std::optional(0.0), std::optional(-0.0), std::optional(0.1)})
        EXPECT_TRUE(check_max_step(fine).has_value());
}

TEST(RestrictedPropagation, TEvalMonotonicCheck) {
    // Duplicates and a step back of 5e-10 pass, but three points each 6e-10 below the last reach
    // 1.2e-9 below 1 and fail. So backsteps are not checked against the previous point alone.
    // Empty and single-point lists pass, even a point beyond t1, and direction comes from t0 to
    // t1.
    const std::string text = "t_eval must be monotonic in the direction of t_span";
    struct Case {
        double t0, t1;
        std::vector<double> t_eval;
        bool ok;
    } cases[] = {
        {0, 1, {0, 0.5, 1}, true},
        {0, 1, {0, 0.5, 0.5, 1}, true},
        {0, 1, {0, 0.5, 0.5 - 5e-10, 1}, true},  // within the recording tolerance
        {0, 1, {0, 0.5, 0.4, 1}, false},
        {0, 1, {0, 1, 1 - 6e-10, 1 - 1.2e-9}, false},  // small steps back add up
        {1, 0, {1, 0.5, 0}, true},
        {1, 0, {1, 0.5, 0.7}, false},
        {0, -1, {0, 0.5}, false},
        {0, 1, {}, true},
        {0, 1, {3}, true},
    };
    for (const Case& c : cases) {
        auto r = check_t_eval_monotonic(c.t0, c.t1, c.t_eval);
        EXPECT_EQ(r.has_value(), c.ok) << c.t_eval.size() << " points, t1 " << c.t1;
        if (!r) {
            EXPECT_EQ(r.error(), text);
        }
    }
}

TEST(RestrictedPropagation, OutputTimesAreTheRequestedLabels) {
    // A first point within 1e-9 of t0 is recorded under t0 with the initial state.
    auto near_start = propagate_cr3bp_stm(MU, 0, 1, std::vector<double>{5e-10, 1}, Y0, 1e-12, 0, NONE, NONE);
    ASSERT_TRUE(near_start.has_value());
    EXPECT_EQ(near_start->time[0], 0.0);
    EXPECT_TRUE(same_bits(near_start->states[0], Y0));
    EXPECT_TRUE(matrix(near_start->stm[0]).isIdentity(0.0));

    // [t0] alone: no step.
    auto single = propagate_cr3bp(MU, 0, 1, std::vector<double>{0}, Y0, 1e-12, 0, NONE, NONE);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->n_steps, 0u);
    EXPECT_EQ(single->n_rejected, 0u);

    // Points beyond t1 are reached by integrating past it.
    auto past = propagate_cr3bp(MU, 0, 1, std::vector<double>{0, 3}, Y0, 1e-12, 0, NONE, NONE);
    auto direct = propagate_cr3bp(MU, 0, 3, std::vector<double>{0, 3}, Y0, 1e-12, 0, NONE, NONE);
    ASSERT_TRUE(past && direct);
    EXPECT_EQ(past->time.back(), 3.0);
    EXPECT_LT(max_abs_diff(past->states.back(), direct->states.back()), 1e-9);

    // Points closer than 1e-9 share the state of the step that reached the first of them.
    auto close = propagate_cr3bp(MU, 0, 1, std::vector<double>{0, 0.5, 0.5 + 4e-10, 1}, Y0, 1e-12, 0, NONE, NONE);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->time[2], 0.5 + 4e-10);
    EXPECT_TRUE(same_bits(close->states[1], close->states[2]));

    // atol is never read.
    auto other_atol = propagate_cr3bp(MU, 0, 1, std::vector<double>{0, 0.5, 0.5 + 4e-10, 1}, Y0, 1e-12, 1e3, NONE, NONE);
    EXPECT_TRUE(same_bits(other_atol->states, close->states));
    EXPECT_EQ(other_atol->n_steps, close->n_steps);
}

TEST(RestrictedPropagation, RightHandSideFailureNamesTheStepStart) {
    // Fails on its first call, which is the first stage of the first step. So the message names t
    // = 0.25, the start of that step, and has the kind Other.
    auto rhs = [](double, std::span<const double, 6>, std::span<double, 6>) -> Result<void> { return fail("boom"); };
    auto ignore = [](double, double, std::span<const double, 6>) {};
    auto r = adaptive_t_eval_loop<6>(rhs, Y0, 0.25, 1.0, std::vector<double>{0.25, 1.0}, 1e-12, NONE, NONE, NONE, ignore);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "RK step error at t=0.25: boom");
    EXPECT_EQ(r.error().kind, PropagationLoopError::Kind::Other);
}

}  // namespace
