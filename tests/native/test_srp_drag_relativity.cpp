// Radiation pressure with shadows, drag and the relativistic terms on caches made from analytic
// motions, against closed forms, an independent quadrature of the eclipsed solar disk and central
// differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "core/forces/drag.hpp"
#include "core/forces/evaluate.hpp"
#include "core/forces/relativity.hpp"
#include "core/forces/srp.hpp"
#include "core/forces/thrust_eom.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "core/spice/kernel_list.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/toolkit.hpp"
#include "test_support.hpp"

using namespace orvik;
using namespace orvik::forces;

namespace {

constexpr double AU = 149597870.7;
constexpr double P_1AU = 4.559821181358738e-6;
constexpr double R_SUN = 696000.0;
constexpr double C2 = 89875517873.68175;
constexpr double GM_EARTH = 398600.4418;
constexpr double PI = std::numbers::pi;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 add(const Vec3& a, const Vec3& b, double s = 1.0) { return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]}; }
Vec3 unit(const Vec3& a) {
    const double n = norm(a);
    return {a[0] / n, a[1] / n, a[2] / n};
}

std::array<double, 6> fixed(const Vec3& p) { return {p[0], p[1], p[2], 0.0, 0.0, 0.0}; }

// Bodies held still relative to EARTH over one day.
spice::ScopedEphemCache still_bodies(const std::vector<std::pair<std::string, Vec3>>& bodies,
                                     const std::vector<spice::AnalyticPair<9>>& frames = {},
                                     const std::vector<spice::AnalyticPair<36>>& sxforms = {}) {
    std::vector<spice::AnalyticPair<6>> pairs;
    for (const auto& [name, p] : bodies) pairs.push_back({name, "EARTH", [p](double) { return fixed(p); }});
    return spice::ScopedEphemCache(
        spice::analytic_ephem_cache(spice::t_grid(0.0, 86400.0, 600.0).value(), pairs, frames, sxforms));
}

const Vec3 SUN_X{AU, 0.0, 0.0};

// Tanh-sinh quadrature of f over [a, b]: exact to rounding for the square-root ends of the
// integrands below.
template <class F>
double tanh_sinh(F f, double a, double b) {
    const double c = 0.5 * (a + b), half = 0.5 * (b - a), h = 1.0 / 64.0;
    double sum = 0.0;
    for (int k = -256; k <= 256; ++k) {
        const double t = k * h, u = 0.5 * PI * std::sinh(t);
        const double x = std::tanh(u), w = 0.5 * PI * std::cosh(t) / (std::cosh(u) * std::cosh(u));
        if (1.0 - std::abs(x) <= 0.0) continue;
        sum += w * f(c + half * x);
    }
    return sum * half * h;
}

// The visible fraction of a flat solar disk of radius alpha_s behind a disk of radius alpha_b whose
// centre is theta away: the area of the body disk inside the solar disk, summed over circles about
// the Sun's centre, each contributing the arc of it that the body covers.
double visible_fraction(double alpha_s, double alpha_b, double theta) {
    auto covered_arc = [&](double rho) {
        if (rho + theta <= alpha_b) return 2.0 * PI;
        if (rho >= theta + alpha_b || rho <= theta - alpha_b) return 0.0;
        const double c = (rho * rho + theta * theta - alpha_b * alpha_b) / (2.0 * rho * theta);
        return 2.0 * std::acos(std::max(-1.0, std::min(1.0, c)));
    };
    std::vector<double> cuts{0.0};
    for (double cut : {std::abs(theta - alpha_b), theta + alpha_b})
        if (cut > 0.0 && cut < alpha_s) cuts.push_back(cut);
    cuts.push_back(alpha_s);
    std::sort(cuts.begin(), cuts.end());
    double covered = 0.0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
        covered += tanh_sinh([&](double rho) { return rho * covered_arc(rho); }, cuts[i], cuts[i + 1]);
    return 1.0 - covered / (PI * alpha_s * alpha_s);
}

// A body of radius R placed K km from r, its centre theta (rad) from the Sun's centre as seen
// from r, turned by phi about the Sun line.
Vec3 place(const Vec3& r, const Vec3& sun, double K, double theta, double phi) {
    const Vec3 s = unit(add(sun, r, -1.0));
    const Vec3 p = unit(cross(s, {0.3, 0.4, 0.8})), q = cross(s, p);
    Vec3 dir;
    for (int i = 0; i < 3; ++i)
        dir[i] = std::cos(theta) * s[i] + std::sin(theta) * (std::cos(phi) * p[i] + std::sin(phi) * q[i]);
    return add(r, dir, K);
}

const std::vector<std::string> NONE;

double factor(const Vec3& r, std::vector<std::string> bodies) {
    return shadow_factor(1000.0, r, bodies, "EARTH").value();
}

}  // namespace

