// The forward output loop's two switches, and segment batches on a cache made from analytic motions:
// both modes bit for bit, the lowest failed segment, and the strict flag around overlapping batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/propagation/forward_loop.hpp"
#include "core/propagation/segment_batch.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "core/support/parallel.hpp"
#include "test_support.hpp"

using namespace orvik;
using namespace orvik::propagation;
using forces::CompiledForce;
using forces::ForceList;

namespace {

// Only the Batch force list reads this, as the parameter of its central PointMass.
constexpr double GM_EARTH = 398600.4418;

// A free particle whose right-hand side notes the furthest stage time and every step start.
struct NotingRhs {
    // Each evaluation time that differs from the one just before it. Step starts are among these
    // because stage 0 is evaluated at the step start, so a time found here shows that a step began
    // exactly there.
    std::vector<double>* starts;
    // The largest stage time evaluated so far. It shows whether any stage ran beyond the last
    // output time.
    double* furthest;
    // This is uniform straight-line motion: position rates copy the velocities and accelerations
    // are zero. It always returns success, so the loop never sees a right-hand-side failure.
    Result<void> operator()(double t, std::span<const double, 6> y, std::span<double, 6> dy) const {
        if (starts->empty() || t != starts->back()) starts->push_back(t);  // stage 0 is at the step start
        if (t > *furthest) *furthest = t;
        // The comma puts both assignments in one loop body: component l gets velocity l, and
        // component 3+l gets zero.
        for (std::size_t l = 0; l < 3; ++l) dy[l] = y[3 + l], dy[3 + l] = 0.0;
        return {};
    }
};

// Holds the loop's result together with what the right-hand side and the recorder saw during the
// run. furthest starts at −∞, so the first stage time evaluated replaces it.
struct LoopRun {
    Result<StepCounts> counts;
    std::vector<double> times, starts;
    double furthest = -std::numeric_limits<double>::infinity();
};

// Each call starts at t = 0 from the same state and sends every recorded output time to out.times.
// The right-hand side writes through pointers into out's own vectors, and these pointers are only
// used inside the forward_output_loop call, before out is returned.
LoopRun run_loop(std::vector<double> t_eval, ForwardLoopRules rules, std::uint64_t max_steps,
                 const ForceList& forces = {}) {
    // counts starts as a success value only so the aggregate can be built; the loop's result
    // overwrites it.
    LoopRun out{StepCounts{}, {}, {}};
    // Unit position on x and unit velocity on y, so under NotingRhs the particle moves in a
    // straight line parallel to y.
    const std::array<double, 6> y0{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    out.counts = forward_output_loop<6>(PD78_TABLE, 0.0, y0, 20.0, 1e-9, t_eval, max_steps, rules, forces,
                                        NotingRhs{&out.starts, &out.furthest},
                                        [&](double t, std::span<const double, 6>) { out.times.push_back(t); });
    return out;
}

// The first test treats 30.0 and 45.0 as the bounds of this force's window. With window cutting
// on, both must show up among the evaluation times.
const ForceList WINDOW{forces::LowThrust{1000.0, 0.0, 30.0, 45.0, {0.0, 0.0, 1.0}, forces::ThrustFrame::Inertial}};

}  // namespace

TEST(ForwardLoop, WindowCutsAndTheLastTargetFollowTheirSwitch) {
    // Window boundaries are step ends only with the switch.
    auto cut = run_loop({0.0, 100.0}, {.cut_at_windows = true}, 1000, WINDOW);
    auto uncut = run_loop({0.0, 100.0}, {.cut_at_windows = false}, 1000, WINDOW);
    ASSERT_TRUE(cut.counts && uncut.counts);
    // An exact match in starts means a step began on the boundary. With cutting off, neither
    // boundary may appear, even though the outputs stay the same.
    for (double b : {30.0, 45.0}) {
        EXPECT_NE(std::find(cut.starts.begin(), cut.starts.end(), b), cut.starts.end()) << b;
        EXPECT_EQ(std::find(uncut.starts.begin(), uncut.starts.end(), b), uncut.starts.end()) << b;
    }
    EXPECT_EQ(cut.times, (std::vector<double>{0.0, 100.0}));
    EXPECT_EQ(uncut.times, cut.times);

    // The last output is recorded 5e-10 short of t_last: with the switch the step after it ends on
    // t_last exactly, without it the step runs its whole length.
    const std::vector<double> t_eval{0.0, 50.0, 50.0 + 5e-10};
    // No forces are passed, so there are no windows; only the last-target behaviour of the switch
    // differs between these two runs.
    auto last = run_loop(t_eval, {.cut_at_windows = true}, 1000);
    auto past = run_loop(t_eval, {.cut_at_windows = false}, 1000);
    ASSERT_TRUE(last.counts && past.counts);
    EXPECT_EQ(last.times, t_eval);
    EXPECT_EQ(past.times, t_eval);
    // An exact equality: the final step ends on t_last itself, so no stage goes past it.
    EXPECT_EQ(last.furthest, 50.0 + 5e-10);
    EXPECT_GT(past.furthest, 60.0);
}

TEST(ForwardLoop, SpentBudgetIsAShortResultOrAnError) {
    // Three steps from t = 0 do not reach 1000, so with the error switch off the result is a
    // success holding only the first output.
    auto short_run = run_loop({0.0, 1000.0}, {.budget_is_error = false}, 3);
    ASSERT_TRUE(short_run.counts);
    EXPECT_EQ(short_run.counts->n_steps, 3u);
    EXPECT_EQ(short_run.times, std::vector<double>{0.0});
    auto failed = run_loop({0.0, 1000.0}, {.budget_is_error = true}, 3);
    ASSERT_FALSE(failed.counts);
    EXPECT_EQ(failed.counts.error(), "propagation reached max_steps (3) before t_final");
    // Nothing to step: no budget needed.
    auto nothing = run_loop({0.0}, {.budget_is_error = true}, 0);
    ASSERT_TRUE(nothing.counts);
    EXPECT_EQ(nothing.times, std::vector<double>{0.0});
}

namespace {

// Uniform motion in the plane z = 1000, with position (x0, y0) at t = 0. Each row of the analytic
// cache is sampled from this.
std::array<double, 6> moving(double x0, double y0, double vx, double vy, double t) {
    return {x0 + vx * t, y0 + vy * t, 1000.0, vx, vy, 0.0};
}

// Samples both bodies relative to EARTH on a grid from 0 to 86400 with spacing 600. Epochs beyond
// 86400 are outside the cache, which the failure test relies on. .value() unwraps the grid result
// directly.
Result<spice::EphemCache> analytic_cache() {
    return spice::analytic_ephem_cache(
        spice::t_grid(0.0, 86400.0, 600.0).value(),
        {{"MOON", "EARTH", [](double t) { return moving(-250000.0, 290000.0, -0.7, -0.6, t); }},
         {"SUN", "EARTH", [](double t) { return moving(1.3e8, -6.0e7, 12.0, 25.0, t); }}});
}

// n one-hour segments, or segments at the given start times. Each segment's start state depends on
// its index k, so segments never share inputs. Each t_eval begins at the segment start, which
// makes the first output equal the start state.
struct Batch {
    ForceList forces{forces::PointMass{GM_EARTH}, forces::ThirdBody("MOON", 4902.8), forces::ThirdBody("SUN", 1.3e11)};
    std::vector<double> t0, t1;
    std::vector<State6> states;
    std::vector<std::vector<double>> t_eval;

