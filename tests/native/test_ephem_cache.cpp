// The natural cubic spline, the time grid, caches built from samples, the process-wide cell with
// its three-way lookups, the strict flag, and readers racing installs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "core/spice/cubic_spline.hpp"
#include "core/spice/ephem_cache.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "core/spice/ephem_cache_lookup.hpp"

using namespace orvik;
using namespace orvik::spice;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// n points evenly spaced from t0 to t1 inclusive. n = 1 gives 0/0, that is NaN.
std::vector<double> uniform(double t0, double t1, std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = t0 + (t1 - t0) * double(i) / double(n - 1);
    return t;
}

// First derivative of the cubic piece [t_k, t_k+1] at its left (side 0) or right (side 1) end,
// from the piece's own formula, independent of the solve that produced m.
double piece_slope(const CubicSpline& s, std::size_t k, int side) {
    double h = s.t[k + 1] - s.t[k];
    double secant = (s.y[k + 1] - s.y[k]) / h;
    // Example: for a straight line every m is 0, and both ends return the secant.
    return side == 0 ? secant - h * (2 * s.m[k] + s.m[k + 1]) / 6 : secant + h * (s.m[k] + 2 * s.m[k + 1]) / 6;
}

template <class T>
std::string error_of(const CacheLookup<T>& r) {
    // A success maps to a fixed marker, so a string EXPECT_EQ reports an unexpected hit as a
    // mismatch.
    return r.has_value() ? "<no error>" : ephem_cache_error_message(r.error());
}

// Knots of 0 .. 7200 s at 3600 s: -18000 .. 25200, 13 points.
std::vector<double> thirteen() { return t_grid(0.0, 7200.0, 3600.0).value(); }

std::array<double, 6> moon_state(double t) {
    // 384400·2.66e-6 ≈ 1.0225, so the velocity entries match the derivative of the position
    // entries to about three figures.
    return {384400.0 * std::cos(t * 2.66e-6), 384400.0 * std::sin(t * 2.66e-6), 0.1 * t, -1.02 * std::sin(t * 2.66e-6),
            1.02 * std::cos(t * 2.66e-6), 0.1};
}

class CacheCell : public testing::Test {
protected:
    // The cell and the strict flag are process-wide, so each test starts and ends with an empty
    // cell and strict off to keep them from leaking between tests.
    void SetUp() override {
        clear_ephem_cache();
        set_ephem_cache_strict(false);
    }
    void TearDown() override {
        clear_ephem_cache();
        set_ephem_cache_strict(false);
    }
};

}  // namespace

TEST(CubicSpline, SineOnZeroToPiConvergesAsHToTheFourth) {
    // sin'' vanishes at 0 and pi, so the natural ends are exact and the complete-spline bound
    // |f - s| <= 5/384 h^4 max|f''''| holds; the error itself approaches h^4/384 (in the middle of
    // each piece) and that of the second derivative h^2/12, with max|f''''| = 1.
    double previous = 0.0;
    // n − 1 = 8, 16, …, 128 intervals: each step halves h, so the error should drop about
    // sixteenfold.
    for (std::size_t n : {9, 17, 33, 65, 129}) {
        std::vector<double> t = uniform(0.0, std::numbers::pi, n), y(n);
        for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(t[i]);
        CubicSpline s(t, y);
        double h = t[1] - t[0], worst = 0.0, worst_m = 0.0;
        // 4097 sample points across [0, π], both ends included.
        for (int j = 0; j <= 4096; ++j) {
            double x = std::numbers::pi * j / 4096.0;
            worst = std::max(worst, std::abs(spline_eval(s, x) - std::sin(x)));
            worst_m = std::max(worst_m, std::abs(spline_second_derivative(s, x) + std::sin(x)));
        }
        EXPECT_LE(worst, 5.0 / 384.0 * std::pow(h, 4)) << n;
        EXPECT_NEAR(worst / (std::pow(h, 4) / 384.0), 1.0, 0.03) << n;
        EXPECT_NEAR(worst_m / (h * h / 12.0), 1.0, 0.03) << n;
        if (previous > 0.0) {
            EXPECT_NEAR(previous / worst, 16.0, 0.5) << n;
        }
        previous = worst;
    }
}

