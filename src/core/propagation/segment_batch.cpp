/*
 * Runs a batch of independent segments in one force model, each through propagate_compiled_core
 * with its own start, step and output times. run_segment_batch gives each segment a job that
 * writes only its own slot of the result vector, so the jobs share no mutable state. It then reads
 * the outcomes in index order. In parallel mode a strict ephemeris-cache scope is held for the
 * length of the map.
 */
#include "core/propagation/segment_batch.hpp"

#include <cmath>
#include <string>

#include "core/propagation/forward_request.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"

namespace orvik::propagation {

namespace {

// The grouping is fixed as (a² + b²) + c², so the same state always gives the same sum.
double squared_norm3(double a, double b, double c) { return (a * a + b * b) + c * c; }

bool zero_position_or_velocity(const State6& s) {
    return squared_norm3(s[0], s[1], s[2]) == 0.0 || squared_norm3(s[3], s[4], s[5]) == 0.0;
}

}  // namespace

double segment_initial_step(const State6& s, double t0, double t1) {
    // Example: with t0 = 0 and t1 = 86400 the step is 0.0864. When t1 equals t0 this step is zero,
    // and check_segment refuses that case where the segment has to move.
    if (zero_position_or_velocity(s)) return std::abs(t1 - t0) * 1e-6;
    // 2π|r|/|v|/100; for |r| = 7000 and |v| = 7.5 that is about 58.6.
    return std::sqrt(squared_norm3(s[0], s[1], s[2])) * 6.283185307179586 / std::sqrt(squared_norm3(s[3], s[4], s[5])) /
           100.0;
}

Result<void> check_segment(const SegmentBatch& batch, std::size_t i) {
    const std::string index = fill("[{}]", {std::to_string(i)});
    const double t0 = batch.seg_t0[i], t1 = batch.seg_t1[i];
    const std::span<const double> t_eval = batch.t_eval_list[i];
    if (auto ok = check_forward_request(t0, batch.seg_states[i], t_eval,
                                        {"seg_t0" + index, "seg_states" + index, "t_eval_list" + index});
        !ok)
        return ok;
    if (!std::isfinite(t1)) return fail("seg_t1" + index + " must be finite");
    // A zero step matters only when some output time lies after t0. Output times that do not go
    // past t0 need no stepping.
    if (!t_eval.empty() && t_eval.back() > t0 && t1 == t0 && zero_position_or_velocity(batch.seg_states[i]))
        return fail(fill("segment {} has a zero initial step: zero position or velocity and seg_t1 equal to seg_t0",
                         {std::to_string(i)}));
    return {};
}

Result<std::vector<State6>> propagate_segment(const SegmentBatch& batch, std::size_t i) {
    const double t0 = batch.seg_t0[i];
    const State6& y0 = batch.seg_states[i];
    // The segment's end time is used only to size the first step; the run itself is driven by its
    // output times.
    auto run = propagate_compiled_core(batch.method, t0, y0, segment_initial_step(y0, t0, batch.seg_t1[i]),
                                       batch.rtol, batch.t_eval_list[i], batch.observer, batch.forces,
                                       batch.max_steps);
    if (!run) return fail(std::move(run.error()));
    return std::move(run->states);
}

Result<std::vector<std::vector<State6>>> run_segment_batch(const SegmentBatch& batch, bool parallel) {
    // Each job fills its own slot and hands back only its error.
    std::vector<std::vector<State6>> out(batch.size());
    auto job = [&](std::size_t i) -> Result<void> {
        auto states = propagate_segment(batch, i);
        if (!states) return fail(std::move(states.error()));
        out[i] = std::move(*states);
        return {};
    };
    std::vector<Result<void>> outcomes;
    if (parallel) {
        // The strict flag is set only while the parallel map runs and is cleared when this scope
        // ends, before the outcomes are read.
        spice::StrictEphemCacheScope strict;
        outcomes = map_indexed(batch.size(), true, job);
    } else {
        outcomes = map_indexed(batch.size(), false, job);
    }
    // Outcomes are in segment order, so the first failure found here is the one with the lowest
    // index, even if another segment failed first in time.
    for (auto& outcome : outcomes)
        if (!outcome) return fail(std::move(outcome.error()));
    return out;
}

}  // namespace orvik::propagation
