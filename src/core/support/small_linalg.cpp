/*
 * Implements the small dense solvers. One pivoted elimination routine serves both the single
 * right-hand-side solve and the inverse, which feeds it the identity's n columns. The
 * least-squares solve goes through an Eigen Jacobi singular value decomposition with its own
 * cutoff. The Householder routine works in place on the caller's buffer. Every sum runs in index
 * order, which keeps the results bitwise repeatable.
 */
#include "core/support/small_linalg.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/SVD>

namespace orvik {

namespace {

// Elimination with partial pivoting of the n×n matrix `lu` applied to the n×r right-hand sides
// `x` (row-major), then back substitution: x becomes A⁻¹·B. Every column sees the operations a
// single right-hand side would, in the same order.
Result<void> lu_eliminate(std::vector<double>& lu, std::size_t n, std::vector<double>& x, std::size_t r) {
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double largest = std::abs(lu[k * n + k]);
        // Strict > keeps the earliest row among equal magnitudes: with 3 on the diagonal and −3
        // below it, row k stays the pivot and no swap happens.
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::abs(lu[i * n + k]) > largest) {
                largest = std::abs(lu[i * n + k]);
                p = i;
            }
        // Only an exact zero is refused; a tiny pivot is still used and may give huge entries in
        // x.
        if (lu[p * n + k] == 0.0) return fail("zero pivot");
        if (p != k) {
            for (std::size_t j = 0; j < n; ++j) std::swap(lu[k * n + j], lu[p * n + j]);
            for (std::size_t c = 0; c < r; ++c) std::swap(x[k * r + c], x[p * r + c]);
        }
        const double pivot = lu[k * n + k];
        for (std::size_t i = k + 1; i < n; ++i) {
            // The multipliers are not stored, and the entries below the diagonal are never
            // overwritten, so afterwards lu holds no usable L factor.
            const double l = lu[i * n + k] / pivot;
            for (std::size_t j = k + 1; j < n; ++j) lu[i * n + j] = lu[i * n + j] - l * lu[k * n + j];
            for (std::size_t c = 0; c < r; ++c) x[i * r + c] = x[i * r + c] - l * x[k * r + c];
        }
    }
    // The k-- > 0 form runs k from n−1 down to 0 without unsigned wrap-around; with n = 0 neither
    // loop runs and x comes back unchanged.
    for (std::size_t k = n; k-- > 0;)
        for (std::size_t c = 0; c < r; ++c) {
            double sum = x[k * r + c];
            for (std::size_t j = k + 1; j < n; ++j) sum = sum - lu[k * n + j] * x[j * r + c];
            x[k * r + c] = sum / lu[k * n + k];
        }
    return {};
}

}  // namespace

Result<std::vector<double>> lu_solve(std::span<const double> a, std::size_t n, std::span<const double> b) {
    std::vector<double> lu(a.begin(), a.end());
    std::vector<double> x(b.begin(), b.end());
    if (auto ok = lu_eliminate(lu, n, x, 1); !ok) return fail(std::move(ok.error()));
    return x;
}

Result<std::vector<double>> lu_inverse(std::span<const double> a, std::size_t n) {
    std::vector<double> lu(a.begin(), a.end());
    std::vector<double> x(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) x[i * n + i] = 1.0;
    if (auto ok = lu_eliminate(lu, n, x, n); !ok) return fail(std::move(ok.error()));
    return x;
}

Result<std::vector<double>> min_norm_solve(std::span<const double> a, std::size_t m, std::size_t n,
                                           std::span<const double> b) {
    for (double v : a)
        if (!std::isfinite(v)) return fail("non-finite matrix");
    Eigen::MatrixXd matrix(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a[i * n + j];
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(matrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const auto& sigma = svd.singularValues();
    const auto& u = svd.matrixU();
    const auto& v = svd.matrixV();
    // The cutoff is absolute, not scaled by the largest singular value: for a 6×4 matrix it is
    // 10·2.22e-16·6 ≈ 1.3e-14. A matrix whose entries are all near 1e-15 therefore contributes
    // nothing, and x stays zero.
    const double threshold = 10.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(m > n ? m : n);
    std::vector<double> x(n, 0.0);
    for (Eigen::Index k = 0; k < sigma.size(); ++k) {
        if (!(sigma[k] > threshold)) continue;
        double projection = 0.0;
        for (std::size_t i = 0; i < m; ++i) projection = projection + u(static_cast<Eigen::Index>(i), k) * b[i];
        const double coefficient = projection / sigma[k];
        for (std::size_t j = 0; j < n; ++j) x[j] = x[j] + v(static_cast<Eigen::Index>(j), k) * coefficient;
    }
    return x;
}

void householder_triangularise(std::span<double> a, std::size_t rows, std::size_t cols, std::size_t k) {
    for (std::size_t c = 0; c < k && c < rows; ++c) {
        double below = 0.0;
        for (std::size_t i = c + 1; i < rows; ++i) below = below + a[i * cols + c] * a[i * cols + c];
        if (below == 0.0) continue;
        const double head = a[c * cols + c];
        const double norm = std::sqrt(head * head + below);
        // The reflection v = x − β·e₁ with β of the sign opposite to x₀: no cancellation in v₀.
        const double beta = head > 0.0 ? -norm : norm;
        // Example: head 3 and below 16 give norm 5, beta −5, v0 8 and vv 80, and column c becomes
        // (−5, 0, …).
        const double v0 = head - beta;
        const double vv = v0 * v0 + below;
        // The tail of v is read from column c itself below the diagonal, so that column is
        // overwritten only after every later column has been reflected. Earlier columns are
        // already zero from row c down and need no update.
        for (std::size_t q = c + 1; q < cols; ++q) {
            double s = v0 * a[c * cols + q];
            for (std::size_t i = c + 1; i < rows; ++i) s = s + a[i * cols + c] * a[i * cols + q];
            const double f = 2.0 * s / vv;
            a[c * cols + q] = a[c * cols + q] - f * v0;
            for (std::size_t i = c + 1; i < rows; ++i) a[i * cols + q] = a[i * cols + q] - f * a[i * cols + c];
        }
        a[c * cols + c] = beta;
        for (std::size_t i = c + 1; i < rows; ++i) a[i * cols + c] = 0.0;
    }
}

}  // namespace orvik
