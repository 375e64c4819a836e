/*
 * Runs the generic forward loop on a 6-state, with the force list as the right-hand side, and
 * collects each recorded output into a trajectory. The loop's step counts are then copied onto
 * that trajectory.
 */
#include "core/propagation/compiled_propagation.hpp"

#include "core/forces/evaluate.hpp"
#include "core/propagation/forward_loop.hpp"

namespace orvik::propagation {

// The derivative is [velocity, total acceleration]. A failing acceleration evaluation returns its
// error text before any of dy is written.
Result<void> CompiledForcesRhs::operator()(double t, std::span<const double, 6> y, std::span<double, 6> dy) const {
    const State6 s{y[0], y[1], y[2], y[3], y[4], y[5]};
    auto a = forces::compute_total_acceleration(forces, t, s, observer);
    if (!a) return fail(std::move(a.error()));
    dy[0] = s[3];
    dy[1] = s[4];
    dy[2] = s[5];
    dy[3] = (*a)[0];
    dy[4] = (*a)[1];
    dy[5] = (*a)[2];
    return {};
}

Result<CompiledTrajectory> propagate_compiled_core(RkMethod method, double t0, const State6& y0, double h_init,
                                                   double tol, std::span<const double> t_eval,
                                                   std::string_view observer,
                                                   std::span<const forces::CompiledForce> forces,
                                                   std::uint64_t max_steps) {
    CompiledTrajectory out;
    // Reserving t_eval.size() entries is enough because the loop records each output index exactly
    // once.
    out.time.reserve(t_eval.size());
    out.states.reserve(t_eval.size());
    // The default rules apply here. Steps are also cut at thrust-window boundaries, and a spent
    // budget ends the run without an error, so the trajectory can hold fewer entries than t_eval.
    auto counts = forward_output_loop<6>(rk_method_table(method), t0, y0, h_init, tol, t_eval, max_steps,
                                         ForwardLoopRules{}, forces, CompiledForcesRhs{forces, observer},
                                         [&](double time, std::span<const double, 6> y) {
                                             out.time.push_back(time);
                                             out.states.push_back({y[0], y[1], y[2], y[3], y[4], y[5]});
                                         });
    if (!counts) return fail(std::move(counts.error()));
    out.n_steps = counts->n_steps;
    out.n_rejected = counts->n_rejected;
    out.n_steps_capped = counts->n_steps_capped;
    return out;
}

}  // namespace orvik::propagation
