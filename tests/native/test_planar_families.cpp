/*
 * Tests planar full-period PAL continuation and its bordered SVD solve, the triangular
 * continuation length and linear seeds, DRO amplitude ordering and refusal, and Jacobi-window
 * filtering with its trace budget. bits_of flattens values into their bit patterns.
 * expect_identical uses it so that identical runs must match exactly, NaN included, and -0.0 is
 * told apart from 0.0. member_with_amplitude stores a tag in the x component so a test can read
 * back the order in which members were kept or sorted.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/periodic/collinear_families.hpp"
#include "core/periodic/dro_family.hpp"
#include "core/periodic/jacobi_windows.hpp"
#include "core/periodic/planar_pal.hpp"
#include "core/periodic/triangular_families.hpp"

using namespace orvik;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
const FamilyGenerationContext EARTH_MOON{DE421_EARTH_MOON_MU, 384400.0, 1737.4, 1e-12, 1e-12, std::nullopt};
const PlanarPalOptions DEFAULTS{std::nullopt, 1e-9, 16, 1e-12, 1e-12};

// There are three branches: doubles are bit-cast, uint64 values are copied, and any other element
// type is iterated as a range of doubles, as the state arrays are.
template <class T>
std::vector<std::uint64_t> bits_of(const std::vector<T>& values) {
    std::vector<std::uint64_t> out;
    for (const auto& v : values) {
        if constexpr (std::is_same_v<T, double>) out.push_back(std::bit_cast<std::uint64_t>(v));
        else if constexpr (std::is_same_v<T, std::uint64_t>) out.push_back(v);
        else
            for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    }
    return out;
}

void expect_identical(const PlanarPalRustResult& a, const PlanarPalRustResult& b) {
    EXPECT_EQ(bits_of(a.states), bits_of(b.states));
    EXPECT_EQ(bits_of(a.periods), bits_of(b.periods));
    EXPECT_EQ(bits_of(a.closure_errors), bits_of(b.closure_errors));
    EXPECT_EQ(a.newton_iterations, b.newton_iterations);
    EXPECT_EQ(bits_of(a.tangent_system_conditions), bits_of(b.tangent_system_conditions));
    EXPECT_EQ(bits_of(a.augmented_system_conditions), bits_of(b.augmented_system_conditions));
    EXPECT_EQ(bits_of(a.step_sizes), bits_of(b.step_sizes));
    EXPECT_EQ(bits_of(a.jacobi_drifts), bits_of(b.jacobi_drifts));
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.steps, b.steps);
    // The final step size is also compared by bits, so it must match exactly.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.step_size), std::bit_cast<std::uint64_t>(b.step_size));
}

// The tag in x is the only thing distinguishing members, so tests recover order or selection by
// reading states[0][0].
FamilyMember member_with_amplitude(double amplitude, double tag) {
    FamilyMember m = new_family_member({tag, 0, 0, 0, 0, 0}, 1.0, 0.0, std::nullopt);
    m.amplitude_km = amplitude;
    return m;
}

}  // namespace

// The bool argument turns the memo on or off, and the counter receives a propagation count. The
// memo must lower that count without changing a single bit of the result, and the overload without
// these arguments must match as well.
TEST(PlanarPal, TheMemoSavesPropagationsAndChangesNothing) {
    auto seed = triangular_linear_seed(EARTH_MOON, 5, true, 1000.0);
    ASSERT_TRUE(seed.has_value());
    std::uint64_t with_memo = 0, without_memo = 0;
    // A coarse step makes the corrector iterate and the line search accept trials.
    const auto a = planar_full_period_pal(EARTH_MOON.mu, seed->first, seed->second, 6, 0.05, "increase-x0", DEFAULTS,
                                          true, with_memo);
    const auto b = planar_full_period_pal(EARTH_MOON.mu, seed->first, seed->second, 6, 0.05, "increase-x0", DEFAULTS,
                                          false, without_memo);
    EXPECT_EQ(a.status, "converged");
    expect_identical(a, b);
    EXPECT_LT(with_memo, without_memo);
    const auto plain = planar_full_period_pal(EARTH_MOON.mu, seed->first, seed->second, 6, 0.05, "increase-x0",
                                              DEFAULTS);
    expect_identical(a, plain);
}

// Only the full "increase-x0" and "decrease-x0" forms appear as valid directions. With "increase"
// the result keeps just the seed state, takes zero steps, and echoes the requested step size.
TEST(PlanarPal, UnrecognisedDirectionKeepsThePlaceholder) {
    const State6 seed = {0.5, 0.8, 0.1, 0.0, 0.0, 0.2};
    const auto r = planar_full_period_pal(EARTH_MOON.mu, seed, 6.5, 3, 0.01, "increase", DEFAULTS);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.cause, "invalid_input");
    EXPECT_EQ(r.message, "平面全周期 PAL 输入无效");
    ASSERT_EQ(r.states.size(), 1u);
    EXPECT_EQ(r.states[0], seed);
    EXPECT_EQ(r.steps, 0u);
    EXPECT_EQ(r.step_size, 0.01);
}

TEST(PlanarPal, NonPositivePeriodIsItsOwnRow) {
    // Here the period is the fifth element of the five-value input, and both 0 and -1 fall on the
    // same error row.
    EXPECT_EQ(propagate_planar_period_stm(EARTH_MOON.mu, {0.5, 0.8, 0, 0, 0.0}, DEFAULTS).error(),
              PalRow::NonPositivePeriod);
    EXPECT_EQ(propagate_planar_period_stm(EARTH_MOON.mu, {0.5, 0.8, 0, 0, -1.0}, DEFAULTS).error(),
              PalRow::NonPositivePeriod);
    // The full routine turns a negative period into infeasible/invalid_period, distinct from the
    // invalid_input used for a bad direction.
    const auto r = planar_full_period_pal(EARTH_MOON.mu, {0.5, 0.8, 0, 0, 0, 0}, -2.0, 3, 0.01, "decrease-x0",
                                          DEFAULTS);
    EXPECT_EQ(r.status, "infeasible");
    EXPECT_EQ(r.cause, "invalid_period");
}

TEST(PlanarPal, BorderedSolveAgainstAnOrthogonalSystem) {
    // A = [diag(d); 0]: the regularised least-squares correction is −r_j/(d_j(1 + 1e-8)).
    AugmentedMatrix a{};
    const double d[5] = {5.0, 4.0, 3.0, 2.0, 1.0};
    for (std::size_t j = 0; j < 5; ++j) a[j][j] = d[j];
    const std::array<double, 6> r = {1.0, -2.0, 3.0, 0.5, -0.25, 7.0};
    auto solve = svd_solve_bordered(a, r);
    ASSERT_TRUE(solve.has_value());
    EXPECT_EQ(solve->rank, 5u);
    // The condition is the largest over the smallest singular value: 5 / 1 = 5. The sixth
    // residual, 7.0, sits on a zero row and does not enter delta. For j = 0, delta is −1/(5·(1 +
    // 1e-8)), which is about −0.2.
    EXPECT_DOUBLE_EQ(solve->condition, 5.0);
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(solve->delta[j], -r[j] / (d[j] * (1.0 + 1e-8)), 1e-15);
}

TEST(PlanarPal, DeficientOrNonFiniteSystemsAreRankDeficient) {
    struct Case {
        std::size_t row, col;
        double value;
    };
    // Each case changes one entry of an identity block. A zero pivot, a pivot of 1e-9, a NaN off
    // the diagonal, INF in the sixth row and −INF on the diagonal must all be reported as
    // RankDeficient.
    for (const Case c : {Case{4, 4, 0.0}, Case{4, 4, 1e-9}, Case{2, 1, NaN}, Case{5, 0, INF}, Case{0, 0, -INF}}) {
        AugmentedMatrix a{};
        for (std::size_t j = 0; j < 5; ++j) a[j][j] = 1.0;
        a[c.row][c.col] = c.value;
        auto solve = svd_solve_bordered(a, {1, 1, 1, 1, 1, 1});
        ASSERT_FALSE(solve.has_value()) << c.row << "," << c.col << " = " << c.value;
        EXPECT_EQ(solve.error(), PalRow::RankDeficient);
    }
}

TEST(TriangularFamilies, ContinuationLength) {
    struct Case {
        const char* kind;
        double max, tolerance;
        std::uint64_t n_orbits, expected;
    };
    for (const Case c : {
             // The table shows a floor and a cap. lpo with 10000/50 gives 12 for n_orbits up to 6,
             // and 7 gives 14, twice the count. No result exceeds 400, even for UINT64_MAX or an
             // infinite or huge max. A NaN max leaves 2·n_orbits floored at 10: 3 gives 10 and 8
             // gives 16.
             Case{"lpo", 10000.0, 50.0, 1, 12}, Case{"lpo", 10000.0, 50.0, 6, 12}, Case{"lpo", 10000.0, 50.0, 7, 14},
             Case{"horseshoe", 10000.0, 50.0, 6, 12}, Case{"spo", 10000.0, 50.0, 1, 14},
             Case{"spo", 100.0, 1.0, 1, 10}, Case{"lpo", 10000.0, 50.0, 300, 400},
             Case{"lpo", 10000.0, 50.0, UINT64_MAX, 400}, Case{"spo", 1e308, 1e308, 1, 400},
             Case{"spo", INF, 50.0, 1, 400}, Case{"spo", NaN, 50.0, 3, 10}, Case{"spo", NaN, 50.0, 8, 16},
         })
        EXPECT_EQ(triangular_continuation_length(c.kind, c.max, c.tolerance, c.n_orbits), c.expected)
            << c.kind << " " << c.max << " " << c.n_orbits;
}

TEST(TriangularFamilies, SeedRefusals) {
    auto l3 = triangular_linear_seed(EARTH_MOON, 3, true, 1000.0);
    ASSERT_FALSE(l3.has_value());
    EXPECT_EQ(l3.error().message, "三角族平动点必须为 L4 或 L5");
    EXPECT_STREQ(l3.error().cause, "invalid_input");
    // Earth-Moon: the long-period mode near 0.298, the short one near 0.954.
    auto lpo = triangular_linear_seed(EARTH_MOON, 4, false, 1000.0);
    auto spo = triangular_linear_seed(EARTH_MOON, 4, true, 1000.0);
    EXPECT_NEAR(2.0 * M_PI / lpo->second, 0.298, 1e-3);
    EXPECT_NEAR(2.0 * M_PI / spo->second, 0.954, 1e-3);
}

TEST(DroFamily, AmplitudeOrderIsTheTotalOrderAndStable) {
    const double negative_nan = -NaN;
    std::vector<FamilyMember> members = {
        member_with_amplitude(NaN, 0),        member_with_amplitude(1.0, 1),  member_with_amplitude(0.0, 2),
        member_with_amplitude(-0.0, 3),       member_with_amplitude(-INF, 4), member_with_amplitude(negative_nan, 5),
        member_with_amplitude(1.0, 6),        member_with_amplitude(INF, 7),
    };
    // Under compare_dro_amplitude, −NaN sorts first, then −INF, and −0.0 before 0.0. The two 1.0
    // members keep their input order (tags 1 then 6), followed by INF and finally NaN.
    // std::stable_sort keeps the tie order.
    std::stable_sort(members.begin(), members.end(), compare_dro_amplitude);
    std::vector<double> order;
    for (const auto& m : members) order.push_back(m.states[0][0]);
    EXPECT_EQ(order, (std::vector<double>{5, 4, 3, 2, 1, 6, 7, 0}));
}

TEST(DroFamily, MemberRefusedAtTheSecondary) {
    // An x0 of 1 − μ puts the start at the secondary, so the member is refused. The message prints
    // x0 to six decimals.
    auto beyond = correct_dro_member(EARTH_MOON, 1.0 - EARTH_MOON.mu, std::nullopt);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message, "DRO x0=0.987849 越过月心位置，超出族参数域");
    EXPECT_STREQ(beyond.error().status, "failed");
}

TEST(JacobiWindows, BoundsNaNAndCap) {
    std::vector<FamilyMember> trace;
    for (int k = 0; k < 5; ++k) trace.push_back(member_with_amplitude(1.0, k));
    // Members 1 and 3 share the value 3.1, which is the shared bound of the first two windows, and
    // member 2 has NaN Jacobi.
    const std::vector<double> jacobi = {3.0, 3.1, NaN, 3.1, 3.2};
    auto tags = [](const std::vector<FamilyMember>& members) {
        std::vector<double> out;
        for (const auto& m : members) out.push_back(m.states[0][0]);
        return out;
    };
    // A member exactly on a shared bound belongs to both windows; the NaN one to none.
    EXPECT_EQ(tags(members_in_window(trace, jacobi, {3.0, 3.1}, 10)), (std::vector<double>{0, 1, 3}));
    EXPECT_EQ(tags(members_in_window(trace, jacobi, {3.1, 3.2}, 10)), (std::vector<double>{1, 3, 4}));
    EXPECT_EQ(tags(members_in_window(trace, jacobi, {-INF, INF}, 10)), (std::vector<double>{0, 1, 3, 4}));
    // The first n_orbits in trace order.
    EXPECT_EQ(tags(members_in_window(trace, jacobi, {3.05, 3.25}, 2)), (std::vector<double>{1, 3}));
}

TEST(JacobiWindows, WindowOutcomes) {
    FamilyResult trace = family_result_with_outcome("halo", "periodic", 200, {member_with_amplitude(1.0, 0)},
                                                    "diverged", "divergence_detected", "Halo 修正跳到长周期伪解");
    const std::vector<double> jacobi = {3.0};
    // A hit keeps the trace's status and message unchanged and records the requested count of 4,
    // even though only one member fills it.
    const FamilyResult hit = fill_jacobi_window(trace, jacobi, {2.5, 3.0}, 4);
    EXPECT_STREQ(hit.status, "diverged");
    EXPECT_EQ(hit.message, "Halo 修正跳到长周期伪解");
    EXPECT_EQ(hit.requested_members, 4u);
    EXPECT_EQ(hit.members.size(), 1u);
    // Raising the lower bound 1e-12 above the only Jacobi value leaves no hit, which turns the
    // status into infeasible. The message prints the bounds.
    const FamilyResult miss = fill_jacobi_window(trace, jacobi, {3.0 + 1e-12, 3.5}, 4);
    EXPECT_STREQ(miss.status, "infeasible");
    EXPECT_EQ(miss.message, "Jacobi 窗口 [3.000000000001, 3.5] 内零成员命中：族能量包络未覆盖该区间");
    trace.members.clear();
    // An empty trace yields no members but passes the trace's diverged status through, rather than
    // reporting infeasible.
    const FamilyResult empty = fill_jacobi_window(trace, {}, {2.5, 3.0}, 4);
    EXPECT_STREQ(empty.status, "diverged");
    EXPECT_TRUE(empty.members.empty());
}

TEST(JacobiWindows, TraceBudgetSaturates) {
    // With the same second and third arguments, halo gives 200 and spo gives 20, so the multiplier
    // depends on the family kind.
    EXPECT_EQ(*jacobi_trace_budget("halo", 2, 10), 200u);
    EXPECT_EQ(*jacobi_trace_budget("spo", 2, 10), 20u);
    EXPECT_EQ(*jacobi_trace_budget("nrho", 3, 100), 300u);
    // Products that overflow saturate to UINT64_MAX instead of wrapping; for example, 2·2^63 does.
    EXPECT_EQ(*jacobi_trace_budget("spo", 2, std::uint64_t{1} << 63), UINT64_MAX);
    EXPECT_EQ(*jacobi_trace_budget("halo", 3, UINT64_MAX / 2), UINT64_MAX);
    // A kind with no budget rule is refused with a plain string.
    EXPECT_EQ(jacobi_trace_budget("dro", 1, 1).error(), "未知 orbit family dro");
}
