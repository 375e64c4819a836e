// The cores of batch_body_states_py and batch_et_to_utc_py: one direct query per epoch.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"

namespace orvik::spice {

// J2000 states of `target` relative to `observer`, no aberration correction, flat: state i in
// entries 6i .. 6i+5. Registers the body names once before the first query; an empty `ets` makes
// no toolkit call at all. The first failing query fails the call with "CSPICE failure: {message}".
Result<std::vector<double>> batch_body_states(std::string_view target, std::string_view observer,
                                              std::span<const double> ets);

struct UtcComponents {
    std::vector<std::int32_t> years, months, days, hours, minutes;
    std::vector<double> seconds;
};

// Calendar components of the "ISOC" UTC text with 0 decimals, one entry per epoch. Registers the
// body names once, also for an empty `et`. Errors: "CSPICE failure: {message}" for a failed query,
// "et2utc 输出格式异常: {quoted text}" for a text that does not parse.
Result<UtcComponents> batch_et_to_utc(std::span<const double> et);

}  // namespace orvik::spice
