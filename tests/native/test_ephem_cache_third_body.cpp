// Third-body helpers on caches made from analytic motions: the point-mass law, the distance
// floor, and the gradient against central differences of the acceleration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "core/spice/third_body.hpp"

using namespace orvik;
using namespace orvik::spice;

namespace {

// Gravitational parameters are in km³/s², matching the km and km/s of the motions below. FLOOR is
// passed to every helper as the distance floor. The DistanceFloor test shows that a distance below
// it is replaced by it, so the direct term then divides by FLOOR³ = 1e-18.
constexpr double GM_MOON = 4902.800066;
constexpr double GM_SUN = 132712440041.93938;
constexpr double FLOOR = 1e-6;

// Straight-line motions, which the natural spline reproduces between the knots.
std::array<double, 6> moving(const Vec3& r0, const Vec3& v, double t) {
    // Six components: the position at t, then the constant velocity.
    return {r0[0] + v[0] * t, r0[1] + v[1] * t, r0[2] + v[2] * t, v[0], v[1], v[2]};
}

// At t = 0 the Moon sits about 384,000 km from the Earth and the Sun about 1.46e8 km; both drift
// in straight lines over the day the cache covers.
const Vec3 MOON0{-250000.0, 290000.0, 30000.0}, MOON_V{-0.7, -0.6, 0.05};
const Vec3 SUN0{1.3e8, -6.0e7, -2.6e7}, SUN_V{12.0, 25.0, 11.0};

class ThirdBody : public testing::Test {
protected:
    // Strict mode is switched off before the cache is installed. The grid runs from 0 to 86400 s
    // in 600 s steps. The out-of-range message in the last test shows the cache accepting et from
    // −3000 to 89400, which is 3000 s past each end. EARTH relative to EARTH is a zero state, and
    // the observer-as-body case relies on it.
    void SetUp() override {
        set_ephem_cache_strict(false);
        scope_.emplace(analytic_ephem_cache(
            t_grid(0.0, 86400.0, 600.0).value(),
            {{"MOON", "EARTH", [](double t) { return moving(MOON0, MOON_V, t); }},
             {"SUN", "EARTH", [](double t) { return moving(SUN0, SUN_V, t); }},
             {"EARTH", "EARTH", [](double) { return std::array<double, 6>{}; }}}));
    }
    // Dropping the scoped cache here ends its lifetime before the next test's SetUp builds a fresh
    // one.
    void TearDown() override { scope_.reset(); }

private:
    std::optional<ScopedEphemCache> scope_;
};

// Takes the position part of moving, used as the exact body position that the cached values must
// reproduce.
Vec3 at(const Vec3& r0, const Vec3& v, double t) {
    auto s = moving(r0, v, t);
    return {s[0], s[1], s[2]};
}

}  // namespace

// The body is named "301" for the full acceleration and "MOON" for the indirect term, so both
// names must reach the same cache entry. r_b comes from the analytic motion, not from the cache.
// Each tolerance is 1e-12 of the size of the term it checks, GM/r² or GM/ρ².
TEST_F(ThirdBody, AccelerationIsTheDirectPlusTheIndirectTerm) {
    const double et = 12345.6;
    const Vec3 sc{-240000.0, 280000.0, 31000.0};  // some 14000 km from the Moon
    const Vec3 r_b = at(MOON0, MOON_V, et);
    auto a = third_body_accel(et, "301", "EARTH", sc, GM_MOON, FLOOR).value();
    auto indirect = indirect_term_accel(et, "MOON", "EARTH", GM_MOON, FLOOR).value();
    const double r = std::hypot(r_b[0], r_b[1], r_b[2]);
    const Vec3 d{sc[0] - r_b[0], sc[1] - r_b[1], sc[2] - r_b[2]};
    const double rho = std::hypot(d[0], d[1], d[2]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(indirect[i], -GM_MOON * r_b[i] / (r * r * r), 1e-12 * GM_MOON / (r * r));
        EXPECT_NEAR(a[i], indirect[i] - GM_MOON * d[i] / (rho * rho * rho), 1e-12 * GM_MOON / (rho * rho));
    }
}

// A step of 1e-4·ρ keeps the central-difference error, of order (1e-4)², well inside the 1e-6·μ/ρ³
// tolerance. Symmetry is checked with EXPECT_EQ, so the gradient must come out symmetric to the
// bit. The trace check holds because the direct term's gradient μ(3ddᵀ − ρ²I)/ρ⁵ has zero trace,
// and the indirect term does not depend on the spacecraft position.
TEST_F(ThirdBody, GradientMatchesCentralDifferences) {
    struct Case {
        const char* body;
        double mu;
        Vec3 sc;
    } cases[] = {
        {"MOON", GM_MOON, {-240000.0, 280000.0, 31000.0}},
        {"MOON", GM_MOON, {-250500.0, 289000.0, 30200.0}},  // close pass, about 1500 km
        {"SUN", GM_SUN, {7000.0, -300.0, 20.0}},             // a low Earth orbit under the Sun's tide
    };
    const double et = 40000.0;
    for (const Case& c : cases) {
        auto [accel, gradient] = third_body_accel_and_gradient(et, c.body, "EARTH", c.sc, c.mu, FLOOR).value();
        EXPECT_EQ(accel, third_body_accel(et, c.body, "EARTH", c.sc, c.mu, FLOOR).value());
        // Two layers are unwrapped: first the lookup's result, then the position inside it.
        const Vec3 r_b = cached_body_position(c.body, "EARTH", et).value().value();
        const double rho = std::hypot(c.sc[0] - r_b[0], c.sc[1] - r_b[1], c.sc[2] - r_b[2]);
        const double step = 1e-4 * rho, scale = c.mu / (rho * rho * rho);
        double trace = 0.0;
        for (int j = 0; j < 3; ++j) {
            Vec3 plus = c.sc, minus = c.sc;
            plus[j] += step;
            minus[j] -= step;
            auto ap = third_body_accel(et, c.body, "EARTH", plus, c.mu, FLOOR).value();
            auto am = third_body_accel(et, c.body, "EARTH", minus, c.mu, FLOOR).value();
            for (int i = 0; i < 3; ++i) {
                const double difference = (ap[i] - am[i]) / (2.0 * step);
                EXPECT_NEAR(gradient[i * 3 + j], difference, 1e-6 * scale) << c.body << " " << i << j;
                EXPECT_EQ(gradient[i * 3 + j], gradient[j * 3 + i]);
            }
            trace += gradient[j * 3 + j];
        }
        EXPECT_NEAR(trace, 0.0, 1e-13 * scale) << "Laplace: the potential is harmonic off the body";
    }
}

