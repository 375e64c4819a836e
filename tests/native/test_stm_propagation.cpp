// The STM propagation on pool threads, its last-record form, and the output-grid loop's forward-only
// and non-finite rules (the restricted problems' defaults are checked by the recorded digests).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/propagation/stm_propagation.hpp"
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_fixture.hpp"
#include "test_support.hpp"

using namespace orvik;
using namespace orvik::propagation;
using forces::ForceList;

namespace {

// A body in straight-line motion at z = 1000 with constant velocity; e.g. at t = 600 the x
// coordinate is x0 + 600 * vx.
std::array<double, 6> moving(double x0, double y0, double vx, double vy, double t) {
    return {x0 + vx * t, y0 + vy * t, 1000.0, vx, vy, 0.0};
}

// Tabulates the Moon and Sun relative to Earth every 600 s over one day, each from a straight
// line, so the third-body forces read a cache that needs no external data.
Result<spice::EphemCache> analytic_cache() {
    return spice::analytic_ephem_cache(
        spice::t_grid(0.0, 86400.0, 600.0).value(),
        {{"MOON", "EARTH", [](double t) { return moving(-250000.0, 290000.0, -0.7, -0.6, t); }},
         {"SUN", "EARTH", [](double t) { return moving(1.3e8, -6.0e7, 12.0, 25.0, t); }}});
}

// Segment k starts at time 1800 * k and spans 7200 s, with its start offset by k in x and 0.01 * k
// in the sixth component; e.g. k = 2 covers 3600 to 10800, so neighbouring segments overlap in
// time.
struct Segments {
    ForceList forces{forces::PointMass{398600.4418}, forces::ThirdBody("MOON", 4902.8), forces::ThirdBody("SUN", 1.3e11)};
    std::vector<State6> starts;
    std::vector<std::vector<double>> t_eval;

    explicit Segments(std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const double s = 1800.0 * static_cast<double>(k);
            starts.push_back({7000.0 + static_cast<double>(k), 0.0, 10.0, 0.0, 7.5, 0.01 * static_cast<double>(k)});
            t_eval.push_back({s, s + 7200.0});
        }
        // Bound once before any run, because run only reads the forces through a const member.
        forces::bind_ephemeris(forces, "EARTH");
    }
    // Every call for one k passes the same arguments, with output at the span's two ends, so
    // repeated runs of one segment can be compared bit for bit.
    Result<StmPropagation> run(std::size_t k) const {
        return propagate_compiled_stm_no_sens(forces, "EARTH", {t_eval[k][0], t_eval[k][1]}, t_eval[k], starts[k],
                                              1e-11, 1e-12, 900.0, std::nullopt, RkMethod::PD78);
    }
};

}  // namespace

TEST(StmPropagation, EightThreadsAtOnceGiveTheSerialBits) {
    // The previous strict flag is saved and restored once the threads have joined, before any
    // assertion can return early and leave the global setting changed.
    const bool before = spice::set_ephem_cache_strict(true);
    spice::ScopedEphemCache cache(analytic_cache());
    const Segments segments(8);
    std::vector<Result<StmPropagation>> serial;
    for (std::size_t k = 0; k < 8; ++k) serial.push_back(segments.run(k));
    // Every thread runs every segment, starting at its own, so that all of them overlap.
    std::vector<std::vector<Result<StmPropagation>>> threaded(8);
    {
        // The jthreads join when this block closes, so every worker has finished before threaded
        // is read.
        std::vector<std::jthread> threads;
        for (std::size_t w = 0; w < 8; ++w)
            threads.emplace_back([&, w] {
                // Worker w runs w, w+1, … wrapping modulo 8; e.g. w = 6 runs 6, 7, 0, …, 5. Each
                // worker writes only threaded[w].
                for (std::size_t j = 0; j < 8; ++j) threaded[w].push_back(segments.run((w + j) % 8));
            });
    }
    spice::set_ephem_cache_strict(before);
    for (std::size_t k = 0; k < 8; ++k) {
        ASSERT_TRUE(serial[k]) << serial[k].error();
        // One STM record per time in t_eval, which holds two.
        ASSERT_EQ(serial[k]->stm.size(), 2u);
        EXPECT_GT(serial[k]->n_steps, 3u);
    }
    for (std::size_t w = 0; w < 8; ++w)
        for (std::size_t j = 0; j < 8; ++j) {
            // The same index mapping the worker used, so entry j is compared against the serial
            // run of that segment.
            const auto& a = *serial[(w + j) % 8];
            const auto& b = threaded[w][j];
            ASSERT_TRUE(b) << b.error();
            EXPECT_TRUE(orvik::testing::same_bits(a.states, b->states) && orvik::testing::same_bits(a.stm, b->stm) &&
                        a.n_steps == b->n_steps && a.n_rejected == b->n_rejected)
                << w << " " << j;
        }
}

