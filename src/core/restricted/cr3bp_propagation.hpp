// CR3BP propagation of a 6-state, and of the 42-component state with its state transition matrix,
// with output at requested times. Both take the same steps: a 6-state and a 42-state run with the
// same inputs give bit-identical times, states and counts. atol is accepted and never read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/restricted/cr3bp.hpp"
#include "core/restricted/trajectories.hpp"
#include "core/restricted/restricted_loops.hpp"
#include "core/restricted/variational_state.hpp"

namespace orvik {

// Its kind tells a collapsed step from every other failure; it is displayed as `message`.
using Cr3bpPropagationError = PropagationLoopError;

// The propagations with a recording policy: record(time, t, y) gets the 6- or 42-component
// state at every output time (see adaptive_t_eval_loop).
template <class Record>
Result<LoopCounts, Cr3bpPropagationError> propagate_cr3bp(double mu, double t0, double t1,
                                                          std::span<const double> t_eval, const State6& y0,
                                                          double rtol, [[maybe_unused]] double atol,
                                                          std::optional<double> max_step,
                                                          std::optional<std::uint64_t> max_steps, Record&& record) {
    return cr3bp_loop(mu, y0, {t0, t1, t_eval, rtol, max_step, max_steps}, RecordRef<6>(record));
}

template <class Record>
Result<LoopCounts> propagate_cr3bp_stm(double mu, double t0, double t1, std::span<const double> t_eval,
                                       const State6& y0, double rtol, [[maybe_unused]] double atol,
                                       std::optional<double> max_step, std::optional<std::uint64_t> max_steps,
                                       Record&& record) {
    return message_only(
        cr3bp_stm_loop(mu, with_identity_stm(y0), {t0, t1, t_eval, rtol, max_step, max_steps}, RecordRef<42>(record)));
}

// The whole trajectory.
Result<StateTrajectory, Cr3bpPropagationError> propagate_cr3bp(double mu, double t0, double t1,
                                                               std::span<const double> t_eval, const State6& y0,
                                                               double rtol, double atol,
                                                               std::optional<double> max_step,
                                                               std::optional<std::uint64_t> max_steps);

Result<StmTrajectory> propagate_cr3bp_stm(double mu, double t0, double t1, std::span<const double> t_eval,
                                          const State6& y0, double rtol, double atol, std::optional<double> max_step,
                                          std::optional<std::uint64_t> max_steps);

}  // namespace orvik