TEST(CubicSpline, SolveGivesContinuousSlopesOnUnevenKnots) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> step(0.1, 3.0), value(-5.0, 5.0);
    std::vector<double> t{-2.0}, y{value(rng)};
    for (int i = 0; i < 40; ++i) {
        t.push_back(t.back() + step(rng));
        y.push_back(value(rng));
    }
    CubicSpline s(t, y);
    // Natural ends: m is exactly zero at the first and last knot.
    EXPECT_EQ(s.m.front(), 0.0);
    EXPECT_EQ(s.m.back(), 0.0);
    // At each interior knot the right slope of piece k − 1 must equal the left slope of piece k.
    for (std::size_t k = 1; k + 1 < t.size(); ++k)
        EXPECT_NEAR(piece_slope(s, k - 1, 1), piece_slope(s, k, 0), 1e-11) << k;
    for (std::size_t k = 0; k < t.size(); ++k) EXPECT_EQ(spline_eval(s, t[k]), y[k]) << "samples at the knots";
}

TEST(CubicSpline, SmallSplinesEndsAndStraightLines) {
    // Two knots have no interior equation, so m stays zero and the spline is the line through (1,
    // 2) and (3, 6); at 2.5 it gives 5.
    CubicSpline two({1.0, 3.0}, {2.0, 6.0});
    EXPECT_EQ(two.m, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(spline_eval(two, 2.5), 5.0);
    // Outside the knots the value is clamped to the end sample.
    EXPECT_EQ(spline_eval(two, -10.0), 2.0) << "no extrapolation";
    EXPECT_EQ(spline_eval(two, 10.0), 6.0);

    // A single knot gives a constant.
    CubicSpline one({4.0}, {9.0});
    EXPECT_EQ(spline_eval(one, 0.0), 9.0);
    EXPECT_EQ(spline_eval(one, 5.0), 9.0);

    // Three knots: m_1 = d_0 / b_0 = 6((y2 - y1)/h1 - (y1 - y0)/h0) / (2 (h0 + h1)).
    CubicSpline three({0.0, 1.0, 3.0}, {0.0, 1.0, 0.0});
    // Worked: h0 = 1 and h1 = 2 give 6·((0 − 1)/2 − (1 − 0)/1)/(2·3) = 6·(−1.5)/6 = −1.5.
    EXPECT_DOUBLE_EQ(three.m[1], 6.0 * (-0.5 - 1.0) / 6.0);

    std::vector<double> t = uniform(-3.0, 5.0, 9), line(9), parabola(9);
    for (int i = 0; i < 9; ++i) {
        line[i] = 2.0 * t[i] - 1.0;
        parabola[i] = t[i] * t[i];
    }
    CubicSpline l(t, line), p(t, parabola);
    // A line has zero second differences, so every m is 0 and the line is reproduced to rounding.
    for (double x : {-2.9, 0.3, 4.99}) EXPECT_NEAR(spline_eval(l, x), 2.0 * x - 1.0, 1e-14);
    // A parabola has f'' = 2, but the natural ends force m = 0 there, so near the ends it misses
    // by more than 1e-3.
    EXPECT_GT(std::abs(spline_eval(p, -2.5) - 6.25), 1e-3) << "natural ends bend a parabola";
    EXPECT_EQ(spline_second_derivative(p, -3.0), 0.0);
    EXPECT_EQ(spline_second_derivative(p, 5.0), 0.0);
    // Beyond the last knot the second derivative is the clamped end value, 0.
    EXPECT_EQ(spline_second_derivative(p, 99.0), 0.0);
}

// The computed interval equals bisection's on cache grids (knots made by t_grid, so not exactly
// uniform), at every knot, one ulp either side of it, the ends and beyond, and on uneven knots.
TEST(CubicSpline, ComputedIntervalIsTheBisectionInterval) {
    // At or below the first knot, or on a one-knot grid, the result is interval 0, clamped. At or
    // above the last knot it is the last index, clamped. Everything else goes through plain
    // bisection.
    auto reference = [](std::span<const double> t, double x) -> std::pair<std::size_t, bool> {
        const std::size_t n = t.size();
        if (x <= t[0] || n == 1) return {0, true};
        if (x >= t[n - 1]) return {n - 1, true};
        return {bisect(t, x), false};
    };
    std::vector<std::vector<double>> grids;
    for (auto [start, end, dt] : {std::tuple{0.0, 30.0 * 86400.0, 3600.0}, std::tuple{7.9e8, 7.9e8 + 86400.0, 60.0},
                                  std::tuple{-1e9, -1e9 + 3.3e5, 17.3}, std::tuple{1.0, 2.0, 0.1}})
        grids.push_back(*t_grid(start, end, dt));
    std::vector<double> uneven(60);
    for (std::size_t i = 0; i < uneven.size(); ++i) uneven[i] = std::pow(static_cast<double>(i), 1.7);
    grids.push_back(uneven);
    grids.push_back({2.0, 3.0});
    grids.push_back({4.0});
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& t : grids) {
        std::vector<double> xs{-inf, inf, t.front() - 1.0, t.back() + 1.0};
        for (double k : t)
            for (double x : {std::nextafter(k, -inf), k, std::nextafter(k, inf), k + 0.37 * (t.back() - t.front()) / 7})
                xs.push_back(x);
        for (double x : xs) {
            const SplinePoint p = locate(t, x);
            const auto [lo, clamped] = reference(t, x);
            EXPECT_EQ(p.lo, lo) << "x = " << x;
            EXPECT_EQ(p.clamped, clamped) << "x = " << x;
        }
        // NaN fails every comparison, so locate returns interval 0, clamped only on a one-knot
        // grid.
        const SplinePoint nan_point = locate(t, std::nan(""));
        EXPECT_EQ(nan_point.lo, 0u);
        EXPECT_EQ(nan_point.clamped, t.size() == 1);
    }
}

