/*
 * Forms backward differences of an acceleration history and combines them into the second-sum
 * position formula that the Stormer predictor and the Cowell corrector share. stormer_cowell_sum
 * calls backward_difference_sum once for each coefficient that is not zero, and each call
 * recomputes its difference from the newest k + 1 samples.
 */
#include "core/ode/cowell.hpp"

namespace orvik {

std::vector<double> backward_difference_sum(std::span<const std::vector<double>> samples, std::size_t k) {
    const std::size_t N = samples.size();
    ensure(N >= k + 1, "backward difference needs k + 1 samples");
    std::vector<double> r(samples[0].size(), 0.0);
    // The binomials come from c·(k − j)/(j + 1) with alternating signs. For example, k = 3 gives
    // weights 1, −3, 3, −1 on the newest four samples.
    double c = 1.0;  // C(k, j), built up term by term
    for (std::size_t j = 0; j <= k; ++j) {
        const std::vector<double>& s = samples[N - 1 - j];
        ensure(s.size() == r.size(), "backward difference samples differ in length");
        const double signed_c = j % 2 == 0 ? c : -c;
        for (std::size_t l = 0; l < r.size(); ++l) r[l] = s[l] * signed_c + r[l];
        if (j < k) c = c * (static_cast<double>(k - j) / static_cast<double>(j + 1));
    }
    return r;
}

std::vector<double> stormer_cowell_sum(const std::vector<double>& x_prev, const std::vector<double>& x_n,
                                       std::span<const std::vector<double>> accels,
                                       const std::array<double, COWELL_ACCELS>& coeffs, double h2) {
    ensure(accels.size() == COWELL_ACCELS, "Stormer-Cowell sum needs 8 accelerations");
    std::vector<double> x(x_n.size());
    // This is the 2x_n − x_(n−1) part of the second-difference formula.
    for (std::size_t l = 0; l < x.size(); ++l) x[l] = (x_n[l] + x_n[l]) - x_prev[l];
    for (std::size_t k = 0; k < COWELL_ACCELS; ++k) {
        // The skip leaves out STORMER_COEFFS[1] and COWELL_COEFFS[3], which are exactly zero.
        if (coeffs[k] == 0.0) continue;
        const std::vector<double> D = backward_difference_sum(accels, k);
        const double w = coeffs[k] * h2;
        for (std::size_t l = 0; l < x.size(); ++l) x[l] = D[l] * w + x[l];
    }
    return x;
}

}  // namespace orvik
