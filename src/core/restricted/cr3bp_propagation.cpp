/*
 * Whole-trajectory forms. Each passes record_trajectory the number of output times and a callable
 * that runs the header's recording overload with the recorder it is given, then returns that
 * result.
 */
#include "core/restricted/cr3bp_propagation.hpp"

namespace orvik {

Result<StateTrajectory, Cr3bpPropagationError> propagate_cr3bp(double mu, double t0, double t1,
                                                               std::span<const double> t_eval, const State6& y0,
                                                               double rtol, double atol,
                                                               std::optional<double> max_step,
                                                               std::optional<std::uint64_t> max_steps) {
    // The generic lambda calls the template overload because it passes record as a tenth argument;
    // the failure keeps its kind.
    return record_trajectory<StateTrajectory>(t_eval.size(), [&](auto&& record) {
        return propagate_cr3bp(mu, t0, t1, t_eval, y0, rtol, atol, max_step, max_steps, record);
    });
}

Result<StmTrajectory> propagate_cr3bp_stm(double mu, double t0, double t1, std::span<const double> t_eval,
                                          const State6& y0, double rtol, double atol, std::optional<double> max_step,
                                          std::optional<std::uint64_t> max_steps) {
    // The STM run's failure is the message alone, as message_only in the header makes it.
    return record_trajectory<StmTrajectory>(t_eval.size(), [&](auto&& record) {
        return propagate_cr3bp_stm(mu, t0, t1, t_eval, y0, rtol, atol, max_step, max_steps, record);
    });
}

}  // namespace orvik
