// Ghost cells and second-order ENO one-sided derivatives along one axis of a grid function.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/hjb/grid.hpp"

namespace orvik::hjb {

// A grid function with its shape, where the shape may differ from the grid's (padded arrays).
struct GridFunction {
    std::vector<std::uint64_t> shape;
    std::vector<double> data;  // row-major
};

// The ghost value `d` cells beyond an edge node E whose inner neighbour is F: it keeps E's sign and
// moves away from zero by |E − F| per cell; a zero (or NaN) E is repeated (or NaN).
inline double extrapolated_ghost(double E, double F, double d) {
    const double sigma = E > 0.0 ? 1.0 : (E < 0.0 ? -1.0 : 0.0);
    return (std::fabs(E - F) * sigma) * d + E;
}

// `values` (of the grid's shape) lengthened by `ghost` cells at both ends of `axis`, by the
// axis's boundary condition. Panics on a wrong shape or a line too short for its kind.
GridFunction pad_axis(const LevelSetGrid& grid, const GridFunction& values, std::size_t axis, std::size_t ghost);

// One line of n nodes with two ghost layers at each end (`line` holds n + 4 values): the
// backward and forward ENO2 derivatives of every node.
void eno2_line(double dx, std::size_t n, std::span<const double> line, std::span<double> minus_out,
               std::span<double> plus_out);

// Scratch rows reused from one derivative to the next, so a march allocates them once.
struct Eno2Scratch {
    std::vector<double> line, d1, d2;
    std::vector<const double*> rows;
};

// The lines along one axis of a row-major block: `outer` groups of n rows, each row `width`
// contiguous values.
struct AxisLines {
    std::size_t outer, n, width;
};
AxisLines axis_lines(const std::vector<std::uint64_t>& shape, std::size_t axis);

// The ENO2 pair along the lines of a block (`values`, `minus` and `plus` laid out alike), two ghost
// layers per line by `kind`.
void eno2_lines(const double* values, AxisLines lines, BoundaryCondition kind, double dx, double* minus,
                double* plus, Eno2Scratch& scratch);

// The ENO2 pair along `axis` of `values` (grid's shape, row-major) into `minus` and `plus`, with
// two ghost layers from the axis's boundary condition. The same operations per node as
// gathering each line with pad_axis and running eno2_line, a tile of neighbouring lines at a time.
void upwind_derivatives(const LevelSetGrid& grid, std::span<const double> values, std::size_t axis,
                        std::span<double> minus, std::span<double> plus, Eno2Scratch& scratch);

// The allocating form: (minus, plus), after checking the shape of `values`.
std::pair<std::vector<double>, std::vector<double>> upwind_derivatives(const LevelSetGrid& grid,
                                                                       const GridFunction& values,
                                                                       std::size_t axis);

}  // namespace orvik::hjb
