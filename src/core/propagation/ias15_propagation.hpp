// Propagation of a 6-state under the force program with the IAS15 Gauss-Radau integrator,
// optionally with the STM and the sensitivities to the Cr or Cd coefficient of chosen terms, in
// either direction. The loop owns the targets (output times, t1, thrust-window boundaries between
// them), the outputs and the attempt budget; the step control is Ias15Integrator's.
//
// Full state: [r, v] (0-5), Φ row-major (6-41) when with_stm, then per sensitivity parameter k in
// request order ∂r/∂p_k, ∂v/∂p_k at base + 6 k (base 42 with the STM, 6 without). Φ and the
// sensitivity columns are first-order components of the step and take part in its error.
//
// Pure and re-entrant: runs on the calling thread without the interpreter lock, calls no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/forces/compiled_force.hpp"
#include "core/propagation/stm_propagation.hpp"
#include "core/support/result.hpp"

namespace orvik::propagation {

// compiled_ias15_rhs: the derivative of the full state. With the STM or a sensitivity the summed
// Jacobian is evaluated (a term without one fails the run), else the accelerations alone.
class CompiledIas15Rhs {
public:
    CompiledIas15Rhs(std::span<const forces::CompiledForce> forces, std::string_view observer, bool with_stm,
                     std::span<const forces::SensParam> sens)
        : forces_(forces), observer_(observer), with_stm_(with_stm), sens_(sens) {}

    std::size_t size() const { return (with_stm_ ? 42 : 6) + 6 * sens_.size(); }
    // false on failure, with the evaluation's text in error().
    bool operator()(double t, std::span<const double> y, std::span<double> dy);
    const std::string& error() const { return error_; }

private:
    std::span<const forces::CompiledForce> forces_;
    std::string_view observer_;
    bool with_stm_;
    std::span<const forces::SensParam> sens_;
    std::string error_;
};

// From t0 to t1 (run on to t1 after the last output), recording the state at each output time as
// its requested value (t0 itself for a first one within 1e-9 of t0; every one, with the start state,
// when t_span has equal ends). tol bounds every accepted step's error estimate; max_step absent: no
// bound; max_steps absent: MAX_ADAPTIVE_STEPS attempts.
//
// The request's refusals (check_ias15_request) are returned as they are; every failure of the run
// as "ias15 propagation failed: {}" around the force evaluation's text, "ias15: non-finite
// derivative at t={}", the step collapse or "ias15: output length mismatch: got {} time points,
// expected {} (max_steps={})". stm is empty without with_stm, sensitivity without parameters.
Result<StmPropagation> propagate_compiled_ias15(std::span<const forces::CompiledForce> forces,
                                                std::string_view observer, double t0, double t1,
                                                std::span<const double> t_eval, const forces::State6& y0,
                                                double tol, std::optional<double> max_step,
                                                std::optional<std::uint64_t> max_steps, bool with_stm,
                                                std::span<const forces::SensParam> sens);

// In this order: an empty t_eval, too many or out-of-range sensitivity requests, non-finite
// initial_state, t_span, t_eval or tol ("{} must be finite"), a negative max_step, output times
// not monotonic from t0 towards t1 (the driver would step back uncontrolled), and a result above
// the values cap.
Result<void> check_ias15_request(std::size_t n_forces, double t0, double t1, std::span<const double> t_eval,
                                 const forces::State6& y0, double tol, std::optional<double> max_step,
                                 bool with_stm, std::span<const forces::SensParam> sens);

}  // namespace orvik::propagation