TEST(TimeGrid, SpansStepsAndRefusals) {
    std::vector<double> grid = thirteen();
    ASSERT_EQ(grid.size(), 13u);
    // The padding adds five steps on each side: −18000 = 0 − 5·3600 and 25200 = 7200 + 5·3600.
    EXPECT_EQ(grid.front(), -18000.0);
    EXPECT_EQ(grid.back(), 25200.0);
    // An end that is off the step grid is rounded up, so 7000 gives the same 13 knots as 7200.
    EXPECT_EQ(t_grid(0.0, 7000.0, 3600.0).value(), grid);

    const std::string too_large = GRID_TOO_LARGE;
    struct Case {
        double start, end, dt;
        std::string error;  // empty: a grid
    } cases[] = {
        {5.0, 5.0, 1.0, "et_end must be > et_start"},
        {6.0, 5.0, 0.0, "et_end must be > et_start"},  // both wrong: the first test wins
        {0.0, 1.0, 0.0, "dt must be positive"},
        {0.0, 1.0, -1.0, "dt must be positive"},
        {0.0, 1.0, 1e-300, too_large},
        {0.0, 1.0, 5e-324, too_large},  // 5 dt rounds away; the quotient is infinite
        {0.0, inf, 60.0, too_large},
        {-inf, 0.0, 60.0, too_large},
        {0.0, 1.0, inf, GRID_NOT_FINITE},    // the padded ends overflow
        {0.0, 1.0, 1e308, GRID_NOT_FINITE},
        {-1.0, 0.0, 1e308, GRID_NOT_FINITE},
        {0.0, 1e9, 1e9 / 2e7, too_large},
        {0.0, double(MAX_EPHEM_GRID_POINTS) - 10.0, 1.0, too_large},  // one point too many
        {0.0, double(MAX_EPHEM_GRID_POINTS) - 11.0, 1.0, ""},         // exactly at the limit
    };
    // 0 .. MAX − 11 at step 1 is MAX − 10 knots plus ten of padding, exactly the limit. One more
    // unit of span is refused.
    for (const Case& c : cases) {
        auto g = t_grid(c.start, c.end, c.dt);
        if (c.error.empty()) {
            ASSERT_TRUE(g.has_value()) << c.end;
            EXPECT_EQ(g->size(), MAX_EPHEM_GRID_POINTS);
        } else {
            EXPECT_EQ(g.has_value() ? "<grid>" : g.error(), c.error) << c.start << " " << c.end << " " << c.dt;
        }
    }
    // NaN passes the plain comparisons and gives one point, which the grid check refuses.
    for (auto [start, end, dt] : {std::tuple{NaN, 1.0, 1.0}, {0.0, NaN, 1.0}, {0.0, 1.0, NaN}}) {
        auto g = t_grid(start, end, dt);
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->size(), 1u);
        // The NaN case passes t_grid with one point, and check_t_grid then returns the same error
        // text as the one-point grids below.
        EXPECT_EQ(check_t_grid(*g).error(), "t_grid 至少需要 2 个采样点");
    }
}

