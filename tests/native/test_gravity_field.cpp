// The gravity-field term on caches made from analytic motions: the tide's sign against the Love
// number potential, the coefficient stride of the tide corrections, the Jacobian against
// differences and rotations, and the Step 2 tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/forces/gravity_field.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "test_support.hpp"

using namespace orvik;
using namespace orvik::forces;
using orvik::testing::same_bits;

namespace {

constexpr double GM_MOON = 4902.800066, R_MOON = 1738.0;
constexpr double GM_EARTH_TIDE = 398600.435507;  // the tide set-up's own value
const Vec3 EARTH_FROM_MOON{-250000.0, 290000.0, 30000.0};

std::array<double, 9> identity(double) { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

std::array<double, 9> turning(double t) {
    const double w = 7.2921159e-5, c = std::cos(w * t + 0.4), s = std::sin(w * t + 0.4);
    // A turn about z, then a tilt about x: no axis of the field stays put.
    const double ct = std::cos(0.3), st = std::sin(0.3);
    return {c, -s * ct, s * st, s, c * ct, -c * st, 0, st, ct};
}

// The Earth fixed relative to the Moon; MOON_PA on J2000; ITRF93 turning and tilted.
Result<spice::EphemCache> cache(Vec3 earth = EARTH_FROM_MOON) {
    return spice::analytic_ephem_cache(
        spice::t_grid(0.0, 86400.0, 600.0).value(),
        {{"EARTH", "MOON", [=](double) { return std::array<double, 6>{earth[0], earth[1], earth[2], 0, 0, 0}; }}},
        {{"MOON_PA", "J2000", identity}, {"ITRF93", "J2000", turning}});
}

std::vector<double> random_field(std::uint64_t degree, double scale, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, scale);
    std::vector<double> out((degree + 1) * (degree + 1));
    for (double& x : out) x = normal(rng);
    return out;
}

GravityField moon_field(std::vector<double> C, std::vector<double> S, std::uint64_t degree, std::uint64_t order,
                        TideMode tides, std::vector<double> k_love) {
    GravityField f{std::move(C), std::move(S), GM_MOON, R_MOON, degree, order, "MOON_PA", "J2000", "MOON", "MOON",
                   tides, std::move(k_love), std::nullopt, {}};
    prepare_recursion(f);
    return f;
}

std::vector<double> equal_love_numbers(double k2, double k3) {
    std::vector<double> k(25, 0.0);
    for (int m = 0; m < 3; ++m) k[10 + m] = k2;
    for (int m = 0; m < 4; ++m) k[15 + m] = k3;
    return k;
}

class GravityFieldTerm : public ::testing::Test {
protected:
    void SetUp() override {
        spice::set_ephem_cache_strict(false);
        scope_.emplace(cache());
    }
    void TearDown() override { scope_.reset(); }

private:
    std::optional<spice::ScopedEphemCache> scope_;
};

double norm(const Vec3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

}  // namespace

// The induced potential of the Earth's tide on the Moon, sum over n = 2, 3 of
// k_n (R/r)^(n+1) (GM/rho) (R/rho)^n P_n(cos psi), and its gradient in closed form.
TEST_F(GravityFieldTerm, TideActsAsTheLoveNumberPotential) {
    const double k2 = 0.024, k3 = 0.009;
    // No central term: the difference keeps its digits.
    auto C = random_field(4, 1e-5, 1), S = random_field(4, 1e-5, 2);
    C[0] = 0.0;
    const GravityField with = moon_field(C, S, 4, 4, TideMode::Solid, equal_love_numbers(k2, k3));
    const GravityField without = moon_field(C, S, 4, 4, TideMode::None, {});
    const double rho = norm(EARTH_FROM_MOON);
    for (const Vec3& r : {Vec3{1500.0, -900.0, 1100.0}, Vec3{-2100.0, 300.0, -400.0}, Vec3{200.0, 2500.0, 1900.0}}) {
        const Vec3 a1 = gravity_field_accel(with, 100.0, r).value();
        const Vec3 a0 = gravity_field_accel(without, 100.0, r).value();
        const double rn = norm(r);
        double c = 0.0;
        for (int i = 0; i < 3; ++i) c += r[i] / rn * EARTH_FROM_MOON[i] / rho;
        Vec3 expected{};
        for (int n = 2; n <= 3; ++n) {
            const double k = n == 2 ? k2 : k3;
            const double P = n == 2 ? 1.5 * c * c - 0.5 : 2.5 * c * c * c - 1.5 * c;
            const double dP = n == 2 ? 3.0 * c : 7.5 * c * c - 1.5;
            const double A = k * std::pow(R_MOON, 2 * n + 1) * GM_EARTH_TIDE / std::pow(rho, n + 1);
            const double rpow = std::pow(rn, -(n + 1));
            for (int i = 0; i < 3; ++i) {
                const double grad_c = (EARTH_FROM_MOON[i] / rho - c * r[i] / rn) / rn;
                expected[i] += A * (-(n + 1) * rpow / rn * P * r[i] / rn + rpow * dP * grad_c);
            }
        }
        Vec3 tide;
        for (int i = 0; i < 3; ++i) tide[i] = a1[i] - a0[i];
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(tide[i], expected[i], 1e-9 * norm(expected)) << i;
    }
}

// Arrays that end right after the last entry the sums read: the corrections land where a complete
// array has them, and nothing past the end is read or written.
TEST_F(GravityFieldTerm, MinimalArraysWithTidesEqualCompleteOnes) {
    const auto k_love = equal_love_numbers(0.024, 0.009);
    for (auto [degree, order] : {std::pair<std::uint64_t, std::uint64_t>{4, 2}, {4, 0}, {2, 0}, {3, 1}}) {
        auto C = random_field(degree, 1e-4, 3), S = random_field(degree, 1e-4, 4);
        C[0] = 1.0;
        const std::size_t minimal = degree * (degree + 1) + std::min(degree, order) + 1;
        const GravityField complete = moon_field(C, S, degree, order, TideMode::Solid, k_love);
        const GravityField short_one =
            moon_field({C.begin(), C.begin() + minimal}, {S.begin(), S.begin() + minimal}, degree, order,
                       TideMode::Solid, k_love);
        const Vec3 r{1500.0, -900.0, 1100.0};
        const Vec3 a = gravity_field_accel(complete, 50.0, r).value();
        EXPECT_TRUE(same_bits(a, gravity_field_accel(short_one, 50.0, r).value())) << degree << " " << order;
        // The tide is there at all: the corrections changed the result.
        const GravityField untided = moon_field(C, S, degree, order, TideMode::None, {});
        EXPECT_FALSE(same_bits(a, gravity_field_accel(untided, 50.0, r).value()));
        EXPECT_EQ(gravity_field_accel(moon_field({C.begin(), C.begin() + minimal - 1}, S, degree, order,
                                                 TideMode::Solid, k_love),
                                      50.0, r)
                      .error()
                      .message,
                  "gravity field coefficients too short: degree " + std::to_string(degree) + " order " +
                      std::to_string(order) + " needs " + std::to_string(minimal) + " values, got C=" +
                      std::to_string(minimal - 1) + " S=" + std::to_string(S.size()));
    }
}

TEST(GravityFieldTides, PerturberAtTheBodysCentreFails) {
    spice::ScopedEphemCache scope(cache({0.0, 0.0, 0.0}));
    const GravityField f = moon_field({1.0}, {0.0}, 0, 0, TideMode::Solid, equal_love_numbers(0.02, 0.0));
    EXPECT_EQ(gravity_field_accel(f, 0.0, {1800.0, 0.0, 0.0}).error().message, "perturber position must be non-zero");
}

TEST_F(GravityFieldTerm, JacobianIsSymmetricTracelessAndTurnsWithTheFrame) {
    const std::uint64_t degree = 8;
    auto C = random_field(degree, 1e-4, 5), S = random_field(degree, 1e-4, 6);
    C[0] = 1.0;
    auto field = [&](std::string input_frame) {
        GravityField f{C, S, 398600.4418, 6378.137, degree, degree, std::move(input_frame), "J2000", "EARTH",
                       "EARTH", TideMode::None, {}, std::nullopt, {}};
        prepare_recursion(f);
        return f;
    };
    const GravityField turned = field("ITRF93"), fixed = field("MOON_PA");
    const double t = 3000.0;
    const Mat3 R = turning(t);
    for (const Vec3& r : {Vec3{5200.0, -3100.0, 4300.0}, Vec3{-6900.0, 200.0, -800.0}}) {
        const auto g = gravity_field_jacobian(turned, t, r).value();
        const Mat3& J = g.gradient;
        double size = 0.0;
        for (double x : J) size += x * x;
        size = std::sqrt(size);
        EXPECT_LE(std::abs(J[0] + J[4] + J[8]), 1e-7 * size);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < i; ++j) EXPECT_NEAR(J[i * 3 + j], J[j * 3 + i], 1e-7 * size);
        // The two paths form the shifted position differently; here the offset is zero.
        EXPECT_TRUE(same_bits(g.accel, gravity_field_accel(turned, t, r).value()));
        // Differences of the acceleration with a step of its own.
        const double h = 0.25;
        for (int j = 0; j < 3; ++j) {
            Vec3 plus = r, minus = r;
            plus[j] += h;
            minus[j] -= h;
            const Vec3 ap = gravity_field_accel(turned, t, plus).value();
            const Vec3 am = gravity_field_accel(turned, t, minus).value();
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(J[i * 3 + j], (ap[i] - am[i]) / (2 * h), 1e-7 * size);
        }
        // R J_bf R^T, J_bf the Jacobian of the same field in its own axes at R^T r.
        Vec3 p{};
        for (int i = 0; i < 3; ++i) p[i] = R[i] * r[0] + R[3 + i] * r[1] + R[6 + i] * r[2];
        const Mat3 Jbf = gravity_field_jacobian(fixed, t, p).value().gradient;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double x = 0.0;
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < 3; ++l) x += R[i * 3 + k] * Jbf[k * 3 + l] * R[j * 3 + l];
                EXPECT_NEAR(J[i * 3 + j], x, 1e-9 * size);
            }
    }
}

