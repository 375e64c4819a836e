// The monodromy eigen-direction on matrices with known spectra, the grid rules and the parallel
// switch of the manifold arcs.
#include "core/support/panic.hpp"
#include "core/transfer/manifold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace orvik {
namespace {

// Row-major 6×6 identity with d0 and d1 on the first two diagonal entries. The row stride is 6, so
// m[7 * i] is diagonal entry i; for example m[7] is row 1, column 1.
Mat6 diagonal(double d0, double d1) {
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) m[7 * i] = 1.0;
    m[0] = d0;
    m[7] = d1;
    return m;
}

// |v| = 1 and v = ±e_k to within 1e-12.
void expect_axis(const State6& v, std::size_t k) {
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(std::abs(v[i]), i == k ? 1.0 : 0.0, 1e-12) << i;
}

// The eigenvalues are 3, 1/3 and four 1s, so the unstable direction is e_0 and the stable one is
// e_1. check_eigenpair accepts 3 and rejects 2.9.
TEST(MonodromyEigenDirection, HyperbolicDiagonal) {
    const Mat6 m = diagonal(3.0, 1.0 / 3.0);
    auto unstable = monodromy_eigen_direction(m, ManifoldKind::Unstable);
    auto stable = monodromy_eigen_direction(m, ManifoldKind::Stable);
    ASSERT_TRUE(unstable && stable);
    expect_axis(*unstable, 0);
    expect_axis(*stable, 1);
    auto pair = monodromy_power_iteration(m);
    ASSERT_TRUE(pair);
    EXPECT_NEAR(pair->lambda, 3.0, 1e-12);
    EXPECT_TRUE(check_eigenpair(m, 3.0, pair->v));
    EXPECT_FALSE(check_eigenpair(m, 2.9, pair->v));
}

TEST(MonodromyEigenDirection, RefusedMatrices) {
    // The top-left 2×2 block is 3 times a rotation by 1 radian, which gives the complex pair
    // 3e^{±i} of modulus 3 and no real dominant eigenvalue.
    Mat6 rotation = diagonal(1.0, 1.0);
    rotation[0] = 3.0 * std::cos(1.0);
    rotation[1] = -3.0 * std::sin(1.0);
    rotation[6] = 3.0 * std::sin(1.0);
    rotation[7] = 3.0 * std::cos(1.0);
    // Setting element 35 (row 5, column 5) to zero makes the matrix singular.
    Mat6 singular = diagonal(3.0, 1.0 / 3.0);
    singular[35] = 0.0;
    const Mat6 zero{};
    struct Case {
        const char* name;
        Mat6 m;
        ManifoldKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"identity, unstable", diagonal(1.0, 1.0), ManifoldKind::Unstable, "单值矩阵无 |λ|>1 的实特征值，不稳定流形不存在"},
        {"identity, stable", diagonal(1.0, 1.0), ManifoldKind::Stable, "单值矩阵无 |λ|<1 的实特征值，稳定流形不存在"},
        {"rotation block", rotation, ManifoldKind::Unstable, "单值矩阵主导特征非实，不稳定流形不存在"},
        {"singular, stable", singular, ManifoldKind::Stable, "单值矩阵奇异，无法提取稳定流形特征向量"},
        {"zero, unstable", zero, ManifoldKind::Unstable, "幂法迭代中向量范数塌缩"},
        {"zero, stable", zero, ManifoldKind::Stable, "单值矩阵奇异，无法提取稳定流形特征向量"},
    };
    for (const Case& c : cases) {
        auto v = monodromy_eigen_direction(c.m, c.kind);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error(), c.message) << c.name;
    }
    // The rotation does not converge: its Rayleigh quotient lies inside the complex pair's modulus.
    auto pair = monodromy_power_iteration(rotation);
    ASSERT_TRUE(pair);
    // 3·cos(1) ≈ 1.62 is the real part of the complex pair, and it is only met to within 1e-2.
    EXPECT_NEAR(pair->lambda, 3.0 * std::cos(1.0), 1e-2);
    EXPECT_FALSE(check_eigenpair(rotation, pair->lambda, pair->v));
}

TEST(MonodromyEigenDirection, NanIsNotAnEigenpair) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN eigenvalue is rejected even for the identity with a unit vector.
    EXPECT_FALSE(check_eigenpair(diagonal(1.0, 1.0), nan, State6{1, 0, 0, 0, 0, 0}));
}

