#include "core/hjb/upwind.hpp"

#include <algorithm>

#include "core/support/panic.hpp"

namespace orvik::hjb {

namespace {

// Node index of padded index i on a line of n nodes with g ghost cells (Euclidean remainder).
std::size_t periodic_node(std::int64_t i, std::int64_t g, std::int64_t n) {
    const std::int64_t r = (i - g) % n;
    return static_cast<std::size_t>(r < 0 ? r + n : r);
}

// Padded value i of the line whose node k sits at node(k), under `kind`.
template <class Node>
double padded_value(BoundaryCondition kind, std::size_t i, std::size_t g, std::size_t n, Node node) {
    if (kind == BoundaryCondition::Periodic)
        return node(periodic_node(static_cast<std::int64_t>(i), static_cast<std::int64_t>(g),
                                  static_cast<std::int64_t>(n)));
    if (i >= g && i < g + n) return node(i - g);
    if (n < 2) panic("index out of bounds: the len is 1 but the index is 1");
    if (i < g) return extrapolated_ghost(node(0), node(1), static_cast<double>(g - i));
    return extrapolated_ghost(node(n - 1), node(n - 2), static_cast<double>(i - (g + n) + 1));
}

double pick(double a, double b) { return std::fabs(a) < std::fabs(b) ? a : b; }

// Plain IEEE operations only, so the AVX2 clone gives the same bits as the baseline one.
#define ORVIK_ENO2_CLONES __attribute__((target_clones("avx2", "default")))

// The ENO2 pair of one line from its padded values L (n + 4), into d1 (n + 3) and d2 (n + 2).
ORVIK_ENO2_CLONES
void eno2_kernel(double dx, std::size_t n, const double* __restrict L, double* __restrict d1, double* __restrict d2,
                 double* __restrict minus, double* __restrict plus) {
    const double half_over_dx = 0.5 / dx;
    for (std::size_t m = 0; m < n + 3; ++m) d1[m] = (L[m + 1] - L[m]) / dx;
    for (std::size_t m = 0; m < n + 2; ++m) d2[m] = (d1[m + 1] - d1[m]) * half_over_dx;
    for (std::size_t k = 0; k < n; ++k) {
        minus[k] = dx * pick(d2[k], d2[k + 1]) + d1[k + 1];
        plus[k] = d1[k + 2] - dx * pick(d2[k + 1], d2[k + 2]);
    }
}

// The same operations on a tile of w ≤ T neighbouring lines: padded row j of the tile is the w
// contiguous values at rows[j] (the grid function's own row, or a ghost row), the differences go
// to rows T apart in D1 and D2, and the results to rows W apart in minus and plus.
ORVIK_ENO2_CLONES
void eno2_tile(double dx, std::size_t n, std::size_t w, std::size_t T, std::size_t W, const double* const* rows,
               double* __restrict D1, double* __restrict D2, double* __restrict minus, double* __restrict plus) {
    const double half_over_dx = 0.5 / dx;
    for (std::size_t m = 0; m < n + 3; ++m) {
        const double* __restrict lo = rows[m];
        const double* __restrict hi = rows[m + 1];
        double* __restrict d1 = D1 + m * T;
        for (std::size_t c = 0; c < w; ++c) d1[c] = (hi[c] - lo[c]) / dx;
    }
    for (std::size_t m = 0; m < n + 2; ++m)
        for (std::size_t c = 0; c < w; ++c) D2[m * T + c] = (D1[(m + 1) * T + c] - D1[m * T + c]) * half_over_dx;
    for (std::size_t k = 0; k < n; ++k) {
        const double* d2 = D2 + k * T;
        const double* d1 = D1 + k * T;
        double* mo = minus + k * W;
        double* po = plus + k * W;
        for (std::size_t c = 0; c < w; ++c) {
            mo[c] = dx * pick(d2[c], d2[T + c]) + d1[T + c];
            po[c] = d1[2 * T + c] - dx * pick(d2[T + c], d2[2 * T + c]);
        }
    }
}

constexpr std::size_t TILE = 32;

}  // namespace

AxisLines axis_lines(const std::vector<std::uint64_t>& shape, std::size_t axis) {
    AxisLines lines{1, shape.at(axis), 1};
    for (std::size_t a = 0; a < axis; ++a) lines.outer *= shape[a];
    for (std::size_t a = axis + 1; a < shape.size(); ++a) lines.width *= shape[a];
    return lines;
}

GridFunction pad_axis(const LevelSetGrid& grid, const GridFunction& values, std::size_t axis, std::size_t ghost) {
    grid.check_shape(values.shape);
    const BoundaryCondition kind = grid.boundary(axis);
    const AxisLines lay = axis_lines(values.shape, axis);
    GridFunction padded{values.shape, {}};
    padded.shape[axis] += 2 * ghost;
    const std::size_t rows = lay.n + 2 * ghost;
    padded.data.resize(lay.outer * rows * lay.width);
    for (std::size_t o = 0; o < lay.outer; ++o)
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t c = 0; c < lay.width; ++c) {
                const double* line = values.data.data() + o * lay.n * lay.width + c;
                padded.data[(o * rows + i) * lay.width + c] =
                    padded_value(kind, i, ghost, lay.n, [&](std::size_t k) { return line[k * lay.width]; });
            }
    return padded;
}

