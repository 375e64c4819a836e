// Eighth-order Stormer-Cowell predictor-corrector for x'' = a(t, x), on positions only, with the
// caller holding two positions and eight accelerations at a fixed spacing h.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/ode/step_results.hpp"
#include "core/support/panic.hpp"

namespace orvik {

inline constexpr std::size_t COWELL_ORDER = 8;
inline constexpr std::size_t COWELL_HISTORY = 10;  // x_(n−1), x_n, a_(n−7), ..., a_n
inline constexpr std::size_t COWELL_ACCELS = 8;

// Backward-difference coefficients, indexed by the difference order: with them
// x_(n+1) − 2x_n + x_(n−1) = h²·Σ σ_k ∇^k a_n (Stormer) or h²·Σ σ*_k ∇^k a_(n+1) (Cowell).
inline constexpr std::array<double, COWELL_ACCELS> STORMER_COEFFS{
    1.0, 0.0, 1.0 / 12.0, 1.0 / 12.0, 19.0 / 240.0, 3.0 / 40.0, 863.0 / 12096.0, 275.0 / 4032.0};
inline constexpr std::array<double, COWELL_ACCELS> COWELL_COEFFS{
    1.0, -1.0, 1.0 / 12.0, 0.0, -1.0 / 240.0, -1.0 / 240.0, -221.0 / 60480.0, -19.0 / 6048.0};

// The k-th backward difference at the last sample, Σ_j (−1)^j C(k, j)·samples[N − 1 − j]
// (N ≥ k + 1 samples of equal length).
std::vector<double> backward_difference_sum(std::span<const std::vector<double>> samples, std::size_t k);

// (x_n + x_n) − x_(n−1) + Σ_k ∇^k a·(coeffs[k]·h2) over the eight accelerations, the last of
// them the newest; terms with a zero coefficient are skipped.
std::vector<double> stormer_cowell_sum(const std::vector<double>& x_prev, const std::vector<double>& x_n,
                                       std::span<const std::vector<double>> accels,
                                       const std::array<double, COWELL_ACCELS>& coeffs, double h2);

// One step from t over h. `history` holds [x_(n−1), x_n, a_(n−7), ..., a_n], every vector of the
// position dimension d. accel(t, x, a) writes the acceleration and returns false on failure,
// keeping its own error; it is called twice, both times at t + h. Gives x_new (the corrected
// position), the error estimate (the plain norm of the predictor-corrector gap) and the history
// for the next call, [x_n, x_new, a_(n−6), ..., a_n, accel(t + h, x_new)]; `h_next` is the
// caller's to propose. Empty when accel failed.
template <class Accel>
std::optional<CowellResult> stormer_cowell_step(double t, double h, std::vector<std::vector<double>> history,
                                                Accel&& accel) {
    ensure(history.size() == COWELL_HISTORY, "Stormer-Cowell history must hold 10 samples");
    const std::size_t d = history[0].size();
    for (const auto& s : history) ensure(s.size() == d, "Stormer-Cowell history sample length");
    const double h2 = h * h;
    const std::span<std::vector<double>> accels(history.data() + 2, COWELL_ACCELS);

    std::vector<double> x_p = stormer_cowell_sum(history[0], history[1], accels, STORMER_COEFFS, h2);
    const double t_new = t + h;
    // The window moves on by one; a_(n−7)'s storage receives the predicted acceleration.
    std::rotate(accels.begin(), accels.begin() + 1, accels.end());
    if (!accel(t_new, std::span<const double>(x_p), std::span<double>(accels.back()))) return std::nullopt;

    std::vector<double> x_c = stormer_cowell_sum(history[0], history[1], accels, COWELL_COEFFS, h2);
    double sum = -0.0;
    for (std::size_t l = 0; l < d; ++l) {
        const double e = x_c[l] - x_p[l];
        sum = sum + e * e;
    }

    history[0] = std::move(history[1]);
    history[1] = x_c;
    // The predicted acceleration is replaced by the one at the corrected position.
    if (!accel(t_new, std::span<const double>(x_c), std::span<double>(accels.back()))) return std::nullopt;
    return CowellResult{std::move(x_c), std::sqrt(sum), 0.0, std::move(history)};
}

}  // namespace orvik
