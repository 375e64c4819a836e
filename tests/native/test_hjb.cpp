// The level-set numerics and the HJB models: grid, ghost cells, ENO2, the Lax–Friedrichs term, the
// snapshot recorder, the march's warning and stall, and the ephemeris model on analytic caches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "core/hjb/march.hpp"
#include "core/hjb/solve.hpp"
#include "core/hjb/upwind.hpp"
#include "core/restricted/cr3bp.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "test_support.hpp"

namespace orvik::hjb {
namespace {

using orvik::testing::same_bits;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Runs the body and returns the message of a Panic it throws, or the sentinel "(no panic)" when it
// returns normally; other exception types pass through. Tests compare against the sentinel to show
// that an input is accepted.
template <class F>
std::string panic_text(F&& body) {
    try {
        body();
    } catch (const Panic& failure) {
        return failure.message();
    }
    return "(no panic)";
}

// ---- grid ----

TEST(LevelSetGrid, CellCentredNodes) {
    // Nodes are cell centres, min + (k + ½)·dx with dx = (max − min)/n: on [0, 1] with 4 cells dx
    // = 0.25, so the first node is 0.125.
    LevelSetGrid one({0.0}, {1.0}, {4});
    EXPECT_EQ(one.dx(0), 0.25);
    EXPECT_EQ(one.axis(0), (std::vector<double>{0.125, 0.375, 0.625, 0.875}));
    LevelSetGrid two({-1.0, 0.0}, {1.0, 3.0}, {2, 3});
    EXPECT_EQ(two.axis(0), (std::vector<double>{-0.5, 0.5}));
    EXPECT_EQ(two.axis(1), (std::vector<double>{0.5, 1.5, 2.5}));
    // A single cell puts its one node at the midpoint, 4, with dx equal to the whole span; an
    // unset boundary reads back as Periodic.
    LevelSetGrid single({2.0}, {6.0}, {1});
    EXPECT_EQ(single.axis(0), std::vector<double>{4.0});
    EXPECT_EQ(single.dx(0), 4.0);
    EXPECT_EQ(single.boundary(0), BoundaryCondition::Periodic);
    // with_boundary is applied to a copy, so `two` keeps its default. The call takes no axis; axis
    // 1 is checked to carry the new kind and to keep the same nodes.
    LevelSetGrid extrapolated = LevelSetGrid(two).with_boundary(BoundaryCondition::ExtrapolateAwayFromZero);
    EXPECT_EQ(extrapolated.boundary(1), BoundaryCondition::ExtrapolateAwayFromZero);
    EXPECT_EQ(extrapolated.axis(1), two.axis(1));
}

// The cases carry several faults at once, so the expected text pins which check runs first:
// lengths, then the 1..5 dimension range, then each axis in turn with its node count checked
// before max > min ({1},{0},{0} gives the count message). A NaN min fails max > min because the
// comparison is false.
TEST(LevelSetGrid, RefusalsInTheirOrder) {
    struct Case {
        std::vector<double> min, max;
        std::vector<std::uint64_t> n;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{0, 0}, {1, 1}, {3, 3, 3}, "min/max/n 长度必须一致"},
        {{}, {}, {}, "维度必须在 1..=5 之间（processGrid maxDimension）"},
        {std::vector<double>(6, 0.0), std::vector<double>(6, 1.0), std::vector<std::uint64_t>(6, 3),
         "维度必须在 1..=5 之间（processGrid maxDimension）"},
        {{1, 0}, {0, 1}, {3, 0}, "第 0 维必须 max > min"},
        {{1}, {0}, {0}, "第 0 维节点数必须为正"},
        {{NaN}, {1}, {3}, "第 0 维必须 max > min"},
        {{0, 0}, {1, 1}, {3, 0}, "第 1 维节点数必须为正"},
    };
    for (const auto& c : cases) EXPECT_EQ(panic_text([&] { LevelSetGrid(c.min, c.max, c.n); }), c.message);
    LevelSetGrid grid({0, 0}, {1, 1}, {3, 5});
    // The shape check reports both the given shape and the grid's.
    const std::string text = panic_text([&] { grid.check_shape({3, 4}); });
    EXPECT_NE(text.find("网格函数形状 [3, 4] 与网格 [3, 5] 不一致"), std::string::npos) << text;
    // A trailing axis of size 1 is still refused: the rank must match, not just the number of
    // values.
    EXPECT_NE(panic_text([&] { grid.check_shape({3, 5, 1}); }), "(no panic)");
}

// ---- ghost cells ----

LevelSetGrid line_grid(std::uint64_t n, BoundaryCondition kind) {
    // Lines of n cells on [0, n], so dx = 1 and the nodes sit at k + ½.
    return LevelSetGrid({0.0}, {static_cast<double>(n)}, {n}).with_boundary(kind);
}

// Periodic ghosts wrap around the line. Extrapolated ghosts step away from zero from the edge
// value E by the edge gap |E − F| to its neighbour F: on {1, 2, 4} the low side gives 2 then 3,
// the high side 6 then 8, and an edge of 0 gives ghosts of 0.
TEST(PadAxis, LinesOfThreeNodes) {
    struct Case {
        BoundaryCondition kind;
        std::vector<double> line;
        std::size_t ghost;
        std::vector<double> padded;
    };
    const auto P = BoundaryCondition::Periodic, E = BoundaryCondition::ExtrapolateAwayFromZero;
    const std::vector<Case> cases = {
        {P, {1, 2, 4}, 2, {2, 4, 1, 2, 4, 1, 2}},
        {E, {1, 2, 4}, 2, {3, 2, 1, 2, 4, 6, 8}},
        {E, {-1, -2, -4}, 2, {-3, -2, -1, -2, -4, -6, -8}},
        {E, {0, 5, 9}, 2, {0, 0, 0, 5, 9, 13, 17}},
        {P, {1, 2, 4}, 4, {4, 1, 2, 4, 1, 2, 4, 1, 2, 4, 1}},  // low ghosts: nodes 2, 0, 1, 2
        {P, {1, 2, 4}, 0, {1, 2, 4}},
        {E, {1, 2, 4}, 0, {1, 2, 4}},
    };
    // Zero ghosts return the line unchanged; the padded length is always n + 2·ghost.
    for (const auto& c : cases) {
        const auto padded = pad_axis(line_grid(3, c.kind), {{3}, c.line}, 0, c.ghost);
        EXPECT_EQ(padded.data, c.padded);
        EXPECT_EQ(padded.shape, std::vector<std::uint64_t>{3 + 2 * c.ghost});
    }
    // A NaN at the edge node or its neighbour poisons every ghost on that side, whatever E is.
    for (const std::vector<double>& line : {std::vector<double>{NaN, 2, 4, 5}, std::vector<double>{0, NaN, 4, 5}}) {
        // On the high side E = 5 and F = 4, so the ghosts are 6 and 7. In the second line E = 0,
        // whose ghosts would otherwise be zero, yet the NaN neighbour still spoils them.
        const auto padded = pad_axis(line_grid(4, E), {{4}, line}, 0, 2);
        EXPECT_TRUE(std::isnan(padded.data[0]) && std::isnan(padded.data[1]));
        EXPECT_EQ(padded.data[6], 6.0);
        EXPECT_EQ(padded.data[7], 7.0);
    }
}

// Padding works along one axis on each line separately; other axes get no ghosts, so no corner
// cells appear.
TEST(PadAxis, EachLineOnItsOwnAndNoCorners) {
    const LevelSetGrid grid =
        LevelSetGrid({0, 0}, {1, 1}, {2, 3}).with_boundary(BoundaryCondition::ExtrapolateAwayFromZero);
    const GridFunction values{{2, 3}, {1, 2, 4, -1, -2, -4}};
    // Along axis 1 each row of three pads independently: row {1, 2, 4} becomes {3, 2, 1, 2, 4, 6,
    // 8}.
    const auto rows = pad_axis(grid, values, 1, 2);
    EXPECT_EQ(rows.shape, (std::vector<std::uint64_t>{2, 7}));
    EXPECT_EQ(rows.data, (std::vector<double>{3, 2, 1, 2, 4, 6, 8, -3, -2, -1, -2, -4, -6, -8}));
    // Along axis 0 the 2×3 block becomes 6×3, row-major, so column 0 sits at data indices 0, 3, …,
    // 15.
    const auto columns = pad_axis(grid, values, 0, 2);
    EXPECT_EQ(columns.shape, (std::vector<std::uint64_t>{6, 3}));
    // Column 0 holds 1, −1: E = 1 with |E − F| = 2 below, E = −1 above.
    EXPECT_EQ(columns.data[0], 5.0);
    // data[0] is the far low ghost, 1 + 2·2 = 5, and data[3] the near one, 1 + 2 = 3. data[15] is
    // the far high ghost, −1 − 2·2 = −5.
    EXPECT_EQ(columns.data[3], 3.0);
    EXPECT_EQ(columns.data[15], -5.0);
    // The same six values under shape {3, 2} are refused, since the shape must equal the grid's,
    // not just its size.
    EXPECT_NE(panic_text([&] { pad_axis(grid, {{3, 2}, values.data}, 0, 2); }), "(no panic)");
}

// ---- ENO2 ----

TEST(Eno2Line, TableOfLines) {
    // Each line holds the n nodes at indices 2..n+1 with two ghosts on each side. minus is the
    // backward difference plus half the smaller-in-magnitude of the two second differences around
    // it, plus the forward difference minus half the smaller one.
    struct Case {
        std::vector<double> line, minus, plus;
    };
    // Squares are reproduced exactly (derivative 2x at 2, 3, 4). In the zigzag the two second
    // differences tie at ±2, and the one at the higher index wins: at the first node minus = −1 +
    // ½·2 = 0 and plus = 1 − ½·(−2) = 2.
    const std::vector<Case> cases = {
        {{0, 1, 4, 9, 16, 25, 36}, {4, 6, 8}, {4, 6, 8}},
        {{0, 0, 0, 0, 1, 2, 3}, {0, 0, 1}, {0, 1, 1}},
        {{0, 1, 0, 1, 0, 1, 0}, {0, 0, 0}, {2, -2, 2}},  // ties pick the upper candidate
    };
    for (const auto& c : cases) {
        std::vector<double> minus(3), plus(3);
        eno2_line(1.0, 3, c.line, minus, plus);
        EXPECT_EQ(minus, c.minus);
        EXPECT_EQ(plus, c.plus);
        std::vector<double> minus_half(3), plus_half(3);
        // Halving dx must double each derivative bit for bit, since scaling by a power of two is
        // exact.
        eno2_line(0.5, 3, c.line, minus_half, plus_half);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(minus_half[k], 2.0 * c.minus[k]);
            EXPECT_EQ(plus_half[k], 2.0 * c.plus[k]);
        }
    }
}