TEST(CacheFromSamples, GridAndCountErrorsInTheirOrder) {
    std::vector<double> grid = thirteen();
    auto states = [](std::size_t n) { return std::vector<std::array<double, 6>>(n); };
    auto mats = [](std::size_t n) { return std::vector<Mat3>(n); };
    auto xforms = [](std::size_t n) { return std::vector<Mat6>(n); };
    std::vector<double> flat{0.0, 1.0, 1.0}, with_nan{0.0, NaN, 2.0}, down{0.0, 2.0, 1.0};
    struct Case {
        std::vector<double> grid;
        std::vector<BodySamples> bodies;
        std::vector<FrameSamples> frames;
        std::vector<SxformSamples> sxforms;
        std::string error;
    };
    // Checks run in a fixed order: grid size, then strict increase (NaN fails it), then bodies,
    // frames and sxforms, each against the grid length. Only the first failure is reported, even
    // when later entries are also wrong.
    const Case cases[] = {
        {{}, {}, {}, {}, "t_grid 至少需要 2 个采样点"},
        {{1.0}, {}, {}, {}, "t_grid 至少需要 2 个采样点"},
        {flat, {}, {}, {}, "t_grid 必须严格递增"},
        {with_nan, {}, {}, {}, "t_grid 必须严格递增"},
        {down, {{"MOON", "EARTH", states(3)}}, {}, {}, "t_grid 必须严格递增"},
        {grid, {{"MOON", "EARTH", states(13)}, {"SUN", "EARTH", states(12)}}, {{"A", "B", mats(1)}}, {},
         "body (SUN, EARTH) 状态数 12 != 网格长度 13"},
        {grid, {{"301", "EARTH", states(13)}}, {{"A", "B", mats(13)}, {"ITRF93", "J2000", mats(14)}},
         {{"C", "D", xforms(0)}}, "frame (ITRF93, J2000) 矩阵数 14 != 网格长度 13"},
        {grid, {}, {}, {{"ITRF93", "J2000", xforms(2)}}, "sxform (ITRF93, J2000) 矩阵数 2 != 网格长度 13"},
    };
    for (const Case& c : cases) {
        auto cache = ephem_cache_from_samples(c.grid, c.bodies, c.frames, c.sxforms);
        EXPECT_EQ(cache.has_value() ? "<cache>" : cache.error(), c.error);
    }
    // A cache with no bodies or frames is accepted, and t_min and t_max still come from the grid.
    auto empty = ephem_cache_from_samples(grid, {}, {}, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->bodies.empty() && empty->frames.empty() && empty->sxforms.empty());
    EXPECT_EQ(empty->t_min, -18000.0);
    EXPECT_EQ(empty->t_max, 25200.0);
}

