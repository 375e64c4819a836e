#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/correction/multiple_shooting.hpp"
#include "test_support.hpp"

using namespace orvik;
using orvik::testing::same_bits;

namespace {

struct Structure {
    std::size_t n_nodes;
    bool var_time;
    std::vector<bool> fixed;  // empty: every node free
    double vel_weight;
};

// A shooting-structured Jacobian with random blocks, about one entry in five an exact zero (signs
// of zero mixed), so that both skipping paths are exercised.
shooting::Jacobian random_jacobian(const Structure& s, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    auto value = [&] {
        const int p = pick(rng);
        if (p == 0) return 0.0;
        if (p == 1) return -0.0;
        return normal(rng);
    };
    shooting::Jacobian jac;
    jac.free_index.resize(s.n_nodes);
    for (std::size_t j = 0; j < s.n_nodes; ++j)
        if (s.fixed.empty() || !s.fixed[j]) jac.free_index[j] = jac.n_free++;
    jac.var_time = s.var_time;
    const double w = s.vel_weight;
    jac.weight = {1.0, 1.0, 1.0, w, w, w};
    jac.segments.resize(s.n_nodes - 1);
    for (auto& seg : jac.segments) {
        for (double& v : seg.w_phi) v = value();
        for (double& v : seg.t_start) v = value();
        for (double& v : seg.t_end) v = value();
    }
    return jac;
}

// J written out from its definition, column by column, independently of row_entries.
std::vector<double> dense_jacobian(const shooting::Jacobian& jac) {
    const std::size_t m = jac.rows(), n = jac.cols();
    std::vector<double> j(m * n, 0.0);
    for (std::size_t i = 0; i < jac.segments.size(); ++i)
        for (std::size_t a = 0; a < 6; ++a) {
            double* row = &j[(6 * i + a) * n];
            if (jac.free_index[i])
                for (std::size_t b = 0; b < 6; ++b) row[6 * *jac.free_index[i] + b] = jac.segments[i].w_phi[6 * a + b];
            if (jac.free_index[i + 1]) row[6 * *jac.free_index[i + 1] + a] = -jac.weight[a];
            if (jac.var_time) {
                row[6 * jac.n_free + i] = jac.segments[i].t_start[a];
                row[6 * jac.n_free + i + 1] = jac.segments[i].t_end[a];
            }
        }
    return j;
}

const std::vector<Structure> STRUCTURES = {
    {2, false, {}, 1.0},
    {2, true, {true, false}, 1.0},
    {5, true, {}, 0.3},
    {9, false, {true, false, false, true, false, false, false, false, true}, 1.0},
    {9, true, {false, true, true, true, true, true, true, true, true}, 0.0},
    {26, true, {}, 1.0},
    {26, false, {true}, 2.5},
};

}  // namespace

TEST(MultipleShootingLinearAlgebra, NormalEquationsMatchTheDefinitionBitForBit) {
    std::mt19937_64 rng(7);
    for (Structure s : STRUCTURES) {
        if (s.fixed.size() == 1) s.fixed.resize(s.n_nodes, false), s.fixed[0] = true;
        const shooting::Jacobian jac = random_jacobian(s, rng);
        std::normal_distribution<double> normal;
        std::vector<double> r(jac.rows());
        for (double& v : r) v = normal(rng);
        const std::vector<double> j = dense_jacobian(jac);
        const std::size_t m = jac.rows(), n = jac.cols();
        std::vector<double> a(n * n, 0.0), g(n, 0.0);
        for (std::size_t c = 0; c < n; ++c)
            for (std::size_t row = 0; row < m; ++row) g[c] = g[c] - j[row * n + c] * r[row];
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = 0; q < n; ++q)
                for (std::size_t row = 0; row < m; ++row) a[p * n + q] = a[p * n + q] + j[row * n + p] * j[row * n + q];
        const shooting::NormalEquations fast = shooting::normal_equations(jac, r);
        const shooting::NormalEquations dense = shooting::normal_equations_dense(jac, r);
        EXPECT_TRUE(same_bits(fast.a, a) && same_bits(fast.g, g)) << s.n_nodes << " nodes";
        EXPECT_TRUE(same_bits(dense.a, a) && same_bits(dense.g, g)) << s.n_nodes << " nodes";
    }
}

