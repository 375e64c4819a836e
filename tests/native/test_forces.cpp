// The force program's evaluation and the controlled equations of motion, on caches made from
// analytic motions: closed forms, central differences of the acceleration, and bit-for-bit
// agreement of serial and parallel runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/forces/evaluate.hpp"
#include "core/forces/gravity_field.hpp"
#include "core/forces/thrust_eom.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/support/parallel.hpp"
#include "test_support.hpp"

using namespace orvik;
using namespace orvik::forces;
using orvik::testing::same_bits;

namespace {

// GMs are in km³/s², with positions in km.
constexpr double GM_EARTH = 398600.4418;
constexpr double GM_MOON = 4902.800066;
constexpr double GM_SUN = 132712440041.93938;

// Straight-line motion: the position at t, then the constant velocity, as six components.
std::array<double, 6> moving(const Vec3& r0, const Vec3& v, double t) {
    return {r0[0] + v[0] * t, r0[1] + v[1] * t, r0[2] + v[2] * t, v[0], v[1], v[2]};
}

const Vec3 MOON0{-250000.0, 290000.0, 30000.0}, MOON_V{-0.7, -0.6, 0.05};
const Vec3 SUN0{1.3e8, -6.0e7, -2.6e7}, SUN_V{12.0, 25.0, 11.0};

Vec3 moon_at(double t) {
    auto s = moving(MOON0, MOON_V, t);
    return {s[0], s[1], s[2]};
}

// ITRF93 -> J2000, turning once a day about z: rotation and state transformation.
std::array<double, 36> earth_sxform(double t) {
    const double w = 7.2921159e-5, c = std::cos(w * t), s = std::sin(w * t);
    const double R[9] = {c, -s, 0, s, c, 0, 0, 0, 1}, Rdot[9] = {-w * s, -w * c, 0, w * c, -w * s, 0, 0, 0, 0};
    std::array<double, 36> T{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // R fills the upper-left and lower-right blocks and Ṙ the lower-left; the upper-right
            // stays zero.
            T[i * 6 + j] = T[(i + 3) * 6 + j + 3] = R[i * 3 + j];
            T[(i + 3) * 6 + j] = Rdot[i * 3 + j];
        }
    return T;
}

std::array<double, 9> earth_rotation(double t) {
    const auto T = earth_sxform(t);
    // Indices 0-2, 6-8 and 12-14 are rows 0-2, columns 0-2 of the 6-wide matrix, which is R.
    return {T[0], T[1], T[2], T[6], T[7], T[8], T[12], T[13], T[14]};
}

// Besides the Earth-centred Moon and Sun, the Earth and the Sun are given relative to the solar
// system barycenter. ITRF93 to J2000 is given both as a rotation and as a state transformation.
// Everything is sampled from 0 to 86400 s every 600 s.
Result<spice::EphemCache> analytic_cache() {
    const Vec3 earth0{-2.6e7, 1.3e8, 5.6e7}, earth_v{-29.0, -5.0, -2.2};
    return spice::analytic_ephem_cache(
        spice::t_grid(0.0, 86400.0, 600.0).value(),
        {{"MOON", "EARTH", [](double t) { return moving(MOON0, MOON_V, t); }},
         {"SUN", "EARTH", [](double t) { return moving(SUN0, SUN_V, t); }},
         {"EARTH", "SOLAR SYSTEM BARYCENTER", [=](double t) { return moving(earth0, earth_v, t); }},
         {"SUN", "SOLAR SYSTEM BARYCENTER", [](double t) { return moving({4e5, -2e5, 1e5}, {0.01, 0.0, 0.0}, t); }}},
        {{"ITRF93", "J2000", earth_rotation}}, {{"ITRF93", "J2000", earth_sxform}});
}

class Forces : public ::testing::Test {
protected:
    // Same pattern as the third-body fixture: strict mode off, then a scoped cache that TearDown
    // drops.
    void SetUp() override {
        spice::set_ephem_cache_strict(false);
        scope_.emplace(analytic_cache());
    }
    void TearDown() override { scope_.reset(); }

private:
    std::optional<spice::ScopedEphemCache> scope_;
};

LowThrust thrust_term(double thrust, Vec3 direction, ThrustFrame frame = ThrustFrame::Inertial,
                      std::optional<double> t_start = std::nullopt, std::optional<double> t_end = std::nullopt) {
    // The first field, 1000.0, acts as a mass in kg: in the tests below, 1 N gives 1e-6 km/s².
    return LowThrust{1000.0, thrust, t_start, t_end, direction, frame};
}

// Lense-Thirring for a body without a built-in radius: fails at every evaluation.
Relativistic relativistic_term() {
    return Relativistic{"PHOBOS", std::nullopt, GM_EARTH, std::nullopt, true, true, false,
                        std::nullopt, std::nullopt, 1.0};
}

// A 7000 km radius with 7.5 km/s along +y, so r and v are perpendicular and the angular momentum
// points along +z.
const State6 LEO{7000.0, 0.0, 0.0, 0.0, 7.5, 0.0};

// Degree 8 about the Earth with the solid tide of the Sun and the Moon (Step 2 included).
GravityField earth_field_with_tides() {
    // 81 = 9² coefficients for degree and order 8, indexed n·9 + m, so C20 sits at 2·9 + 0 = 18.
    // The others get small, distinct pseudo-random values.
    std::vector<double> C(81), S(81);
    for (std::size_t i = 0; i < C.size(); ++i) {
        C[i] = 1e-6 * std::sin(1.7 * static_cast<double>(i) + 0.3);
        S[i] = 1e-6 * std::cos(2.3 * static_cast<double>(i));
    }
    C[0] = 0.0;
    C[18] = -4.84165e-4;  // C20
    // Love numbers are indexed n·5 + m: 0.30 for degree 2 (indices 10-12) and 0.093 for degree 3
    // (indices 15-18).
    std::vector<double> k_love(25, 0.0);
    for (int m = 0; m < 3; ++m) k_love[10 + m] = 0.30;
    for (int m = 0; m < 4; ++m) k_love[15 + m] = 0.093;
    GravityField f{std::move(C), std::move(S), GM_EARTH, 6378.1363, 8, 8, "ITRF93", "J2000", "EARTH", "EARTH",
                   TideMode::Solid, std::move(k_love), std::vector<double>{-0.00087, -0.00079, -0.00057, 0, 0}, {}};
    // prepare_recursion runs on the finished field, after every coefficient is in place.
    prepare_recursion(f);
    return f;
}

}  // namespace