TEST(SolarRadiationPressure, OneAstronomicalUnitAwayFromTheSun) {
    auto cache = still_bodies({{"SUN", SUN_X}});
    // The spacecraft at the observer: exactly 1 AU from the Sun, pushed along -x.
    const Vec3 a = srp_cannonball_accel(500.0, {0, 0, 0}, 10.0, 1000.0, 1.3, NONE, "EARTH").value();
    const double expected = P_1AU * 10.0 * 1.3 / 1000.0 / 1000.0;
    EXPECT_NEAR(a[0], -expected, 1e-15 * expected);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.0);
    // Unknown names shadow nothing and are never looked up (the cache holds neither).
    EXPECT_EQ(srp_cannonball_accel(500.0, {0, 0, 0}, 10.0, 1000.0, 1.3, {{"earth", "PHOBOS"}}, "EARTH").value(), a);
    // Twice the distance, a quarter of the pressure.
    const Vec3 far = srp_cannonball_accel(500.0, {-AU, 0, 0}, 10.0, 1000.0, 1.3, NONE, "EARTH").value();
    EXPECT_NEAR(far[0], -expected / 4.0, 1e-15 * expected);
    // At the Sun's centre: zero, not a division by zero.
    EXPECT_EQ(srp_cannonball_accel(500.0, SUN_X, 10.0, 1000.0, 1.3, {{"MOON"}}, "EARTH").value(), Vec3{});
}

TEST(SolarRadiationPressure, UmbraAndTheObserverAsOcculter) {
    // Only the Sun is cached: the Earth, being the observer, sits at the origin without a lookup.
    auto cache = still_bodies({{"SUN", SUN_X}});
    const Vec3 behind{-7000.0, 100.0, 0.0};
    EXPECT_EQ(factor(behind, {"EARTH"}), 0.0);
    EXPECT_EQ(srp_cannonball_accel(0.0, behind, 10.0, 1000.0, 1.3, {{"EARTH"}}, "EARTH").value(), Vec3{});
    EXPECT_EQ(factor({7000.0, 0.0, 0.0}, {"EARTH"}), 1.0);
    EXPECT_EQ(factor({0.0, 7000.0, 0.0}, {"EARTH"}), 1.0);
    EXPECT_EQ(factor({-7000.0, 0.0, 0.0}, {"earth"}), 1.0);  // names are case-sensitive
    EXPECT_EQ(factor({1.0, 2.0, 3.0}, {"EARTH"}), 0.0);      // inside the body
}

TEST(SolarRadiationPressure, PenumbraAgainstAQuadratureOfTheTwoDisks) {
    const Vec3 r{-384400.0, 1000.0, -500.0};
    const double R_MOON = 1737.4;
    // (distance to the Moon, centre separation in units of alpha_s + alpha_b): the Moon's disk
    // slightly larger than the Sun's, then smaller (annular beyond 373 000 km).
    struct Case {
        double K, separation;
    } cases[] = {{360000.0, 0.3}, {360000.0, 0.5}, {360000.0, 0.95}, {360000.0, 0.999999},
                 {420000.0, 0.2}, {420000.0, 0.6}, {420000.0, 0.9},   {100000.0, 0.97}};
    const double E = norm(add(SUN_X, r, -1.0)), alpha_s = std::asin(R_SUN / E);
    for (const Case& c : cases) {
        const double alpha_b = std::asin(R_MOON / c.K);
        const double theta = c.separation * (alpha_s + alpha_b);
        if (theta <= std::abs(alpha_s - alpha_b)) continue;
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, c.K, theta, 0.7)}});
        const double nu = factor(r, {"MOON"});
        EXPECT_NEAR(nu, visible_fraction(alpha_s, alpha_b, theta), 1e-8) << c.K << " " << c.separation;
        EXPECT_GT(nu, 0.0);
        EXPECT_LT(nu, 1.0);
    }
    // Around outer contact: partial just inside, fully lit just outside and beyond.
    for (double separation : {0.9999999, 1.0000001, 1.001, 3.0, 200.0}) {
        const double K = 360000.0, alpha_b = std::asin(R_MOON / K);
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, K, separation * (alpha_s + alpha_b), 2.0)}});
        const double nu = factor(r, {"MOON"});
        if (separation < 1.0) EXPECT_LT(nu, 1.0);
        else EXPECT_EQ(nu, 1.0) << separation;
    }
    // Annular: the Moon's disk wholly inside the Sun's.
    for (double offset : {0.0, 0.5}) {
        const double K = 500000.0, alpha_b = std::asin(R_MOON / K);
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, K, offset * (alpha_s - alpha_b), 0.2)}});
        const double nu = factor(r, {"MOON"});
        EXPECT_NEAR(nu, 1.0 - (alpha_b / alpha_s) * (alpha_b / alpha_s), 1e-12);
        EXPECT_NEAR(nu, visible_fraction(alpha_s, alpha_b, offset * (alpha_s - alpha_b)), 1e-8);
    }
}

TEST(SolarRadiationPressure, DiskOverlapWithinUlpsOfContact) {
    // Separations within 8 ulps of outer and inner contact: the arguments of the two arcs may round
    // a few ulps past +-1 there, which must not reach acos.
    int sampled = 0;
    for (double alpha_s : {4.652e-3, 4.6524e-3, 2.3e-2}) {
        for (int m = 0; m < 200; ++m) {
            const double alpha_b = alpha_s * (0.2 + 0.009 * m);
            for (double contact : {alpha_s + alpha_b, std::abs(alpha_s - alpha_b)}) {
                double theta = contact;
                for (int k = 0; k < 8; ++k) theta = std::nextafter(theta, 0.0);
                for (int k = -8; k <= 8; ++k, theta = std::nextafter(theta, 1.0)) {
                    if (theta <= 0.0) continue;
                    const double nu = visible_solar_fraction(alpha_s, alpha_b, theta);
                    ++sampled;
                    ASSERT_FALSE(std::isnan(nu)) << alpha_s << " " << alpha_b << " " << k;
                    // The lens area is a difference of nearly equal terms at contact: 1e-8 of rounding.
                    ASSERT_NEAR(nu, visible_fraction(alpha_s, alpha_b, theta), 1e-7) << alpha_s << " " << alpha_b;
                }
            }
        }
    }
    EXPECT_GT(sampled, 20000);
}