// The tiled derivative of the march gives, bit for bit, what padding each line and running the
// line kernel gives, on every axis of a grid whose lines are wider than a tile.
TEST(UpwindDerivatives, TiledPassEqualsLineByLine) {
    // Axis 2 holds 37 nodes so a line spans more than one tile; both boundary kinds are run.
    for (auto kind : {BoundaryCondition::ExtrapolateAwayFromZero, BoundaryCondition::Periodic}) {
        const std::vector<std::uint64_t> shape{5, 4, 37, 3};
        const LevelSetGrid grid = LevelSetGrid({0, -1, -2, 0}, {1, 1, 3, 0.3}, shape).with_boundary(kind);
        // A fixed seed keeps the random grid function the same on every run.
        std::mt19937_64 random(7);
        std::normal_distribution<double> draw;
        GridFunction values{shape, std::vector<double>(grid.size())};
        for (double& v : values.data) v = draw(random);
        // Flat index 11 is node (0, 0, 3, 2), the high edge of axis 3, so one line there goes
        // through the zero-edge branch of the extrapolation.
        values.data[11] = 0.0;
        for (std::size_t axis = 0; axis < 4; ++axis) {
            const auto [minus, plus] = upwind_derivatives(grid, values, axis);
            const GridFunction padded = pad_axis(grid, values, axis, 2);
            // Row-major layout: outer is the product of the axes before `axis`, width of those
            // after, and node k of line (o, c) sits at (o·n + k)·width + c.
            std::size_t outer = 1, width = 1;
            for (std::size_t a = 0; a < axis; ++a) outer *= shape[a];
            for (std::size_t a = axis + 1; a < 4; ++a) width *= shape[a];
            const std::size_t n = shape[axis];
            std::vector<double> line(n + 4), m(n), p(n), expect_m(grid.size()), expect_p(grid.size());
            for (std::size_t o = 0; o < outer; ++o)
                for (std::size_t c = 0; c < width; ++c) {
                    // The padded array has n + 4 nodes along the axis, so the same layout rule
                    // reads one padded line.
                    for (std::size_t j = 0; j < n + 4; ++j) line[j] = padded.data[(o * (n + 4) + j) * width + c];
                    eno2_line(grid.dx(axis), n, line, m, p);
                    for (std::size_t k = 0; k < n; ++k) {
                        expect_m[(o * n + k) * width + c] = m[k];
                        expect_p[(o * n + k) * width + c] = p[k];
                    }
                }
            // same_bits compares bit patterns, so even NaN and signed zeros must agree.
            EXPECT_TRUE(same_bits(minus, expect_m)) << "axis " << axis;
            EXPECT_TRUE(same_bits(plus, expect_p)) << "axis " << axis;
        }
    }
}