void eno2_line(double dx, std::size_t n, std::span<const double> L, std::span<double> minus_out,
               std::span<double> plus_out) {
    std::vector<double> d1(n + 3), d2(n + 2);
    eno2_kernel(dx, n, L.data(), d1.data(), d2.data(), minus_out.data(), plus_out.data());
}

void eno2_lines(const double* values, AxisLines lay, BoundaryCondition kind, double dx, double* minus,
                double* plus, Eno2Scratch& s) {
    const std::size_t n = lay.n, W = lay.width, T = std::min(W, TILE);
    // Grown, never shrunk: the slab pass alternates between axes of different tile widths.
    auto at_least = [](auto& buffer, std::size_t size) {
        if (buffer.size() < size) buffer.resize(size);
    };
    at_least(s.line, (n + 4) * T);
    at_least(s.d1, (n + 3) * T);
    at_least(s.d2, (n + 2) * T);
    at_least(s.rows, n + 4);
    double* L = s.line.data();
    for (std::size_t o = 0; o < lay.outer; ++o) {
        const std::size_t block = o * n * W;
        for (std::size_t c0 = 0; c0 < W; c0 += T) {
            const std::size_t w = std::min(T, W - c0);
            const double* v = values + block + c0;
            double* mo = minus + block + c0;
            double* po = plus + block + c0;
            if (W == 1) {
                for (std::size_t k = 0; k < n; ++k) L[k + 2] = v[k];
                for (std::size_t i : {std::size_t{0}, std::size_t{1}, n + 2, n + 3})
                    L[i] = padded_value(kind, i, 2, n, [&](std::size_t k) { return v[k]; });
                eno2_kernel(dx, n, L, s.d1.data(), s.d2.data(), mo, po);
                continue;
            }
            // Interior rows are read in place; the four ghost rows are filled in the line buffer.
            for (std::size_t i = 0; i < n + 4; ++i) {
                const bool ghost = i < 2 || i >= n + 2 || kind == BoundaryCondition::Periodic;
                if (!ghost) {
                    s.rows[i] = v + (i - 2) * W;
                    continue;
                }
                double* row = L + i * T;
                for (std::size_t c = 0; c < w; ++c)
                    row[c] = padded_value(kind, i, 2, n, [&](std::size_t k) { return v[k * W + c]; });
                s.rows[i] = row;
            }
            eno2_tile(dx, n, w, T, W, s.rows.data(), s.d1.data(), s.d2.data(), mo, po);
        }
    }
}

void upwind_derivatives(const LevelSetGrid& grid, std::span<const double> values, std::size_t axis,
                        std::span<double> minus, std::span<double> plus, Eno2Scratch& scratch) {
    eno2_lines(values.data(), axis_lines(grid.shape(), axis), grid.boundary(axis), grid.dx(axis), minus.data(),
               plus.data(), scratch);
}

std::pair<std::vector<double>, std::vector<double>> upwind_derivatives(const LevelSetGrid& grid,
                                                                       const GridFunction& values,
                                                                       std::size_t axis) {
    grid.check_shape(values.shape);
    std::vector<double> minus(values.data.size()), plus(values.data.size());
    Eno2Scratch scratch;
    upwind_derivatives(grid, values.data, axis, minus, plus, scratch);
    return {std::move(minus), std::move(plus)};
}

}  // namespace orvik::hjb