TEST(SolarRadiationPressure, NearContactAndDuplicatesNeverGiveNaNOrANegativeFactor) {
    // Separations within a few ulps of outer and inner contact, and the body listed twice, over
    // many directions about the Sun line: a cosine rounded outside [-1, 1] must not reach acos.
    const Vec3 r{-384400.0, 1000.0, -500.0};
    const double E = norm(add(SUN_X, r, -1.0)), alpha_s = std::asin(R_SUN / E);
    for (double K : {360000.0, 420000.0}) {
        const double alpha_b = std::asin(1737.4 / K);
        for (double contact : {alpha_s + alpha_b, std::abs(alpha_s - alpha_b)}) {
            for (int step = -8; step <= 8; ++step) {
                const double theta = contact * (1.0 + step * 2.220446049250313e-16);
                for (int k = 0; k < 12; ++k) {
                    auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, K, theta, 0.5 * k)}});
                    const double single = factor(r, {"MOON"}), twice = factor(r, {"MOON", "MOON"});
                    // Rounding of the overlap's area near contact leaves a few 1e-11 either way.
                    ASSERT_TRUE(single >= -1e-9 && single <= 1.0 + 1e-9) << single;
                    ASSERT_EQ(twice, single) << K << " " << step << " " << k;
                }
            }
        }
    }
    // A listed body twice in deep penumbra stays the single body's factor (not 2 nu - 1 < 0).
    const double alpha_b = std::asin(1737.4 / 420000.0);
    for (int k = 0; k < 40; ++k) {
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, 420000.0, 1.05 * alpha_s - alpha_b +
                                                                                         0.01 * k * alpha_b, 0.37 * k)}});
        const double single = factor(r, {"MOON"});
        EXPECT_EQ(factor(r, {"MOON", "MOON"}), single);
        EXPECT_EQ(factor(r, {"MOON", "MOON", "MOON"}), single);
    }
}

TEST(SolarRadiationPressure, TheSunIsNeverItsOwnOcculter) {
    const Vec3 r{-384400.0, 1000.0, -500.0};
    const double E = norm(add(SUN_X, r, -1.0)), alpha_s = std::asin(R_SUN / E);
    const double alpha_b = std::asin(1737.4 / 380000.0);
    auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, 380000.0, alpha_s, 1.0)}});
    EXPECT_EQ(factor(r, {"SUN"}), 1.0);
    const double moon = factor(r, {"MOON"});
    ASSERT_GT(moon, 0.0);
    ASSERT_LT(moon, 1.0);
    EXPECT_NEAR(moon, visible_fraction(alpha_s, alpha_b, alpha_s), 1e-8);
    EXPECT_EQ(factor(r, {"SUN", "MOON"}), moon);
    EXPECT_EQ(factor(r, {"MOON", "SUN"}), moon);
}

TEST(SolarRadiationPressure, CombinationOfSeveralBodies) {
    const Vec3 r{-384400.0, 1000.0, -500.0};
    const double E = norm(add(SUN_X, r, -1.0)), alpha_s = std::asin(R_SUN / E);
    const double K = 380000.0, a_moon = std::asin(1737.4 / K), a_mars = std::asin(3396.19 / (2.0 * K));
    // Moon and "Mars" (a stand-in position) partly over opposite limbs: the disks are apart.
    const Vec3 moon = place(r, SUN_X, K, 0.9 * (alpha_s + a_moon), 0.0);
    const Vec3 mars_apart = place(r, SUN_X, 2.0 * K, 0.85 * (alpha_s + a_mars), PI);
    const Vec3 mars_touching = place(r, SUN_X, 2.0 * K, 0.85 * (alpha_s + a_mars), 0.05);
    const Vec3 venus_total = place(r, SUN_X, 6051.8 / std::sin(3.0 * alpha_s), 0.0, 0.0);
    {
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", moon}, {"MARS", mars_apart}, {"VENUS", venus_total}});
        const double n1 = factor(r, {"MOON"}), n2 = factor(r, {"MARS"});
        ASSERT_TRUE(n1 > 0.0 && n1 < 1.0 && n2 > 0.0 && n2 < 1.0);
        EXPECT_EQ(factor(r, {"MOON", "MARS"}), n1 + n2 - 1.0);
        EXPECT_EQ(factor(r, {"VENUS"}), 0.0);
        EXPECT_EQ(factor(r, {"MOON", "VENUS"}), 0.0);
        EXPECT_EQ(factor(r, {"MOON", "MARS", "VENUS"}), 0.0);
    }
    {
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", moon}, {"MARS", mars_touching}, {"VENUS", moon}});
        const double n1 = factor(r, {"MOON"}), n2 = factor(r, {"MARS"});
        ASSERT_TRUE(n1 > 0.0 && n1 < 1.0 && n2 > 0.0 && n2 < 1.0 && n1 != n2);
        EXPECT_EQ(factor(r, {"MOON", "MARS"}), std::min(n1, n2));
        EXPECT_EQ(factor(r, {"MARS", "MOON"}), std::min(n1, n2));
        // Three or more: the smallest.
        const double n3 = factor(r, {"VENUS"});
        EXPECT_EQ(factor(r, {"MOON", "MARS", "VENUS"}), std::min({n1, n2, n3}));
    }
}