// ---- the Lax–Friedrichs term ----

// H and α given per node as functions of the node's coordinates, time ignored.
struct TableModel {
    // The model interface needs check_grid, frame_at(t) for a per-time value, and node(frame, x,
    // p, H, α) to fill the Hamiltonian and one bound per axis. NoFrame makes time irrelevant here.
    std::function<double(const double*)> H;
    std::function<void(const double*, double*)> alpha;
    void check_grid(const LevelSetGrid&) const {}
    NoFrame frame_at(double) const { return {}; }
    void node(NoFrame, const double* x, const double*, double& h, double* a) const {
        h = H(x);
        alpha(x, a);
    }
};

// The stable step is 1 / Σ_axes (max α / dx): α = 2 on dx = 0.5 gives 1/4 = 0.25.
TEST(HamiltonianTerm, StableStepFromTheLargestBounds) {
    const auto E = BoundaryCondition::ExtrapolateAwayFromZero;
    {
        HamiltonianTerm term(LevelSetGrid({0}, {2}, {4}).with_boundary(E),
                             TableModel{[](const double*) { return 0.0; }, [](const double*, double* a) { a[0] = 2; }});
        std::vector<double> rhs(4);
        EXPECT_EQ(term.evaluate(0.0, std::vector<double>{1, 2, 3, 4}, rhs), 0.25);
    }
    {
        // max α_0 = 1 on dx 0.1 and max α_1 = 3 on dx 0.5: S = 10 + 6; a NaN bound is skipped.
        HamiltonianTerm term(LevelSetGrid({0, 0}, {0.3, 1.5}, {3, 3}).with_boundary(E),
                             TableModel{[](const double*) { return 0.0; }, [](const double* x, double* a) {
                                            // Nodes on axis 0 are 0.05, 0.15 and 0.25, so only the
                                            // first takes the NaN.
                                            a[0] = x[0] < 0.1 ? NaN : 1.0;
                                            a[1] = x[1] > 1.0 ? 3.0 : 1.0;
                                        }});
        std::vector<double> rhs(9);
        // 1/0.1 is not exact in binary, so the 1/16 comes out only approximately.
        EXPECT_DOUBLE_EQ(term.evaluate(0.0, std::vector<double>(9, 1.0), rhs), 0.0625);
    }
    {
        // An infinite bound stops time: the stable step is zero.
        HamiltonianTerm term(LevelSetGrid({0}, {2}, {4}).with_boundary(E),
                             TableModel{[](const double*) { return 0.0; }, [](const double*, double* a) { a[0] = INF; }});
        std::vector<double> rhs(4);
        // A bound of infinity makes the sum infinite and its reciprocal exactly zero.
        EXPECT_EQ(term.evaluate(0.0, std::vector<double>{1, 2, 3, 4}, rhs), 0.0);
    }
}