// At r = (1, 0, 0) with μ = 1: a = −r/r³ = (−1, 0, 0) and da/dr = μ(3rrᵀ − r²I)/r⁵ = diag(2, −1,
// −1). A point mass has no velocity dependence, so da_dv is zero.
TEST(ForceEvaluation, PointMassLawJacobianAndFloor) {
    const CompiledForce unit = PointMass{1.0};
    auto j = acceleration_and_jacobian(unit, 0.0, {1, 0, 0, 0, 0, 0}, std::nullopt, "EARTH").value();
    EXPECT_EQ(j.a, (Vec3{-1.0, 0.0, 0.0}));
    EXPECT_EQ(j.da_dr, (Mat3{2, 0, 0, 0, -1, 0, 0, 0, -1}));
    EXPECT_EQ(j.da_dv, Mat3{});
    EXPECT_EQ(acceleration(unit, 0.0, {1, 0, 0, 0, 0, 0}, "EARTH").value(), j.a);

    // Inside the floor the distance is 1e-6 km, not |r|.
    auto floored = acceleration(unit, 0.0, {1e-7, 0, 0, 0, 0, 0}, "EARTH").value();
    // |r| = 1e-7 is replaced by 1e-6, so a_x = −1e-7/1e-18 = −1e11.
    EXPECT_DOUBLE_EQ(floored[0], -1e11);

    // Away from the axes: against central differences of the acceleration.
    const CompiledForce earth = PointMass{GM_EARTH};
    const State6 s{6000.0, -2500.0, 1800.0, 1.0, 2.0, 3.0};
    auto g = acceleration_and_jacobian(earth, 0.0, s, std::nullopt, "EARTH").value();
    // |s| is about 6745 km, so GM/6800³ sets the size of the gradient entries for the tolerance.
    const double h = 1e-3, scale = GM_EARTH / std::pow(6800.0, 3);
    for (int jx = 0; jx < 3; ++jx) {
        State6 p = s, m = s;
        p[jx] += h;
        m[jx] -= h;
        auto ap = acceleration(earth, 0.0, p, "EARTH").value(), am = acceleration(earth, 0.0, m, "EARTH").value();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(g.da_dr[i * 3 + jx], (ap[i] - am[i]) / (2 * h), 1e-8 * scale);
    }
}

TEST(ForceEvaluation, LowThrustMagnitudeWindowAndZeroThrust) {
    const State6 s = LEO;
    // Zero thrust never looks at the direction.
    EXPECT_EQ(acceleration(thrust_term(0.0, {0, 0, 0}), 0.0, s, "EARTH").value(), Vec3{});
    // The direction (0, 0, 2) is normalised, so 1 N on 1000 kg gives 1e-6 km/s² along z.
    EXPECT_EQ(acceleration(thrust_term(1.0, {0, 0, 2}), 0.0, s, "EARTH").value(), (Vec3{0, 0, 1e-6}));
    EXPECT_EQ(acceleration(thrust_term(1.0, {0, 0, 0}), 0.0, s, "EARTH").error(), "thrust direction must be non-zero");

    const CompiledForce pulse = thrust_term(1.0, {1, 0, 0}, ThrustFrame::Inertial, 10.0, 20.0);
    // The window is half-open: thrust is on at t_start = 10 and at 19.999, and off at t_end = 20
    // and before 10.
    for (auto [t, on] : {std::pair{10.0, true}, {19.999, true}, {20.0, false}, {9.0, false}}) {
        auto a = acceleration(pulse, t, s, "EARTH").value();
        EXPECT_EQ(a[0], on ? 1e-6 : 0.0) << t;
    }
}

