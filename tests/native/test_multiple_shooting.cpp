/*
 * Checks the block-structured multiple-shooting linear algebra against dense references built in
 * this file. random_jacobian fills a shooting::Jacobian with random blocks for each STRUCTURES
 * entry. dense_jacobian expands it, column by column, into a row-major matrix with six rows per
 * segment. The tests compare column_norms, jacobian_times and damped_step against plain sums over
 * that matrix, or against an Eigen QR solve of the stacked damped system. Two further tests check
 * householder_triangularise on a bare dense array and the unknown-count limit of
 * check_shooting_size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/QR>

#include "core/correction/multiple_shooting.hpp"
#include "core/support/small_linalg.hpp"
#include "test_support.hpp"

using namespace orvik;
using orvik::testing::same_bits;

namespace {

// Each row of STRUCTURES describes one Jacobian shape. n_nodes nodes give n_nodes − 1 segments of
// six residual rows each. var_time adds one time column per node after the state columns, and
// vel_weight weights the three velocity rows.
struct Structure {
    std::size_t n_nodes;
    bool var_time;
    std::vector<bool> fixed;  // empty: every node free
    double vel_weight;
};

// A shooting-structured Jacobian with random blocks, about one entry in five an exact zero (signs
// of zero mixed), so that both skipping paths are exercised.
shooting::Jacobian random_jacobian(const Structure& s, std::mt19937_64& rng) {
    // Draws of 0 and 1 out of 0..9 give +0.0 and −0.0, so two values in ten, one in five, are
    // exact zeros of either sign.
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
    // Positions carry weight 1 and velocities carry w; these weights become the −weight diagonal
    // of the next node's block in each segment.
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
    // Row 6i + a belongs to segment i and component a, and n is the column count that jac.cols()
    // reports.
    const std::size_t m = 6 * jac.segments.size(), n = jac.cols();
    std::vector<double> j(m * n, 0.0);
    for (std::size_t i = 0; i < jac.segments.size(); ++i)
        for (std::size_t a = 0; a < 6; ++a) {
            double* row = &j[(6 * i + a) * n];
            // Node i contributes row a of the row-major 6×6 w_phi block, and node i + 1
            // contributes only −weight[a] on its diagonal. Either part is skipped when its node is
            // fixed.
            if (jac.free_index[i])
                for (std::size_t b = 0; b < 6; ++b) row[6 * *jac.free_index[i] + b] = jac.segments[i].w_phi[6 * a + b];
            if (jac.free_index[i + 1]) row[6 * *jac.free_index[i + 1] + a] = -jac.weight[a];
            // Time columns come after the 6·n_free state columns, one per node. For two nodes with
            // node 0 fixed, the state columns are 0..5 and segment 0 writes columns 6 and 7.
            if (jac.var_time) {
                row[6 * jac.n_free + i] = jac.segments[i].t_start[a];
                row[6 * jac.n_free + i + 1] = jac.segments[i].t_end[a];
            }
        }
    return j;
}

// The shapes range from the smallest two-node system to 26 nodes. They include an
// all-but-one-fixed case, whose vel_weight of 0.0 leaves zero diagonal entries. They also include
// a one-element fixed list, which the tests widen to one entry per node.
const std::vector<Structure> STRUCTURES = {
    {2, false, {}, 1.0},
    {2, true, {true, false}, 1.0},
    {5, true, {}, 0.3},
    {9, false, {true, false, false, true, false, false, false, false, true}, 1.0},
    {9, true, {false, true, true, true, true, true, true, true, true}, 0.0},
    {26, true, {}, 1.0},
    {26, false, {true}, 2.5},
};

// The damped least-squares step from the dense [J; √λ·D] by Eigen's column-pivoting QR.
std::vector<double> dense_damped_step(const shooting::Jacobian& jac, const std::vector<double>& r,
                                      const std::vector<double>& d, double lambda) {
    const std::size_t m = 6 * jac.segments.size(), n = jac.cols();
    const std::vector<double> j = dense_jacobian(jac);
    // The damped problem min |Jx + r|² + λ|Dx|² is posed as the stacked least-squares system [J;
    // √λ·D] x = [−r; 0], with the damping rows below the m Jacobian rows.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m + n), static_cast<Eigen::Index>(n));
    Eigen::VectorXd b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m + n));
    for (std::size_t row = 0; row < m; ++row) {
        for (std::size_t c = 0; c < n; ++c) a(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(c)) = j[row * n + c];
        b(static_cast<Eigen::Index>(row)) = -r[row];
    }
    for (std::size_t c = 0; c < n; ++c)
        a(static_cast<Eigen::Index>(m + c), static_cast<Eigen::Index>(c)) = std::sqrt(lambda) * d[c];
    const Eigen::VectorXd x = a.colPivHouseholderQr().solve(b);
    return std::vector<double>(x.data(), x.data() + x.size());
}

}  // namespace

TEST(MultipleShootingLinearAlgebra, ColumnNormsAndProductsOfTheDenseJacobian) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (Structure s : STRUCTURES) {
        // random_jacobian reads fixed[j] for every node, so a one-element list is widened to
        // n_nodes entries with only node 0 fixed.
        if (s.fixed.size() == 1) s.fixed.resize(s.n_nodes, false), s.fixed[0] = true;
        const shooting::Jacobian jac = random_jacobian(s, rng);
        const std::vector<double> j = dense_jacobian(jac);
        const std::size_t m = 6 * jac.segments.size(), n = jac.cols();
        const std::vector<double> norms = shooting::column_norms(jac);
        ASSERT_EQ(norms.size(), n);
        for (std::size_t c = 0; c < n; ++c) {
            double sq = 0.0;
            for (std::size_t row = 0; row < m; ++row) sq += j[row * n + c] * j[row * n + c];
            // The tolerance is relative, with 1 added so that all-zero columns are held to an
            // absolute 1e-14.
            EXPECT_NEAR(norms[c], std::sqrt(sq), 1e-14 * (1.0 + std::sqrt(sq))) << s.n_nodes << " nodes, column " << c;
        }
        std::vector<double> v(n);
        for (double& x : v) x = normal(rng);
        const std::vector<double> jv = shooting::jacobian_times(jac, v);
        ASSERT_EQ(jv.size(), m);
        for (std::size_t row = 0; row < m; ++row) {
            double dot = 0.0, size = 0.0;
            for (std::size_t c = 0; c < n; ++c) {
                dot += j[row * n + c] * v[c];
                // size is the sum of absolute products, which bounds the rounding of the dot
                // product even when terms cancel.
                size += std::fabs(j[row * n + c] * v[c]);
            }
            EXPECT_NEAR(jv[row], dot, 1e-14 * (1.0 + size)) << s.n_nodes << " nodes, row " << row;
        }
    }
}

TEST(MultipleShootingLinearAlgebra, BlockStepEqualsTheDenseLeastSquaresSolution) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> exponent(-3.0, 3.0);
    for (Structure s : STRUCTURES) {
        if (s.fixed.size() == 1) s.fixed.resize(s.n_nodes, false), s.fixed[0] = true;
        // The λ values span nearly undamped (1e-12) to heavily damped (10), so that both J and D
        // dominate in turn.
        for (double lambda : {1e-3, 1e-12, 10.0}) {
            const shooting::Jacobian jac = random_jacobian(s, rng);
            std::normal_distribution<double> normal;
            std::vector<double> r(6 * jac.segments.size());
            for (double& v : r) v = normal(rng);
            // Column scales over six decades, as km beside km/s and seconds.
            std::vector<double> d(jac.cols());
            // Each scale is 10^e with e uniform in [−3, 3].
            for (double& v : d) v = std::pow(10.0, exponent(rng));
            const std::vector<double> block = shooting::damped_step(jac, r, d, lambda);
            const std::vector<double> dense = dense_damped_step(jac, r, d, lambda);
            ASSERT_EQ(block.size(), dense.size());
            double scale = 0.0;
            // Components are compared against the largest entry of the dense step, not each one
            // against itself, since tiny components carry the larger solver's absolute error.
            for (double v : dense) scale = std::max(scale, std::fabs(v));
            for (std::size_t c = 0; c < dense.size(); ++c)
                EXPECT_NEAR(block[c], dense[c], 1e-9 * scale) << s.n_nodes << " nodes, lambda " << lambda << ", " << c;
        }
    }
}

TEST(MultipleShootingLinearAlgebra, HouseholderKeepsTheGramMatrixAndZerosBelowTheDiagonal) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    // The first k = 4 columns are triangularised, and the fifth column rides along as a right-hand
    // side.
    const std::size_t rows = 9, cols = 5, k = 4;
    std::vector<double> a(rows * cols);
    for (double& v : a) v = normal(rng);
    // An entry that is already zero below the diagonal of column 1 exercises the case of a zero
    // within a column.
    a[3 * cols + 1] = 0.0;
    std::vector<double> qa = a;
    householder_triangularise(qa, rows, cols, k);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t i = c + 1; i < rows; ++i) EXPECT_EQ(qa[i * cols + c], 0.0) << i << ", " << c;
    // Qᵀ is orthogonal: AᵀA is unchanged, the right-hand columns included.
    for (std::size_t p = 0; p < cols; ++p)
        for (std::size_t q = 0; q < cols; ++q) {
            double before = 0.0, after = 0.0;
            for (std::size_t i = 0; i < rows; ++i) {
                before += a[i * cols + p] * a[i * cols + q];
                after += qa[i * cols + p] * qa[i * cols + q];
            }
            // The tolerance grows with the row count, since each Gram entry sums rows products.
            EXPECT_NEAR(after, before, 1e-12 * rows) << p << ", " << q;
        }
}

TEST(MultipleShootingChecks, SizeLimitCountsUnknownsWithCheckedArithmetic) {
    EXPECT_TRUE(check_shooting_size(285714, 285714, true));   // 7 · 285714 = 1999998
    EXPECT_TRUE(check_shooting_size(333333, 333333, false));  // 1999998
    auto over = check_shooting_size(285715, 285715, true);    // 2000005
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "multiple shooting system too large: 2000005 unknowns, limit 2000000");
    // Six times half the largest size_t overflows. The expected message shows that the count
    // saturates at the largest size_t rather than wrapping to a small number that would pass the
    // limit.
    auto overflow = check_shooting_size(10, std::numeric_limits<std::size_t>::max() / 2, false);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "multiple shooting system too large: " +
                                    std::to_string(std::numeric_limits<std::size_t>::max()) +
                                    " unknowns, limit 2000000");
}