TEST(HamiltonianTerm, RightHandSideAndDissipation) {
    const auto E = BoundaryCondition::ExtrapolateAwayFromZero;
    // Five unit cells on [0, 5]: nodes at 0.5..4.5, dx = 1.
    const LevelSetGrid grid = LevelSetGrid({0}, {5}, {5}).with_boundary(E);
    const std::vector<double> values{4, 1, 0, 1, 4.5};  // a kink: plus and minus differ
    const auto [minus, plus] = upwind_derivatives(grid, GridFunction{{5}, values}, 0);
    {
        // α zero: rhs = −H and no stable-step limit.
        HamiltonianTerm term(grid, TableModel{[](const double* x) { return x[0]; }, [](const double*, double* a) { a[0] = 0; }});
        std::vector<double> rhs(5);
        // With every α zero the sum is zero and the stable step is 1/0 = infinity; the right-hand
        // side is then just −H.
        EXPECT_EQ(term.evaluate(0.0, values, rhs), INF);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(rhs[k], -grid.axis(0)[k]);
    }
    {
        // α = 2 with a NaN at node 3: D = (p⁺ − p⁻)·1 and H := D at node 1 gives −0.0 there.
        const double d1 = (plus[1] - minus[1]) * (2.0 * 0.5);
        HamiltonianTerm term(grid, TableModel{[&](const double* x) { return x[0] == 1.5 ? d1 : 0.25; },
                                              [](const double* x, double* a) { a[0] = x[0] == 3.5 ? NaN : 2.0; }});
        std::vector<double> rhs(5);
        // The NaN α at node 3 is left out of the bound, leaving 2/1 and a step of 0.5, but it
        // still spoils that node's right-hand side.
        EXPECT_EQ(term.evaluate(0.0, values, rhs), 0.5);
        EXPECT_TRUE(std::signbit(rhs[1]) && rhs[1] == 0.0);
        EXPECT_TRUE(std::isnan(rhs[3]));
        for (int k : {0, 2, 4}) EXPECT_EQ(rhs[k], -(0.25 - (plus[k] - minus[k]) * (2.0 * 0.5)));
    }
}

// ---- snapshot recorder ----

TEST(SnapshotRecorder, BudgetFollowsTheSnapshotSize) {
    // The pairs fit min(64, ⌊2³² / (8·n)⌋), a cap of 64 snapshots within 2³² bytes of doubles: 10⁷
    // doubles give ⌊53.7⌋ = 53, and 178956971 is the first size where three blocks pass 2³² bytes.
    for (auto [n, budget] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {81, 64}, {8388608, 64}, {10000000, 53}, {100000000, 5}, {178956970, 3}, {178956971, 2}})
        EXPECT_EQ(SnapshotRecorder(n).max_snapshots(), budget) << n;
}

// A three-value state gets the full budget of 64, so the first 64 calls are all kept at stride 1.
TEST(SnapshotRecorder, ThinsEveryOtherAndKeepsTheLastState) {
    SnapshotRecorder recorder(3);
    auto state = [](int call) { return std::vector<double>{1.0 * call, 2.0 * call, 3.0 * call}; };
    for (int call = 0; call < 64; ++call) recorder.record(call, state(call));
    EXPECT_EQ(recorder.times().size(), 64u);
    EXPECT_EQ(recorder.stride(), 1u);
    recorder.record(64, state(64));
    // The 65th record overflows the budget: every other entry is dropped (calls 0, 2, …, 62 stay)
    // and call 64 is added, giving 33 entries at stride 2.
    ASSERT_EQ(recorder.times().size(), 33u);
    EXPECT_EQ(recorder.stride(), 2u);
    for (std::size_t k = 0; k < 33; ++k) {
        EXPECT_EQ(recorder.times()[k], 2.0 * k);
        EXPECT_EQ(recorder.blocks()[k], state(2 * static_cast<int>(k)));
    }
    // keep_last adds the final state only if that call is not already the newest entry.
    recorder.keep_last(64, state(64));  // call 64 was kept: nothing to add
    EXPECT_EQ(recorder.times().size(), 33u);
    recorder.record(65, state(65));  // skipped by the stride
    recorder.keep_last(65, state(65));
    ASSERT_EQ(recorder.times().size(), 34u);
    EXPECT_EQ(recorder.times().back(), 65.0);
    EXPECT_EQ(recorder.blocks().back(), state(65));
}

// Once a full budget is reached, keep_last overwrites the newest entry rather than growing past
// the budget or thinning again.
TEST(SnapshotRecorder, AFullBudgetGivesItsNewestPlaceToTheLastState) {
    SnapshotRecorder recorder(1);
    for (int call = 0; call <= 127; ++call) recorder.record(call, std::vector<double>{1.0 * call});
    // Calls 0, 2, …, 126 kept: 64 entries, the budget; call 127 skipped.
    ASSERT_EQ(recorder.times().size(), 64u);
    recorder.keep_last(127, std::vector<double>{127.0});
    ASSERT_EQ(recorder.times().size(), 64u);
    // Call 126 was the newest entry and is replaced; 124 before it is untouched.
    EXPECT_EQ(recorder.times()[62], 124.0);
    EXPECT_EQ(recorder.times().back(), 127.0);
    EXPECT_EQ(recorder.blocks().back(), std::vector<double>{127.0});
}

// ---- the march: warning and stall ----

