// Whether every value is finite: the check of caller input and of results that must not carry a
// NaN or an infinity onwards.
#pragma once

#include <cmath>
#include <span>

namespace orvik {

inline bool all_finite(std::span<const double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace orvik
