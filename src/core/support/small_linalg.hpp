// Solves of the small dense systems of the correctors, with the pivot and rank rules fixed here
// rather than left to a library: which row a tie picks and which singular values count change
// the correction, and so the converged orbit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/support/result.hpp"

namespace orvik {

// Solves A·x = b for square A (n×n, row-major) by LU with partial pivoting. The pivot of a column
// is the first entry of largest magnitude at or below the diagonal; an exactly zero pivot fails
// the solve (no further elimination is attempted). A NaN entry is not refused: it reaches x.
Result<std::vector<double>> lu_solve(std::span<const double> a, std::size_t n, std::span<const double> b);

// The inverse of square A (n×n, row-major) by the same elimination, solving for the n columns of
// the identity; an exactly zero pivot fails it.
Result<std::vector<double>> lu_inverse(std::span<const double> a, std::size_t n);

// The minimum-norm least-squares solution of A·x = b for A of m×n (row-major), from the singular
// value decomposition: x = Σ v_i (u_iᵀ b) / σ_i over the σ_i strictly above the absolute
// threshold 10·ε·max(m, n), summed in the order the decomposition gives them. A matrix with a
// non-finite entry fails before any decomposition.
Result<std::vector<double>> min_norm_solve(std::span<const double> a, std::size_t m, std::size_t n,
                                           std::span<const double> b);

// Householder triangularisation of the rows×cols matrix `a` (row-major) over its first k columns:
// afterwards a holds Qᵀ·a, upper triangular in those columns (zeros written below the diagonal),
// with Qᵀ applied to the other columns as well. A column with nothing left to eliminate is passed
// over. The reflections and their sums run in a fixed order, so the result is reproducible.
void householder_triangularise(std::span<double> a, std::size_t rows, std::size_t cols, std::size_t k);

}  // namespace orvik
