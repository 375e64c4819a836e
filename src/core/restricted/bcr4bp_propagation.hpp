// BCR4BP propagation of a 6-state, and of the 42-component state with its state transition matrix,
// with output at requested times. The right-hand sides take the stage time, so the Sun's phase
// refers to absolute time. Both take the same steps; atol is accepted and never read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/restricted/bcr4bp.hpp"
#include "core/restricted/trajectories.hpp"
#include "core/restricted/restricted_loops.hpp"
#include "core/restricted/variational_state.hpp"

namespace orvik {

// The propagations with a recording policy: record(time, t, y) gets the 6- or 42-component
// state at every output time (see adaptive_t_eval_loop).
template <class Record>
Result<LoopCounts> propagate_bcr4bp(const Bcr4bpParams& params, double t0, double t1, std::span<const double> t_eval,
                                    const State6& y0, double rtol, [[maybe_unused]] double atol,
                                    std::optional<double> max_step, std::optional<std::uint64_t> max_steps,
                                    Record&& record) {
    return message_only(bcr4bp_loop(params, y0, {t0, t1, t_eval, rtol, max_step, max_steps}, RecordRef<6>(record)));
}

template <class Record>
Result<LoopCounts> propagate_bcr4bp_stm(const Bcr4bpParams& params, double t0, double t1,
                                        std::span<const double> t_eval, const State6& y0, double rtol,
                                        [[maybe_unused]] double atol, std::optional<double> max_step,
                                        std::optional<std::uint64_t> max_steps, Record&& record) {
    return message_only(bcr4bp_stm_loop(params, with_identity_stm(y0), {t0, t1, t_eval, rtol, max_step, max_steps},
                                        RecordRef<42>(record)));
}

// The whole trajectory.
Result<StateTrajectory> propagate_bcr4bp(const Bcr4bpParams& params, double t0, double t1,
                                         std::span<const double> t_eval, const State6& y0, double rtol, double atol,
                                         std::optional<double> max_step, std::optional<std::uint64_t> max_steps);

Result<StmTrajectory> propagate_bcr4bp_stm(const Bcr4bpParams& params, double t0, double t1,
                                           std::span<const double> t_eval, const State6& y0, double rtol,
                                           double atol, std::optional<double> max_step,
                                           std::optional<std::uint64_t> max_steps);

}  // namespace orvik