TEST(SolarRadiationPressure, EcomWithUnitDAndItsFallbackAxes) {
    const std::array<double, 9> unit_d{1, 0, 0, 0, 0, 0, 0, 0, 0};
    {
        // With a penumbra, so that the shadow factor enters both alike.
        const Vec3 r{-384400.0, 1000.0, -500.0};
        const double E = norm(add(SUN_X, r, -1.0)), alpha_s = std::asin(R_SUN / E);
        auto cache = still_bodies({{"SUN", SUN_X}, {"MOON", place(r, SUN_X, 380000.0, alpha_s, 1.0)}});
        for (const Vec3& at : {r, Vec3{7000.0, -3000.0, 2000.0}}) {
            const std::vector<std::string> shadow{"MOON"};
            const Vec3 ecom = ecom_srp_accel(10.0, at, unit_d, shadow, "EARTH").value();
            const Vec3 ball = srp_cannonball_accel(10.0, at, 2.0, 2.6, 1.3, shadow, "EARTH").value();
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(ecom[i], ball[i], 1e-15 * norm(ball)) << i;
        }
        // Away from the fallbacks e_Y is along r x e_D: D, Y and B split along three orthogonal axes.
        const Vec3 at{7000.0, -3000.0, 2000.0};
        const Vec3 d = unit(add(at, SUN_X, -1.0)), y = unit(cross(at, d)), b = cross(d, y);
        const std::array<double, 9> dyb{2.0, 0.5, 7.0, 0.25, 7.0, -1.5, 7.0, 0.75, 0.5};
        const Vec3 a = ecom_srp_accel(10.0, at, dyb, NONE, "EARTH").value();
        const double k = 2.0 * P_1AU * std::pow(AU / norm(add(at, SUN_X, -1.0)), 2) / 1000.0;
        EXPECT_NEAR(dot(a, d), k * 1.75, 1e-15 * k);
        EXPECT_NEAR(dot(a, y), k * -1.5, 1e-15 * k);
        EXPECT_NEAR(dot(a, b), k * 1.25, 1e-15 * k);
    }
    const std::array<double, 9> dyb{1, 0, 0, 0, 0, 2, 0, 3, 0};  // D 1, Y 2, B 3
    struct Case {
        Vec3 sun, r, e_y, e_b;
    } cases[] = {
        // r along the Sun line: e_Y = z x e_D.
        {SUN_X, {7000.0, 0.0, 0.0}, {0, -1, 0}, {0, 0, 1}},
        // The Sun line along z too: e_Y = x x e_D.
        {{0.0, 0.0, AU}, {0.0, 0.0, 7000.0}, {0, 1, 0}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        auto cache = still_bodies({{"SUN", c.sun}});
        const Vec3 e_d = unit(add(c.r, c.sun, -1.0));
        const Vec3 a = ecom_srp_accel(0.0, c.r, dyb, NONE, "EARTH").value();
        const double k = P_1AU * std::pow(AU / norm(add(c.r, c.sun, -1.0)), 2) / 1000.0;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(a[i], k * (e_d[i] + 2.0 * c.e_y[i] + 3.0 * c.e_b[i]), 1e-15 * k) << i;
    }
}

TEST(SolarRadiationPressure, RuleAJacobianSensitivityAndVariableMass) {
    // The Sun 1e4-1e5 km away makes the pressure's gradient large enough to test.
    const Vec3 sun{30000.0, -20000.0, 10000.0};
    auto cache = still_bodies({{"SUN", sun}});
    const double area = 12.0, mass = 800.0, cr = 1.4;
    const CompiledForce term = SRP{area, mass, cr, {}};
    for (const State6& s : {State6{7000.0, 0.0, 0.0, 0, 7.5, 0}, State6{-20000.0, 55000.0, 3000.0, 1, 2, 3}}) {
        const Vec3 d = add({s[0], s[1], s[2]}, sun, -1.0);
        const double dn = norm(d), K = area * AU * AU * P_1AU * cr / mass / 1000.0;
        auto j = acceleration_and_jacobian(term, 0.0, s, std::nullopt, "EARTH").value();
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(j.a[i], K * d[i] / (dn * dn * dn), 1e-14 * K / (dn * dn));
            for (int k = 0; k < 3; ++k) {
                const double expected = K * ((i == k ? 1.0 : 0.0) / std::pow(dn, 3) - 3.0 * d[i] * d[k] / std::pow(dn, 5));
                EXPECT_NEAR(j.da_dr[i * 3 + k], expected, 1e-6 * K / std::pow(dn, 3)) << i << k;
            }
        }
        EXPECT_EQ(j.da_dv, Mat3{});

        // The same with the mass from the state.
        const CompiledForce variable = SRPVariableMass{area, cr, {}};
        auto jv = acceleration_and_jacobian(variable, 0.0, s, mass, "EARTH").value();
        EXPECT_EQ(jv.a, j.a);
        EXPECT_EQ(jv.da_dr, j.da_dr);

        // Cr: the acceleration per unit coefficient.
        const Vec3 at_one = acceleration(SRP{area, mass, 1.0, {}}, 0.0, s, "EARTH").value();
        EXPECT_EQ(acceleration_sensitivity(SRP{area, mass, 0.0, {}}, SensParameter::Cr, 0.0, s, "EARTH").value(),
                  at_one);
        EXPECT_EQ(acceleration_sensitivity(SRP{area, mass, 2.0, {}}, SensParameter::Cr, 0.0, s, "EARTH").value(),
                  at_one);
    }
}