TEST(MultipleShootingLinearAlgebra, ZeroSkippingSolveEqualsTheDenseOrderBitForBit) {
    std::mt19937_64 rng(11);
    for (Structure s : STRUCTURES) {
        if (s.fixed.size() == 1) s.fixed.resize(s.n_nodes, false), s.fixed[0] = true;
        for (double lambda : {1e-6, 0.0, 10.0}) {
            const shooting::Jacobian jac = random_jacobian(s, rng);
            std::normal_distribution<double> normal;
            std::vector<double> r(jac.rows());
            for (double& v : r) v = normal(rng);
            const shooting::NormalEquations ne = shooting::normal_equations(jac, r);
            std::vector<double> m1 = shooting::augmented(ne, lambda);
            std::vector<double> m2 = m1;
            const std::vector<double> fast = shooting::solve_augmented(m1, ne.n);
            const std::vector<double> dense = shooting::solve_augmented_dense(m2, ne.n);
            EXPECT_TRUE(same_bits(fast, dense)) << s.n_nodes << " nodes, lambda " << lambda;
            EXPECT_TRUE(same_bits(m1, m2));
        }
    }
}

TEST(MultipleShootingLinearAlgebra, NonFiniteInputTakesTheDenseOrder) {
    std::mt19937_64 rng(3);
    const Structure s{5, true, {}, 1.0};
    shooting::Jacobian jac = random_jacobian(s, rng);
    std::vector<double> r(jac.rows(), 1.0);
    jac.segments[1].w_phi[3] = std::numeric_limits<double>::infinity();
    const auto fast = shooting::normal_equations(jac, r);
    const auto dense = shooting::normal_equations_dense(jac, r);
    EXPECT_TRUE(same_bits(fast.a, dense.a) && same_bits(fast.g, dense.g));
    // inf · 0 in the dense order: the column of the inf entry meets zeros of other rows.
    EXPECT_TRUE(std::any_of(dense.a.begin(), dense.a.end(), [](double v) { return std::isnan(v); }));

    // An entry that overflows during the elimination (row 1 reaches −inf in column 1), above a row
    // whose entry in that column is an exact zero: densely 0 − (−inf)·(−0) is NaN, and the skipping
    // order must notice and give the same.
    std::vector<double> m1 = {1.0, 1.5e308, 0.0, 1.0, 1.0, -1.5e308, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0};
    std::vector<double> m2 = m1;
    const auto fast_delta = shooting::solve_augmented(m1, 3);
    const auto dense_delta = shooting::solve_augmented_dense(m2, 3);
    EXPECT_TRUE(std::isnan(m2[9]));
    EXPECT_TRUE(same_bits(fast_delta, dense_delta));
    EXPECT_TRUE(same_bits(m1, m2));
}

TEST(MultipleShootingLinearAlgebra, PivotEdgeCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<double> m;
        std::vector<double> delta;
    };
    const std::vector<Case> cases = {
        {"one unknown", 1, {4.0, 2.0}, {0.5}},
        {"zero column gets a zero step", 2, {1.0, 0.0, 2.0, 0.0, 0.0, 5.0}, {2.0, 0.0}},
        {"pivot below 1e-15 skipped", 2, {1e-16, 0.0, 1.0, 0.0, 1.0, 3.0}, {0.0, 3.0}},
        // At exactly 1e-15 the column is eliminated (row 1 loses 1e-15/1e-15 of row 0) but the
        // back substitution does not divide by it.
        {"pivot of exactly 1e-15", 2, {1e-15, 0.0, 1.0, 1e-15, 1.0, 3.0}, {0.0, 2.0}},
        {"larger pivot below is swapped up", 2, {1.0, 1.0, 3.0, 2.0, 1.0, 4.0}, {1.0, 2.0}},
        // A NaN is never chosen; its row turns NaN and gets a zero step.
        {"NaN never chosen as pivot", 2, {1.0, 0.0, 1.0, nan, 1.0, 1.0}, {1.0, 0.0}},
    };
    for (const Case& c : cases) {
        std::vector<double> m1 = c.m, m2 = c.m;
        const auto fast = shooting::solve_augmented(m1, c.n);
        const auto dense = shooting::solve_augmented_dense(m2, c.n);
        EXPECT_TRUE(same_bits(fast, dense)) << c.name;
        ASSERT_EQ(dense.size(), c.delta.size()) << c.name;
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(dense[i], c.delta[i]) << c.name << " unknown " << i;
    }
}

TEST(MultipleShootingChecks, SizeLimitCountsUnknownsWithCheckedArithmetic) {
    EXPECT_TRUE(check_shooting_size(3333, 3333, false));  // 19998
    EXPECT_TRUE(check_shooting_size(2858, 2857, true));   // 17142 + 2858 = 20000
    auto over = check_shooting_size(2858, 2858, true);    // 20006
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "multiple shooting system too large: 20006 unknowns, limit 20000");
    auto overflow = check_shooting_size(10, std::numeric_limits<std::size_t>::max() / 2, false);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "multiple shooting system too large: " +
                                    std::to_string(std::numeric_limits<std::size_t>::max()) + " unknowns, limit 20000");
}
