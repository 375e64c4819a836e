#include "core/ode/solve_ivp.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

// +1 for a positive or +0.0 difference, −1 for a negative or −0.0 one, NaN for NaN.
double span_direction(double d) { return std::isnan(d) ? d : std::copysign(1.0, d); }

}  // namespace

double scaled_rms_error(std::span<const double> y, std::span<const double> y_new, std::span<const double> y_hat,
                        double rtol, double atol, std::optional<std::size_t> state_error_dim) {
    const std::size_t d = state_error_dim ? std::min(*state_error_dim, y.size()) : y.size();
    double sum = -0.0;
    for (std::size_t l = 0; l < d; ++l) {
        double sc = std::max(std::abs(y[l]), std::abs(y_new[l])) * rtol + atol;
        double diff = y_new[l] - y_hat[l];
        // A zero scale (atol 0 on a component that is exactly 0) controls nothing while the
        // component stays exact, and forbids any error in it: not 0/0.
        double q = sc == 0.0 && diff == 0.0 ? 0.0 : diff / sc;
        sum = sum + q * q;
    }
    return d == 0 ? sum : std::sqrt(sum / static_cast<double>(d));
}

double initial_step(std::span<const double> y0, std::span<const double> f0, double rtol, double atol, double t0,
                    double t_end, double max_step) {
    double sum0 = -0.0, sum1 = -0.0;
    for (std::size_t l = 0; l < y0.size(); ++l) {
        double sc = std::fmax(std::abs(y0[l]), std::abs(f0[l])) * rtol + atol;
        double q0 = std::abs(y0[l]) / sc, q1 = std::abs(f0[l]) / sc;
        sum0 = sum0 + q0 * q0;
        sum1 = sum1 + q1 * q1;
    }
    double root_n = std::sqrt(static_cast<double>(y0.size()));
    double d0 = std::sqrt(sum0) / root_n, d1 = std::sqrt(sum1) / root_n;
    double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : (d0 / d1) * 0.01;
    return std::fmin(std::fmin(h0, std::abs(t_end - t0)), max_step) * span_direction(t_end - t0);
}

}  // namespace orvik