TEST(ManifoldGrid, LinspaceEndsExactlyAndNeedsTwoPoints) {
    // Four points on [0, 0.3] with step 0.1. The endpoints are stored exactly, a negative end is
    // allowed, and fewer than two points panics.
    const std::vector<double> t = linspace(0.3, 4);
    EXPECT_EQ(t.front(), 0.0);
    EXPECT_EQ(t.back(), 0.3);
    EXPECT_EQ(t[1], (1.0 / 3.0) * 0.3);
    EXPECT_EQ(linspace(-2.0, 2), (std::vector<double>{0.0, -2.0}));
    EXPECT_THROW(linspace(1.0, 1), Panic);
}

TEST(ManifoldGrid, SampleCountSaturates) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double duration, sample_dt;
        std::uint64_t count;
    };
    // Per the table, the count is ceil(|duration| / sample_dt) + 1 with a floor of two. For
    // example, 1.0 / 0.3 ≈ 3.33 gives 5 and 0.3 / 0.1 gives 4. NaN and zero durations fall to 2,
    // while infinite or huge quotients saturate at UINT64_MAX.
    const Case cases[] = {
        {1.0, 0.3, 5},  {0.3, 0.1, 4},       {-2.0, 0.5, 5},        {1.0, 5.0, 2},
        {1.0, nan, 2},  {inf, 1.0, UINT64_MAX}, {1e300, 1e-300, UINT64_MAX}, {0.0, 1.0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manifold_sample_count(c.duration, c.sample_dt), c.count) << c.duration << " " << c.sample_dt;
    // Whatever the sign of the input, unstable arcs run forward and stable arcs run backward.
    EXPECT_EQ(manifold_duration(ManifoldKind::Unstable, -2.0), 2.0);
    EXPECT_EQ(manifold_duration(ManifoldKind::Stable, 2.0), -2.0);
}

TEST(ManifoldKindText, ExactBytesOnly) {
    // Matching is exact: other capitalisation, surrounding whitespace and the empty string are all
    // rejected. The error message quotes the input with escapes, so a newline shows as \n.
    EXPECT_EQ(parse_manifold_kind("stable").value(), ManifoldKind::Stable);
    EXPECT_EQ(parse_manifold_kind("unstable").value(), ManifoldKind::Unstable);
    EXPECT_EQ(parse_manifold_kind("Stable").error(), "kind 必须为 'stable' 或 'unstable'，当前为 \"Stable\"");
    EXPECT_EQ(parse_manifold_kind(" stable\n").error(), "kind 必须为 'stable' 或 'unstable'，当前为 \" stable\\n\"");
    EXPECT_EQ(parse_manifold_kind("").error(), "kind 必须为 'stable' 或 'unstable'，当前为 \"\"");
}

TEST(ManifoldParallel, SwitchTable) {
    struct Case {
        std::optional<bool> parallel;
        std::optional<std::uint64_t> n_workers;
        const char* env;  // null: unset
        bool expected;
    };
    // Per the table, an explicit parallel flag decides alone. Otherwise two or more workers turn
    // it on even with the variable at "0". Below that the variable decides: unset or "0" means
    // off, while "" or "1" means on.
    const Case cases[] = {
        {std::nullopt, std::nullopt, nullptr, false}, {std::nullopt, 1, nullptr, false},
        {std::nullopt, 2, "0", true},                 {std::nullopt, 4, nullptr, true},
        {std::nullopt, 0, "1", true},                 {std::nullopt, std::nullopt, "0", false},
        {std::nullopt, std::nullopt, "", true},       {false, 8, "1", false},
        {true, std::nullopt, "0", true},              {true, 1, nullptr, true},
    };
    for (const Case& c : cases) {
        // The variable is overwritten or cleared on every row so that no row inherits the previous
        // row's value.
        if (c.env) setenv("ORVIK_MANIFOLD_PARALLEL", c.env, 1);
        else unsetenv("ORVIK_MANIFOLD_PARALLEL");
        EXPECT_EQ(manifold_parallel(c.parallel, c.n_workers), c.expected)
            << c.parallel.value_or(-1) << " " << c.n_workers.value_or(99) << " " << (c.env ? c.env : "unset");
    }
    // Leaves the variable unset so that later tests do not see the last row's value.
    unsetenv("ORVIK_MANIFOLD_PARALLEL");
}

}  // namespace
}  // namespace orvik
