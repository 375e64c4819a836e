/*
 * Exercises the CR3BP differential corrector, the periodic-orbit helpers built on it, and the
 * status/cause vocabulary, using Arenstorf's orbit as a known solution. The `correct` helper fixes
 * the mass ratio, the start state and a half-period guess that is deliberately off by 1e-4. Each
 * test therefore varies only the constraint indices, free-variable indices, iteration budget,
 * full-period flag and targets. The tests check the status, cause and message triple, which
 * histories get filled, and numeric results such as the doubled period and a closure error that is
 * small but not zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/periodic/differential_correction.hpp"
#include "core/periodic/family.hpp"
#include "core/periodic/outcome.hpp"

using namespace orvik;

namespace {

// Arenstorf's periodic orbit: the published initial velocity and period.
constexpr double ARENSTORF_MU = 0.012277471;
constexpr double ARENSTORF_T = 17.0652165601579625588917206249;
const State6 ARENSTORF{0.994, 0, 0, 0, -2.00158510637908252240537862224, 0};
// Index 6 is one past the six state components, and the tests treat it as the time slot. Y_VX
// constrains components 1 and 3, while VY_T frees component 4 and the propagation time.
const std::vector<std::uint64_t> Y_VX{1, 3}, VY_T{4, 6};
// Default targets, one zero per constraint in Y_VX.
const std::vector<double> ZEROS{0, 0};

// Every call starts from ARENSTORF with the half-period plus 1e-4, so the corrector always has a
// nonzero residual to remove. The trailing numeric arguments are the same in every test, so
// outcomes differ only by the parameters shown.
DifferentialCorrectionResult correct(std::vector<std::uint64_t> constraints, std::vector<std::uint64_t> free,
                                     std::uint64_t max_iterations, bool full_period = false,
                                     std::vector<double> targets = ZEROS) {
    return differential_correction_cr3bp(ARENSTORF_MU, ARENSTORF, ARENSTORF_T / 2 + 1e-4, constraints, targets, free,
                                         full_period, false, max_iterations, 1e-15, 0.0, 1e10, 1e-13, 1e-13,
                                         std::nullopt, 100);
}

// With a budget of zero the corrector never propagates. The status is max_iterations, the optional
// residual and solution stay empty, and every history is empty.
TEST(DifferentialCorrection, ZeroIterationsPropagateNothing) {
    const auto r = correct(Y_VX, VY_T, 0);
    EXPECT_STREQ(r.status, "max_iterations");
    EXPECT_STREQ(r.cause, "max_iterations_reached");
    EXPECT_EQ(r.message, "达到最大迭代次数");
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_FALSE(r.residual || r.solution_state || r.solution_time);
    EXPECT_TRUE(r.error_history.empty() && r.state_history.empty() && r.correction_history.empty());
}

TEST(DifferentialCorrection, CoreOnlyOutcomes) {
    struct Case {
        std::vector<std::uint64_t> constraints, free;
        const char* status;
        const char* cause;
        std::string message;
        bool residual;
    };
    // In every case the failure occurs inside the first iteration, so iterations is 1 and
    // correction_history stays empty. Whether a residual is present shows if the failure came
    // before or after the residual was stored.
    const Case cases[] = {
        // A constraint index past the state, reported after the propagation.
        {{1, 7}, VY_T, "failed", "invalid_input", "约束索引越界: 7", false},
        // No free variable: a Jacobian without columns.
        {Y_VX, {}, "failed", "singular_jacobian", "雅可比矩阵维度无效", true},
        // A free variable past the time is a zero column, so the square solve meets a zero pivot.
        {Y_VX, {4, 9}, "failed", "singular_jacobian", "雅可比矩阵奇异", true},
    };
    for (const Case& c : cases) {
        const auto r = correct(c.constraints, c.free, 5);
        EXPECT_STREQ(r.status, c.status);
        EXPECT_STREQ(r.cause, c.cause);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.iterations, 1u);
        EXPECT_EQ(r.residual.has_value(), c.residual);
        EXPECT_TRUE(r.correction_history.empty());
    }
}

// Comparing against the plain two-variable run isolates the extra zero column. Equal vy and time
// after one update show that index 8 changed nothing.
TEST(DifferentialCorrection, IgnoredFreeVariableIsNeverUpdated) {
    // A 2×3 system with an index past the time: a zero column, the minimum-norm solve gives it
    // nothing and the update skips it.
    const auto with = correct(Y_VX, {4, 6, 8}, 2);
    const auto without = correct(Y_VX, VY_T, 2);
    // Two iterations record two states; index 1 is the first corrected one, which is where the
    // extra column could have shown up.
    ASSERT_EQ(with.state_history.size(), 2u);
    EXPECT_NEAR(with.state_history[1][4], without.state_history[1][4], 1e-12);
    EXPECT_NEAR(with.time_history[1], without.time_history[1], 1e-10);
}

TEST(DifferentialCorrection, FullPeriodReadsNoTargets) {
    // In full-period mode the constraints compare the final state with the initial one, so an
    // empty target list is accepted without being indexed.
    const auto r = correct({0, 1, 3, 4}, VY_T, 1, true, {});
    EXPECT_STREQ(r.status, "max_iterations");
    ASSERT_EQ(r.state_history.size(), 1u);
    const double dx = r.final_state_history[0][0] - r.state_history[0][0];
    // The error covers four constrained differences, so it is strictly larger than the x
    // difference alone unless the others vanish.
    EXPECT_GT(r.error_history[0], std::abs(dx));
}

const FamilyGenerationContext ARENSTORF_CONTEXT{ARENSTORF_MU, 384400.0, 1737.4, 1e-13, 1e-13, std::nullopt};

TEST(FamilyFrame, CorrectPeriodicOrbitDoublesTheHalfPeriodAndMeasuresClosure) {
    State6 guess = ARENSTORF;
    // Perturbing vy by 1e-7 while keeping the exact half period gives the corrector a small but
    // real residual to remove.
    guess[4] += 1e-7;
    auto orbit = correct_periodic_orbit(ARENSTORF_CONTEXT, guess, ARENSTORF_T / 2, Y_VX, VY_T, false, false, 20);
    ASSERT_TRUE(orbit.has_value()) << orbit.error().message;
    // The corrector works over half the period, and the returned period is the doubled value,
    // which must land within 1e-11 of the published T.
    EXPECT_NEAR(orbit->period, ARENSTORF_T, 1e-11);
    EXPECT_NEAR(orbit->state[4], ARENSTORF[4], 1e-11);
    auto closure = propagate_one_period(ARENSTORF_CONTEXT, orbit->state, orbit->period);
    ASSERT_TRUE(closure.has_value());
    // Exact equality shows closure_error is the same quantity that propagate_one_period computes.
    // It stays positive because integration never closes the orbit exactly.
    EXPECT_EQ(orbit->closure_error, *closure);
    EXPECT_LT(orbit->closure_error, 1e-8);
    EXPECT_GT(orbit->closure_error, 0.0);
}

TEST(FamilyFrame, CorrectionFailuresCarryTheCorrectorsOutcome) {
    // One iteration from a half period off by 1e-3 is not enough to converge. The failure passes
    // the corrector's own status, cause and message through unchanged.
    auto failed = correct_periodic_orbit(ARENSTORF_CONTEXT, ARENSTORF, ARENSTORF_T / 2 + 1e-3, Y_VX, VY_T, false,
                                         false, 1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "达到最大迭代次数");
    EXPECT_STREQ(failed.error().status, "max_iterations");
    EXPECT_STREQ(failed.error().cause, "max_iterations_reached");

    FamilyGenerationContext tiny = ARENSTORF_CONTEXT;
    // A max_step of 1e-20 makes the integrator give up after its first step, so
    // propagate_one_period reports a plain string error.
    tiny.max_step = 1e-20;
    auto propagation = propagate_one_period(tiny, ARENSTORF, 1.0);
    ASSERT_FALSE(propagation.has_value());
    EXPECT_EQ(propagation.error(), "step size collapsed below minimum after 1 steps");
}

TEST(FamilyFrame, MeasureFamilyMetric) {
    const FamilyGenerationContext c = ARENSTORF_CONTEXT;
    auto two = measure_family_metric(c, ARENSTORF, 1.0, "moon-distance", 4, 2);
    ASSERT_TRUE(two.has_value());
    // Asking for 0 or 1 samples gives exactly the result for 2, so fewer than two samples behave
    // like two here.
    for (std::uint64_t n : {0u, 1u}) {
        auto few = measure_family_metric(c, ARENSTORF, 1.0, "moon-distance", 4, n);
        ASSERT_TRUE(few.has_value());
        EXPECT_EQ(*few, *two);
    }
    // At t = 0 the distance to the secondary is |0.994 − (1 − μ)|.
    EXPECT_LE(two->first, std::abs(0.994 - (1.0 - ARENSTORF_MU)));
    // Any point but 4 measures from L5.
    auto l5 = measure_family_metric(c, ARENSTORF, 1.0, "l45-distance", 5, 50);
    auto other = measure_family_metric(c, ARENSTORF, 1.0, "l45-distance", 9, 50);
    auto l4 = measure_family_metric(c, ARENSTORF, 1.0, "l45-distance", 4, 50);
    ASSERT_TRUE(l5 && other && l4);
    // Point 9 gives the same value as point 5 and a different one from point 4, which traces the
    // fallback described above.
    EXPECT_EQ(*l5, *other);
    EXPECT_NE(*l5, *l4);

    // Metric names are matched case-sensitively, so the capitalised name is rejected as invalid
    // input.
    auto unknown = measure_family_metric(c, ARENSTORF, 1.0, "Moon-distance", 4, 50);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "未知轨道族度量 Moon-distance");
    EXPECT_STREQ(unknown.error().status, "failed");
    EXPECT_STREQ(unknown.error().cause, "invalid_input");

    FamilyGenerationContext tiny = c;
    tiny.max_step = 1e-20;
    auto failed = measure_family_metric(tiny, ARENSTORF, 1.0, "Moon-distance", 4, 50);
    ASSERT_FALSE(failed.has_value());  // the propagation fails before the metric is examined
    EXPECT_STREQ(failed.error().cause, "integration_failed");
}

TEST(FamilyFrame, JacobiConstantAtL4AndMembers) {
    const double mu = 0.0121505856;
    // At rest on L4, C = 3 − μ + μ².
    EXPECT_NEAR(jacobi_constant(mu, {0.5 - mu, std::sqrt(3.0) / 2, 0, 0, 0, 0}), 3.0 - mu + mu * mu, 1e-15);
    // A member built from one state has one state at time 0, keeps the given period, and leaves
    // the optional diagnostics unset.
    const FamilyMember m = new_family_member(ARENSTORF, 2.5, 1e-12, std::nullopt);
    EXPECT_EQ(m.states.size(), 1u);
    EXPECT_EQ(m.times, std::vector<double>{0.0});
    EXPECT_EQ(m.period, 2.5);
    EXPECT_FALSE(m.jacobi_drift || m.amplitude_km || m.newton_iterations);
    // converged_family_result always stamps converged, none and a fixed completion message,
    // whatever members it is given.
    const FamilyResult r = converged_family_result("halo", "periodic", 3, {m});
    EXPECT_STREQ(r.status, "converged");
    EXPECT_STREQ(r.cause, "none");
    EXPECT_EQ(r.message, "轨道族生成完成");
}

TEST(OutcomeVocabulary, NormalizeStatusCause) {
    struct Case {
        const char *status, *cause, *want_status, *want_cause;
    };
    // A status must match a known word exactly, including case and trailing spaces, or it becomes
    // failed. Causes not accepted come back as unknown, as invalid_input does beside stagnated and
    // as backend_failure and constraint_violation do. none survives even when the status is
    // rewritten to failed.
    const Case cases[] = {
        {"converged", "none", "converged", "none"},
        {"failed", "singular_jacobian", "failed", "singular_jacobian"},
        {"", "", "failed", "unknown"},
        {"Converged", "none", "failed", "none"},
        {"converged ", "none", "failed", "none"},
        {"stagnated", "invalid_input", "stagnated", "unknown"},
        {"max_iterations", "backend_failure", "max_iterations", "unknown"},
        {"infeasible", "invalid_period", "infeasible", "invalid_period"},
        {"diverged", "none", "diverged", "none"},
        {"failed", "constraint_violation", "failed", "unknown"},
        {"failed", "integration_failed", "failed", "integration_failed"},
    };
    for (const Case& c : cases) {
        const auto [s, k] = normalize_status_cause(c.status, c.cause);
        EXPECT_STREQ(s, c.want_status) << c.status;
        EXPECT_STREQ(k, c.want_cause) << c.cause;
    }
}

}  // namespace
