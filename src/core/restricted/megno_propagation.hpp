// MEGNO propagation in the CR3BP and the BCR4BP: the state, a tangent vector and the two MEGNO
// accumulators integrated together, with output at requested times. Only the state enters the step
// error, so a run takes exactly the steps of the 6-state propagator with the same inputs: times,
// states and counts are bit-identical. atol is accepted and never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/restricted/bcr4bp.hpp"
#include "core/restricted/variational_state.hpp"
#include "core/support/result.hpp"

namespace orvik {

struct MegnoTrajectory {
    std::vector<State6> states;
    std::vector<State6> deltas;  // the tangent vector, after any rescaling
    std::vector<double> y;       // Y = 2·y_acc/τ
    std::vector<double> ybar;    // Ȳ = w_acc/τ
    std::vector<double> time;    // the requested output times (t0 for a first point matched at the start)
    std::uint64_t n_steps = 0;
    std::uint64_t n_rejected = 0;

    void reserve(std::size_t n);
    // One output: the 14-component MEGNO state reached τ after the start, under the label `time`.
    void append(double time, double tau, std::span<const double, 14> s);
};

// The tangent vector starts as initial_delta, used as given (not normalised), or (1, 0, 0, 0, 0, 0).
// τ in Y and Ȳ is the time since t0, in either direction.
Result<MegnoTrajectory> propagate_cr3bp_megno(double mu, double t0, double t1, std::span<const double> t_eval,
                                              const State6& initial_state, const std::optional<State6>& initial_delta,
                                              double rtol, double atol, std::optional<double> max_step,
                                              std::optional<std::uint64_t> max_steps);

Result<MegnoTrajectory> propagate_bcr4bp_megno(const Bcr4bpParams& params, double t0, double t1,
                                               std::span<const double> t_eval, const State6& initial_state,
                                               const std::optional<State6>& initial_delta, double rtol, double atol,
                                               std::optional<double> max_step, std::optional<std::uint64_t> max_steps);

}  // namespace orvik
