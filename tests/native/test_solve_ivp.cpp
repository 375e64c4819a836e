/*
 * Tests solve_ivp and solve_ivp_with_events with the PD45, PD78 and RK89 tables against problems
 * with exact solutions: harmonic motion, Kepler orbits, y' = y, y' = 0 and y' = 1. The solve and
 * ivp helpers forward to the library, solve with event lists and default tolerances and ivp
 * without events. Failures are checked through the returned solution rather than through
 * exceptions: success, a message prefix, the times recorded before the stop and the step count.
 * The exception is an exception thrown by the right-hand side, which is expected to propagate.
 * Event tests check crossing direction, terminal stops, ties within one step and failing event
 * functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ode/solve_ivp.hpp"

using namespace orvik;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = std::numbers::pi;

using Event = IvpEvent<std::function<Result<double>(double, std::span<const double>)>>;

// Loops run every table; each table's order field labels the traces.
const ButcherTable* const TABLES[] = {&PD45_TABLE, &PD78_TABLE, &RK89_TABLE};

// Events are passed as a span over the caller's vector, so that vector must outlive the call.
IvpSolution solve(const ButcherTable& table, auto&& rhs, std::vector<Event>& events, double t0, double t_end,
                  std::vector<double> y0, std::vector<double> t_eval, double rtol = 1e-10, double atol = 1e-12,
                  double max_step = INF, std::size_t max_steps = MAX_ADAPTIVE_STEPS,
                  std::optional<std::size_t> state_error_dim = std::nullopt) {
    return solve_ivp_with_events(table, rhs, std::span(events), t0, t_end, y0, t_eval, rtol, atol, max_step,
                                 max_steps, state_error_dim);
}

// Unlike solve, rtol and atol have no defaults here.
IvpSolution ivp(const ButcherTable& table, auto&& rhs, double t0, double t_end, std::vector<double> y0,
                std::vector<double> t_eval, double rtol, double atol, double max_step = INF,
                std::size_t max_steps = MAX_ADAPTIVE_STEPS, std::optional<std::size_t> state_error_dim = std::nullopt) {
    return solve_ivp(table, rhs, t0, t_end, y0, t_eval, rtol, atol, max_step, max_steps, state_error_dim);
}

// y'' = −y; started at (1, 0) it follows (cos t, −sin t), which the event tests rely on.
void harmonic(double, std::span<const double> y, std::span<double> dy) {
    dy[0] = y[1];
    dy[1] = -y[0];
}

// Planar Kepler orbit with mu = a = 1 from periapsis, and its analytic state at time t.
void kepler_rhs(double, std::span<const double> y, std::span<double> dy) {
    double r2 = y[0] * y[0] + y[1] * y[1];
    // r3 is |r|³, computed as r² · √r².
    double r3 = r2 * std::sqrt(r2);
    dy[0] = y[2];
    dy[1] = y[3];
    dy[2] = -y[0] / r3;
    dy[3] = -y[1] / r3;
}

// Newton iteration on Kepler's equation E − e·sin E = t, where mean anomaly equals t because mu =
// a = 1, started from E = t. The returned state is position (cos E − e, √(1−e²)·sin E) with its
// velocity. At t = 0 and e = 0.9 this gives (0.1, 0, 0, √0.19/0.1 ≈ 4.36).
std::vector<double> kepler_state(double e, double t) {
    double E = t;
    for (int it = 0; it < 50; ++it) E -= (E - e * std::sin(E) - t) / (1.0 - e * std::cos(E));
    double d = 1.0 - e * std::cos(E), s = std::sqrt(1.0 - e * e);
    return {std::cos(E) - e, s * std::sin(E), -std::sin(E) / d, s * std::cos(E) / d};
}

}  // namespace

// Periapsis speed near 4.36 at e = 0.9 makes this a hard case for step control. Outputs at
// multiples of π/2 cover two periods, up to 4π.
TEST(SolveIvp, EccentricKeplerOrbitConvergesAsRtolTightens) {
    const double e = 0.9;
    std::vector<double> y0 = kepler_state(e, 0.0), t_eval;
    for (int k = 0; k <= 8; ++k) t_eval.push_back(k * PI / 2);
    for (const ButcherTable* tab : TABLES) {
        SCOPED_TRACE(tab->order);
        double previous = INF;
        for (double rtol : {1e-6, 1e-8, 1e-10, 1e-12}) {
            auto sol = ivp(*tab, kepler_rhs, 0.0, t_eval.back(), y0, t_eval, rtol, rtol * 1e-2, INF,
                                 MAX_ADAPTIVE_STEPS, std::nullopt);
            ASSERT_TRUE(sol.success) << sol.message;
            ASSERT_EQ(sol.time, t_eval);
            double worst = 0.0;
            for (std::size_t i = 0; i < t_eval.size(); ++i) {
                auto exact = kepler_state(e, t_eval[i]);
                for (int l = 0; l < 4; ++l) worst = std::max(worst, std::abs(sol.states[i][l] - exact[l]));
            }
            // Each rtol tenfold tighter must cut the worst error by more than five times and keep
            // it under 1e5·rtol.
            EXPECT_LT(worst, 1e5 * rtol) << rtol;
            EXPECT_LT(worst, previous / 5) << rtol;
            previous = worst;
        }
    }
}

TEST(SolveIvp, OutputTimesAreHitInEitherDirection) {
    // y' = y with y(t0) = 1 has the exact value exp(t − t0) at every requested time.
    auto growth = [](double, std::span<const double> y, std::span<double> dy) { dy[0] = y[0]; };
    struct Case {
        double t0, t_end;
        std::vector<double> t_eval;
    } cases[] = {
        {0.0, 1.0, {0.0, 0.5, 1.0}},  {1.0, 0.0, {1.0, 0.5, 0.0}},   {0.0, 1.0, {0.0, 2.0, 3.0}},
        {0.0, 1.0, {0.25, 1.0}},      {0.0, 1.0, {0.0, 0.0, 1.0}},   {2.0, 3.0, {2.0, 1.5, 2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.t_eval));
        auto sol = ivp(PD78_TABLE, growth, c.t0, c.t_end, {1.0}, c.t_eval, 1e-10, 1e-12, INF,
                             MAX_ADAPTIVE_STEPS, std::nullopt);
        EXPECT_TRUE(sol.success);
        // A successful solve leaves the message empty.
        EXPECT_EQ(sol.message, "");
        ASSERT_EQ(sol.time, c.t_eval);
        for (std::size_t i = 0; i < c.t_eval.size(); ++i)
            EXPECT_NEAR(sol.states[i][0], std::exp(c.t_eval[i] - c.t0), 1e-8 * std::exp(c.t_eval[i] - c.t0));
    }
}

TEST(SolveIvp, ZeroDerivativeGrowsTheStepToTheOutputTimes) {
    auto zero = [](double, std::span<const double>, std::span<double> dy) { dy[0] = 0.0; };
    auto sol = ivp(PD78_TABLE, zero, 0.0, 1.0, {1.0}, {0.0, 0.5, 1.0}, 1e-6, 1e-9, INF, MAX_ADAPTIVE_STEPS,
                         std::nullopt);
    EXPECT_TRUE(sol.success);
    EXPECT_EQ(sol.time, (std::vector<double>{0.0, 0.5, 1.0}));
    // The derivative is exactly zero, so every output state stays bit-for-bit at 1.
    EXPECT_EQ(sol.states, (std::vector<std::vector<double>>{{1.0}, {1.0}, {1.0}}));
    // 1e-6 grown fivefold per step: nine steps reach 0.488, the tenth is cut to 0.5; the next
    // proposals grow from that short step (0.059, 0.293), and the thirteenth is cut to 1.0.
    EXPECT_EQ(sol.n_steps, 13u);
}

// Only the controlled components decide acceptance: a NaN outside them leaves the solve intact,
// inside them it stops it.
TEST(SolveIvp, StateErrorDimLimitsTheControlledComponents) {
    // Component 1's derivative is NaN at every stage, so its error estimate is NaN from the first
    // step.
    auto rhs = [](double, std::span<const double> y, std::span<double> dy) {
        dy[0] = -y[0];
        dy[1] = std::numeric_limits<double>::quiet_NaN();
    };
    std::vector<double> y0{1.0, 0.0}, t_eval{0.0, 1.0};
    // A state_error_dim of 1 controls only component 0, so the NaN in component 1 is never judged.
    auto controlled = ivp(PD78_TABLE, rhs, 0.0, 1.0, y0, t_eval, 1e-10, 1e-12, INF, MAX_ADAPTIVE_STEPS, 1);
    EXPECT_TRUE(controlled.success) << controlled.message;
    ASSERT_EQ(controlled.states.size(), 2u);
    EXPECT_NEAR(controlled.states[1][0], std::exp(-1.0), 1e-10);
    auto all = ivp(PD78_TABLE, rhs, 0.0, 1.0, y0, t_eval, 1e-10, 1e-12, INF, MAX_ADAPTIVE_STEPS, std::nullopt);
    EXPECT_FALSE(all.success);
    // With every component controlled, the first step is refused at t = 0.
    EXPECT_EQ(all.message, "step error is NaN at t=0");
}

// atol = 0 gives a zero scale to a component that is exactly 0: it adds nothing while its two
// solutions agree and forbids the step otherwise; the other components keep their share.
TEST(ScaledRmsError, AZeroScaleAddsNothingOrForbidsTheStep) {
    struct Case {
        std::vector<double> y, y_new, y_hat;
        double expected;
    };
    // In the first case component 0 has scale 2 (rtol 1 on |y| = 2) and difference 0.25, giving
    // (0.25/2)² = 0.015625. The zero-scale component adds 0, and averaging over both components
    // gives √0.0078125.
    for (const Case& k : {Case{{2.0, 0.0}, {2.0, 0.0}, {2.25, 0.0}, std::sqrt(0.0078125)},
                          Case{{2.0, 0.0}, {2.0, 0.0}, {2.0, 1e-300}, INF},
                          Case{{2.0, 0.0}, {2.0, 0.0}, {2.0, -1e-300}, INF},
                          Case{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, 0.0}}) {
        EXPECT_EQ(scaled_rms_error(k.y, k.y_new, k.y_hat, 1.0, 0.0, std::nullopt), k.expected);
    }
    // A NaN difference stays NaN whatever the scale.
    std::vector<double> y{0.0}, y_new{std::numeric_limits<double>::quiet_NaN()}, y_hat{0.0};
    EXPECT_TRUE(std::isnan(scaled_rms_error(y, y_new, y_hat, 1.0, 0.0, std::nullopt)));
}

TEST(SolveIvp, PlanarOrbitRunsWithZeroAtol) {
    // e = 0.1 starts at periapsis; the z position and velocity are set to exactly 0.
    std::vector<double> y0 = kepler_state(0.1, 0.0);
    std::vector<double> planar{y0[0], y0[1], 0.0, y0[2], y0[3], 0.0};
    auto rhs = [](double t, std::span<const double> y, std::span<double> dy) {
        const double r3 = std::pow(y[0] * y[0] + y[1] * y[1] + y[2] * y[2], 1.5);
        for (int i = 0; i < 3; ++i) {
            dy[i] = y[3 + i];
            dy[3 + i] = -y[i] / r3;
        }
        (void)t;
    };
    // With atol 0 the z components have zero scale. Their derivatives stay exactly 0, so both
    // solutions agree there and steps remain allowed.
    auto sol = ivp(PD78_TABLE, rhs, 0.0, 2.0, planar, {0.0, 2.0}, 1e-11, 0.0);
    ASSERT_TRUE(sol.success) << sol.message;
    std::vector<double> exact = kepler_state(0.1, 2.0);
    EXPECT_NEAR(sol.states[1][0], exact[0], 1e-9);
    EXPECT_NEAR(sol.states[1][1], exact[1], 1e-9);
    // z must stay exactly 0, not merely near it.
    EXPECT_EQ(sol.states[1][2], 0.0);
}

namespace {

// y' = 1 in every component; fails or turns NaN once a stage time reaches a threshold.
struct Scripted {
    // Stage time at or past which the right-hand side fails with "boom".
    double fail_at = INF;
    // Stage time at or past which every derivative becomes NaN.
    double nan_at = INF;
    Result<void> operator()(double t, std::span<const double>, std::span<double> dy) const {
        if (t >= fail_at) return fail("boom");
        for (double& d : dy) d = t >= nan_at ? std::numeric_limits<double>::quiet_NaN() : 1.0;
        return {};
    }
};

}  // namespace

// y' = 1 from y(0) = 0 keeps each state equal to its time, which the loop checks. Times up to the
// failure stay recorded. An n_steps of 99 skips the step-count check for stops whose step count is
// not pinned.
TEST(SolveIvp, FailuresStopQuietlyWithTheirReason) {
    struct Case {
        const char* name;
        Scripted rhs;
        double t_end;
        std::vector<double> t_eval;
        double max_step;
        std::size_t max_steps;
        std::vector<double> time;
        std::size_t n_steps;  // checked when not 99
        std::string message;
    } cases[] = {
        {"rhs fails at the start", {0.0, INF}, 1.0, {0.25, 1.0}, INF, 100, {0.0}, 0,
         "right-hand side failed at t=0: boom"},
        {"rhs fails mid-run", {0.7, INF}, 1.0, {0.0, 0.5, 1.0}, INF, 100, {0.0, 0.5}, 99, "right-hand side failed at t="},
        {"non-finite error", {INF, 0.7}, 1.0, {0.0, 0.5, 1.0}, INF, 100, {0.0, 0.5}, 99, "step error is NaN at t="},
        {"step budget", {}, 1.0, {0.0, 1.0}, INF, 3, {0.0}, 3, "max_steps = 3 exhausted at t="},
        {"equal t_span ends", {}, 0.0, {0.0, 1.0}, INF, 100, {0.0}, 0, "zero step size at t=0"},
        {"max_step zero", {}, 1.0, {0.0, 1.0}, 0.0, 100, {0.0}, 0, "zero step size at t=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sol = ivp(PD78_TABLE, c.rhs, 0.0, c.t_end, {0.0}, c.t_eval, 1e-8, 1e-10, c.max_step, c.max_steps,
                             std::nullopt);
        EXPECT_FALSE(sol.success);
        // rfind at position 0 checks that the message starts with the expected text, so the exact
        // failing time after "t=" is free.
        EXPECT_EQ(sol.message.rfind(c.message, 0), 0u) << sol.message;
        EXPECT_EQ(sol.time, c.time);
        ASSERT_EQ(sol.states.size(), c.time.size());
        for (std::size_t i = 0; i < c.time.size(); ++i) EXPECT_NEAR(sol.states[i][0], c.time[i], 1e-12);
        if (c.n_steps != 99) {
            EXPECT_EQ(sol.n_steps, c.n_steps);
        }
    }
}

TEST(SolveIvp, SingularityStopsAtTheStepFloor) {
    // y' = y² with y(0) = 1 gives y = 1/(1 − t), which blows up at t = 1. Steps shrink toward that
    // point until they reach the rounding floor.
    auto blow_up = [](double, std::span<const double> y, std::span<double> dy) { dy[0] = y[0] * y[0]; };
    auto sol = ivp(PD78_TABLE, blow_up, 0.0, 2.0, {1.0}, {0.0, 2.0}, 1e-8, 1e-12, INF, MAX_ADAPTIVE_STEPS,
                         std::nullopt);
    EXPECT_FALSE(sol.success);
    EXPECT_EQ(sol.message.rfind("step size fell below the rounding floor at t=1", 0), 0u) << sol.message;
    EXPECT_EQ(sol.time, std::vector<double>{0.0});
}

TEST(SolveIvp, ExceptionFromTheRhsPropagates) {
    auto throwing = [](double t, std::span<const double>, std::span<double> dy) -> Result<void> {
        // Returning a failure would stop the solve quietly; a thrown exception is expected to
        // leave solve_ivp instead.
        if (t > 0.3) throw std::runtime_error("not an Exception");
        dy[0] = 1.0;
        return {};
    };
    EXPECT_THROW(ivp(PD78_TABLE, throwing, 0.0, 1.0, {0.0}, {0.0, 1.0}, 1e-8, 1e-10, INF, MAX_ADAPTIVE_STEPS,
                           std::nullopt),
                 std::runtime_error);
}

TEST(SolveIvpEvents, CrossingsOfTheHarmonicOscillatorAreExact) {
    // y = (cos t, −sin t); y[0] crosses zero downward at π/2 and 5π/2, upward at 3π/2.
    struct Case {
        double direction;
        std::vector<double> times;
    } cases[] = {{0.0, {PI / 2, 3 * PI / 2, 5 * PI / 2}}, {1.0, {3 * PI / 2}}, {-2.5, {PI / 2, 5 * PI / 2}}};
    for (const ButcherTable* tab : TABLES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "order " << tab->order << " direction " << c.direction);
            // Each event is {function, direction, terminal}. These are non-terminal, so the solve
            // runs to 10.
            std::vector<Event> events{{[](double, std::span<const double> y) -> Result<double> { return y[0]; },
                                       c.direction, false}};
            auto sol = solve(*tab, harmonic, events, 0.0, 10.0, {1.0, 0.0}, {0.0, 10.0});
            ASSERT_TRUE(sol.success) << sol.message;
            // Crossings go into t_events and y_events, not into the output times.
            EXPECT_EQ(sol.time, (std::vector<double>{0.0, 10.0}));
            EXPECT_FALSE(sol.terminal_event);
            ASSERT_EQ(sol.t_events[0].size(), c.times.size());
            for (std::size_t j = 0; j < c.times.size(); ++j) {
                double t = sol.t_events[0][j];
                const auto& y = sol.y_events[0][j];
                EXPECT_NEAR(t, c.times[j], 1e-9);
                EXPECT_NEAR(y[0], std::cos(t), 1e-9);
                EXPECT_NEAR(y[1], -std::sin(t), 1e-9);
            }
        }
    }
}

TEST(SolveIvpEvents, TerminalEventEndsTheSolveAtTheCrossing) {
    std::vector<Event> events{
        {[](double t, std::span<const double>) -> Result<double> { return t - 1.0; }, 0.0, false},
        {[](double, std::span<const double> y) -> Result<double> { return y[1] + 0.5; }, -1.0, true}};
    auto sol = solve(PD78_TABLE, harmonic, events, 0.0, 10.0, {1.0, 0.0}, {0.0, 0.2, 10.0});
    ASSERT_TRUE(sol.success) << sol.message;
    ASSERT_EQ(sol.terminal_event, 1u);
    // The terminal crossing is appended as the last output point.
    ASSERT_EQ(sol.time.size(), 3u);  // 0, 0.2 and the crossing; 10 is never reached
    EXPECT_EQ(sol.time[1], 0.2);
    EXPECT_NEAR(sol.time[2], PI / 6, 1e-10);  // −sin t = −0.5
    EXPECT_EQ(sol.time[2], sol.t_events[1][0]);
    EXPECT_EQ(sol.states[2], sol.y_events[1][0]);
    EXPECT_NEAR(sol.states[2][0], std::sqrt(3.0) / 2, 1e-10);
    EXPECT_TRUE(sol.t_events[0].empty());  // t = 1 lies beyond the end
}

// y' = 1 takes one long step across both zeros: the terminal event listed first ends the solve,
// and both crossings of the step are recorded.
TEST(SolveIvpEvents, FirstListedTerminalEventInAStepWins) {
    auto unit = [](double, std::span<const double>, std::span<double> dy) { dy[0] = 1.0; };
    std::vector<Event> events{
        {[](double, std::span<const double> y) -> Result<double> { return y[0] - 0.5000001; }, 0.0, true},
        {[](double, std::span<const double> y) -> Result<double> { return y[0] - 0.5; }, 0.0, true}};
    auto sol = solve(PD78_TABLE, unit, events, 0.0, 1.0, {0.0}, {0.0, 1.0});
    ASSERT_TRUE(sol.success) << sol.message;
    EXPECT_EQ(sol.terminal_event, 0u);
    ASSERT_EQ(sol.t_events[0].size(), 1u);
    ASSERT_EQ(sol.t_events[1].size(), 1u);
    EXPECT_NEAR(sol.t_events[0][0], 0.5000001, 1e-15);
    EXPECT_NEAR(sol.t_events[1][0], 0.5, 1e-15);
    // The solve ends at event 0's crossing, 0.5000001, not at the earlier 0.5 of event 1.
    EXPECT_EQ(sol.time.back(), sol.t_events[0][0]);
}

TEST(SolveIvpEvents, FailingEventFunctionStopsTheSolve) {
    auto unit = [](double, std::span<const double>, std::span<double> dy) { dy[0] = 1.0; };
    // Failing inside (lo, hi): the steps of y' = 1 end at 0, ..., 0.488 and 1, and the crossing at
    // 0.5 lies in the last one, so (0.6, 0.9) is only ever reached while locating it.
    struct Case {
        const char* name;
        double lo, hi;
        std::vector<double> time;
        std::string message;
    } cases[] = {
        {"at the start", -1.0, 0.1, {0.0}, "event function 0 failed at t=0: bad g"},
        {"at the end of a step", 0.3, 2.0, {0.0}, "event function 0 failed at t=0.48828"},
        {"while locating a crossing", 0.6, 0.9, {0.0}, "event function 0 failed at t=0.74"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Event> events{{[&](double t, std::span<const double> y) -> Result<double> {
                                       if (t > c.lo && t < c.hi) return fail("bad g");
                                       return y[0] - 0.5;
                                   },
                                   0.0, true}};
        auto sol = solve(PD78_TABLE, unit, events, 0.0, 1.0, {0.0}, {0.0, 1.0});
        EXPECT_FALSE(sol.success);
        EXPECT_EQ(sol.message.rfind(c.message, 0), 0u) << sol.message;
        // Every case fails before any output after 0 is written, and no crossing is recorded.
        EXPECT_EQ(sol.time, c.time);
        EXPECT_TRUE(sol.t_events[0].empty());
        EXPECT_FALSE(sol.terminal_event);
    }
}

TEST(SolveIvpEvents, FailingRhsAtTheStartRecordsTheStartPoint) {
    std::vector<Event> events{{[](double, std::span<const double> y) -> Result<double> { return y[0]; }, 0.0, false}};
    // The right-hand side fails at t = 0 while an event list is present.
    auto sol = solve(PD45_TABLE, Scripted{0.0, INF}, events, 0.0, 1.0, {3.0}, {0.5, 1.0});
    EXPECT_FALSE(sol.success);
    EXPECT_EQ(sol.time, std::vector<double>{0.0});
    // The start state y0 is recorded even though t_eval begins at 0.5.
    EXPECT_EQ(sol.states, (std::vector<std::vector<double>>{{3.0}}));
    EXPECT_EQ(sol.n_steps, 0u);
    // t_events holds one list per event, left empty here.
    EXPECT_EQ(sol.t_events, (std::vector<std::vector<double>>{{}}));
}