TEST(CacheFromSamples, ComponentsMatchTheirOwnSplinesBitForBit) {
    // The shared-grid layout against one CubicSpline per component, on uneven knots.
    std::vector<double> grid{-5.0, -4.0, -1.5, 0.0, 0.25, 3.0, 7.0, 7.5};
    // Each of the 6 state components and 36 sxform components gets its own function, so a swapped
    // component index shows up as a mismatch.
    auto f = [](double t, std::size_t c) { return std::sin(0.3 * t + double(c)) * (1.0 + double(c)); };
    BodySamples body{"MOON", "EARTH", {}};
    SxformSamples xform{"ITRF93", "J2000", {}};
    for (double t : grid) {
        std::array<double, 6> s;
        Mat6 x;
        for (std::size_t c = 0; c < 6; ++c) s[c] = f(t, c);
        for (std::size_t c = 0; c < 36; ++c) x[c] = f(t, c + 6);
        body.samples.push_back(s);
        xform.samples.push_back(x);
    }
    auto cache = ephem_cache_from_samples(grid, std::vector{body}, {}, std::vector{xform});
    ASSERT_TRUE(cache.has_value());
    auto component = [&](std::size_t c) {
        std::vector<double> y;
        for (double t : grid) y.push_back(f(t, c));
        return CubicSpline(grid, y);
    };
    // Knots, both ends and points between. Exact equality means the cache's arithmetic matches
    // CubicSpline's.
    for (double et : {-5.0, -4.5, -4.0, -1.0, 0.1, 2.9, 7.0, 7.49, 7.5}) {
        auto pos = cache->body_position("MOON", "EARTH", et).value();
        auto vel = cache->body_velocity("MOON", "EARTH", et).value();
        auto acc = cache->body_acceleration("MOON", "EARTH", et).value();
        auto x = cache->sxform("ITRF93", "J2000", et).value();
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(pos[c], spline_eval(component(c), et)) << et;
            EXPECT_EQ(vel[c], spline_eval(component(c + 3), et)) << et;
            // Acceleration is the second derivative of the position spline, not a spline fitted to
            // the velocity samples.
            EXPECT_EQ(acc[c], spline_second_derivative(component(c), et)) << et;
        }
        for (std::size_t c = 0; c < 36; ++c) EXPECT_EQ(x[c], spline_eval(component(c + 6), et)) << et << " " << c;
    }
    // Beyond t_max, at NaN, and for an unregistered body, the lookup fails.
    EXPECT_FALSE(cache->body_position("MOON", "EARTH", 7.6).has_value());
    EXPECT_FALSE(cache->body_position("MOON", "EARTH", NaN).has_value());
    EXPECT_FALSE(cache->body_position("SUN", "EARTH", 0.0).has_value());
}

