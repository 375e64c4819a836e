// Propagation of a 6-state with its state transition matrix and, on request, the sensitivities of
// position and velocity to the Cr or Cd coefficient of chosen force terms, forwards from t0. Steps
// end on the output times and on the thrust-window boundaries of LowThrust terms. The step error
// covers position and velocity only and is compared with rtol directly (atol is taken and not
// used); Φ and the sensitivity columns never enter it.
//
// Variational state: [r, v] (0-5), Φ row-major (6 + 6 i + j = ∂x_i(t)/∂x_j(t0)), then per
// sensitivity parameter k in request order ∂r/∂p_k, ∂v/∂p_k (42 + 6 k ... 47 + 6 k). Without
// sensitivities it is a fixed-size 42-state on the stack.
//
// Pure and re-entrant: the shooting correctors run propagate_compiled_stm_no_sens on pool workers
// with one shared force list (see evaluate.hpp for what that needs of the ephemeris cache).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forces/compiled_force.hpp"
#include "core/ode/butcher.hpp"
#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/support/result.hpp"

namespace orvik::propagation {

using forces::State6;

inline constexpr std::size_t MAX_SENS_PARAMS = 10000;

struct StmPropagation {
    std::vector<State6> states;
    std::vector<std::array<double, 36>> stm;   // Φ row-major
    std::vector<std::vector<double>> sensitivity;  // 6 n values per output time; empty when n = 0
    std::vector<double> time;  // the requested output times (t0 itself for a first one matched at t0)
    std::uint64_t n_steps = 0;  // attempts, accepted and rejected
    std::uint64_t n_rejected = 0;
};

// The derivative of the variational state: Φ' = A Φ with A = [[0, I], [∂a/∂r, ∂a/∂v]] of the whole
// force list, S_k' = A S_k + ∂a/∂p_k of the named term. y holds 42 + 6 n components; every index of
// `sens` is below the number of terms (propagate_compiled_stm checks both).
struct CompiledStmRhs {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;
    std::span<const forces::SensParam> sens;

    Result<void> evaluate(double t, std::span<const double> y, std::span<double> dy) const;

    template <std::size_t N>
    Result<void> operator()(double t, std::span<const double, N> y, std::span<double, N> dy) const {
        return evaluate(t, y, dy);
    }
};

// The last output of a run, kept in place of the lists: a corrector that reads only the end state
// and STM allocates nothing.
template <std::size_t N>
struct LastRecord {
    std::size_t count = 0;  // outputs recorded
    double time = std::numeric_limits<double>::quiet_NaN();
    std::array<double, N> y{};

    void operator()(double output_time, double, std::span<const double, N> state) {
        ++count;
        time = output_time;
        std::copy(state.begin(), state.end(), y.begin());
    }
};

// t_span = (t0, t1): t1 sets the first step min(t1 − t0, max_step), the minimum step
// 1e-12 |t1 − t0| and the target after the last output time; the run ends at the last of t_eval.
// max_step absent: no bound; max_steps absent: MAX_ADAPTIVE_STEPS, a spent budget failing with
// "output length mismatch: got {} time points, expected {}".
//
// Refused before any step: an empty t_eval, more than MAX_SENS_PARAMS or out-of-range sensitivity
// indices, rtol not positive, non-finite y0, t_span or t_eval, a decreasing t_eval (beyond 1e-9), a
// result above 10^8 values, and a force list whose Jacobian fails at (t0, y0).
Result<StmPropagation> propagate_compiled_stm(std::span<const forces::CompiledForce> forces,
                                              std::string_view observer, std::pair<double, double> t_span,
                                              std::span<const double> t_eval, const State6& y0, double rtol,
                                              double atol, std::optional<double> max_step,
                                              std::optional<std::uint64_t> max_steps, RkMethod method,
                                              std::span<const forces::SensParam> sens);

Result<StmPropagation> propagate_compiled_stm_no_sens(std::span<const forces::CompiledForce> forces,
                                                      std::string_view observer, std::pair<double, double> t_span,
                                                      std::span<const double> t_eval, const State6& y0, double rtol,
                                                      double atol, std::optional<double> max_step,
                                                      std::optional<std::uint64_t> max_steps, RkMethod method);

// The same run keeping only the last output (state and Φ in last.y); the same failures.
Result<LoopCounts> propagate_compiled_stm_no_sens(std::span<const forces::CompiledForce> forces,
                                                  std::string_view observer, std::pair<double, double> t_span,
                                                  std::span<const double> t_eval, const State6& y0, double rtol,
                                                  double atol, std::optional<double> max_step,
                                                  std::optional<std::uint64_t> max_steps, RkMethod method,
                                                  LastRecord<42>& last);

// The checks of the request above that need no force evaluation, in that order; the Python function
// raises them as ValueError.
Result<void> check_stm_request(std::size_t n_forces, std::pair<double, double> t_span,
                               std::span<const double> t_eval, const State6& y0, double rtol,
                               std::span<const forces::SensParam> sens);

}  // namespace orvik::propagation