TEST(ForceEvaluation, ThrustDirectionFrames) {
    // With LEO, r = 7000 x̂ and v = 7.5 ŷ. VNB has V = ŷ, N = r×v/|r×v| = ẑ and B = V×N = x̂. LVLH
    // has R = x̂, W = ẑ and along-track W×R = ŷ. When v is parallel to r, the along-track
    // direction follows v.
    struct Case {
        ThrustFrame frame;
        Vec3 d;
        State6 state;
        Vec3 expected_unit;
    } cases[] = {
        {ThrustFrame::Vnb, {1, 0, 0}, LEO, {0, 1, 0}},   // along the velocity
        {ThrustFrame::Vnb, {0, 1, 0}, LEO, {0, 0, 1}},   // orbit normal
        {ThrustFrame::Vnb, {0, 0, 1}, LEO, {1, 0, 0}},   // binormal V x N
        {ThrustFrame::Lvlh, {1, 0, 0}, LEO, {1, 0, 0}},  // radial
        {ThrustFrame::Lvlh, {0, 1, 0}, LEO, {0, 1, 0}},  // along-track W x R
        {ThrustFrame::Lvlh, {0, 0, 1}, LEO, {0, 0, 1}},  // orbit normal
        {ThrustFrame::Lvlh, {0, 1, 0}, {7000, 0, 0, 3, 0, 0}, {1, 0, 0}},  // radial motion: along v
    };
    for (const Case& c : cases) {
        auto a = acceleration(thrust_term(1.0, c.d, c.frame), 0.0, c.state, "EARTH").value();
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], 1e-6 * c.expected_unit[i], 1e-21) << i;
    }
    struct Failure {
        ThrustFrame frame;
        Vec3 d;
        State6 state;
        const char* message;
    } failures[] = {
        {ThrustFrame::Vnb, {1, 0, 0}, {7000, 0, 0, 0, 0, 0}, "VNB frame requires non-zero velocity"},
        {ThrustFrame::Vnb, {1, 0, 0}, {7000, 0, 0, 2, 0, 0}, "VNB frame requires non-zero angular momentum"},
        {ThrustFrame::Lvlh, {1, 0, 0}, {0, 0, 0, 0, 7.5, 0}, "LVLH frame requires non-zero position"},
        {ThrustFrame::Lvlh, {1, 0, 0}, {7000, 0, 0, 0, 0, 0}, "LVLH frame requires non-zero velocity"},
        // Radial motion drops the third component, leaving nothing.
        {ThrustFrame::Lvlh, {0, 0, 1}, {7000, 0, 0, 3, 0, 0}, "thrust direction must be non-zero"},
    };
    // Each degenerate state gives its own message: no velocity, velocity parallel to r so r×v = 0,
    // no position, or an LVLH direction whose only part vanishes.
    for (const Failure& f : failures)
        EXPECT_EQ(acceleration(thrust_term(1.0, f.d, f.frame), 0.0, f.state, "EARTH").error(), f.message);
}

TEST(ForceEvaluation, LowThrustJacobianIsCentralDifferencesInPositionAndVelocity) {
    // VNB thrust depends on r and v; compare rule B with differences at much larger steps.
    const CompiledForce term = thrust_term(20.0, {0.3, 0.5, -0.2}, ThrustFrame::Vnb);
    const State6 s{6800.0, 1200.0, -400.0, -1.1, 7.2, 0.9};
    auto j = acceleration_and_jacobian(term, 0.0, s, std::nullopt, "EARTH").value();
    EXPECT_EQ(j.a, acceleration(term, 0.0, s, "EARTH").value());
    // Steps are 1e-2 km in position and 1e-5 km/s in velocity; k % 3 picks the column inside the
    // block for k.
    const double hs[6] = {1e-2, 1e-2, 1e-2, 1e-5, 1e-5, 1e-5};
    for (int k = 0; k < 6; ++k) {
        State6 p = s, m = s;
        p[k] += hs[k];
        m[k] -= hs[k];
        auto ap = acceleration(term, 0.0, p, "EARTH").value(), am = acceleration(term, 0.0, m, "EARTH").value();
        const Mat3& block = k < 3 ? j.da_dr : j.da_dv;
        for (int i = 0; i < 3; ++i) {
            const double reference = (ap[i] - am[i]) / (2 * hs[k]);
            EXPECT_NEAR(block[i * 3 + k % 3], reference, 1e-6 * std::abs(reference) + 1e-18) << i << k;
        }
    }
}

