// Checks shared by the restricted-problem propagators' Python functions, made before the lock is
// released.
#pragma once

#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/restricted/variational_state.hpp"
#include "python/frame/py.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvik::py {

// `values` as a 6-state, or ValueError "{name} must have length 6, got {}".
inline State6 checked_state6(const char* name, const std::vector<double>& values) {
    if (values.size() != 6)
        raise(PyExc_ValueError, std::string(name) + " must have length 6, got " + std::to_string(values.size()));
    State6 state;
    std::copy(values.begin(), values.end(), state.begin());
    return state;
}

// A non-empty t_eval, monotone in the direction of t_span, a positive rtol and a max_step that is
// not negative.
inline void check_loop_settings(double t0, double t1, const std::vector<double>& t_eval, double rtol,
                                std::optional<double> max_step) {
    if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
    if (auto ok = check_rtol(rtol); !ok) raise(PyExc_ValueError, ok.error());
    if (auto ok = check_max_step(max_step); !ok) raise(PyExc_ValueError, ok.error());
    if (auto ok = check_t_eval_monotonic(t0, t1, t_eval); !ok) raise(PyExc_ValueError, ok.error());
}

}  // namespace orvik::py