TEST(SolarRadiationPressure, VariableMassPartialInTheSixtyFourState) {
    const Vec3 sun{30000.0, -20000.0, 10000.0};
    auto cache = still_bodies({{"SUN", sun}});
    const ForceList forces{PointMass{GM_EARTH}, SRPVariableMass{40.0, 1.3, {}}};
    const State7 x{6800.0, 1200.0, -400.0, -1.1, 7.2, 0.9, 950.0};
    const ThrustParams thrust{0.4, 2500.0, 0.7, {}};
    State64 y{}, y_mass{};
    std::copy(x.begin(), x.end(), y.begin());
    for (int i = 0; i < 6; ++i) y[7 + i * 7] = 1.0;
    y_mass = y;
    y_mass[43 + 6 * 3] = 1.0;  // S has a mass row: S' picks up the mass column of A
    auto base = augmented_eom_64d(forces, "EARTH", 0.0, y, thrust, 0.6, -0.3).value();
    auto with_mass = augmented_eom_64d(forces, "EARTH", 0.0, y_mass, thrust, 0.6, -0.3).value();
    const ThrustParams t7 = thrust_params({0.7, 0.6, -0.3}, 0.4, 2500.0);
    const double h = 1e-2;
    State7 p = x, m = x;
    p[6] += h;
    m[6] -= h;
    const State7 fp = augmented_eom_7d(forces, "EARTH", 0.0, p, t7).value();
    const State7 fm = augmented_eom_7d(forces, "EARTH", 0.0, m, t7).value();
    for (int i = 3; i < 6; ++i) {
        const double reference = (fp[i] - fm[i]) / (2 * h);
        ASSERT_NE(reference, 0.0);
        EXPECT_NEAR(with_mass[43 + i * 3] - base[43 + i * 3], reference, 1e-6 * std::abs(reference)) << i;
    }
}

// ---- drag ----

TEST(Drag, DensityRowsAndScaleHeights) {
    for (std::size_t i = 0; i + 1 < ATMOSPHERE_TABLE.size(); ++i) {
        const AtmosphereRow &row = ATMOSPHERE_TABLE[i], &next = ATMOSPHERE_TABLE[i + 1];
        EXPECT_EQ(row.H, (next.h0 - row.h0) / std::log(row.rho0 / next.rho0)) << i;
        // At a boundary the row's own base density.
        EXPECT_EQ(exponential_atmosphere_density(next.h0, 150.0, 15.0), next.rho0) << i;
    }
    struct Case {
        double h, f107, ap, expected;
    } cases[] = {
        {450.0, 150.0, 15.0, 2.803e-12 * std::exp(-50.0 / 59.462355295564535)},
        {999.9, 150.0, 15.0, 4.39e-15 * std::exp(-99.9 / 117.8426073097403)},
        {1000.0, 150.0, 15.0, 0.0},
        {2.0e4, 150.0, 15.0, 0.0},
        {-50.0, 150.0, 15.0, 1.225},
        {std::nan(""), 150.0, 15.0, 1.225},
        {0.0, 300.0, 30.0, 1.225 * 1.5 * 1.1},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(exponential_atmosphere_density(c.h, c.f107, c.ap), c.expected, 1e-15 * c.expected) << c.h;
    EXPECT_NEAR(exponential_atmosphere_density(450.0, 300.0, 30.0) / exponential_atmosphere_density(450.0, 150.0, 15.0),
                1.65, 1e-15);
}

namespace {

// ITRF93 -> J2000 as a turn by w t about z after a fixed tilt about x.
Mat3 earth_rotation(double t) {
    const double w = 7.292115e-5, tilt = 0.4, a = w * t;
    const double c = std::cos(a), s = std::sin(a), ct = std::cos(tilt), st = std::sin(tilt);
    // R = Rx(tilt) * Rz(a), vectors of ITRF93 into J2000
    return {c, -s, 0.0, ct * s, ct * c, -st, st * s, st * c, ct};
}

Vec3 drag_in_frame(const State6& s, double cd, double area, double mass, double f107, double ap) {
    const Vec3 r{s[0], s[1], s[2]}, v{s[3], s[4], s[5]};
    const double rho = exponential_atmosphere_density(norm(r) - 6378.1363, f107, ap);
    const double k = -0.5 * rho * (cd * area / mass) * 1000.0 * norm(v);
    return {k * v[0], k * v[1], k * v[2]};
}

}  // namespace

TEST(Drag, IdentityAndRotatedFramesAgainstTheFormulaInFrame) {
    const State6 leo{6778.1363, 0.0, 0.0, 0.0, 7.6, 0.0};
    {
        auto cache = still_bodies({}, {{"ITRF93", "ITRF93_COPY", [](double) {
                                            return Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1};
                                        }}});
        const Vec3 a = drag_accel(0.0, leo, 10.0, 1000.0, 2.2, 150.0, 15.0, "ITRF93_COPY").value();
        EXPECT_EQ(a[1], -1.7809140799999996e-09);
        EXPECT_EQ(a[0], 0.0);
        EXPECT_EQ(a[2], 0.0);
    }
    auto cache = still_bodies({}, {{"ITRF93", "J2000", earth_rotation}});
    const State6 states[] = {
        {6778.1363, 0.0, 0.0, 0.0, 7.6, 0.0},
        {-3000.0, 5500.0, 2400.0, -5.1, -3.2, 4.0},
        {100.0, -200.0, 6300.0, 7.0, 1.0, 0.1},  // below the surface: the 0 km row
        {7400.0, 0.0, 0.0, 0.0, 0.0, 0.0},       // at rest
        {7378.2, 0.0, 0.0, 0.0, 7.3, 0.0},       // 1000 km up
    };
    for (const State6& s : states)
        for (double t : {0.0, 4200.0}) {  // on the cache's knots: the rotation as sampled
            const Vec3 a = drag_accel(t, s, 10.0, 900.0, 2.1, 180.0, 25.0, "J2000").value();
            const Vec3 expected = drag_in_frame(s, 2.1, 10.0, 900.0, 180.0, 25.0);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], expected[i], 1e-13 * norm(expected)) << t;
        }
    EXPECT_EQ(drag_accel(0.0, states[3], 10.0, 900.0, 2.1, 180.0, 25.0, "J2000").value(), Vec3{});
    EXPECT_EQ(drag_accel(0.0, states[4], 10.0, 900.0, 2.1, 180.0, 25.0, "J2000").value(), Vec3{});
    // Mass 0 is not checked: the acceleration is not finite.
    EXPECT_FALSE(std::isfinite(drag_accel(0.0, states[1], 10.0, 0.0, 2.1, 180.0, 25.0, "J2000").value()[0]));
    EXPECT_EQ(drag_accel(0.0, states[1], 10.0, 900.0, 2.1, 180.0, 25.0, "EME").error().message,
              "ephem cache key not registered: frame (ITRF93, EME)");
}