TEST(ForceEvaluation, EmptyListAndNextThrustWindowEvent) {
    const ForceList none;
    // An empty list sums to exactly +0.0 in every entry, checked bit for bit.
    EXPECT_EQ(compute_total_acceleration(none, 0.0, LEO, "EARTH").value(), Vec3{});
    auto j = total_acceleration_and_jacobian(none, 0.0, LEO, "EARTH").value();
    EXPECT_TRUE(same_bits(j.a, Vec3{}) && same_bits(j.da_dr, Mat3{}) && same_bits(j.da_dv, Mat3{}));

    const ForceList forces{PointMass{1.0}, thrust_term(1.0, {1, 0, 0}, ThrustFrame::Inertial, 10.0, 20.0),
                           thrust_term(1.0, {1, 0, 0}), thrust_term(1.0, {1, 0, 0}, ThrustFrame::Inertial, 15.0, 25.0)};
    struct Case {
        double t0, t1;
        std::optional<double> event;
    } cases[] = {{10, 30, 15}, {0, 14, 10}, {15, 22, 20}, {20, 30, 25}, {25, 30, std::nullopt}, {0, 10, 10}};
    for (const Case& c : cases) EXPECT_EQ(next_thrust_window_event(forces, c.t0, c.t1), c.event) << c.t0;

    // -0 precedes +0 in the total order.
    const ForceList zeros{thrust_term(1.0, {1, 0, 0}, ThrustFrame::Inertial, 0.0, 5.0),
                          thrust_term(1.0, {1, 0, 0}, ThrustFrame::Inertial, -0.0, 5.0)};
    // Both windows start at zero, one of them at −0.0, and the returned event carries the sign
    // bit.
    auto event = next_thrust_window_event(zeros, -1.0, 1.0);
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::signbit(*event));
}

TEST(ForceEvaluation, SensitivitiesAndMassRules) {
    const State6 s = LEO;
    struct Case {
        CompiledForce term;
        SensParameter parameter;
        std::string message;
    } cases[] = {
        {PointMass{1.0}, SensParameter::Cr, "force does not support sensitivity parameter Cr"},
        {SRPVariableMass{1.0, 1.3, {}}, SensParameter::Cr, "force does not support sensitivity parameter Cr"},
        {SRP{1.0, 500.0, 1.3, {}}, SensParameter::Cd, "force does not support sensitivity parameter Cd"},
        {Drag{1.0, 500.0, 2.2, "J2000", 150.0, 15.0}, SensParameter::Cr,
         "force does not support sensitivity parameter Cr"},
    };
    // Each kind rejects a parameter it has no model for, and every rejection uses the same message
    // form.
    for (const Case& c : cases) EXPECT_EQ(acceleration_sensitivity(c.term, c.parameter, 0.0, s, "EARTH").error(), c.message);

    const CompiledForce variable = SRPVariableMass{1.0, 1.3, {}};
    // SRPVariableMass refuses the mass-free entry points and names the one to use instead.
    EXPECT_EQ(acceleration(variable, 0.0, s, "EARTH").error(), "SRPVariableMass requires acceleration_with_mass");
    EXPECT_EQ(acceleration_and_jacobian(variable, 0.0, s, std::nullopt, "EARTH").error(),
              "SRPVariableMass requires acceleration_and_jacobian_with_mass");
    // Zero and negative masses are rejected, and the message prints the value as given.
    for (auto [mass, text] : {std::pair{0.0, "0"}, {-1.5, "-1.5"}})
        EXPECT_EQ(acceleration_with_mass(variable, 0.0, s, mass, "EARTH").error(),
                  std::string("spacecraft mass must be positive, got ") + text);
    // Every other kind ignores the mass.
    EXPECT_EQ(acceleration_with_mass(PointMass{GM_EARTH}, 0.0, s, -1.0, "EARTH").value(),
              acceleration(PointMass{GM_EARTH}, 0.0, s, "EARTH").value());
}