// A bound that changes with model time, for the march's step rules.
struct TimedBound {
    // frame_at passes α(t) straight to node as the frame, so the bound varies with model time
    // while H stays zero and the values never change.
    std::function<double(double)> alpha_at;
    void check_grid(const LevelSetGrid&) const {}
    double frame_at(double t) const { return alpha_at(t); }
    void node(double alpha, const double*, const double*, double& H, double* a) const {
        H = 0.0;
        a[0] = alpha;
    }
};

LevelSetGrid unit_line() {
    // Four cells on [0, 1]: dx = 0.25, so α = 1 gives a stable step of 0.25.
    return LevelSetGrid({0}, {1}, {4}).with_boundary(BoundaryCondition::ExtrapolateAwayFromZero);
}

TEST(MarchHjb, WarnsWhenTheSecondStageBreaksTheCondition) {
    // tf = 1: the first stage sees t = 1 (α = 1, s1 = 0.25, dt = 0.25), the second t = 0.75, where
    // α = 4 gives s2 = 0.0625 < dt / 1.2.
    TimedBound model{[](double t) { return t > 0.9 ? 1.0 : 4.0; }};
    ::testing::internal::CaptureStderr();
    // The march runs from tf back to t0. With the fifth argument at 1 the first step takes the
    // whole stable step 0.25, which also covers the window, so one step ends it.
    auto solution = march_hjb(unit_line(), {1, 2, 3, 4}, 0.75, 1.0, model, 1.0, 10.0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(solution);
    EXPECT_EQ(solution->steps, 1u);
    // The warning is printed with six decimals and the run still succeeds.
    EXPECT_EQ(err, "警告：子步 CFL 违约，dt = 0.250000，子步上界 0.062500\n");
    // The recorded times run from t0 to tf, and the last block equals the start because H is zero.
    EXPECT_EQ(solution->times, (std::vector<double>{0.75, 1.0}));
    EXPECT_EQ(solution->blocks.back(), (std::vector<double>{1, 2, 3, 4}));
}

TEST(MarchHjb, NoWarningWhenTheSecondStageIsNoStricter) {
    TimedBound model{[](double) { return 1.0; }};
    ::testing::internal::CaptureStderr();
    // With a constant bound the second stage is as loose as the first, so no warning is printed,
    // and 1 / 0.125 = 8 steps fill the window.
    auto solution = march_hjb(unit_line(), {1, 2, 3, 4}, 0.0, 1.0, model, 0.5, 10.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(solution);
    EXPECT_EQ(solution->steps, 8u);  // dt = 0.5 · 0.25
}

TEST(MarchHjb, AStepThatCannotAdvanceTimeStops) {
    // After one step of 0.25 the bound explodes: the next step is far below τ's rounding.
    TimedBound model{[](double t) { return t > 0.9 ? 1.0 : 1e300; }};
    ::testing::internal::CaptureStderr();
    // After τ = 0.25 the stable step is 0.25 / 1e300 = 2.5e-301; 0.25 + 2.5e-301 rounds back to
    // 0.25, so the march returns an error instead of looping.
    auto stalled = march_hjb(unit_line(), {1, 2, 3, 4}, 0.0, 1.0, model, 1.0, 10.0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(stalled);
    // dt = 1 / (1e300 / 0.25), written out positionally.
    EXPECT_EQ(stalled.error(), "HJB 时间推进停滞：τ = 0.25，dt = 0." + std::string(300, '0') +
                                   "25（稳定步长为零或步长低于舍入精度）");
}

// ---- the CR3BP model ----

TEST(Cr3bpSynodic, DriftIsThePropagatorsRightHandSide) {
    // The planar state (x, y, vx, vy) is embedded in a six-state with z and vz zero, so cr3bp_rhs
    // gives the reference accelerations in entries 3 and 4.
    const Cr3bpSynodic model(0.0121505856, 0.1, 0.0);
    for (auto s : std::vector<std::array<double, 4>>{{0.8, 0.1, 0.02, -0.3}, {-1.2, -0.4, 0.5, 0.1}}) {
        const std::array<double, 6> full{s[0], s[1], 0.0, s[2], s[3], 0.0};
        std::array<double, 6> ds;
        cr3bp_rhs(model.mu, full, ds);
        const auto [ax, ay] = model.drift(s[0], s[1], s[2], s[3]);
        // The written-out equations, in their own order.
        const double mu = model.mu, x = s[0], y = s[1];
        const double r1 = std::sqrt(y * y + (x + mu) * (x + mu)), r2 = std::sqrt(y * y + (x - 1 + mu) * (x - 1 + mu));
        EXPECT_NEAR(ax, (2 * s[3] + x) - (1 - mu) * (x + mu) / (r1 * r1 * r1) - mu * (x - 1 + mu) / (r2 * r2 * r2),
                    1e-14);
        EXPECT_NEAR(ay, (y - 2 * s[2]) - (1 - mu) * y / (r1 * r1 * r1) - mu * y / (r2 * r2 * r2), 1e-14);
        // Exact equality requires drift to use the propagator's arithmetic, not just the same
        // equations.
        EXPECT_EQ(ax, ds[3]);
        EXPECT_EQ(ay, ds[4]);
    }
    // Equal primaries pull the origin equally; a node on a primary stays finite.
    const auto centre = Cr3bpSynodic(0.5, 1.0, 0.0).drift(0, 0, 0, 0);
    EXPECT_EQ(centre[0], 0.0);
    EXPECT_EQ(centre[1], 0.0);
    // (−μ, 0) is the first primary itself, where r1 is zero; the drift must still come out finite
    // there.
    const auto on_primary = model.drift(-model.mu, 0.0, 0.0, 0.0);
    EXPECT_TRUE(std::isfinite(on_primary[0]) && std::isfinite(on_primary[1]));
}

TEST(Models, ConstructorRefusals) {
    // Both ends of the mass ratio range are refused.
    EXPECT_EQ(panic_text([] { Cr3bpSynodic(1.0, 1.0, 0.0); }), "μ 必须在 (0, 1) 内");
    EXPECT_EQ(panic_text([] { Cr3bpSynodic(0.0, 1.0, 0.0); }), "μ 必须在 (0, 1) 内");
    EXPECT_EQ(panic_text([] { PlanarDoubleIntegrator({NaN, 0.0}, 1.0, 0.0); }), "drift 必须为有限值");
    EXPECT_EQ(panic_text([] { PlanarDoubleIntegrator({0.0, 0.0}, 0.0, 0.0); }), "max_accel 必须为正的有限值");
    EXPECT_EQ(panic_text([] { PlanarDoubleIntegrator({0.0, 0.0}, 1.0, -1.0); }), "fuel_weight 必须为非负有限值");
    // −0.0 is accepted, since it compares equal to zero in the non-negative check.
    EXPECT_EQ(panic_text([] { PlanarDoubleIntegrator({0.0, 0.0}, 1.0, -0.0); }), "(no panic)");
    const std::string text = panic_text([] {
        // A three-axis grid is refused by the four-state model at check_grid, not at construction.
        PlanarDoubleIntegrator({0.0, 0.0}, 1.0, 0.0).check_grid(LevelSetGrid({0, 0, 0}, {1, 1, 1}, {3, 3, 3}));
    });
    EXPECT_NE(text.find("PlanarDoubleIntegrator 是四维模型"), std::string::npos) << text;
}

// ---- the ephemeris model on analytic caches ----

constexpr double GM_EARTH = 398600.435436, GM_MOON = 4902.800066, MOON_A = 384400.0;
// Kepler mean motion of the Earth–Moon pair, √(GM/a³), in radians per second.
const double OMEGA = std::sqrt((GM_EARTH + GM_MOON) / (MOON_A * MOON_A * MOON_A));
const double INCL = 0.4, NODE = 1.1;

// The Moon on a circle about the Earth in a tilted plane, at the Kepler rate of the pair.
std::array<double, 6> circular_moon(double et) {
    // A circle of radius MOON_A at phase 0.3 at et = 0, tilted by INCL about x and then turned by
    // NODE about z; the velocity is MOON_A·OMEGA times the unit tangent.
    const double th = 0.3 + OMEGA * et, ci = std::cos(INCL), si = std::sin(INCL), cn = std::cos(NODE),
                 sn = std::sin(NODE);
    const double p[3] = {std::cos(th), std::sin(th) * ci, std::sin(th) * si};
    const double v[3] = {-std::sin(th), std::cos(th) * ci, std::cos(th) * si};
    return {MOON_A * (cn * p[0] - sn * p[1]), MOON_A * (sn * p[0] + cn * p[1]), MOON_A * p[2],
            MOON_A * OMEGA * (cn * v[0] - sn * v[1]), MOON_A * OMEGA * (sn * v[0] + cn * v[1]), MOON_A * OMEGA * v[2]};
}

// Moves in a straight line at 10 along x; the velocity matches the position's rate.
std::array<double, 6> far_sun(double et) { return {1.4e8 + 10.0 * et, -3.0e7, 2.0e7, 10.0, 0.0, 0.0}; }

// The Earth is the central point mass, the Moon and Sun third bodies. mu_sun may be zero, yet the
// Sun's ephemeris is still looked up.
forces::ForceList earth_moon_sun(double mu_sun) {
    forces::ForceList list;
    list.emplace_back(forces::PointMass{GM_EARTH});
    list.emplace_back(forces::ThirdBody("MOON", GM_MOON));
    list.emplace_back(forces::ThirdBody("SUN", mu_sun));
    return list;
}

// Each test runs with an analytic cache active for its whole life; destroying the scope leaves no
// cache active, as the cache-failure test shows.
class EphemerisPlanarTest : public ::testing::Test {
protected:
    void SetUp() override {
        spice::set_ephem_cache_strict(false);
        std::vector<double> grid;
        // Samples every 300 s over [−86400, 259200]; the coverage refusal later quotes these ends.
        for (double t = -86400.0; t <= 3 * 86400.0; t += 300.0) grid.push_back(t);
        scope_.emplace(spice::analytic_ephem_cache(grid, {{"MOON", "EARTH", circular_moon}, {"SUN", "EARTH", far_sun}}));
    }
    // Resetting the optional destroys the scope, so the next test starts with no cache.
    void TearDown() override { scope_.reset(); }
    std::optional<spice::ScopedEphemCache> scope_;
};

TEST_F(EphemerisPlanarTest, CircularMoonReducesToTheScaledCr3bp) {
    // Arguments are forces, et0, an unnamed 0.0, window length, thrust, 3000, 9.80665, fuel
    // weight, mass mode and fixed mass. Model time t maps to et0 + t, hence circular_moon(86400 +
    // t).
    const EphemerisPlanar model(earth_moon_sun(0.0), 86400.0, 0.0, 3600.0, 1.0, 3000.0, 9.80665, 0.0, false, 1000.0);
    const double mu = GM_MOON / (GM_EARTH + GM_MOON);
    const Cr3bpSynodic cr3bp(mu, 1.0, 0.0);
    for (double t : {0.0, 1800.0}) {
        const PulsatingFrame f = model.pulsating_frame_at(t);
        // On a circular orbit the frame's length is the fixed radius and its rate is OMEGA, with
        // every derivative of either near zero.
        EXPECT_NEAR(f.l, MOON_A, 1e-6);
        EXPECT_NEAR(f.omega / OMEGA, 1.0, 1e-9);
        EXPECT_NEAR(f.ldot_over_l / OMEGA, 0.0, 1e-9);
        EXPECT_NEAR(f.lddot_over_l / (OMEGA * OMEGA), 0.0, 1e-6);
        EXPECT_NEAR(f.omega_dot / (OMEGA * OMEGA), 0.0, 1e-6);
        const auto moon = circular_moon(86400.0 + t);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.e1[i], moon[i] / MOON_A, 1e-12);
        for (auto s : std::vector<std::array<double, 4>>{{0.8, 0.1, 0.02, -0.3}, {1.1, -0.2, -0.1, 0.05}}) {
            // The frame is centred on the Earth and the CR3BP on the barycentre, so x is shifted
            // by μ. Velocities are scaled by OMEGA, and accelerations come out in lengths per s²,
            // so dividing by OMEGA² recovers the dimensionless CR3BP drift.
            const auto [ax, ay] = model.drift(f, s[0] + mu, s[1], s[2] * OMEGA, s[3] * OMEGA);
            const auto [cx, cy] = cr3bp.drift(s[0], s[1], s[2], s[3]);
            EXPECT_NEAR(ax / (OMEGA * OMEGA), cx, 1e-6);
            EXPECT_NEAR(ay / (OMEGA * OMEGA), cy, 1e-6);
        }
    }
}

TEST_F(EphemerisPlanarTest, GravityTermsAtTheOriginAndAtTheMoon) {
    const EphemerisPlanar model(earth_moon_sun(1.3e11), 0.0, 0.0, 3600.0, 1.0, 3000.0, 9.80665, 0.0, false, 1000.0);
    const PulsatingFrame f = model.pulsating_frame_at(0.0);
    // One entry for each third body, the Moon and the Sun.
    ASSERT_EQ(f.bodies.size(), 2u);
    // Bodies lie in the Moon's plane: no component along the normal e1 × e2.
    const V3& sun = f.bodies[1].position;
    // n = e1 × e2 is the normal of the frame's plane; the Sun's projected position must have no
    // part along it.
    const V3 n{f.e1[1] * f.e2[2] - f.e1[2] * f.e2[1], f.e1[2] * f.e2[0] - f.e1[0] * f.e2[2],
               f.e1[0] * f.e2[1] - f.e1[1] * f.e2[0]};
    EXPECT_NEAR((sun[0] * n[0] + sun[1] * n[1] + sun[2] * n[2]) / 1.4e8, 0.0, 1e-12);
    // At the origin the Earth term adds nothing; at the Moon only the Moon's indirect part acts.
    const EphemerisPlanar earth_only([] {
        forces::ForceList list;
        list.emplace_back(forces::PointMass{GM_EARTH});
        return list;
    }(), 0.0, 0.0, 3600.0, 1.0, 3000.0, 9.80665, 0.0, false, 1000.0);
    // The Earth sits at the frame's origin, so its term vanishes there exactly.
    const auto at_origin = earth_only.frame_gravity(f, 0.0, 0.0);
    EXPECT_EQ(at_origin.a1, 0.0);
    EXPECT_EQ(at_origin.a2, 0.0);
    const EphemerisPlanar moon_only([] {
        forces::ForceList list;
        list.emplace_back(forces::ThirdBody("MOON", GM_MOON));
        return list;
    }(), 0.0, 0.0, 3600.0, 1.0, 3000.0, 9.80665, 0.0, false, 1000.0);
    // At (1, 0), the Moon's own position, only the indirect pull −GM_Moon/l² along e1 remains.
    const auto at_moon = moon_only.frame_gravity(f, 1.0, 0.0);
    EXPECT_NEAR(at_moon.a1, -GM_MOON / (f.l * f.l), 1e-15);
    EXPECT_NEAR(at_moon.a2, 0.0, 1e-18);
}

TEST_F(EphemerisPlanarTest, ThrustEntersInUnitsOfTheEarthMoonDistance) {
    // p = (0, 0, 1, 0), fuel 0: the control term is −thrust/(1000·m·l), the bound of vx adds it.
    const EphemerisPlanar model(earth_moon_sun(0.0), 0.0, 0.0, 3600.0, 2.0, 3000.0, 9.80665, 0.0, false, 500.0);
    const PulsatingFrame f = model.pulsating_frame_at(0.0);
    const double x[5] = {0.8, 0.0, 0.0, 0.0, 0.0}, p[5] = {0.0, 0.0, 1.0, 0.0, 0.0};  // the fifth unread
    double H, alpha[5];
    model.node(f, x, p, H, alpha);
    const auto [ax, ay] = model.drift(f, 0.8, 0.0, 0.0, 0.0);
    // Here thrust is 2 and fixed mass 500, so the control term is 2/(1000·500)/l.
    EXPECT_DOUBLE_EQ(H, ax - 2.0 / (1000.0 * 500.0) / f.l);
    EXPECT_DOUBLE_EQ(alpha[2], std::fabs(ax) + 2.0 / (500.0 * 1000.0) / f.l);
    EXPECT_DOUBLE_EQ(alpha[3], std::fabs(ay) + 2.0 / (500.0 * 1000.0) / f.l);
    // In mass mode the mass rate bound is the full-throttle flow; a positive p_m lowers U.
    const EphemerisPlanar massive(earth_moon_sun(0.0), 0.0, 0.0, 3600.0, 2.0, 3000.0, 9.80665, 1.0, true, 0.0);
    const double xm[5] = {0.8, 0.0, 0.0, 0.0, 500.0}, pm[5] = {0.0, 0.0, 0.0, 0.0, 1e5};
    double alpha_m[5];
    massive.node(f, xm, pm, H, alpha_m);
    EXPECT_DOUBLE_EQ(alpha_m[4], 2.0 / (3000.0 * 9.80665));
    EXPECT_DOUBLE_EQ(H, 1.0 - 1e5 * (2.0 / (3000.0 * 9.80665)));
}

TEST_F(EphemerisPlanarTest, ConstructorRefusals) {
    // The lambda fixes the other arguments and varies only these five, returning the refusal text
    // or the sentinel.
    auto make = [](forces::ForceList forces, double thrust, double et0, double tf, bool mass_mode, double mass) {
        return panic_text([&] {
            EphemerisPlanar(std::move(forces), et0, 0.0, tf, thrust, 3000.0, 9.80665, 0.0, mass_mode, mass);
        });
    };
    EXPECT_EQ(make({}, 1.0, 0.0, 10.0, false, 1.0), "力模型列表不能为空");
    forces::ForceList relativistic;
    relativistic.emplace_back(forces::Relativistic{});
    EXPECT_EQ(make(std::move(relativistic), 1.0, 0.0, 10.0, false, 1.0), "EphemerisPlanar 只接受 PointMass 与 ThirdBody");
    EXPECT_EQ(make(earth_moon_sun(0.0), 0.0, 0.0, 10.0, false, 1.0), "thrust 必须为正的有限值");
    // A zero fixed mass is refused only in the four-state mode; mass mode reads the mass from the
    // state.
    EXPECT_EQ(make(earth_moon_sun(0.0), 1.0, 0.0, 10.0, false, 0.0), "4 维模式 fixed_mass 必须为正的有限值");
    EXPECT_EQ(make(earth_moon_sun(0.0), 1.0, 0.0, 10.0, true, 0.0), "(no panic)");
    // et0 = 259200 is the cache's last sample, so the window [259200, 259210] passes its end.
    EXPECT_EQ(make(earth_moon_sun(0.0), 1.0, 3 * 86400.0, 10.0, false, 1.0),
              "EphemCache 覆盖 [-86400, 259200] 不含求解窗 [259200, 259210]");
    const std::string text = panic_text([] {
        // A five-axis grid is refused when mass mode is off.
        EphemerisPlanar(earth_moon_sun(0.0), 0.0, 0.0, 10.0, 1.0, 3000.0, 9.80665, 0.0, false, 1.0)
            .check_grid(LevelSetGrid({0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, {3, 3, 3, 3, 3}));
    });
    EXPECT_NE(text.find("EphemerisPlanar 状态维数不匹配"), std::string::npos) << text;
}

TEST_F(EphemerisPlanarTest, CacheFailuresEndTheSolveWithTheirTexts) {
    const EphemerisPlanar model(earth_moon_sun(0.0), 0.0, 0.0, 3600.0, 1.0, 3000.0, 9.80665, 0.0, false, 1.0);
    // et0 + 4 days = 345600 lies past the cache, and the cache's own text is wrapped with the body
    // pair and time.
    EXPECT_EQ(panic_text([&] { model.pulsating_frame_at(4 * 86400.0); }),
              "EphemCache 查 (MOON, EARTH) et=345600 失败：ephem cache et 345600 out of range [-86400, 259200]");
    {
        // A cache without the Moon.
        std::vector<double> grid{0.0, 3600.0, 7200.0};
        // The inner scope replaces the fixture's cache with one lacking the Moon.
        spice::ScopedEphemCache other(spice::analytic_ephem_cache(grid, {{"SUN", "EARTH", far_sun}}));
        EXPECT_EQ(panic_text([&] { model.pulsating_frame_at(10.0); }),
                  "EphemCache 查 (MOON, EARTH) et=10 失败：ephem cache key not registered: (MOON, EARTH)");
    }
    // No cache at all (the scope above cleared it).
    EXPECT_EQ(panic_text([&] { model.pulsating_frame_at(10.0); }), "EphemCache 未启用：查询 (MOON, EARTH) et=10 失败");
    // Built while a Moon-only cache covers its window, so construction succeeds; that cache is
    // gone when the lambda returns.
    const EphemerisPlanar absent_sun = [] {
        std::vector<double> grid{0.0, 3600.0, 7200.0};
        spice::ScopedEphemCache moon(spice::analytic_ephem_cache(grid, {{"MOON", "EARTH", circular_moon}}));
        return EphemerisPlanar(earth_moon_sun(0.0), 0.0, 0.0, 3600.0, 1.0, 3000.0, 9.80665, 0.0, false, 1.0);
    }();
    std::vector<double> grid{0.0, 3600.0, 7200.0};
    // Installing the Moon again lets the Moon lookup pass, so the failure reaches the Sun.
    spice::ScopedEphemCache moon(spice::analytic_ephem_cache(grid, {{"MOON", "EARTH", circular_moon}}));
    // mu_sun = 0 still looks the Sun up.
    EXPECT_EQ(panic_text([&] { absent_sun.pulsating_frame_at(10.0); }),
              "EphemCache 查 (SUN, EARTH) et=10 失败：ephem cache key not registered: (SUN, EARTH)");
}

}  // namespace
}  // namespace orvik::hjb