TEST(Drag, JacobianAgainstDifferencesAndTheCdSensitivity) {
    auto cache = still_bodies({}, {{"ITRF93", "J2000", earth_rotation}});
    const Drag term{10.0, 900.0, 2.1, "J2000", 180.0, 25.0};
    for (const State6& s : {State6{-3000.0, 5500.0, 2400.0, -5.1, -3.2, 4.0}, State6{6700.0, 0, 0, 0, 7.7, 0.2}}) {
        auto j = acceleration_and_jacobian(term, 1200.0, s, std::nullopt, "EARTH").value();
        EXPECT_EQ(j.a, acceleration(term, 1200.0, s, "EARTH").value());
        // Independent differences of the formula in frame, at larger steps, on a knot of the cache.
        const double hs[6] = {1e-2, 1e-2, 1e-2, 1e-5, 1e-5, 1e-5};
        for (int k = 0; k < 6; ++k) {
            State6 p = s, m = s;
            p[k] += hs[k];
            m[k] -= hs[k];
            const Vec3 ap = drag_in_frame(p, 2.1, 10.0, 900.0, 180.0, 25.0);
            const Vec3 am = drag_in_frame(m, 2.1, 10.0, 900.0, 180.0, 25.0);
            const Mat3& block = k < 3 ? j.da_dr : j.da_dv;
            for (int i = 0; i < 3; ++i) {
                const double reference = (ap[i] - am[i]) / (2 * hs[k]);
                const double scale = k < 3 ? norm(j.a) / 50.0 : norm(j.a) / 7.0;  // per km, per km/s
                EXPECT_NEAR(block[i * 3 + k % 3], reference, 1e-6 * std::abs(reference) + 1e-6 * scale) << i << k;
            }
        }
        const Vec3 at_one = acceleration(Drag{10.0, 900.0, 1.0, "J2000", 180.0, 25.0}, 1200.0, s, "EARTH").value();
        const Vec3 per_cd = acceleration_sensitivity(term, SensParameter::Cd, 1200.0, s, "EARTH").value();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(per_cd[i], at_one[i], 1e-15 * norm(at_one));
        EXPECT_EQ(acceleration_sensitivity(Drag{10.0, 900.0, 0.0, "J2000", 180.0, 25.0}, SensParameter::Cd, 1200.0, s,
                                           "EARTH")
                      .value(),
                  at_one);
    }
}

namespace {

std::string fixture(const char* name) {
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "kernels" / name).string();
}

}  // namespace

TEST(Drag, WithKernelsAndNoCacheAJacobianMakesThirteenCalls) {
    if (!std::filesystem::exists(std::filesystem::read_symlink("/proc/self/exe").parent_path() / ORVIK_CSPICE_FILE))
        GTEST_SKIP() << "no toolkit copy";
    spice::install_toolkit(nullptr);
    spice::clear_ephem_cache();
    const std::string pck = fixture("itrf93.tpc");
    ASSERT_TRUE(spice::spice_furnsh(pck).has_value());
    const std::uint64_t before = spice_ffi::ffi_call_count();
    auto j = drag_jacobian(100.0, {-3000.0, 5500.0, 2400.0, -5.1, -3.2, 4.0}, 10.0, 900.0, 2.1, 150.0, 15.0, "J2000");
    EXPECT_TRUE(j.has_value()) << j.error().message;
    EXPECT_EQ(spice_ffi::ffi_call_count() - before, 13u);
    ASSERT_TRUE(spice::spice_unload(pck).has_value());
}

// ---- relativity ----

