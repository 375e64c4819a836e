/*
 * Computes the natural spline's knot second derivatives by one forward elimination and one back
 * substitution over the n−2 interior unknowns, and builds CubicSpline from its knots and samples.
 */
#include "core/spice/cubic_spline.hpp"

#include <utility>

namespace orvik::spice {

std::vector<double> natural_second_derivatives(std::span<const double> t, std::span<const double> y) {
    const std::size_t n = t.size();
    std::vector<double> m(n, 0.0);
    if (n <= 2) return m;
    const std::size_t g = n - 2;  // unknowns m_1 .. m_{n-2}
    std::vector<double> c(g), d(g);
    auto h = [&](std::size_t i) { return t[i + 1] - t[i]; };
    auto rhs = [&](std::size_t k) { return 6.0 * ((y[k + 2] - y[k + 1]) / h(k + 1) - (y[k + 1] - y[k]) / h(k)); };
    // Row k: h_k m_k + 2(h_k + h_k+1) m_k+1 + h_k+1 m_k+2 = d_k; c' and d' of the forward sweep.
    double b = 2.0 * (h(0) + h(1));
    c[0] = g > 1 ? h(1) / b : 0.0;
    d[0] = rhs(0) / b;
    for (std::size_t k = 1; k < g; ++k) {
        const double a = h(k);
        const double w = 2.0 * (h(k) + h(k + 1)) - a * c[k - 1];
        c[k] = k < g - 1 ? h(k + 1) / w : 0.0;
        d[k] = (rhs(k) - a * d[k - 1]) / w;
    }
    // Example: t = {0, 1, 2} and y = {0, 1, 0} give g = 1, rhs(0) = −12 and b = 4, so m_1 = −3 and
    // the back loop runs no times.
    m[g] = d[g - 1];
    // k runs from g−2 down to 0; the unsigned test k-- > 0 stops the loop before k wraps around.
    for (std::size_t k = g - 1; k-- > 0;) m[k + 1] = d[k] - c[k] * m[k + 2];
    return m;
}

CubicSpline::CubicSpline(std::vector<double> knots, std::vector<double> values)
    : t(std::move(knots)), y(std::move(values)), m(natural_second_derivatives(t, y)) {}

}  // namespace orvik::spice