TEST(CacheFromSamples, BodyKeysAndDuplicates) {
    const std::pair<const char*, const char*> canonical[] = {
        {"301", "MOON"}, {"+301", "MOON"}, {"0301", "MOON"}, {"399", "EARTH"}, {"10", "SUN"}, {"1", "MERCURY"},
        {"2", "VENUS"}, {"4", "MARS"}, {"5", "JUPITER"}, {"6", "SATURN"}, {"7", "URANUS"}, {"8", "NEPTUNE"},
        {"00000000000000000000399", "EARTH"}, {"-301", "-301"}, {"301.0", "301.0"}, {" 301", " 301"},
        {"+", "+"}, {"-", "-"}, {"", ""}, {"3", "3"}, {"499", "499"}, {"moon", "moon"}, {"+-301", "+-301"},
        {"99999999999999999999", "99999999999999999999"}};
    // A plus-signed or zero-padded integer naming a known body maps to that body's name. A
    // negative number, a decimal, a leading space, a bare sign, an unknown id, lower case and an
    // over-long number are kept as written.
    for (auto [text, key] : canonical) EXPECT_EQ(canonical_body_key(text), key) << text;

    std::vector<double> grid = thirteen();
    auto constant = [&](double v) { return std::vector<std::array<double, 6>>(grid.size(), {v, v, v, v, v, v}); };
    auto mats = [&](double v) { return std::vector<Mat3>(grid.size(), Mat3{v, v, v, v, v, v, v, v, v}); };
    // MOON and 301 share one key, and the two SUN entries share another, so four entries give two
    // bodies. Frames collapse the same way.
    std::vector<BodySamples> bodies{{"MOON", "EARTH", constant(1.0)}, {"301", "EARTH", constant(2.0)},
                                    {"SUN", "EARTH", constant(3.0)}, {"SUN", "EARTH", constant(4.0)}};
    std::vector<FrameSamples> frames{{"A", "B", mats(5.0)}, {"A", "B", mats(6.0)}};
    auto cache = ephem_cache_from_samples(grid, bodies, frames, {});
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->bodies.size(), 2u);
    EXPECT_EQ(cache->body_position("MOON", "EARTH", 0.0).value()[0], 2.0) << "the later entry wins";
    EXPECT_EQ(cache->body_position("0301", "EARTH", 0.0).value()[0], 2.0);
    EXPECT_EQ(cache->body_position("SUN", "EARTH", 0.0).value()[0], 4.0);
    EXPECT_EQ(cache->pxform("A", "B", 0.0).value()[8], 6.0);
    EXPECT_FALSE(cache->body_position("MOON", "399", 0.0).has_value()) << "observers are never rewritten";
    EXPECT_FALSE(cache->body_position("MOON", "earth", 0.0).has_value());
    EXPECT_FALSE(cache->pxform("a", "B", 0.0).has_value());
}

// With no cache installed, a non-strict lookup succeeds with an empty inner value, while a strict
// one fails with the not-enabled error.
TEST_F(CacheCell, EmptyCellAnswersNothingOrNotEnabled) {
    for (bool strict : {false, true}) {
        set_ephem_cache_strict(strict);
        auto p = cached_body_position("MOON", "EARTH", 0.0);
        auto v = cached_body_velocity("MOON", "EARTH", 0.0);
        auto a = cached_body_acceleration("MOON", "EARTH", 0.0);
        auto r = cached_pxform("ITRF93", "J2000", 0.0);
        auto x = cached_sxform("ITRF93", "J2000", 0.0);
        if (strict) {
            for (const std::string& e : {error_of(p), error_of(v), error_of(a), error_of(r), error_of(x)})
                EXPECT_EQ(e, "ephem cache not enabled");
        } else {
            ASSERT_TRUE(p && v && a && r && x);
            EXPECT_FALSE(p->has_value() || v->has_value() || a->has_value() || r->has_value() || x->has_value());
        }
        EXPECT_FALSE(ephem_cache_coverage().has_value());
    }
}

