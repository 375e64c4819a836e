// The Gauss-Radau spacings of the IAS15 step and the table of Newton-basis values and integrals
// on them, built once per process.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace orvik {

// Nodes of the 8-point Gauss-Radau rule on [0, 1] with the fixed node at 0.
inline constexpr std::array<double, 8> GAUSS_RADAU_SPACINGS = {
    0.0,
    0.05626256053692215,
    0.18024069173689236,
    0.3526247171131696,
    0.5471536263305554,
    0.7342101772154105,
    0.8853209468390958,
    0.9775206135612875,
};
inline constexpr const std::array<double, 8>& IAS15_SPACINGS = GAUSS_RADAU_SPACINGS;

using Ias15Row = std::array<double, 8>;

// 216 values in four row-major blocks, with the Newton basis w_0 = 1,
// w_k(s) = (s - h_0)...(s - h_{k-1}) on the spacings h_N (h_8 = 1 is the step end):
//   node_basis      8 x 8  w_k(h_N), zero for k > N
//   node_basis_diag 8      w_N(h_N)
//   vel_integrals   9 x 8  integral of w_k over [0, h_N]
//   pos_integrals   9 x 8  integral of (h_N - s) w_k(s) over [0, h_N]
// The ephemeris propagation names the same memory C, D, A (rows 0..7 of vel_integrals),
// V (its row 8), B (rows 0..7 of pos_integrals) and P (its row 8).
struct Ias15Constants {
    std::array<double, 216> values{};

    static constexpr std::size_t NODE_BASIS = 0, NODE_BASIS_DIAG = 64, VEL_INTEGRALS = 72,
                                 POS_INTEGRALS = 144;

    std::span<const double, 8> node_basis(std::size_t n) const { return row(NODE_BASIS + 8 * n); }
    std::span<const double, 8> node_basis_diag() const { return row(NODE_BASIS_DIAG); }
    std::span<const double, 8> vel_integrals(std::size_t n) const { return row(VEL_INTEGRALS + 8 * n); }
    std::span<const double, 8> pos_integrals(std::size_t n) const { return row(POS_INTEGRALS + 8 * n); }

    std::span<const double, 8> C(std::size_t n) const { return node_basis(n); }
    std::span<const double, 8> D() const { return node_basis_diag(); }
    std::span<const double, 8> A(std::size_t n) const { return vel_integrals(n); }
    std::span<const double, 8> V() const { return vel_integrals(8); }
    std::span<const double, 8> B(std::size_t n) const { return pos_integrals(n); }
    std::span<const double, 8> P() const { return pos_integrals(8); }

private:
    std::span<const double, 8> row(std::size_t offset) const {
        return std::span<const double, 8>(values.data() + offset, 8);
    }
};

// Builds the table: the products directly, the integrals by a 16-point Gauss-Legendre rule,
// exact for these degrees up to rounding.
Ias15Constants build_ias15_constants();

// The process-wide table (`IAS15_CONSTANTS`), built by the first caller from any thread.
const Ias15Constants& ias15_constants();

}  // namespace orvik
