// Single-shooting Newton correction of a CR3BP orbit: chosen components of the initial state (and
// optionally the span T) are adjusted until chosen components of x(T) meet their targets, or, for
// a full period, return to their initial values. Every outcome is data; the routine never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/restricted/variational_state.hpp"

namespace orvik {

struct DifferentialCorrectionResult {
    std::optional<State6> solution_state;  // only when converged
    std::optional<double> solution_time;   // only when converged
    const char* status;
    const char* cause;
    std::string message;
    std::uint64_t iterations = 0;    // begun, the last one included
    std::optional<double> residual;  // norm of the last evaluated residual
    std::vector<double> error_history;
    std::vector<double> correction_history;
    std::vector<State6> state_history;  // the initial state propagated in each iteration
    std::vector<double> time_history;
    std::vector<State6> final_state_history;
};

// Free variables 0–5 are initial-state components and 6 is the span T; a larger one is a zero
// Jacobian column and is never updated. Constraint indices above 5 end the run as invalid input.
// When full_period is false, target_values holds at least one entry per constraint. The grid of
// every propagation has max(sample_count, 2) times; it cuts the steps, so it shapes the result.
DifferentialCorrectionResult differential_correction_cr3bp(
    double mu, const State6& initial_state, double initial_time, std::span<const std::uint64_t> constraint_indices,
    std::span<const double> target_values, std::span<const std::uint64_t> free_variable_indices, bool full_period,
    bool recover_halo_time, std::uint64_t max_iterations, double tolerance, double stagnation_limit,
    double divergence_limit, double rtol, double atol, std::optional<double> max_step, std::uint64_t sample_count);

}  // namespace orvik
