// The checks every forward propagation makes of its start and output times before it runs.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/support/result.hpp"

namespace orvik::propagation {

// How the messages name the start time, the start state and the output times.
struct ForwardRequestNames {
    std::string t0 = "t0", y0 = "y0", t_eval = "t_eval";
};

// Finite t0, y0 and t_eval ("{name} must be finite", in that order), then output times that never
// go back by more than 1e-9 behind the furthest one so far, t0 counting as the first ("{t_eval}
// must be non-decreasing and start no earlier than {t0}"): an earlier time would be recorded at once
// with a later state. An empty t_eval passes.
Result<void> check_forward_request(double t0, std::span<const double> y0, std::span<const double> t_eval,
                                   const ForwardRequestNames& names = {});

// Output lists are reserved from the caller's sizes: more than 10^8 values in all is refused
// ("result too large: {} output times of {} values") before anything is reserved.
inline constexpr std::size_t MAX_RESULT_VALUES = 100000000;
Result<void> check_result_size(std::size_t n_times, std::size_t values_per_time);

}  // namespace orvik::propagation
