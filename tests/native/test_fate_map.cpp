/*
 * Checks the building blocks of the restricted-problem fate map. Positions from
 * kepler_body_position are compared with an independent bisection solution of Kepler's equation. A
 * model with circular, unrotated orbits checks that each body advances at the mean motion of the
 * summed GM. The geocentric right-hand side is probed by central differences along a direction δ,
 * to check that its tangent rows carry the gravity gradient. The propagation driver is checked for
 * the exact messages it gives on a bad tolerance and on an oversized output count.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>

#include "core/restricted/fate_map.hpp"
#include "core/restricted/fate_map_model.hpp"

using namespace orvik;

namespace {

// GMs are in km³/s², with distances in km.
constexpr double GE = 398600.4418, GM_MOON = 4902.800066, GM_SUN = 1.32712440018e11;
// The fields start with GM, the semi-major axis in km and the eccentricity, followed by four
// angles in radians.
constexpr KeplerBody MOON{GM_MOON, 384400.0, 0.0549, 0.0898, 0.4, 1.1, 2.0};
constexpr KeplerBody SUN{GM_SUN, 149597870.7, 0.0167086342, 0.409, 0.0, 1.8, 0.3};

// The position from a bisection solve of Kepler's equation and the rotation R3(Ω)·R1(i)·R3(ω).
Vec3 reference_position(const KeplerBody& b, double t, double mu) {
    // Mean motion is n = sqrt(μ/a³), and remainder wraps the mean anomaly into [−π, π].
    const double n = std::sqrt(mu / (b.a_km * b.a_km * b.a_km));
    const double M = std::remainder(n * t + b.m0_rad, 2 * std::numbers::pi);
    // Since E − M = e·sin E and e < 1, the root lies within 1 of M, so this bracket holds it. f(E)
    // = E − e·sin E − M is increasing, so a negative value at mid moves lo up.
    double lo = M - 1.0, hi = M + 1.0;
    // 200 halvings of a width-2 bracket go far below double resolution, so the midpoint stops
    // changing long before the loop ends.
    for (int k = 0; k < 200; ++k) {
        double mid = 0.5 * (lo + hi);
        (mid - b.ecc * std::sin(mid) - M < 0 ? lo : hi) = mid;
    }
    const double E = 0.5 * (lo + hi);
    // Perifocal position: x = a(cos E − e), y = a·sqrt(1 − e²)·sin E.
    const double p[3] = {b.a_km * (std::cos(E) - b.ecc), b.a_km * std::sqrt(1 - b.ecc * b.ecc) * std::sin(E), 0.0};
    auto r3 = [](double a, const double v[3], double out[3]) {
        out[0] = std::cos(a) * v[0] - std::sin(a) * v[1];
        out[1] = std::sin(a) * v[0] + std::cos(a) * v[1];
        out[2] = v[2];
    };
    // The rotations apply right to left: ω about z, then i about x, then Ω about z.
    double u[3], w[3], out[3];
    r3(b.argp_rad, p, u);
    w[0] = u[0];
    w[1] = std::cos(b.inc_rad) * u[1] - std::sin(b.inc_rad) * u[2];
    w[2] = std::sin(b.inc_rad) * u[1] + std::cos(b.inc_rad) * u[2];
    r3(b.raan_rad, w, out);
    return {out[0], out[1], out[2]};
}

TEST(FateMap, KeplerBodyPositionMatchesAnIndependentSolution) {
    for (const KeplerBody& body : {MOON, SUN})
        for (double t : {0.0, 3.7e5, 2.2e6, 4.0e7}) {
            // The tolerance 1e-11·a is about 1.5e-3 km for the Sun and about 4e-6 km for the Moon.
            const Vec3 got = kepler_body_position(body, t, GE + body.gm);
            const Vec3 want = reference_position(body, t, GE + body.gm);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-11 * body.a_km) << t;
        }
}

// Each body turns at its two-body relative rate sqrt((earth_gm + gm)/a³): the Sun once a year (with
// the Earth's GM alone, once in 577 years), the Moon 0.6 % faster than with the Earth's GM alone.
TEST(FateMap, BodiesMoveAtTheirTwoBodyRate) {
    // The eccentricity and every angle are zero, so each body starts on +x and its angle from x is
    // just n·t.
    FateMapModel model{GE, {GM_MOON, 384400.0, 0, 0, 0, 0, 0}, KeplerBody{GM_SUN, 149597870.7, 0, 0, 0, 0, 0},
                       6378.137, 1737.4, 1.5e6, 61500.0, 86400.0, 2, true};
    const FateMapDynamics dyn(model);
    const double year = 365.25636 * 86400.0;
    // The month uses GE + GM_MOON, so after half of it the Moon's angle is π. atan2 may return ±π,
    // hence the abs. The year is a fixed constant, so the Sun is only checked to 1e-4 rad.
    const double month = 2 * std::numbers::pi * std::sqrt(std::pow(384400.0, 3) / (GE + GM_MOON));
    const Vec3 sun = dyn.sun->orbit.position(year / 4), moon = dyn.moon.orbit.position(month / 2);
    EXPECT_NEAR(std::atan2(sun[1], sun[0]), std::numbers::pi / 2, 1e-4);
    EXPECT_NEAR(std::abs(std::atan2(moon[1], moon[0])), std::numbers::pi, 1e-9);
}

// Rows 9-11 of the right-hand side are the gravity gradient applied to δ: against central
// differences of the acceleration, near the Moon and far from everything.
TEST(FateMap, TangentRowsAreTheGradientOfTheAcceleration) {
    FateMapModel model{GE, MOON, SUN, 6378.137, 1737.4, 1.5e6, 61500.0, 86400.0, 2, true};
    const FateMapDynamics dyn(model);
    const double t = 5.0e5;
    const Vec3 rm = dyn.moon.orbit.position(t);
    const Vec3 positions[] = {{7000.0, -300.0, 1200.0}, {rm[0] + 5000.0, rm[1] - 3000.0, rm[2] + 800.0},
                              {9.0e5, 4.0e5, -2.0e5}};
    const double delta[3] = {0.3, -0.7, 0.5};
    for (const Vec3& r : positions) {
        // Slots 0-2 hold the position, 6-8 the tangent δ and 9-11 its rate. The velocity stays
        // zero.
        FateState s{}, ds, plus, minus;
        for (int i = 0; i < 3; ++i) {
            s[i] = r[i];
            s[6 + i] = delta[i];
            s[9 + i] = 0.1 * (i + 1);
        }
        geocentric_fate_rhs(dyn, t, s, ds);
        // h scales with distance: 1e-3 at 7000 km, and about 0.14 at the far point, which is about
        // 1.0e6 km out.
        const double h = 1e-3 * std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) / 7000.0;
        FateState sp = s, sm = s;
        for (int i = 0; i < 3; ++i) {
            sp[i] += h * delta[i];
            sm[i] -= h * delta[i];
        }
        geocentric_fate_rhs(dyn, t, sp, plus);
        geocentric_fate_rhs(dyn, t, sm, minus);
        for (int i = 0; i < 3; ++i) {
            // Differencing the acceleration rows 3-5 along δ gives G·δ, which rows 9-11 must
            // match. Rows 6-8 must copy the tangent rate exactly.
            const double fd = (plus[3 + i] - minus[3 + i]) / (2 * h);
            EXPECT_NEAR(ds[9 + i], fd, 1e-7 * std::abs(fd) + 1e-18);
            EXPECT_EQ(ds[6 + i], s[9 + i]);
        }
        EXPECT_EQ(ds[14], 0.0);
        EXPECT_EQ(ds[15], 0.0);
    }
}

TEST(FateMap, DriverRefusesWhatTheBindingRefuses) {
    FateMapModel model{GE, MOON, std::nullopt, 6378.137, 1737.4, 1.5e6, 61500.0, 3600.0, 2, true};
    const State6 x0{7000.0, 0, 0, 0, 7.5, 0};
    // The third argument is the relative tolerance, and the message prints a NaN as "NaN".
    EXPECT_EQ(propagate_geocentric_fate_map(model, x0, std::nan(""), std::nullopt, std::nullopt).error(),
              "rtol must be positive, got NaN");
    // This is one over the cap, and the message shows the cap as 1000000.
    model.n_out = FATE_MAP_MAX_N_OUT + 1;
    EXPECT_EQ(propagate_geocentric_fate_map(model, x0, 1e-9, std::nullopt, std::nullopt).error(),
              "n_out must not exceed 1000000, got 1000001");
}

}  // namespace