TEST(GravityFieldTides, StepTwoTablesHoldTheirColumnSums) {
    auto sums = [](std::span<const TideRow> rows) {
        double in = 0.0, out = 0.0;
        for (const TideRow& row : rows) {
            in += row.in_phase;
            out += row.out_of_phase;
        }
        return std::pair{in, out};
    };
    EXPECT_NEAR(sums(LONG_PERIOD_TIDES).first, 10.1, 1e-9);
    EXPECT_NEAR(sums(LONG_PERIOD_TIDES).second, 14.5, 1e-9);
    EXPECT_NEAR(sums(DIURNAL_TIDES).first, 449.2, 1e-9);
    EXPECT_NEAR(sums(DIURNAL_TIDES).second, -30.5, 1e-9);
}

TEST(GravityFieldTides, CorrectionsEnterWithTheFieldsSignAndStayInsideTheArrays) {
    TideCorrections d;
    for (int i = 0; i < 25; ++i) d.dC[i] = d.dS[i] = 1.0 + i;
    // Degree 2, order 0 minimal: 7 values; stride 3.
    std::vector<double> C(7, 0.0), S(7, 0.0);
    add_tide_corrections(C, S, 3, d);
    const std::vector<double> expected{1.0, 0.0, 0.0, 6.0, -7.0, 0.0, 11.0};
    EXPECT_EQ(C, expected);
    EXPECT_EQ(S, expected);
}
