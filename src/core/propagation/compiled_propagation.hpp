// Propagation of a 6-state under the force program by an adaptive embedded Runge-Kutta pair: steps
// end on the output times and on the thrust-window boundaries of LowThrust terms, and the state is
// recorded at every output time. Pure and re-entrant: runs on the calling thread, calls no Python,
// starts no thread; see evaluate.hpp for what the force evaluations need of the ephemeris cache on
// pool workers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "core/ode/butcher.hpp"
#include "core/support/result.hpp"

namespace orvik::propagation {

using forces::State6;

struct CompiledTrajectory {
    std::vector<double> time;  // the requested output times (t0 itself for those matched at the start)
    std::vector<State6> states;
    std::uint64_t n_steps = 0;
    std::uint64_t n_rejected = 0;
    std::uint64_t n_steps_capped = 0;
};

// The right-hand side of every stage: [v, a] with a the list's total acceleration at (t, y)
// relative to `observer`; a failing term's error text ends the evaluation.
struct CompiledForcesRhs {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;

    Result<void> operator()(double t, std::span<const double, 6> y, std::span<double, 6> dy) const;
};

// From (t0, y0) to the last of t_eval, with h_init the first step and the bound of every step and
// tol the bound of the absolute step error norm. A spent step budget ends the run with the
// outputs recorded so far (a shorter result, not an error). The caller checks the request
// (check_forward_request, h_init > 0, tol > 0); an empty t_eval is a programming error.
Result<CompiledTrajectory> propagate_compiled_core(RkMethod method, double t0, const State6& y0, double h_init,
                                                   double tol, std::span<const double> t_eval,
                                                   std::string_view observer,
                                                   std::span<const forces::CompiledForce> forces,
                                                   std::uint64_t max_steps);

}  // namespace orvik::propagation