    explicit Batch(std::size_t n) : Batch(half_hours(n)) {}
    explicit Batch(const std::vector<double>& starts) {
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const double s = starts[k];
            t0.push_back(s);
            t1.push_back(s + 3600.0);
            states.push_back({7000.0 + static_cast<double>(k), 0.0, 10.0, 0.0, 7.5, 0.01 * static_cast<double>(k)});
            t_eval.push_back({s, s + 1000.0, s + 20000.0});
        }
        // Runs once after all the vectors are filled, binding the force list against the "EARTH"
        // centre that view() also passes.
        forces::bind_ephemeris(forces, "EARTH");
    }
    // Starts at 0, 1800, 3600 and so on. For n = 24 the last start is 41400, and the latest
    // requested output (41400 + 20000) is still inside the cache's day.
    static std::vector<double> half_hours(std::size_t n) {
        std::vector<double> starts;
        for (std::size_t k = 0; k < n; ++k) starts.push_back(1800.0 * static_cast<double>(k));
        return starts;
    }
    // Every run calls view() again on a const Batch, so serial, parallel and concurrent runs all
    // see the same inputs.
    SegmentBatch view() const { return {forces, "EARTH", t0, t1, states, t_eval, 1e-10, 500000, RkMethod::PD78}; }
};

// set_ephem_cache_strict returns the previous value, so setting false and then putting that value
// back reads the flag. The flag briefly changes while this runs, so it is only called when no
// batch is running.
bool strict_flag() {
    const bool value = spice::set_ephem_cache_strict(false);
    spice::set_ephem_cache_strict(value);
    return value;
}

}  // namespace

