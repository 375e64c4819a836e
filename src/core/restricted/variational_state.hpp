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

// Components 6-41 of the derivative: Φ' = A·Φ, the full product, zero entries of A included.
inline void stm_derivative(const Mat6& A, std::span<const double, 42> s, std::span<double, 42> ds) {
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 6; ++k) sum = sum + A[6 * i + k] * s[6 + 6 * k + j];
            ds[6 + 6 * i + j] = sum;
        }
}

}  // namespace orvik