namespace {

Relativistic relativity(bool s, bool lt, bool ds) {
    return Relativistic{"EARTH", "SUN", GM_EARTH, 132712440041.93938, s, lt, ds, std::nullopt, std::nullopt, 1.0};
}

Vec3 lense_thirring(const Vec3& r, const Vec3& v, const Vec3& J, double gm) {
    const double rn = norm(r);
    const Vec3 h = cross(r, v), vj = cross(v, J);
    Vec3 a;
    for (int i = 0; i < 3; ++i)
        a[i] = 2.0 * gm / (C2 * std::pow(rn, 3)) * (3.0 / (rn * rn) * dot(r, J) * h[i] + vj[i]);
    return a;
}

// Body -> J2000 state transformation of a frame turning at rate w about an axis tilted by `tilt`
// about x: R(t) = Rx(tilt) Rz(w t), its rate below it.
std::array<double, 36> turning_sxform(double t, double w, double tilt) {
    const double a = w * t, c = std::cos(a), s = std::sin(a), ct = std::cos(tilt), st = std::sin(tilt);
    const Mat3 R{c, -s, 0.0, ct * s, ct * c, -st, st * s, st * c, ct};
    const Mat3 Rdot{-w * s, -w * c, 0.0, ct * w * c, -ct * w * s, 0.0, st * w * c, -st * w * s, 0.0};
    std::array<double, 36> T{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            T[i * 6 + j] = T[(i + 3) * 6 + j + 3] = R[i * 3 + j];
            T[(i + 3) * 6 + j] = Rdot[i * 3 + j];
        }
    return T;
}

}  // namespace

TEST(Relativity, SchwarzschildOnACircularOrbitIsRadial) {
    for (double r : {7000.0, 42164.0}) {
        const double v = std::sqrt(GM_EARTH / r);
        const State6 s{r / std::sqrt(2.0), r / std::sqrt(2.0), 0.0, -v / std::sqrt(2.0), v / std::sqrt(2.0), 0.0};
        const Vec3 a = relativistic_accel(relativity(true, false, false), 0.0, s).value();
        const double expected = 3.0 * GM_EARTH * GM_EARTH / (C2 * r * r * r);
        EXPECT_NEAR(norm(a), expected, 1e-13 * expected);
        EXPECT_NEAR(dot(unit(a), unit({s[0], s[1], s[2]})), 1.0, 1e-15);
        Relativistic scaled = relativity(true, false, false);
        scaled.schwarzschild_scale = 0.0;
        EXPECT_EQ(relativistic_accel(scaled, 0.0, s).value(), Vec3{});
    }
}

TEST(Relativity, AllFlagsOffLookUpNothing) {
    spice::clear_ephem_cache();
    spice::StrictEphemCacheScope strict;  // any lookup would fail here
    Relativistic off = relativity(false, false, false);
    off.body = "PHOBOS";
    auto a = relativistic_accel(off, 0.0, {7000, 0, 0, 0, 7.5, 0});
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(orvik::testing::same_bits(*a, Vec3{}));
    // de Sitter without a source body contributes nothing and looks nothing up.
    Relativistic no_source = relativity(false, false, true);
    no_source.source_body.reset();
    EXPECT_EQ(relativistic_accel(no_source, 0.0, {7000, 0, 0, 0, 7.5, 0}).value(), Vec3{});
    no_source = relativity(false, false, true);
    no_source.source_gm.reset();
    EXPECT_EQ(relativistic_accel(no_source, 0.0, {7000, 0, 0, 0, 7.5, 0}).value(), Vec3{});
}

