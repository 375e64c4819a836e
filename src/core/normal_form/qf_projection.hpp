// The polynomial Hamiltonian rewritten in quasi-Floquet coordinates: X = B(t_m)·Y substituted into
// every monomial at every sample time and expanded.
#pragma once

#include "core/normal_form/series_poly.hpp"

namespace orvik {

// One split (s_1 … s_r) of an exponent over r columns with its weight e!/(s_1!·…·s_r!).
struct MultinomialSplit {
    std::vector<std::int64_t> s;
    double weight;
};

// Every r-tuple of non-negative integers summing to e, in ascending lexicographic order; the
// binomials are exact in 64 bits for 0 ≤ e ≤ 62.
std::vector<MultinomialSplit> multinomial_expand(std::int64_t e, std::size_t r);

struct QfProjection {
    std::vector<PowerKey> out_pows;            // every power any sample produced, ascending
    std::vector<std::vector<double>> out_coefs;  // per sample, over out_pows; 0.0 where absent
};

// b_seq rows are 6×6 row-major: X_j = Σ_k B[j][k]·Y_k.
Result<QfProjection> project_hamiltonian_qf(const PowRows& pows, std::span<const double> coefs,
                                            const std::vector<std::vector<double>>& b_seq);

}  // namespace orvik