TEST_F(Forces, ThirdBodyAndIndirectTermAgainstTheClosedFormAndItsGradient) {
    const double et = 20000.0;
    const Vec3 sc{-240000.0, 280000.0, 31000.0};
    const State6 s{sc[0], sc[1], sc[2], 0.1, 0.2, 0.3};
    // The Moon from moon_at is the exact analytic position, so the closed forms check what the
    // cache returns.
    const Vec3 b = moon_at(et);
    const Vec3 d{sc[0] - b[0], sc[1] - b[1], sc[2] - b[2]};
    const double rb = std::hypot(b[0], b[1], b[2]), rho = std::hypot(d[0], d[1], d[2]);

    ForceList bound{ThirdBody("MOON", GM_MOON), IndirectTerm("MOON", GM_MOON)};
    // by_name is copied before binding, so the loop compares a bound list and an unbound one
    // holding the same terms.
    const ForceList by_name = bound;
    bind_ephemeris(bound, "EARTH");
    for (const ForceList* list : {&std::as_const(bound), &by_name}) {
        auto third = acceleration((*list)[0], et, s, "EARTH").value();
        auto indirect = acceleration((*list)[1], et, s, "EARTH").value();
        for (int i = 0; i < 3; ++i) {
            const double expected_indirect = -GM_MOON * b[i] / (rb * rb * rb);
            EXPECT_NEAR(indirect[i], expected_indirect, 1e-13 * std::abs(expected_indirect));
            const double expected = expected_indirect - GM_MOON * d[i] / (rho * rho * rho);
            // The tolerance 1e-12·GM/ρ² is relative to the size of the direct term.
            EXPECT_NEAR(third[i], expected, 1e-12 * GM_MOON / (rho * rho));
        }
        auto j = acceleration_and_jacobian((*list)[0], et, s, std::nullopt, "EARTH").value();
        EXPECT_EQ(j.a, third);
        // A third-body term depends on position only.
        EXPECT_EQ(j.da_dv, Mat3{});
        const double h = 1e-4 * rho, scale = GM_MOON / (rho * rho * rho);
        for (int k = 0; k < 3; ++k) {
            State6 p = s, m = s;
            p[k] += h;
            m[k] -= h;
            auto ap = acceleration((*list)[0], et, p, "EARTH").value();
            auto am = acceleration((*list)[0], et, m, "EARTH").value();
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(j.da_dr[i * 3 + k], (ap[i] - am[i]) / (2 * h), 1e-6 * scale);
        }
        auto ji = acceleration_and_jacobian((*list)[1], et, s, std::nullopt, "EARTH").value();
        EXPECT_EQ(ji.a, indirect);
        // The indirect term's acceleration has no spacecraft position in it, so its position
        // Jacobian is zero.
        EXPECT_EQ(ji.da_dr, Mat3{});
    }
    // Bound or by name: the same numbers bit for bit, also for an observer the list was not bound for.
    EXPECT_EQ(compute_total_acceleration(bound, et, s, "EARTH").value(),
              compute_total_acceleration(by_name, et, s, "EARTH").value());
    // With observer SUN, the list bound for EARTH fails with the same error as the unbound one.
    EXPECT_EQ(compute_total_acceleration(bound, et, s, "SUN").error(),
              compute_total_acceleration(by_name, et, s, "SUN").error());
}

TEST_F(Forces, ABoundListFollowsACacheInstalledAfterItsBinding) {
    ForceList forces{ThirdBody("MOON", GM_MOON), ThirdBody("SUN", GM_SUN)};
    // The list is bound for EARTH while the fixture's cache still holds both the Moon and the Sun.
    bind_ephemeris(forces, "EARTH");
    const ForceList by_name{ThirdBody("MOON", GM_MOON), ThirdBody("SUN", GM_SUN)};
    const State6 s{7000.0, 100.0, -50.0, 0.1, 7.5, 0.2};
    // Another Moon, no Sun: the bound pairs are stale and must read the new cache by name.
    spice::install_ephem_cache(spice::analytic_ephem_cache(
                                   spice::t_grid(0.0, 86400.0, 600.0).value(),
                                   {{"MOON", "EARTH", [](double t) { return moving(SUN0, MOON_V, t); }}})
                                   .value());
    // The bound Moon term, copied on its own, must give the same acceleration as the unbound Moon
    // term evaluated against the new cache.
    const ForceList moon_only{forces[0]};
    EXPECT_EQ(compute_total_acceleration(moon_only, 500.0, s, "EARTH").value(),
              compute_total_acceleration(std::span(by_name).first(1), 500.0, s, "EARTH").value());
    // The full list fails on the Sun, which the new cache lacks, and the message is the error
    // printed in its debug form.
    EXPECT_EQ(compute_total_acceleration(forces, 500.0, s, "EARTH").error(),
              "Error { short_message: \"EPHEM_CACHE_MISS\", explanation: \"ephem cache key not registered: "
              "(SUN, EARTH)\", long_message: \"\", traceback: \"\" }");
}

TEST_F(Forces, FirstFailingTermWins) {
    const State6 s = LEO;
    const std::string venus_missing =
        "Error { short_message: \"EPHEM_CACHE_MISS\", explanation: \"ephem cache key not registered: (VENUS, EARTH)\", "
        "long_message: \"\", traceback: \"\" }";
    // The term order decides which error comes back: it is the first failing term in list order.
    ForceList venus_first{PointMass{GM_EARTH}, ThirdBody("VENUS", 324858.59), relativistic_term()};
    ForceList relativistic_first{PointMass{GM_EARTH}, relativistic_term(), ThirdBody("VENUS", 324858.59)};
    bind_ephemeris(venus_first, "EARTH");
    // In venus_first the missing Venus entry fails before the relativistic term is reached, both
    // for the sum and for the Jacobian.
    EXPECT_EQ(compute_total_acceleration(venus_first, 0.0, s, "EARTH").error(), venus_missing);
    EXPECT_EQ(total_acceleration_and_jacobian(venus_first, 0.0, s, "EARTH").error(), venus_missing);
    // The models' own failures in the direct layer's debug form.
    EXPECT_EQ(compute_total_acceleration(relativistic_first, 0.0, s, "EARTH").error(),
              "Failed(\"no default body radius for PHOBOS; provide override\")");
    // With the relativistic term first, the sum reports its radius failure, while the Jacobian
    // path reports that the kind has no Jacobian.
    EXPECT_EQ(total_acceleration_and_jacobian(relativistic_first, 0.0, s, "EARTH").error(),
              "Jacobian not supported for this force type");
    // et = 1e6 lies past 89400, the end of the range accepted for the 0 to 86400 s grid.
    EXPECT_EQ(acceleration(ThirdBody("MOON", GM_MOON), 1e6, s, "EARTH").error(),
              "Error { short_message: \"EPHEM_CACHE_MISS\", explanation: \"ephem cache et 1000000 out of range "
              "[-3000, 89400]\", long_message: \"\", traceback: \"\" }");
}

