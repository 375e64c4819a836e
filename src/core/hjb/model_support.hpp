// What the three dynamics models share.
#pragma once

#include <cmath>
#include <string>

#include "core/hjb/grid.hpp"
#include "core/support/panic.hpp"

namespace orvik::hjb {

// min(U, 0) over throttle in [0, 1]; a NaN U gives 0.
inline double control_term(double U) { return U < 0.0 ? U : 0.0; }

inline bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }
inline bool non_negative_finite(double v) { return std::isfinite(v) && !(v < 0.0); }

// The equality assertion of a model that needs `axes` axes.
inline void require_axes(const LevelSetGrid& grid, std::size_t axes, const char* message) {
    if (grid.ndim() != axes)
        panic(std::string("assertion `left == right` failed: ") + message + "\n  left: " +
              std::to_string(grid.ndim()) + "\n right: " + std::to_string(axes));
}

// Models without time dependence share nothing between nodes.
struct NoFrame {};

}  // namespace orvik::hjb