TEST(SegmentBatch, SerialAndParallelAgreeBitForBitAndRestoreTheFlag) {
    // Starts from non-strict so the final check can see that the parallel run put the flag back to
    // false.
    spice::set_ephem_cache_strict(false);
    spice::ScopedEphemCache cache(analytic_cache());
    const Batch batch(16);
    auto serial = run_segment_batch(batch.view(), false);
    ASSERT_TRUE(serial) << serial.error();
    // The outer .value() unwraps run_in_pool's result; what remains is the batch's own Result.
    auto parallel = run_in_pool(8, [&] { return run_segment_batch(batch.view(), true); }).value();
    ASSERT_TRUE(parallel) << parallel.error();
    ASSERT_EQ(parallel->size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        ASSERT_EQ((*serial)[i].size(), 3u);
        EXPECT_EQ((*serial)[i][0], batch.states[i]);
        // Bit patterns are compared, not values within a tolerance, so the parallel schedule must
        // not change any rounding.
        EXPECT_TRUE(orvik::testing::same_bits((*serial)[i], (*parallel)[i])) << i;
    }
    EXPECT_FALSE(strict_flag());
}

TEST(SegmentBatch, LowestFailedIndexWinsInBothModes) {
    spice::ScopedEphemCache cache(analytic_cache());
    // Segments 1 and 3 start beyond the cache's day, each failing at its own epoch.
    const Batch batch(std::vector<double>{0.0, 95000.0, 1000.0, 90000.0, 2000.0});
    for (bool parallel : {false, true}) {
        auto out = run_in_pool(8, [&] { return run_segment_batch(batch.view(), parallel); }).value();
        ASSERT_FALSE(out);
        // rfind with position 0 returning 0 is a prefix test.
        EXPECT_EQ(out.error().rfind("RK step force error: ", 0), 0u) << out.error();
        EXPECT_NE(out.error().find("ephem cache et 95000 out of range"), std::string::npos)
            << out.error();
    }
}

TEST(SegmentBatch, OverlappingParallelBatchesRestoreTheFlagTheyFound) {
    spice::ScopedEphemCache cache(analytic_cache());
    const Batch batch(24);
    // For each starting value, two parallel batches overlap in time. After both join, the flag
    // must be the one set before them.
    for (bool before : {false, true}) {
        spice::set_ephem_cache_strict(before);
        std::vector<Result<std::vector<std::vector<State6>>>> outs(2);
        std::thread a([&] { outs[0] = run_segment_batch(batch.view(), true); });
        std::thread b([&] { outs[1] = run_segment_batch(batch.view(), true); });
        a.join();
        b.join();
        ASSERT_TRUE(outs[0] && outs[1]);
        EXPECT_EQ(*outs[0], *outs[1]);
        EXPECT_EQ(strict_flag(), before);
    }
    // Put the flag back to non-strict for any test that runs after this one.
    spice::set_ephem_cache_strict(false);
}

// A NaN gravitational parameter makes the first step non-finite. The error then names t = 12.5,
// the segment start, as where the step began.
TEST(SegmentBatch, ANonFiniteStepEndsTheSegment) {
    const ForceList forces{forces::PointMass{std::numeric_limits<double>::quiet_NaN()}};
    auto run = propagate_compiled_core(RkMethod::PD45, 12.5, {7000.0, 0.0, 0.0, 0.0, 7.5, 0.0}, 60.0, 1e-9,
                                       std::vector<double>{12.5, 100.0}, "EARTH", forces, 1000);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "step produced non-finite values at t=12.5");
}
