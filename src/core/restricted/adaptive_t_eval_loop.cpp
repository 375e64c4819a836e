/*
 * Input checks that run before the adaptive loop starts. Each returns an empty success or a
 * failure carrying a formatted message.
 */
#include "core/restricted/adaptive_t_eval_loop.hpp"

namespace orvik {

Result<void> check_max_step(std::optional<double> max_step) {
    if (max_step && *max_step < 0.0) return fail(fill("max_step must not be negative, got {}", {fmt_float(*max_step)}));
    return {};
}

Result<void> check_rtol(double rtol) {
    if (!(rtol > 0.0)) return fail(fill("rtol must be positive, got {}", {fmt_float(rtol)}));
    return {};
}

Result<void> check_t_eval_monotonic(double t0, double t1, std::span<const double> t_eval) {
    // A span of +0 counts as forwards.
    const double dir = std::signbit(t1 - t0) ? -1.0 : 1.0;
    // Against the furthest point so far, so that small steps back cannot add up.
    double ahead = t_eval.empty() ? 0.0 : t_eval[0];
    for (double t : t_eval) {
        if ((t - ahead) * dir < -1e-9) return fail("t_eval must be monotonic in the direction of t_span");
        // Example, forwards over 1, 3, 2.5: 2.5 is 0.5 behind 3 and fails. Over 3 then 3 − 1e-10
        // it passes, and ahead stays 3.
        if ((t - ahead) * dir > 0.0) ahead = t;
    }
    return {};
}

}  // namespace orvik
