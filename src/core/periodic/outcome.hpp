// How a corrector, continuation or family generator ended: a status and a cause from two closed
// vocabularies, with the producer's own message beside them.
#pragma once

#include <string_view>
#include <utility>

namespace orvik {

namespace status {
inline constexpr const char* CONVERGED = "converged";
inline constexpr const char* MAX_ITERATIONS = "max_iterations";
inline constexpr const char* STAGNATED = "stagnated";
inline constexpr const char* DIVERGED = "diverged";
inline constexpr const char* FAILED = "failed";
inline constexpr const char* INFEASIBLE = "infeasible";
}  // namespace status

namespace cause {
inline constexpr const char* NONE = "none";
inline constexpr const char* MAX_ITERATIONS_REACHED = "max_iterations_reached";
inline constexpr const char* STAGNATION_DETECTED = "stagnation_detected";
inline constexpr const char* DIVERGENCE_DETECTED = "divergence_detected";
inline constexpr const char* SINGULAR_JACOBIAN = "singular_jacobian";
inline constexpr const char* INTEGRATION_FAILED = "integration_failed";
inline constexpr const char* INVALID_INPUT = "invalid_input";
inline constexpr const char* INVALID_PERIOD = "invalid_period";
inline constexpr const char* CONSTRAINT_VIOLATION = "constraint_violation";
inline constexpr const char* BACKEND_FAILURE = "backend_failure";
inline constexpr const char* UNKNOWN = "unknown";
}  // namespace cause

// Folds any two texts onto the vocabularies, by exact byte comparison: an unlisted status is
// "failed", an unlisted cause "unknown" (invalid_input, constraint_violation and backend_failure
// are deliberately unlisted). The two are mapped independently.
std::pair<const char*, const char*> normalize_status_cause(std::string_view status, std::string_view cause);

}  // namespace orvik
