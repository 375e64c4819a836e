// Batches of independent segments propagated in one force model, each by propagate_compiled_core
// from its own start over its own output times, serially in segment order or on the thread pool;
// results in segment order, bit for bit the same in both modes when the ephemeris cache serves
// every lookup (or the forces need no ephemeris).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/propagation/compiled_propagation.hpp"

namespace orvik::propagation {

// The shared inputs of a batch, borrowed for its run; the four per-segment lists have one length.
struct SegmentBatch {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;
    std::span<const double> seg_t0, seg_t1;
    std::span<const State6> seg_states;
    std::span<const std::vector<double>> t_eval_list;
    double rtol;
    std::uint64_t max_steps;
    RkMethod method;

    std::size_t size() const { return seg_t0.size(); }
};

// A hundredth of the period of a circular motion of radius |r| at speed |v|; with r or v zero,
// |t1 − t0|·1e-6.
double segment_initial_step(const State6& state, double t0, double t1);

// The segment's request as check_forward_request checks it (the messages name "seg_t0[i]",
// "seg_states[i]", "t_eval_list[i]"), a finite seg_t1[i], and no zero initial step where the segment
// must step: it would spend its budget standing still.
Result<void> check_segment(const SegmentBatch& batch, std::size_t i);

// Segment i: the states recorded at its output times (its other results dropped), or its error.
Result<std::vector<State6>> propagate_segment(const SegmentBatch& batch, std::size_t i);

// Every segment runs, a failed one stopping no other; the lowest failed index's error wins. The
// parallel run maps the segments over the current pool with the strict ephemeris-cache flag set:
// lookups that the installed cache cannot serve fail their segment instead of entering SPICE. The
// flag is process-wide: while it is set and no cache is installed, any other thread's force
// evaluation that would have fallen back to SPICE fails with "ephem cache not enabled" too.
Result<std::vector<std::vector<State6>>> run_segment_batch(const SegmentBatch& batch, bool parallel);

}  // namespace orvik::propagation
