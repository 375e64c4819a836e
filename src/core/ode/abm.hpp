// Fourth-order Adams-Bashforth-Moulton step in predict-evaluate-correct-evaluate form, with the
// caller holding the derivative history at a fixed spacing h.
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

inline constexpr std::size_t ABM_ORDER = 4;
inline constexpr std::size_t ABM_HISTORY = 4;

// Signed weights of F0..F3 (fourth-order Adams-Bashforth).
inline constexpr std::array<double, ABM_HISTORY> ABM_PREDICTOR{-9.0 / 24.0, 37.0 / 24.0, -59.0 / 24.0,
                                                              55.0 / 24.0};
// Signed weights of f(t + h, y_p), F1, F2, F3 (three-step Adams-Moulton); F0 does not enter.
inline constexpr std::array<double, ABM_HISTORY> ABM_CORRECTOR{9.0 / 24.0, 1.0 / 24.0, -5.0 / 24.0,
                                                              19.0 / 24.0};
// Milne: the corrector's local error is 19/270 of the predictor-corrector gap.
inline constexpr double ABM_ERROR_CONSTANT = 19.0 / 270.0;

namespace detail {

// out[l] = (w·h)·F[l] + out[l] for every l; adding a negative weight is the subtraction exactly.
inline void add_scaled(std::vector<double>& out, double w, double h, std::span<const double> F) {
    const double p = w * h;
    for (std::size_t l = 0; l < out.size(); ++l) out[l] = out[l] + p * F[l];
}

}  // namespace detail

// One step from (t, y) over h. `history` holds [F0, F1, F2, F3], the derivatives at t − 3h, ...,
// t, each of y's length. f(t, y, dy) writes the derivative and returns false on failure, keeping
// its own error; it is called twice, both times at t + h. Gives y_new (the corrected state), the
// error estimate and the history for the next call, [F1, F2, F3, f(t + h, y_new)]; `h_next` is
// the caller's to propose. Empty when f failed.
template <class Rhs>
std::optional<MultistepResult> adams_bashforth_moulton_step(double t, std::span<const double> y, double h,
                                                             std::vector<std::vector<double>> history, Rhs&& f) {
    const std::size_t n = y.size();
    ensure(history.size() == ABM_HISTORY, "Adams-Bashforth-Moulton history must hold 4 samples");
    for (const auto& F : history) ensure(F.size() == n, "Adams-Bashforth-Moulton history sample length");

    std::vector<double> y_p(y.begin(), y.end());
    for (std::size_t i = 0; i < ABM_HISTORY; ++i) detail::add_scaled(y_p, ABM_PREDICTOR[i], h, history[i]);
    const double t_new = t + h;
    std::vector<double> f_p(n);
    if (!f(t_new, std::span<const double>(y_p), std::span<double>(f_p))) return std::nullopt;

    std::vector<double> y_c(y.begin(), y.end());
    detail::add_scaled(y_c, ABM_CORRECTOR[0], h, f_p);
    for (std::size_t i = 1; i < ABM_HISTORY; ++i) detail::add_scaled(y_c, ABM_CORRECTOR[i], h, history[i]);

    double sum = -0.0;
    for (std::size_t l = 0; l < n; ++l) {
        const double e = (y_c[l] - y_p[l]) * ABM_ERROR_CONSTANT;
        sum = sum + e * e;
    }

    // F0 drops out; its storage receives the derivative at the corrected state.
    std::rotate(history.begin(), history.begin() + 1, history.end());
    if (!f(t_new, std::span<const double>(y_c), std::span<double>(history.back()))) return std::nullopt;
    return MultistepResult{std::move(y_c), std::sqrt(sum), 0.0, std::move(history)};
}

}  // namespace orvik