TEST(ThrustEom, SevenStateCases) {
    const ForceList none;
    const State7 state{7000.0, 0.0, 0.0, 0.1, 7.5, -0.2, 1000.0};
    // The parameters are maximum thrust 1 N, Isp 1000 s, throttle 1 and direction +x, in the order
    // the 64-state calls below also use.
    auto d = augmented_eom_7d(none, "EARTH", 0.0, state, {1.0, 1000.0, 1.0, {1, 0, 0}}).value();
    EXPECT_EQ(d[0], 0.1);
    EXPECT_EQ(d[1], 7.5);
    EXPECT_EQ(d[2], -0.2);
    // 1 N over 1000 kg is 1e-6 km/s².
    EXPECT_EQ(d[3], 1e-6);
    // The mass flow is −T/(Isp·g0) = −1/(1000·9.81) = −1/9810 kg/s.
    EXPECT_EQ(d[6], -1.0 / 9810.0);

    auto idle = augmented_eom_7d(none, "EARTH", 0.0, state, {1.0, 1000.0, 0.0, {1, 0, 0}}).value();
    // Throttle 0 gives zero accelerations and a mass rate of −0.0, which same_bits tells apart
    // from +0.0.
    EXPECT_TRUE(same_bits(std::span(idle).subspan(3), std::array<double, 4>{0.0, 0.0, 0.0, -0.0}));

    // The direction is used as stored.
    auto doubled = augmented_eom_7d(none, "EARTH", 0.0, state, {1.0, 1000.0, 1.0, {2, 0, 0}}).value();
    EXPECT_EQ(doubled[3], 2e-6);

    // The forces' accelerations are added, and their first error is returned.
    const ForceList earth{PointMass{GM_EARTH}};
    auto with_earth = augmented_eom_7d(earth, "EARTH", 0.0, state, {1.0, 1000.0, 1.0, {1, 0, 0}}).value();
    // The point-mass term at x = 7000 km is added to the thrust acceleration.
    EXPECT_EQ(with_earth[3], 1e-6 + -GM_EARTH * 7000.0 / (7000.0 * 7000.0 * 7000.0));
    const ForceList failing{PointMass{GM_EARTH}, SRPVariableMass{1.0, 1.3, {}}};
    State7 massless = state;
    massless[6] = 0.0;
    // The mass check comes from the SRPVariableMass term, which gets the zero mass from the state.
    EXPECT_EQ(augmented_eom_7d(failing, "EARTH", 0.0, massless, {1.0, 1000.0, 1.0, {1, 0, 0}}).error(),
              "spacecraft mass must be positive, got 0");
}

namespace {

// 64 = 7 + 36 + 21: the state, then the 6×6 Φ row-major at offset 7, then the 7×3 S row-major at
// offset 43.
State64 variational_state(const State7& x, const std::array<double, 36>& phi, const std::array<double, 21>& S) {
    State64 y{};
    std::copy(x.begin(), x.end(), y.begin());
    std::copy(phi.begin(), phi.end(), y.begin() + 7);
    std::copy(S.begin(), S.end(), y.begin() + 43);
    return y;
}

std::array<double, 36> identity6() {
    std::array<double, 36> I{};
    // A stride of 7 hits the diagonal of a row-major 6×6.
    for (int i = 0; i < 6; ++i) I[i * 7] = 1.0;
    return I;
}

}  // namespace

