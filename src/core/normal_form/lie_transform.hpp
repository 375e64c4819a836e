// Point transforms between quasi-Floquet and centre-manifold normal-form coordinates: the
// composition of the time-1 flows of the generating functions W_k, integrated in complex
// coordinates on a 12-double real state [Re z1 … Re z6, Im z1 … Im z6].
#pragma once

#include "core/normal_form/series_poly.hpp"

#include <complex>

namespace orvik {

using Complex6 = std::array<std::complex<double>, 6>;
using ComplexMat6 = std::array<std::complex<double>, 36>;  // row-major

// z = C·x complexifies the centre pairs (c = 1/sqrt(2.0)); x = R·z is its inverse, R = C^H.
extern const ComplexMat6 COMPLEXIFY_MATRIX;
extern const ComplexMat6 REALIFY_MATRIX;

// One w_series entry as Python hands it over: (order, exps, coefs_re, coefs_im).
struct WSeriesInput {
    std::int64_t order;
    PowRows exps;
    std::vector<double> coefs_re, coefs_im;
};

// An entry with its rows checked and turned into keys.
struct WSeriesEntry {
    std::int64_t order;
    std::vector<PowerKey> exps;
    std::vector<double> coefs_re, coefs_im;
};

// W_k(z) = Σ_t c_t·z^e_t; the order serves for sorting, skipping and messages only.
struct LieSeries {
    std::int64_t order;
    std::vector<PowerKey> rows;
    std::vector<std::complex<double>> coefs;
};

// Every row of every entry, in order: 6 exponents, none negative.
Result<std::vector<WSeriesEntry>> parse_w_series(const std::vector<WSeriesInput>& entries);

// The lengths of exps, coefs_re and coefs_im must agree.
Result<LieSeries> w_series_entry_terms(const WSeriesEntry& entry);

Complex6 complex_mat6_apply(const ComplexMat6& m, const Complex6& z);

// dy/dt of the flow of W: dq_k/dt = +∂W/∂p_k, dp_k/dt = −∂W/∂q_k.
void lie_series_vector_field(const LieSeries& w, std::span<const double, 12> y, std::span<double, 12> dy);

// The flows of −W_k in ascending order of k (forward) or of +W_k in descending order, each from
// t = 0 to 1; equal orders keep their list order both ways.
Result<Complex6> lie_transform(const Complex6& z, const std::vector<LieSeries>& series, bool forward, double rtol,
                               double atol);

}  // namespace orvik