TEST_F(CacheCell, HitsAndErrorTexts) {
    std::vector<double> grid = thirteen();
    ScopedEphemCache scope(analytic_ephem_cache(grid, {{"MOON", "EARTH", moon_state}},
                                                {{"J2000", "IAU_EARTH", [](double t) {
                                                      return Mat3{std::cos(t), std::sin(t), 0, -std::sin(t),
                                                                  std::cos(t), 0, 0, 0, 1};
                                                  }}}));
    // Coverage is the padded grid, not the 0..7200 span.
    EXPECT_EQ(ephem_cache_coverage(), std::pair(-18000.0, 25200.0));
    for (bool strict : {false, true}) {
        set_ephem_cache_strict(strict);  // changes nothing while a cache is installed
        EXPECT_EQ(cached_body_position("MOON", "EARTH", -18000.0).value().value(),
                  (Vec3{moon_state(-18000.0)[0], moon_state(-18000.0)[1], moon_state(-18000.0)[2]}));
        EXPECT_EQ(cached_body_velocity("301", "EARTH", 25200.0).value().value(),
                  (Vec3{moon_state(25200.0)[3], moon_state(25200.0)[4], moon_state(25200.0)[5]}));
        // The natural ends make the second derivative zero at both ends of coverage, so
        // acceleration there is exactly zero.
        EXPECT_EQ(cached_body_acceleration("MOON", "EARTH", -18000.0).value().value(), (Vec3{0, 0, 0}));
        EXPECT_EQ(cached_body_acceleration("MOON", "EARTH", 25200.0).value().value(), (Vec3{0, 0, 0}));
        EXPECT_TRUE(cached_pxform("J2000", "IAU_EARTH", 100.0).value().has_value());

        auto beyond = [](std::string et) { return "ephem cache et " + et + " out of range [-18000, 25200]"; };
        // The range is checked before the key: VENUS at 0 reports an unregistered key, but at 1e9
        // it reports the range error. NaN and infinity print as "NaN" and "inf", and observers are
        // matched exactly as written.
        const std::pair<std::string, std::string> errors[] = {
            {error_of(cached_body_position("MOON", "EARTH", 25200.5)), beyond("25200.5")},
            {error_of(cached_body_velocity("MOON", "EARTH", -18000.25)), beyond("-18000.25")},
            {error_of(cached_body_position("MOON", "EARTH", NaN)), beyond("NaN")},
            {error_of(cached_body_acceleration("MOON", "EARTH", inf)), beyond("inf")},
            {error_of(cached_body_position("VENUS", "EARTH", 0.0)), "ephem cache key not registered: (VENUS, EARTH)"},
            {error_of(cached_body_position("VENUS", "EARTH", 1e9)), beyond("1000000000")},
            {error_of(cached_body_position("301", "SUN", 0.0)), "ephem cache key not registered: (301, SUN)"},
            {error_of(cached_body_position("MOON", "399", 0.0)), "ephem cache key not registered: (MOON, 399)"},
            {error_of(cached_body_velocity("MOON", "earth", 0.0)), "ephem cache key not registered: (MOON, earth)"},
            {error_of(cached_pxform("ITRF93", "J2000", 0.0)), "ephem cache key not registered: frame (ITRF93, J2000)"},
            {error_of(cached_sxform("ITRF93", "J2000", 0.0)), "ephem cache key not registered: sxform (ITRF93, J2000)"},
            {error_of(cached_sxform("ITRF93", "J2000", -1e6)), beyond("-1000000")},
        };
        for (const auto& [got, want] : errors) EXPECT_EQ(got, want);
    }
    // The display text of one error embedded in a longer message.
    std::string sink = "third body: ";
    // The bounds print in plain decimal without an exponent, so −1e-7 and 1e21 appear written out
    // in full.
    format_ephem_cache_error(sink, EphemCacheError{EphemCacheError::OutOfRange{0.5, -1e-7, 1e21}});
    EXPECT_EQ(sink, "third body: ephem cache et 0.5 out of range [-0.0000001, 1000000000000000000000]");
}

TEST_F(CacheCell, InstallReplacesClearEmptiesAndStrictExchanges) {
    auto cache_at = [](double t0) { return analytic_ephem_cache(std::vector{t0, t0 + 10.0}, {}).value(); };
    clear_ephem_cache();  // clearing an empty cell does nothing
    EXPECT_FALSE(ephem_cache_coverage().has_value());
    install_ephem_cache(cache_at(0.0));
    // A second install replaces the first, and coverage then reports only the later grid.
    install_ephem_cache(cache_at(100.0));
    EXPECT_EQ(ephem_cache_coverage(), std::pair(100.0, 110.0));
    clear_ephem_cache();
    EXPECT_FALSE(ephem_cache_coverage().has_value());
    // set_ephem_cache_strict returns the previous flag: false after the fixture, then true, then
    // true.
    EXPECT_FALSE(set_ephem_cache_strict(true));
    EXPECT_TRUE(set_ephem_cache_strict(true));
    EXPECT_TRUE(set_ephem_cache_strict(false));
}