TEST_F(Forces, SixtyFourStateAgainstDifferencesOfTheSevenState) {
    const ForceList forces{PointMass{GM_EARTH}, ThirdBody("MOON", GM_MOON), ThirdBody("SUN", GM_SUN),
                           thrust_term(0.5, {0.2, 0.9, 0.1}, ThrustFrame::Vnb)};
    const State7 x{6800.0, 1200.0, -400.0, -1.1, 7.2, 0.9, 950.0};
    const double t_max = 0.4, isp = 2500.0, throttle = 0.7, theta1 = 0.6, theta2 = -0.3;
    const double t = 3000.0;
    // eom7 builds the 7-state rates with the control converted by thrust_params, so its
    // differences are the reference for A and B.
    auto eom7 = [&](const State7& s, const ThrustControl& c) {
        return augmented_eom_7d(forces, "EARTH", t, s, thrust_params(c, t_max, isp)).value();
    };
    const ThrustControl control{throttle, theta1, theta2};
    auto y = augmented_eom_64d(forces, "EARTH", t, variational_state(x, identity6(), {}),
                               {t_max, isp, throttle, {}}, theta1, theta2)
                 .value();

    // A (7x7) by differences in the states, B (7x3) by differences in the controls. With Phi = I
    // and S = 0, Phi' holds rows 0-5 of A in columns 0-5 and S' is B.
    const State7 f0 = eom7(x, control);
    // The first seven rates must equal the 7-state equations to 1e-15 relative.
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(y[k], f0[k], 1e-15 * std::abs(f0[k])) << k;
    // Steps are 1e-2 km in position, 1e-3 km/s in velocity and 1e-2 kg in mass.
    const double hx[7] = {1e-2, 1e-2, 1e-2, 1e-3, 1e-3, 1e-3, 1e-2};
    for (int k = 0; k < 6; ++k) {
        State7 p = x, m = x;
        p[k] += hx[k];
        m[k] -= hx[k];
        const State7 fp = eom7(p, control), fm = eom7(m, control);
        for (int i = 0; i < 6; ++i) {
            const double reference = (fp[i] - fm[i]) / (2 * hx[k]);
            // Entry 7 + i·6 + k is row i, column k of Φ'.
            EXPECT_NEAR(y[7 + i * 6 + k], reference, 1e-6 * std::abs(reference) + 1e-15) << i << k;
        }
    }
    // The mass column of A shows in S' once S has a mass row: S = e_6 e_0^T.
    std::array<double, 21> mass_row{};
    // This sets row 6, column 0 of S. The difference from the S = 0 run in column 0 is then A's
    // mass column, checked in rows 3-5.
    mass_row[6 * 3] = 1.0;
    auto ym = augmented_eom_64d(forces, "EARTH", t, variational_state(x, identity6(), mass_row),
                                {t_max, isp, throttle, {}}, theta1, theta2)
                  .value();
    {
        State7 p = x, m = x;
        p[6] += hx[6];
        m[6] -= hx[6];
        const State7 fp = eom7(p, control), fm = eom7(m, control);
        for (int i = 3; i < 6; ++i) {
            const double reference = (fp[i] - fm[i]) / (2 * hx[6]);
            EXPECT_NEAR(ym[43 + i * 3] - y[43 + i * 3], reference, 1e-6 * std::abs(reference)) << i;
        }
    }
    // Steps are 1e-4 in throttle and 1e-5 in each angle.
    const double hc[3] = {1e-4, 1e-5, 1e-5};
    for (int j = 0; j < 3; ++j) {
        ThrustControl p = control, m = control;
        p[j] += hc[j];
        m[j] -= hc[j];
        const State7 fp = eom7(x, p), fm = eom7(x, m);
        for (int i = 0; i < 7; ++i) {
            const double reference = (fp[i] - fm[i]) / (2 * hc[j]);
            // Entry 43 + i·3 + j is row i, column j of S', which with S = 0 equals B.
            EXPECT_NEAR(y[43 + i * 3 + j], reference, 1e-6 * std::abs(reference) + 1e-18) << i << j;
        }
    }

    // Phi' = A6 exactly: the identity block and the summed Jacobian.
    auto J = total_acceleration_and_jacobian_with_mass(forces, t, {x[0], x[1], x[2], x[3], x[4], x[5]}, x[6], "EARTH")
                 .value();
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            double expected;
            // Rows 0-2 are dr/dt = v, so they hold a one at column i + 3. Rows 3-5 are the summed
            // Jacobian blocks, position then velocity, compared exactly.
            if (i < 3) expected = j == i + 3 ? 1.0 : 0.0;
            else expected = j < 3 ? J.da_dr[(i - 3) * 3 + j] : J.da_dv[(i - 3) * 3 + j - 3];
            EXPECT_EQ(y[7 + i * 6 + j], expected) << i << j;
        }
}

