#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

#include "core/support/small_linalg.hpp"

using namespace orvik;

namespace {

TEST(LuSolve, SolvesAgainstEigenWithPivoting) {
    // A zero leading entry forces a row exchange.
    const std::vector<double> a = {0, 2, 1, 1, 1, 1, 4, -1, 3}, b = {3, 6, 2};
    auto x = lu_solve(a, 3, b);
    ASSERT_TRUE(x.has_value());
    Eigen::Matrix3d m;
    m << 0, 2, 1, 1, 1, 1, 4, -1, 3;
    const Eigen::Vector3d expected = m.fullPivLu().solve(Eigen::Vector3d(3, 6, 2));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR((*x)[i], expected[i], 1e-14);
}

TEST(LuSolve, TakesTheFirstOfEqualMaxima) {
    // Singular in exact arithmetic; rows 0 and 2 tie in column 0. Pivoting on row 0 leaves a
    // rounding residue as the last pivot, pivoting on row 2 leaves an exact zero. The first of
    // equal maxima is row 0, so the solve goes through, with these bits.
    const std::vector<double> a = {1.0, -0.2, 1.0, 0.5, 0.4, -0.5, -1.0, -0.1, -0.4}, b = {-0.6, -0.6, -0.5};
    auto x = lu_solve(a, 3, b);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(*x, (std::vector<double>{-6917529027641083.0, 2.305843009213694e+16, 1.152921504606847e+16}));
}

TEST(LuSolve, ExactlyZeroPivotFailsAndTinyPivotSolves) {
    EXPECT_FALSE(lu_solve(std::vector<double>{0, 0, 0, 1}, 2, std::vector<double>{1, 1}).has_value());
    EXPECT_FALSE(lu_solve(std::vector<double>{1, 2, 2, 4}, 2, std::vector<double>{1, 1}).has_value());
    auto x = lu_solve(std::vector<double>{1e-300, 0, 0, 1}, 2, std::vector<double>{1e-300, 2});
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ((*x)[0], 1.0);
    EXPECT_EQ((*x)[1], 2.0);
}

TEST(LuSolve, NanReachesTheSolution) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto x = lu_solve(std::vector<double>{nan, 1, 1, 1}, 2, std::vector<double>{1, 1});
    ASSERT_TRUE(x.has_value());
    EXPECT_TRUE(std::isnan((*x)[0]) || std::isnan((*x)[1]));
}

TEST(LuInverse, InvertsAgainstEigenAndMatchesColumnSolves) {
    // A 6×6 with a zero leading entry (row exchange) and entries of mixed scale.
    std::vector<double> a(36);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) a[6 * i + j] = std::sin(1.0 + 7.0 * i + 3.0 * j) * (i == j ? 10.0 : 1.0);
    a[0] = 0.0;
    auto inverse = lu_inverse(a, 6);
    ASSERT_TRUE(inverse.has_value());
    Eigen::Matrix<double, 6, 6, Eigen::RowMajor> m(a.data());
    const Eigen::Matrix<double, 6, 6> expected = m.inverse();
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_NEAR((*inverse)[6 * i + j], expected(i, j), 1e-13);
    // Column j is the solve against e_j, bit for bit: one elimination serves both.
    for (int j = 0; j < 6; ++j) {
        std::vector<double> e(6, 0.0);
        e[j] = 1.0;
        auto column = lu_solve(a, 6, e);
        ASSERT_TRUE(column.has_value());
        for (int i = 0; i < 6; ++i) EXPECT_EQ((*inverse)[6 * i + j], (*column)[i]);
    }
}

TEST(LuInverse, ExactlyZeroPivotFails) {
    std::vector<double> singular(36, 0.0);
    for (int i = 0; i < 6; ++i) singular[6 * i + i] = 1.0;
    singular[6 * 5 + 5] = 0.0;
    EXPECT_FALSE(lu_inverse(singular, 6).has_value());
    EXPECT_FALSE(lu_inverse(std::vector<double>(36, 0.0), 6).has_value());
}

TEST(MinNormSolve, OverAndUnderdeterminedAgainstPseudoInverse) {
    // 4×2 least squares and 2×3 minimum norm, against the normal-equation forms.
    Eigen::MatrixXd tall(4, 2), wide(2, 3);
    tall << 1, 2, 3, 4, 5, 6, 7, 9;
    wide << 1, 2, 3, 4, 5, 7;
    Eigen::Vector4d b4(1, -1, 2, 0.5);
    Eigen::Vector2d b2(1, -2);
    const Eigen::VectorXd ls = (tall.transpose() * tall).inverse() * tall.transpose() * b4;
    const Eigen::VectorXd mn = wide.transpose() * (wide * wide.transpose()).inverse() * b2;
    const std::vector<double> a_tall(tall.data(), tall.data() + 8), a_wide(wide.data(), wide.data() + 6);
    // Eigen is column-major: transpose into row-major copies.
    std::vector<double> rt(8), rw(6);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j) rt[i * 2 + j] = tall(i, j);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) rw[i * 3 + j] = wide(i, j);
    auto x = min_norm_solve(rt, 4, 2, std::vector<double>(b4.data(), b4.data() + 4));
    auto y = min_norm_solve(rw, 2, 3, std::vector<double>(b2.data(), b2.data() + 2));
    ASSERT_TRUE(x && y);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR((*x)[j], ls[j], 1e-13);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR((*y)[j], mn[j], 1e-13);
}

TEST(MinNormSolve, RankThresholdIsAbsolute) {
    // diag(1e-20, 1e-16) in a 2×3 matrix: both singular values lie below 10·ε·3 ≈ 6.7e-15 and are
    // dropped even though their ratio is modest; a relative threshold would keep them.
    const std::vector<double> small = {1e-20, 0, 0, 0, 1e-16, 0};
    auto x = min_norm_solve(small, 2, 3, std::vector<double>{1, 1});
    ASSERT_TRUE(x.has_value());
    for (double v : *x) EXPECT_EQ(v, 0.0);
    // Just above the threshold a value is inverted.
    const std::vector<double> above = {1e-14, 0, 0, 0, 1, 0};
    auto z = min_norm_solve(above, 2, 3, std::vector<double>{1e-14, 1});
    ASSERT_TRUE(z.has_value());
    EXPECT_NEAR((*z)[0], 1.0, 1e-15);
    EXPECT_NEAR((*z)[1], 1.0, 1e-15);
    EXPECT_EQ((*z)[2], 0.0);
}

TEST(MinNormSolve, RankDeficientGivesMinimumNorm) {
    // Two equal columns: the minimum-norm solution splits the load evenly.
    auto x = min_norm_solve(std::vector<double>{1, 1, 2, 2, 3, 3}, 3, 2, std::vector<double>{2, 4, 6});
    ASSERT_TRUE(x.has_value());
    EXPECT_NEAR((*x)[0], 1.0, 1e-14);
    EXPECT_NEAR((*x)[1], 1.0, 1e-14);
}

TEST(MinNormSolve, NonFiniteMatrixFails) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(min_norm_solve(std::vector<double>{1, nan, 0, 1, 1, 1}, 2, 3, std::vector<double>{1, 1}));
    EXPECT_FALSE(min_norm_solve(std::vector<double>{1, 0, 0, 1, inf, 1}, 3, 2, std::vector<double>{1, 1, 1}));
}

}  // namespace
