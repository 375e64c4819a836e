/*
 * Validates a forward propagation before it runs: the start and output times must be finite, the
 * output times must be ordered, and the total size of the result is capped.
 */
#include "core/propagation/forward_request.hpp"

#include <cmath>

#include "core/propagation/forward_loop.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"

namespace orvik::propagation {

namespace {


}  // namespace

Result<void> check_forward_request(double t0, std::span<const double> y0, std::span<const double> t_eval,
                                   const ForwardRequestNames& names) {
    if (!std::isfinite(t0)) return fail(names.t0 + " must be finite");
    if (!all_finite(y0)) return fail(names.y0 + " must be finite");
    if (!all_finite(t_eval)) return fail(names.t_eval + " must be finite");
    // Against the furthest point so far, so that small steps back cannot add up.
    double ahead = t0;
    for (double t : t_eval) {
        if (t - ahead < -OUTPUT_TIME_TOLERANCE)
            return fail(names.t_eval + " must be non-decreasing and start no earlier than " + names.t0);
        if (t > ahead) ahead = t;
    }
    return {};
}

Result<void> check_result_size(std::size_t n_times, std::size_t values_per_time) {
    // Dividing avoids overflow in n_times × values_per_time, and zero values per time never
    // refuses. With 6 values per time, 16,666,666 output times pass and 16,666,667 fail.
    if (values_per_time != 0 && n_times > MAX_RESULT_VALUES / values_per_time)
        return fail(fill("result too large: {} output times of {} values",
                         {std::to_string(n_times), std::to_string(values_per_time)}));
    return {};
}

}  // namespace orvik::propagation
