/*
 * Tests the Runge–Kutta tables and the stepper built on them. Shape and node checks, spot values,
 * and order conditions computed from rooted trees check each table. step_size_factor is checked
 * against a table of worked cases. butcher_step is run on y' = y, zero, spread, Kepler and
 * cos(t)·y problems to pin its results, its error norm, how it passes on right-hand-side failures,
 * and its measured convergence orders.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "core/ode/butcher.hpp"

using namespace orvik;

namespace {

struct TableCase {
    const char* name;
    const ButcherTable* table;
};

// Every test that loops over this array tags its failures with the name through SCOPED_TRACE.
const TableCase TABLES[] = {{"PD45", &PD45_TABLE}, {"PD78", &PD78_TABLE}, {"RK89", &RK89_TABLE}};

// Rooted trees up to a given order, each with its stage vector Φ_i(τ) (from the rows of `a`, never
// from `c`) and density γ(τ). The order condition of τ for weights w is γ(τ)·Σ w_i Φ_i(τ) = 1.
struct Trees {
    // Parallel arrays indexed by tree: phi[t][i] is tree t's value at stage i, gamma[t] its
    // density and order[t] its node count.
    std::vector<std::vector<long double>> phi;
    std::vector<long double> gamma;
    std::vector<std::size_t> order;

    Trees(const ButcherTable& tab, std::size_t max_order) {
        const std::size_t s = tab.stages;
        // The single-node tree: Φ_i = 1 at every stage, γ = 1, order 1.
        phi.push_back(std::vector<long double>(s, 1.0L));
        gamma.push_back(1.0L);
        order.push_back(1);
        // Trees of order n take their children only from trees that exist when the order starts,
        // because limit is phi.size() read before any order-n tree is pushed; children must total
        // n − 1 nodes.
        for (std::size_t n = 2; n <= max_order; ++n) {
            std::vector<std::size_t> children;
            add_multisets(tab, n, n - 1, 0, phi.size(), children);
        }
    }

    // Σ_m a_im·Φ_m(tree) over the row's entries. a[i] has exactly i entries, so m < i covers the
    // whole row.
    std::vector<long double> a_times(const ButcherTable& tab, std::size_t tree) const {
        std::vector<long double> out(tab.stages, 0.0L);
        for (std::size_t i = 0; i < tab.stages; ++i)
            for (std::size_t m = 0; m < i; ++m) out[i] += static_cast<long double>(tab.a[i][m]) * phi[tree][m];
        return out;
    }

    // Children as a multiset of earlier trees, listed with non-decreasing index.
    void add_multisets(const ButcherTable& tab, std::size_t n, std::size_t remaining, std::size_t first,
                       std::size_t limit, std::vector<std::size_t>& children) {
        // Once the children use up all n − 1 nodes, Φ is the stage-wise product of the children's
        // a_times and γ is n times their densities. Example: two leaf children at order 3 give Φ_i
        // = c_i² and γ = 3·1·1 = 3, so the condition is 3·Σ b_i c_i² = 1.
        if (remaining == 0) {
            std::vector<long double> p(tab.stages, 1.0L);
            long double g = static_cast<long double>(n);
            for (std::size_t c : children) {
                auto ac = a_times(tab, c);
                for (std::size_t i = 0; i < tab.stages; ++i) p[i] *= ac[i];
                g *= gamma[c];
            }
            phi.push_back(std::move(p));
            gamma.push_back(g);
            order.push_back(n);
            return;
        }
        // Starting at `first`, the last child chosen, lists each multiset once in non-decreasing
        // order. A tree with more nodes than remain is skipped.
        for (std::size_t c = first; c < limit; ++c) {
            if (order[c] > remaining) continue;
            children.push_back(c);
            add_multisets(tab, n, remaining - order[c], c, limit, children);
            children.pop_back();
        }
    }

    // Largest |γ·Σ w_i Φ_i − 1| over the trees of order q.
    long double residual(std::span<const double> w, std::size_t q) const {
        // An order that has no trees reports 0.
        long double worst = 0.0L;
        for (std::size_t t = 0; t < phi.size(); ++t) {
            if (order[t] != q) continue;
            long double sum = 0.0L;
            for (std::size_t i = 0; i < w.size(); ++i) sum += static_cast<long double>(w[i]) * phi[t][i];
            worst = std::max(worst, std::abs(gamma[t] * sum - 1.0L));
        }
        return worst;
    }
};

}  // namespace

TEST(ButcherTables, ShapeAndNodes) {
    for (const auto& [name, tab] : TABLES) {
        SCOPED_TRACE(name);
        // ASSERT stops this table before rows that do not exist are indexed.
        ASSERT_EQ(tab->c.size(), tab->stages);
        ASSERT_EQ(tab->a.size(), tab->stages);
        ASSERT_EQ(tab->b.size(), tab->stages);
        ASSERT_EQ(tab->b_hat.size(), tab->stages);
        EXPECT_EQ(tab->c[0], 0.0);
        for (std::size_t i = 0; i < tab->stages; ++i) {
            // Explicit tables: row i holds exactly the i coefficients left of the diagonal.
            ASSERT_EQ(tab->a[i].size(), i);
            double row_sum = 0.0;
            for (double a : tab->a[i]) row_sum += a;
            // The tree code builds Φ from the rows of a alone, so this check ties the nodes c to
            // those rows.
            EXPECT_NEAR(row_sum, tab->c[i], 1e-12) << "row " << i;
        }
    }
    EXPECT_EQ(PD45_TABLE.order, 5u);
    EXPECT_EQ(PD45_TABLE.embedded_order, 4u);
    EXPECT_EQ(PD78_TABLE.order, 8u);
    EXPECT_EQ(PD78_TABLE.embedded_order, 7u);
    EXPECT_EQ(RK89_TABLE.order, 9u);
    EXPECT_EQ(RK89_TABLE.embedded_order, 8u);
}

TEST(ButcherTables, PublishedValuesBitForBit) {
    EXPECT_EQ(PD45_TABLE.b[0], 35.0 / 384);
    EXPECT_EQ(PD45_TABLE.b[4], -2187.0 / 6784);
    EXPECT_EQ(PD45_TABLE.b_hat[0], 5179.0 / 57600);
    EXPECT_EQ(PD45_TABLE.a[4][2], 64448.0 / 6561);
    EXPECT_EQ(PD78_TABLE.c[8], 0.5648654513822595);
    EXPECT_EQ(PD78_TABLE.c[10], 0.9246562776405044);
    EXPECT_EQ(PD78_TABLE.c[11], 1.0);
    EXPECT_EQ(PD78_TABLE.c[12], 1.0);
    EXPECT_EQ(PD78_TABLE.a[12][7], -13158990841.0 / 6184727034.0);
    // (p + q·s)/r in that order, with s the double nearest √6: not the double nearest the real.
    EXPECT_EQ(std::sqrt(6.0), 2.449489742783178);
    EXPECT_EQ(RK89_TABLE.a[6][5], 0.007024903609934457);
    EXPECT_EQ(RK89_TABLE.a[4][0], 0.6246720955243166);
    EXPECT_EQ(RK89_TABLE.c[11], 4.0 / 3);
}

TEST(ButcherTables, OrderConditionsHoldUpToTheOrderAndFailBeyond) {
    for (const auto& [name, tab] : TABLES) {
        SCOPED_TRACE(name);
        // Trees are built up to order + 1 so that the first unmet condition can be shown to fail,
        // which confirms the declared order is exact.
        Trees trees(*tab, tab->order + 1);
        for (std::size_t q = 1; q <= tab->order; ++q) EXPECT_LT(trees.residual(tab->b, q), 1e-12) << "b, order " << q;
        // The 1e-3 threshold separates a truly unmet condition from rounding near 1e-12.
        EXPECT_GT(trees.residual(tab->b, tab->order + 1), 1e-3);
        for (std::size_t q = 1; q <= tab->embedded_order; ++q)
            EXPECT_LT(trees.residual(tab->b_hat, q), 1e-12) << "b_hat, order " << q;
        EXPECT_GT(trees.residual(tab->b_hat, tab->embedded_order + 1), 1e-3);
    }
}

TEST(ButcherTables, SelectionByMethod) {
    EXPECT_EQ(&rk_method_table(RkMethod::PD45), &PD45_TABLE);
    EXPECT_EQ(&rk_method_table(RkMethod::PD78), &PD78_TABLE);
    EXPECT_EQ(&rk_method_table(RkMethod::RK89), &RK89_TABLE);
    // With no method given, the PD78 table is chosen.
    EXPECT_EQ(&optional_rk_method_table(std::nullopt), &PD78_TABLE);
    EXPECT_EQ(&optional_rk_method_table(RkMethod::RK89), &RK89_TABLE);
}

TEST(StepSizeFactor, Cases) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Worked case: h = 2, err = 1/256, tol = 1, order 7 gives 0.9·256^(1/8) = 0.9·2 = 1.8, so
    // h_next = 3.6. A zero error of either sign and a tiny error cap the factor at 5, while huge
    // or infinite errors floor it at 0.1. The factor is a magnitude, and h_next keeps the sign of
    // h.
    struct Case {
        double h, err, tol;
        std::size_t order;
        double h_next, factor;
    } cases[] = {
        {1.0, 0.0, 1e-6, 4, 5.0, 5.0},       {1.0, -0.0, 3.0, 8, 5.0, 5.0},
        {-0.5, 0.0, 1e-6, 8, -2.5, 5.0},     {2.0, 1.0 / 256, 1.0, 7, 3.6, 1.8},
        {1.0, 1e-6, 1e-6, 4, 0.9, 0.9},      {1.0, 1e-6, 1e-6, 7, 0.9, 0.9},
        {1.0, 1e-6, 1e-6, 8, 0.9, 0.9},      {1.0, 1e-30, 1e-6, 7, 5.0, 5.0},
        {1.0, 1e10, 1e-6, 7, 0.1, 0.1},      {-1.0, inf, 1e-6, 7, -0.1, 0.1},
    };
    for (const Case& c : cases) {
        auto [h_next, factor] = step_size_factor(c.h, c.err, c.tol, c.order);
        EXPECT_DOUBLE_EQ(factor, c.factor) << c.h << " " << c.err << " " << c.order;
        EXPECT_DOUBLE_EQ(h_next, c.h_next);
    }
    // A NaN or negative error gives NaN for both outputs instead of a clamped value.
    for (double err : {nan, -1e-3}) {
        auto [h_next, factor] = step_size_factor(1.0, err, 1e-6, 7);
        EXPECT_TRUE(std::isnan(h_next) && std::isnan(factor)) << err;
    }
}

TEST(ButcherStep, ExponentialWithPd45MatchesStabilityPolynomial) {
    // RkWorkspace<1> has a fixed size; the RkWorkspace<> used below takes its size at
    // construction.
    RkWorkspace<1> ws;
    std::array<double, 1> y{1.0}, y_new{};
    int calls = 0;
    // For y' = y with h = 0.1, the result is the degree-5 Taylor sum of e^0.1, 1 + 0.1 + 0.005 + …
    // ≈ 1.10517091833, reached with seven right-hand-side calls.
    double err = butcher_step(PD45_TABLE, 0.0, y, 0.1,
                                 [&](double, std::span<const double, 1> x, std::span<double, 1> dx) {
                                     ++calls;
                                     dx[0] = x[0];
                                 },
                                 y_new, ws);
    EXPECT_EQ(y_new[0], 1.1051709183333334);
    EXPECT_EQ(err, 7.762499976138315e-09);
    EXPECT_EQ(calls, 7);
    // With one component the error is |y_hat − y_new|, and here y_hat lies above y_new.
    EXPECT_EQ(ws.y_hat()[0] - y_new[0], err);
    auto [h_next, factor] = step_size_factor(0.1, err, 1e-6, PD45_TABLE.embedded_order);
    // 0.9·(1e-6/7.7625e-9)^(1/5) ≈ 0.9·2.642 ≈ 2.378, times h = 0.1.
    EXPECT_NEAR(h_next, 0.2378166116, 1e-10);
    EXPECT_EQ(factor, std::pow(1e-6 / err, 1.0 / 5.0) * 0.9);
}

TEST(ButcherStep, ErrorDimensionAndSignOfZero) {
    auto zero = [](double, std::span<const double>, std::span<double> dy) {
        for (double& d : dy) d = 0.0;
    };
    auto spread = [](double t, std::span<const double> y, std::span<double> dy) {
        for (std::size_t l = 0; l < y.size(); ++l) dy[l] = std::sin(t + static_cast<double>(l)) * y[l] * y[l];
    };
    std::vector<double> y(42), y_new(42);
    for (std::size_t l = 0; l < y.size(); ++l) y[l] = 0.5 + 0.01 * static_cast<double>(l);
    RkWorkspace<> ws(42);

    // A zero right-hand side leaves y unchanged, and the error is +0.0.
    double err = butcher_step(PD78_TABLE, 0.0, y, 0.3, zero, y_new, ws);
    EXPECT_EQ(y_new, y);
    EXPECT_EQ(err, 0.0);
    EXPECT_FALSE(std::signbit(err));

    // A component count of 0 sums no terms. The sum starts from −0.0, as the reference sum below
    // also does, so the norm is −0.0.
    err = butcher_step(PD78_TABLE, 0.0, y, 0.3, spread, y_new, ws, 0);
    EXPECT_EQ(err, 0.0);
    EXPECT_TRUE(std::signbit(err));

    double all = butcher_step(PD78_TABLE, 0.0, y, 0.3, spread, y_new, ws);
    // A count above the state size acts like all 42 components.
    EXPECT_EQ(butcher_step(PD78_TABLE, 0.0, y, 0.3, spread, y_new, ws, 100), all);
    // Only the first six components enter the norm. The reference adds them in the same order, so
    // the comparison can be exact.
    double six = butcher_step(PD78_TABLE, 0.0, y, 0.3, spread, y_new, ws, 6);
    double expect = -0.0;
    for (std::size_t l = 0; l < 6; ++l) expect = expect + (y_new[l] - ws.y_hat()[l]) * (y_new[l] - ws.y_hat()[l]);
    EXPECT_EQ(six, std::sqrt(expect));
    EXPECT_LT(six, all);
}

TEST(ButcherStep, FailingRhsStopsAtItsStageWithItsError) {
    for (const auto& [name, tab] : TABLES) {
        for (std::size_t j = 0; j < tab->stages; ++j) {
            SCOPED_TRACE(std::string(name) + " stage " + std::to_string(j));
            std::size_t calls = 0;
            auto rhs = [&](double, std::span<const double> y, std::span<double> dy) -> std::expected<void, int> {
                // For each stage j the right-hand side fails on call j + 1. The step must return
                // that error, make no further calls and leave y_new at 7.0.
                if (calls++ == j) return std::unexpected(static_cast<int>(100 + j));
                dy[0] = -y[0];
                return {};
            };
            std::vector<double> y{1.0}, y_new{7.0};
            RkWorkspace<> ws(1);
            auto r = butcher_step(*tab, 0.0, y, 0.1, rhs, y_new, ws);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), static_cast<int>(100 + j));
            EXPECT_EQ(calls, j + 1);
            EXPECT_EQ(y_new[0], 7.0);

            calls = 0;
            // A bool-returning right-hand side is also accepted, and false stops the step at that
            // stage.
            auto flag = [&](double, std::span<const double>, std::span<double> dy) {
                dy[0] = 0.0;
                return calls++ != j;
            };
            EXPECT_FALSE(butcher_step(*tab, 0.0, y, 0.1, flag, y_new, ws).has_value());
            EXPECT_EQ(calls, j + 1);
        }
    }
}

// Two-body problem, the kind of fixed-size state the propagators drive.
struct Kepler {
    // Templated on the span types so that one body serves both fixed-extent and dynamic spans.
    // With μ = 1 the acceleration is −r/|r|³.
    template <class In, class Out>
    void operator()(double, In y, Out dy) const {
        double r2 = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
        double r3 = r2 * std::sqrt(r2);
        for (int l = 0; l < 3; ++l) {
            dy[l] = y[l + 3];
            dy[l + 3] = -y[l] / r3;
        }
    }
};

TEST(ButcherStep, FixedAndDynamicStatesAgreeBitForBit) {
    const std::array<double, 6> y0{1.0, 0.1, -0.2, 0.05, 1.2, 0.3};
    for (const auto& [name, tab] : TABLES) {
        SCOPED_TRACE(name);
        RkWorkspace<6> fixed_ws;
        std::array<double, 6> fixed_new{};
        // A fixed-size state with a void right-hand side is compared against the dynamic path with
        // an expected-returning one; both must give identical bits.
        double fixed_err = butcher_step(*tab, 0.25, y0, 0.4, Kepler{}, fixed_new, fixed_ws);

        RkWorkspace<> ws(6);
        std::vector<double> y(y0.begin(), y0.end()), y_new(6);
        auto err = butcher_step(*tab, 0.25, y, 0.4,
                                                     [](double t, std::span<const double> x, std::span<double> dx)
                                                         -> std::expected<void, std::string> {
                                                         Kepler{}(t, x, dx);
                                                         return {};
                                                     },
                                                     y_new, ws);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, fixed_err);
        EXPECT_TRUE(std::equal(y_new.begin(), y_new.end(), fixed_new.begin()));

        // The step may write its result over its input.
        std::array<double, 6> in_place = y0;
        // This reuses fixed_ws, so the earlier step left nothing in the workspace that changes
        // this result.
        EXPECT_EQ(butcher_step(*tab, 0.25, in_place, 0.4, Kepler{}, in_place, fixed_ws), fixed_err);
        EXPECT_EQ(in_place, fixed_new);
    }
}

// y' = cos(t)·y, y(0) = 1, solved by exp(sin t): time-dependent, so the nodes matter. The step
// counts and sizes keep each table's errors between truncation-dominated and rounding-dominated.
TEST(ButcherStep, MeasuredConvergenceOrders) {
    auto rhs = [](double t, std::span<const double, 1> y, std::span<double, 1> dy) { dy[0] = std::cos(t) * y[0]; };
    struct Case {
        const ButcherTable* table;
        int steps;
        double h;
    } cases[] = {{&PD45_TABLE, 48, 0.1}, {&PD78_TABLE, 12, 0.4}, {&RK89_TABLE, 12, 0.4}};
    for (const auto& [tab, steps, h] : cases) {
        SCOPED_TRACE(tab->order);
        RkWorkspace<1> ws;
        auto global_error = [&](int n) {
            const double T = 6.0, dt = T / n;
            std::array<double, 1> y{1.0};
            // y is both input and output, so this relies on in-place stepping.
            for (int k = 0; k < n; ++k) butcher_step(*tab, k * dt, y, dt, rhs, y, ws);
            return std::abs(y[0] - std::exp(std::sin(T)));
        };
        auto local_estimate = [&](double dt) {
            std::array<double, 1> y{1.0}, y_new{};
            return butcher_step(*tab, 0.3, y, dt, rhs, y_new, ws);
        };
        // Doubling the step count halves dt and divides the global error by 2^order, so log2 of
        // the ratio must be within 0.5 of the order.
        EXPECT_NEAR(std::log2(global_error(steps) / global_error(2 * steps)), static_cast<double>(tab->order), 0.5);
        // The estimate is the local error of the embedded solution: h^(q+1).
        EXPECT_NEAR(std::log2(local_estimate(h) / local_estimate(h / 2)),
                    static_cast<double>(tab->embedded_order + 1), 0.5);
    }
}