TEST(Relativity, LenseThirringFromAGivenSpinAndFromTheBodyFrame) {
    const Vec3 J{0.0, 0.0, 980.0};
    Relativistic term = relativity(false, true, false);
    term.spin = J;
    // On the equator r.J = 0: 2 gm/(c^2 r^3) v x J; over the pole r x v and J both count.
    const State6 states[] = {{7000.0, 0.0, 0.0, 0.0, 7.5, 0.0}, {0.0, 0.0, 7000.0, 7.5, 0.0, 0.0},
                             {3000.0, -4000.0, 5000.0, 1.0, 6.0, -2.0}};
    {
        const Vec3 a = relativistic_accel(term, 0.0, states[0]).value();
        const double k = 2.0 * GM_EARTH / (C2 * std::pow(7000.0, 3));
        EXPECT_NEAR(a[0], k * 7.5 * 980.0, 1e-15 * k * 7.5 * 980.0);
        EXPECT_EQ(a[1], 0.0);
        EXPECT_EQ(a[2], 0.0);
    }
    for (const State6& s : states) {
        const Vec3 a = relativistic_accel(term, 0.0, s).value();
        const Vec3 expected = lense_thirring({s[0], s[1], s[2]}, {s[3], s[4], s[5]}, J, GM_EARTH);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], expected[i], 1e-14 * norm(expected));
    }

    // Without a spin: 0.4 R^2 w along the frame's z axis, here tilted by 0.3 rad about x.
    const double w = 7.292115e-5, tilt = 0.3;
    auto cache = spice::ScopedEphemCache(spice::analytic_ephem_cache(
        spice::t_grid(0.0, 86400.0, 60.0).value(), {}, {},
        {{"ITRF93", "J2000", [&](double t) { return turning_sxform(t, w, tilt); }},
         {"IAU_EARTH", "J2000", [&](double t) { return turning_sxform(t, 2.0 * w, 0.0); }}}));
    const double J0 = 0.4 * 6378.1363 * 6378.1363 * w;
    EXPECT_NEAR(J0, 1187.0, 1.0);
    const Vec3 tilted{0.0, -std::sin(tilt) * J0, std::cos(tilt) * J0};
    Relativistic derived = relativity(false, true, false);
    for (const State6& s : states) {
        const Vec3 a = relativistic_accel(derived, 5000.0, s).value();
        const Vec3 expected = lense_thirring({s[0], s[1], s[2]}, {s[3], s[4], s[5]}, tilted, GM_EARTH);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], expected[i], 1e-10 * norm(expected)) << i;
    }

    // A body without built-in radius: refused, or with a radius read from IAU_EARTH.
    Relativistic phobos = relativity(false, true, false);
    phobos.body = "PHOBOS";
    EXPECT_EQ(relativistic_accel(phobos, 5000.0, states[2]).error().message,
              "no default body radius for PHOBOS; provide override");
    EXPECT_EQ(acceleration(phobos, 5000.0, states[2], "EARTH").error(),
              "Failed(\"no default body radius for PHOBOS; provide override\")");
    phobos.radius = 11.1;
    const Vec3 a = relativistic_accel(phobos, 5000.0, states[2]).value();
    const Vec3 expected = lense_thirring({states[2][0], states[2][1], states[2][2]},
                                         {states[2][3], states[2][4], states[2][5]},
                                         {0.0, 0.0, 0.4 * 11.1 * 11.1 * 2.0 * w}, GM_EARTH);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], expected[i], 1e-10 * norm(expected)) << i;
    // SUN, MARS and JUPITER read IAU_EARTH too; the MOON its principal axes.
    for (const char* body : {"SUN", "MARS", "JUPITER"}) {
        Relativistic other = relativity(false, true, false);
        other.body = body;
        EXPECT_TRUE(relativistic_accel(other, 5000.0, states[2]).has_value()) << body;
    }
    Relativistic moon = relativity(false, true, false);
    moon.body = "MOON";
    EXPECT_EQ(relativistic_accel(moon, 5000.0, states[2]).error().message,
              "ephem cache key not registered: sxform (MOON_PA, J2000)");
}

TEST(Relativity, StrictModeErrorNamesTheIauEarthKey) {
    auto cache = still_bodies({{"SUN", SUN_X}});
    spice::StrictEphemCacheScope strict;
    Relativistic phobos = relativity(false, true, false);
    phobos.body = "PHOBOS";
    phobos.radius = 11.1;
    EXPECT_EQ(relativistic_accel(phobos, 0.0, {7000, 0, 0, 0, 7.5, 0}).error().message,
              "ephem cache key not registered: sxform (IAU_EARTH, J2000)");
}

TEST(Relativity, DeSitterAgainstTheTripleProductWithAnalyticStates) {
    // Barycentric Earth and Sun moving in straight lines.
    auto earth = [](double t) { return std::array<double, 6>{1.2e8 + 3.0 * t, 8.0e7 - 24.0 * t, 3.5e7 - 10.0 * t,
                                                             3.0, -24.0, -10.0}; };
    auto sun = [](double t) { return std::array<double, 6>{-7.0e5 + 0.01 * t, 1.0e5, 2.0e4 - 0.005 * t, 0.01, 0.0,
                                                           -0.005}; };
    auto cache = spice::ScopedEphemCache(
        spice::analytic_ephem_cache(spice::t_grid(0.0, 86400.0, 600.0).value(),
                                    {{"EARTH", "SOLAR SYSTEM BARYCENTER", earth},
                                     {"SUN", "SOLAR SYSTEM BARYCENTER", sun}}));
    const double t = 12345.0, gm_sun = 132712440041.93938;
    const State6 s{7000.0, -2000.0, 1500.0, 1.0, 7.0, -0.5};
    const Vec3 a = relativistic_accel(relativity(false, false, true), t, s).value();
    const auto e = earth(t), o = sun(t);
    const Vec3 R{e[0] - o[0], e[1] - o[1], e[2] - o[2]}, V{e[3] - o[3], e[4] - o[4], e[5] - o[5]};
    const Vec3 v{s[3], s[4], s[5]};
    const double Rn = norm(R);
    Vec3 g;
    for (int i = 0; i < 3; ++i) g[i] = -gm_sun * R[i] / (C2 * Rn * Rn * Rn);
    // 2 (1.5 (V x g)) x v = 3 (g (V.v) - V (g.v))
    for (int i = 0; i < 3; ++i) {
        const double expected = 3.0 * (g[i] * dot(V, v) - V[i] * dot(g, v));
        EXPECT_NEAR(a[i], expected, 1e-12 * norm(g) * norm(V) * norm(v)) << i;
    }
    ASSERT_GT(norm(a), 0.0);
    // All three parts add.
    Relativistic all = relativity(true, true, true);
    all.spin = Vec3{0.0, 0.0, 980.0};
    const Vec3 sum = relativistic_accel(all, t, s).value();
    const Vec3 parts[] = {relativistic_accel(relativity(true, false, false), t, s).value(),
                          lense_thirring({s[0], s[1], s[2]}, v, {0.0, 0.0, 980.0}, GM_EARTH), a};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sum[i], parts[0][i] + parts[1][i] + parts[2][i], 1e-14 * norm(sum));
}