TEST(StmPropagation, LastRecordHoldsTheLastOutputOfTheFullRun) {
    spice::ScopedEphemCache cache(analytic_cache());
    const Segments segments(3);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto full = segments.run(k);
        ASSERT_TRUE(full) << full.error();
        // 42 values are the 6 state components followed by the 36 entries of the 6x6 STM, as the
        // two spans checked below split them.
        LastRecord<42> last;
        const auto& t = segments.t_eval[k];
        auto counts = propagate_compiled_stm_no_sens(segments.forces, "EARTH", {t[0], t[1]}, t, segments.starts[k],
                                                     1e-11, 1e-12, 900.0, std::nullopt, RkMethod::PD78, last);
        ASSERT_TRUE(counts) << counts.error();
        EXPECT_EQ(counts->n_steps, full->n_steps);
        // count equals the two output times, so only the last one is kept.
        EXPECT_EQ(last.count, 2u);
        EXPECT_EQ(last.time, full->time.back());
        EXPECT_TRUE(orvik::testing::same_bits(std::span(last.y).first<6>(), full->states.back()));
        EXPECT_TRUE(orvik::testing::same_bits(std::span(last.y).subspan<6>(), full->stm.back()));
    }
    // The failures are the full run's.
    LastRecord<42> last;
    const std::vector<double> t_eval{0.0, 100.0};
    // With the step bound of 10 and the limit of 2, the run ends having produced one output, and
    // the last-record form must report the full form's message.
    auto spent = propagate_compiled_stm_no_sens(segments.forces, "EARTH", {0.0, 100.0}, t_eval, segments.starts[0],
                                                1e-11, 1e-12, 10.0, 2, RkMethod::PD78, last);
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error(), "output length mismatch: got 1 time points, expected 2");
}

namespace {

// A free particle whose "STM" part (component 6) doubles its derivative each stage: it overflows
// while the state stays finite and inside the error norm.
struct GrowingTail {
    void operator()(double, std::span<const double, 7> y, std::span<double, 7> dy) const {
        for (std::size_t l = 0; l < 3; ++l) dy[l] = y[3 + l], dy[3 + l] = 0.0;
        // Each stage multiplies this component by 1e300, so it overflows to infinity while
        // positions and velocities stay finite.
        dy[6] = y[6] * 1e300;
    }
};

}  // namespace

TEST(TEvalLoopRules, NonFiniteAcceptedStateFailsOnlyWhenAsked) {
    const std::array<double, 7> y0{7000.0, 0.0, 0.0, 0.0, 7.5, 0.0, 1.0};
    const std::vector<double> t_eval{0.0, 100.0};
    std::size_t recorded = 0;
    auto record = [&](double, double, std::span<const double, 7>) { ++recorded; };
    const TEvalLoopRules<NoBoundary> forward{.forward_only = true, .nonfinite_is_error = true, .boundary = {}};
    // The 6 limits the error norm to the state, so the overflowing tail never forces a rejection.
    auto failed = adaptive_t_eval_loop<7>(GrowingTail{}, y0, 0.0, 100.0, t_eval, 1e-9, std::nullopt, std::nullopt, 6,
                                          record, KeepAcceptedState{}, forward);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "step produced non-finite values at t=0");
    // Only the initial time 0 was recorded before the first step failed.
    EXPECT_EQ(recorded, 1u);
    // The restricted problems' default records whatever the tail holds.
    recorded = 0;
    auto kept = adaptive_t_eval_loop<7>(GrowingTail{}, y0, 0.0, 100.0, t_eval, 1e-9, std::nullopt, std::nullopt, 6,
                                        record);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(recorded, 2u);
}

TEST(TEvalLoopRules, ForwardOnlyCollapsesWhereTheDefaultStepsBack) {
    const std::array<double, 7> y0{7000.0, 0.0, 0.0, 0.0, 7.5, 0.0, 1.0};
    // A free particle with a constant tail, so step control alone decides the outcome.
    auto free = [](double, std::span<const double, 7> y, std::span<double, 7> dy) {
        for (std::size_t l = 0; l < 3; ++l) dy[l] = y[3 + l], dy[3 + l] = 0.0;
        dy[6] = 0.0;
    };
    auto ignore = [](double, double, std::span<const double, 7>) {};
    const TEvalLoopRules<NoBoundary> forward{.forward_only = true, .nonfinite_is_error = true, .boundary = {}};
    const std::vector<double> t_eval{10.0, 20.0};
    // With forward_only, the negative max_step collapses the step after one step in either
    // direction instead of being refused upfront.
    for (double t1 : {-100.0, 100.0}) {
        auto r = adaptive_t_eval_loop<7>(free, y0, 0.0, t1, t_eval, 1e-9, -5.0, std::nullopt, 6, ignore,
                                         KeepAcceptedState{}, forward);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "step size collapsed below minimum after 1 steps") << t1;
    }
    // Either direction without the rule refuses the negative max_step before any step.
    auto r = adaptive_t_eval_loop<7>(free, y0, 0.0, 100.0, t_eval, 1e-9, -5.0, std::nullopt, 6, ignore);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "max_step must not be negative, got -5");
}