TEST_F(ThirdBody, DistanceFloor) {
    const double et = 600.0;
    const Vec3 r_b = at(MOON0, MOON_V, et);
    auto indirect = indirect_term_accel(et, "MOON", "EARTH", GM_MOON, FLOOR).value();

    // Exactly at the body: rho = floor, d = 0, so only the indirect term remains, finite.
    auto [at_body, g] = third_body_accel_and_gradient(et, "MOON", "EARTH", r_b, GM_MOON, FLOOR).value();
    EXPECT_EQ(at_body, indirect);
    // At the body d = 0, so the 3ddᵀ part vanishes and the gradient is −μ/FLOOR³ on the diagonal
    // and zero elsewhere. k % 4 == 0 picks indices 0, 4 and 8 of the row-major 3×3.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(g[k], k % 4 == 0 ? -GM_MOON * (1.0 / (FLOOR * FLOOR * FLOOR)) : 0.0);

    // Closer than the floor: the direct term uses the floor, not the distance.
    const Vec3 near{r_b[0] + 3e-7, r_b[1], r_b[2]};
    auto a = third_body_accel(et, "MOON", "EARTH", near, GM_MOON, FLOOR).value();
    // dx is recomputed from the stored coordinates: adding 3e-7 to a value near 2.5e5 km rounds,
    // so the offset is not exactly 3e-7.
    const double dx = near[0] - r_b[0];
    // With the floor, ρ³ = 1e-18, so the direct x term is −μ·dx/1e-18, about −μ·3e11, added to the
    // indirect x term.
    EXPECT_DOUBLE_EQ(a[0], -GM_MOON * (r_b[0] / std::pow(std::hypot(r_b[0], r_b[1], r_b[2]), 3) + dx / 1e-18));

    // The observer as the body: R = floor with r_b = 0, no indirect term, the plain inverse square.
    const Vec3 sc{7000.0, 0.0, 0.0};
    // With r_b = 0, each indirect component is μ times a zero, divided by FLOOR³. EXPECT_EQ treats
    // −0.0 and 0.0 as equal.
    EXPECT_EQ(indirect_term_accel(et, "EARTH", "EARTH", 398600.4, FLOOR).value(), (Vec3{-0.0, -0.0, -0.0}));
    auto self = third_body_accel(et, "EARTH", "EARTH", sc, 398600.4, FLOOR).value();
    // Here d = sc and ρ = 7000 km, so a_x = −μ·7000/7000³ = −μ/7000² and the other components are
    // zero.
    EXPECT_DOUBLE_EQ(self[0], -398600.4 / (7000.0 * 7000.0));
    EXPECT_EQ(self[1], 0.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Only x is NaN, yet y must come out NaN too: the NaN reaches ρ, and through ρ every
    // component.
    auto lost = third_body_accel(et, "MOON", "EARTH", Vec3{nan, 0.0, 0.0}, GM_MOON, FLOOR).value();
    EXPECT_TRUE(std::isnan(lost[0]) && std::isnan(lost[1])) << "a NaN distance is not floored";
}

// Each of the three helpers turns a cache failure into the same structured error, with only
// short_message and explanation filled in. VENUS has no cache entry. et = −1e6 lies below −3000,
// and the explanation prints it as −1000000.
TEST_F(ThirdBody, CacheErrorsBecomeEphemCacheMiss) {
    const Vec3 sc{7000.0, 0.0, 0.0};
    struct Case {
        const char* body;
        double et;
        std::string explanation;
    } cases[] = {
        {"VENUS", 100.0, "ephem cache key not registered: (VENUS, EARTH)"},
        {"MOON", -1e6, "ephem cache et -1000000 out of range [-3000, 89400]"},
    };
    for (const Case& c : cases) {
        for (auto error : {third_body_accel(c.et, c.body, "EARTH", sc, 1.0, FLOOR).error(),
                           indirect_term_accel(c.et, c.body, "EARTH", 1.0, FLOOR).error(),
                           third_body_accel_and_gradient(c.et, c.body, "EARTH", sc, 1.0, FLOOR).error()}) {
            EXPECT_EQ(error.short_message, "EPHEM_CACHE_MISS");
            EXPECT_EQ(error.explanation, c.explanation);
            EXPECT_EQ(error.long_message, "");
            EXPECT_EQ(error.traceback, "");
        }
    }
}
