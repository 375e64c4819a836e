/*
 * Maps any status and cause texts onto the library's own constant pointers from outcome.hpp. Each
 * loop keeps the matching constant; the listed strings are distinct, so at most one of them can
 * match.
 */
#include "core/periodic/outcome.hpp"

namespace orvik {

std::pair<const char*, const char*> normalize_status_cause(std::string_view status_text, std::string_view cause_text) {
    // Starts at the fallback so that an empty or unlisted text stays "failed"; cause_out likewise
    // starts at "unknown".
    const char* status_out = status::FAILED;
    for (const char* known : {status::CONVERGED, status::MAX_ITERATIONS, status::STAGNATED, status::DIVERGED,
                              status::INFEASIBLE})
        if (status_text == known) status_out = known;
    const char* cause_out = cause::UNKNOWN;
    for (const char* known : {cause::NONE, cause::MAX_ITERATIONS_REACHED, cause::STAGNATION_DETECTED,
                              cause::DIVERGENCE_DETECTED, cause::INTEGRATION_FAILED, cause::SINGULAR_JACOBIAN,
                              cause::INVALID_PERIOD})
        if (cause_text == known) cause_out = known;
    return {status_out, cause_out};
}

}  // namespace orvik
