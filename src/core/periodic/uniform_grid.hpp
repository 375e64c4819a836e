// The output grid of the periodic-orbit propagations: t_i = i·h with h = T/(n−1), the last time
// exactly T. The grid cuts the propagator's steps, so its bits are part of every result.
#pragma once

#include <cstddef>
#include <span>

namespace orvik {

inline void fill_uniform_grid(std::span<double> grid, double period) {
    const std::size_t n = grid.size();
    const double h = period / static_cast<double>(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) grid[i] = static_cast<double>(i) * h;
    grid[n - 1] = period;
}

}  // namespace orvik
