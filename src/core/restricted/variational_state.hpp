// The 42-component variational state: the 6-state followed by the row-major 6×6 state transition
// matrix, component 6 + 6·i + j holding Φ_ij.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace orvik {

using State6 = std::array<double, 6>;
using Mat6 = std::array<double, 36>;  // row-major
using StmState = std::array<double, 42>;

// y0 followed by the identity: the variational state at the start of a propagation.
inline StmState with_identity_stm(const State6& y0) {
    StmState s{};
    for (std::size_t l = 0; l < 6; ++l) s[l] = y0[l];
    for (std::size_t i = 0; i < 6; ++i) s[6 + 7 * i] = 1.0;
    return s;
}

// The lower-left block U of A = [0 I; U C] for the restricted problems, row-major 3×3 (the
// Hessian of the effective potential); C is the Coriolis block [[0, 2, 0], [−2, 0, 0], [0, 0, 0]].
using Mat3 = std::array<double, 9>;

// A = [0 I; U C] as a full row-major matrix.
inline Mat6 rotating_frame_jacobian(const Mat3& U) {
    Mat6 A{};
    for (std::size_t i = 0; i < 3; ++i) {
        A[6 * i + i + 3] = 1.0;
        for (std::size_t j = 0; j < 3; ++j) A[6 * (i + 3) + j] = U[3 * i + j];
    }
    A[6 * 3 + 4] = 2.0;
    A[6 * 4 + 3] = -2.0;
    return A;
}

// Row 3 + r of A·v: the sum over k of A[3 + r][k]·v_k from 0.0 in the order of k, leaving out the
// exactly zero entries of C (adding a ±0 product to a non-zero partial sum changes nothing).
inline double lower_row_times(const Mat3& U, std::size_t r, double v0, double v1, double v2, double v3, double v4) {
    double sum = 0.0;
    sum = sum + U[3 * r] * v0;
    sum = sum + U[3 * r + 1] * v1;
    sum = sum + U[3 * r + 2] * v2;
    if (r == 0) sum = sum + 2.0 * v4;
    if (r == 1) sum = sum + -2.0 * v3;
    return sum;
}

// Components 6-41 of the derivative: Φ' = A·Φ by the structure of A: rows 0-2 of Φ' are rows 3-5
// of Φ, rows 3-5 are U·Φ_top plus the Coriolis terms.
inline void stm_derivative(const Mat3& U, std::span<const double, 42> s, std::span<double, 42> ds) {
    const double* phi = s.data() + 6;
    double* dphi = ds.data() + 6;
    for (std::size_t j = 0; j < 18; ++j) dphi[j] = phi[18 + j];
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t j = 0; j < 6; ++j)
            dphi[6 * (3 + r) + j] = lower_row_times(U, r, phi[j], phi[6 + j], phi[12 + j], phi[18 + j], phi[24 + j]);
}

}  // namespace orvik