TEST_F(CacheCell, OverlappingStrictScopesKeepTheFlagUntilTheLastCloses) {
    // With no cache installed, a lookup fails only in strict mode, so a failure here reads the
    // flag.
    auto strict_now = [] { return !cached_body_position("MOON", "EARTH", 0.0).has_value(); };
    for (bool before : {false, true}) {
        set_ephem_cache_strict(before);
        // The scopes are counted: the flag stays strict while any scope is open and returns to its
        // prior value only when the last one closes, in any closing order.
        auto first = std::make_unique<StrictEphemCacheScope>();
        auto second = std::make_unique<StrictEphemCacheScope>();
        EXPECT_TRUE(strict_now());
        first.reset();  // with save-and-restore by exchange, this would switch strict off under `second`
        EXPECT_TRUE(strict_now()) << before;
        // The last scope may close on another thread.
        std::thread([&] { second.reset(); }).join();
        // The prior value comes back for both starting values once both scopes are closed.
        EXPECT_EQ(strict_now(), before);
        {
            StrictEphemCacheScope again;
            EXPECT_TRUE(strict_now());
        }
        EXPECT_EQ(strict_now(), before);
    }
}

// Each cache carries its generation g in every sample of every key, so any lookup that read
// parts of two caches, or a cache being freed, shows components that disagree.
TEST_F(CacheCell, ReadersOnEightThreadsNeverSeeAMixWhileCachesComeAndGo) {
    std::vector<double> grid = uniform(0.0, 1e5, 2001);
    // Every sample of generation g is the constant g, so each interpolated component should come
    // out as g.
    auto generation = [&](int g) {
        double v = g;
        return analytic_ephem_cache(
                   grid, {{"MOON", "EARTH", [v](double) { return std::array<double, 6>{v, v, v, v, v, v}; }}}, {},
                   {{"ITRF93", "J2000", [v](double) {
                         Mat6 m;
                         m.fill(v);
                         return m;
                     }}})
            .value();
    };
    std::atomic<bool> stop{false};
    std::atomic<long> mixed{0}, hits{0}, empties{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937_64 rng(r);
            std::uniform_real_distribution<double> et(0.0, 1e5);
            // Interpolation of equal values may round, so a component may lie within 1e-9 of an
            // integer. Values below 0.5 are rejected because generations start at 1.
            auto same = [](const auto& values) {
                for (double v : values)
                    if (v != values[0] || !(std::abs(v - std::round(v)) < 1e-9) || v < 0.5) return false;
                return true;
            };
            while (!stop.load()) {
                double t = et(rng);
                auto p = cached_body_position("MOON", "EARTH", t);
                auto x = cached_sxform("ITRF93", "J2000", t);
                // A lookup that fails outright also counts as mixed. A success with an empty inner
                // value, from a cleared cell, counts as correct.
                for (bool ok : {p && (!*p || same(**p)), x && (!*x || same(**x))}) mixed += !ok;
                hits += (p && *p) + (x && *x);
                empties += (p && !*p) + (x && !*x);
            }
        });
    }
    // 400 generations, clearing after every third, so readers meet both installed caches and an
    // empty cell.
    for (int g = 1; g <= 400; ++g) {
        install_ephem_cache(generation(g));
        if (g % 3 == 0) clear_ephem_cache();
        std::this_thread::yield();
    }
    // Readers are stopped and joined before the counters are read, so the totals are final.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_GT(empties.load(), 0);
}