TEST(ThrustEom, SixtyFourStateControlColumnsAndMassCheck) {
    const ForceList none;
    const State7 x{7000.0, 0.0, 0.0, 0.0, 7.5, 0.0, 1000.0};
    const State64 y = variational_state(x, identity6(), {});
    // At theta = 0: u = +x; throttle 0 leaves only the throttle column.
    auto idle = augmented_eom_64d(none, "EARTH", 0.0, y, {1.0, 1000.0, 0.0, {}}, 0.0, 0.0).value();
    const double* B = idle.data() + 43;
    EXPECT_EQ(B[3 * 3 + 0], 1e-6);
    EXPECT_EQ(B[6 * 3 + 0], -1.0 / 9810.0);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(B[i * 3 + 1], 0.0) << i;
        EXPECT_EQ(B[i * 3 + 2], 0.0) << i;
    }
    EXPECT_TRUE(same_bits(std::span(idle).subspan(3, 4), std::array<double, 4>{0.0, 0.0, 0.0, -0.0}));

    State64 massless = y;
    massless[6] = 0.0;
    const ForceList point{PointMass{GM_EARTH}};
    // A zero mass is rejected when a force term is present.
    EXPECT_EQ(augmented_eom_64d(point, "EARTH", 0.0, massless, {1.0, 1000.0, 1.0, {}}, 0.0, 0.0).error(),
              "spacecraft mass must be positive, got 0");
    // With no terms, the zero mass passes and a value comes back.
    EXPECT_TRUE(augmented_eom_64d(none, "EARTH", 0.0, massless, {1.0, 1000.0, 1.0, {}}, 0.0, 0.0).has_value());
    // The Jacobian's error comes before the mass check.
    const ForceList relativistic{relativistic_term()};
    EXPECT_EQ(augmented_eom_64d(relativistic, "EARTH", 0.0, massless, {1.0, 1000.0, 1.0, {}}, 0.0, 0.0).error(),
              "Jacobian not supported for this force type");
}

TEST_F(Forces, PoolWorkersUnderTheStrictFlagMatchTheSerialRunBitForBit) {
    // These are the shadow bodies for both SRP models.
    const std::vector<std::string> shadow{"MOON", "EARTH"};
    ForceList forces{PointMass{GM_EARTH},
                     ThirdBody("MOON", GM_MOON),
                     ThirdBody("SUN", GM_SUN),
                     IndirectTerm("SUN", GM_SUN),
                     thrust_term(0.5, {0.2, 0.9, 0.1}, ThrustFrame::Lvlh),
                     SRP{20.0, 800.0, 1.3, shadow},
                     EcomSrp{{1.0, 0.1, 0.0, 0.05, 0.0, 0.2, 0.0, 0.3, 0.1}, shadow},
                     Drag{10.0, 800.0, 2.2, "J2000", 170.0, 20.0},
                     earth_field_with_tides()};
    // The list is bound for EARTH, the observer that evaluate passes.
    bind_ephemeris(forces, "EARTH");
    // No Jacobian for it: its acceleration is summed alone, with every part and lookup enabled.
    const ForceList relativistic{Relativistic{"EARTH", "SUN", GM_EARTH, GM_SUN, true, true, true, std::nullopt,
                                              std::nullopt, 1.0}};
    struct Evaluation {
        AccelJacobian jacobian;
        Vec3 relativistic;
    };
    auto evaluate = [&](std::size_t i) {
        // Times 100 + 37i reach 74063 s at i = 1999, inside the 0 to 86400 s grid.
        const double t = 100.0 + 37.0 * static_cast<double>(i);
        // Low orbits through the Earth's shadow, so that drag and the shadow factor both vary.
        const double angle = 0.01 * static_cast<double>(i);
        // Radius 6700 km with a perpendicular speed of 7.7 km/s. Angles up to about 20 rad cover
        // more than three revolutions.
        const State6 s{6700.0 * std::cos(angle), 6700.0 * std::sin(angle), -50.0, -7.7 * std::sin(angle),
                       7.7 * std::cos(angle), 0.2};
        return Evaluation{total_acceleration_and_jacobian(forces, t, s, "EARTH").value(),
                          compute_total_acceleration(relativistic, t, s, "EARTH").value()};
    };
    const std::size_t n = 2000;
    const std::uint64_t calls = spice_ffi::ffi_call_count();
    // The serial run goes first without the strict flag. The parallel one runs with the flag on,
    // on 8 workers.
    auto serial = map_indexed(n, false, evaluate);
    std::vector<Evaluation> parallel;
    {
        spice::StrictEphemCacheScope strict;
        parallel = run_in_pool(8, [&] { return map_indexed(n, true, evaluate); }).value();
    }
    ASSERT_EQ(parallel.size(), n);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::memcmp(&serial[i], &parallel[i], sizeof(Evaluation)), 0) << i;
    // The toolkit call count is unchanged, so every lookup in both runs was served by the cache.
    EXPECT_EQ(spice_ffi::ffi_call_count(), calls);
}

// With no cache installed and the strict flag set, evaluation must fail with the cache error and
// make no toolkit call.
TEST(ForceEvaluationStrict, WithoutACacheNothingReachesTheToolkit) {
    spice::clear_ephem_cache();
    spice::StrictEphemCacheScope strict;
    const std::uint64_t calls = spice_ffi::ffi_call_count();
    ForceList forces{PointMass{GM_EARTH}, ThirdBody("MOON", GM_MOON)};
    bind_ephemeris(forces, "EARTH");
    auto j = total_acceleration_and_jacobian(forces, 0.0, LEO, "EARTH");
    ASSERT_FALSE(j);
    EXPECT_NE(j.error().find("ephem cache not enabled"), std::string::npos) << j.error();
    EXPECT_EQ(spice_ffi::ffi_call_count(), calls);
}
