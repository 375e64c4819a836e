// One IAS15 step: the predictor-corrector attempt on the Gauss-Radau spacings, its error
// estimate, the compensated end-of-step update and the step-size factor.
//
// State: n >= 6 doubles [x, y, z, vx, vy, vz, ...]; positions are driven by accelerations
// (second order) and components 6.. are integrated as a first-order system beside them.
// Right-hand side: rhs(t, z, f) writes the derivative of z into f (n doubles); entries 3..5 are
// the accelerations, entries 6.. the first-order derivatives, entries 0..2 are never read.
// One that cannot fail returns void; one that can returns false and then holds its message
// in rhs.error().
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ode/epoch_time.hpp"
#include "core/ode/ias15_constants.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"
#include "core/support/result.hpp"

namespace orvik {

// Rounding floor of the error estimate, below which a shorter step cannot lower it: the last
// Newton coefficient is a 7th divided difference on the spacings, which amplifies the rounding
// of the derivatives by sum_N 1/|prod_{j!=N} (h_N - h_j)| ~ 1.15e4, weighted 2.5e-4 at the
// step end, so a few ulps per derivative give ~1e-15 (Kepler steps far shorter than needed
// show 2e-16 on average and 1.2e-15 at most); ten times that leaves room for noisier forces.
inline constexpr double IAS15_ROUNDING_FLOOR = 1e-14;

template <class T, std::size_t N>
using Ias15Buffer = std::conditional_t<N == std::dynamic_extent, std::vector<T>, std::array<T, N>>;

// Per-run data of the step: `coeffs` row r = 0, 1, 2 is the acceleration of position r, row
// r >= 3 the derivative of component r + 3; entry 0 is the derivative at the step start,
// entries 1..7 the Newton coefficients. They carry over unscaled from attempt to attempt and
// step to step as the starting guess. `comp` holds the rounding error of each component's last
// end-of-step addition. `z`, `f` and `scale` are scratch of the attempt.
template <std::size_t N = std::dynamic_extent>
struct Ias15State {
    static constexpr std::size_t ROWS = N == std::dynamic_extent ? N : N - 3;
    static_assert(N == std::dynamic_extent || N >= 6, "IAS15 needs positions and velocities");

    Ias15Buffer<Ias15Row, ROWS> coeffs{};
    Ias15Buffer<double, N> comp{}, z{}, f{};
    Ias15Buffer<double, ROWS> scale{};  // per first-order row; entries 0..2 unused

    explicit Ias15State(std::size_t n) {
        ensure(n >= 6 && (N == std::dynamic_extent || n == N), "ias15: state length mismatch");
        if constexpr (N == std::dynamic_extent) {
            coeffs.assign(n - 3, Ias15Row{});
            comp.assign(n, 0.0);
            z.assign(n, 0.0);
            f.assign(n, 0.0);
            scale.assign(n - 3, 0.0);
        }
    }
    std::size_t n() const { return comp.size(); }
};

inline std::pair<double, double> ias15_step_factor(double h, double err, double tol) {
    double factor = err == 0.0 ? 10.0 : 0.9 * std::pow(tol / err, 1.0 / 7.0);
    if (factor < 0.1) factor = 0.1;
    if (factor > 10.0) factor = 10.0;
    return {h * factor, factor};
}

namespace ias15_detail {

// Ascending k from zero, straight-line, so that the rounding is fixed.
inline double dot(std::span<const double, 8> w, const Ias15Row& g) {
    double s = 0.0;
    s += w[0] * g[0];
    s += w[1] * g[1];
    s += w[2] * g[2];
    s += w[3] * g[3];
    s += w[4] * g[4];
    s += w[5] * g[5];
    s += w[6] * g[6];
    s += w[7] * g[7];
    return s;
}

template <class F, std::size_t N>
Result<void> eval(F& rhs, double t, std::span<const double, N> z, std::span<double, N> f) {
    if constexpr (std::is_void_v<decltype(rhs(t, z, f))>) {
        rhs(t, z, f);
    } else if (!rhs(t, z, f)) {
        return fail(std::string(rhs.error()));
    }
    for (std::size_t i = 3; i < f.size(); ++i)
        if (!std::isfinite(f[i])) return fail(fill("ias15: non-finite derivative at t={}", {fmt_float(t)}));
    return {};
}

// Share of the last Newton term in the largest term of the step's velocity and position
// increments, over a group of rows together; NaN when a coefficient is not finite.
inline double group_error(std::span<const Ias15Row> rows, const Ias15Constants& c) {
    double e = 0.0;
    bool finite = true;
    for (std::span<const double, 8> w : {c.V(), c.P()}) {
        double last = 0.0, largest = 0.0;
        for (const Ias15Row& g : rows) {
            for (std::size_t k = 0; k < 8; ++k) {
                double term = std::abs(g[k] * w[k]);
                finite = finite && std::isfinite(term);
                largest = std::max(largest, term);
            }
            last = std::max(last, std::abs(g[7] * w[7]));
        }
        e = std::max(e, last / (largest + 1e-300));
    }
    return finite ? e : NAN;
}

inline double largest_abs(std::span<const double> v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

inline double largest_last(std::span<const Ias15Row> rows) {
    double m = 0.0;
    for (const Ias15Row& g : rows) m = std::max(m, std::abs(g[7]));
    return m;
}

// Neumaier's compensated addition of d to y; the rounding error goes to comp.
inline void add_compensated(double& y, double& comp, double d) {
    double s = y + d;
    comp = std::abs(d) <= std::abs(y) ? (y - s) + d : (d - s) + y;
    y = s;
}

}  // namespace ias15_detail

// One attempt of a step of length h from (t, y) (t a double or an EpochTime): y is not changed,
// s.coeffs are corrected in place. Returns the error estimate G in [0, 1], the largest over the acceleration rows
// together and the first-order rows together of the last Newton term's share in the step's
// increments; or the right-hand side's message, or a non-finite derivative or estimate.
template <std::size_t N, class F, class Time>
Result<double> ias15_step_attempt(F& rhs, Time t, std::type_identity_t<std::span<const double, N>> y,
                                  double h, Ias15State<N>& s, const Ias15Constants& c) {
    using ias15_detail::dot;
    const std::size_t n = s.n();
    std::span<double, N> z(s.z), f(s.f);
    std::span<const double, N> zc(z);
    auto& g = s.coeffs;

    if (auto r = ias15_detail::eval(rhs, time_value(t), y, f); !r) return fail(std::move(r.error()));
    double s_acc = 0.0;
    for (std::size_t r = 0; r < n - 3; ++r) g[r][0] = f[r + 3];
    for (std::size_t r = 0; r < 3; ++r) s_acc = std::max(s_acc, std::abs(f[r + 3]));
    for (std::size_t r = 3; r < n - 3; ++r) s.scale[r] = std::abs(f[r + 3]);

    const double h2 = h * h;
    const auto nb_diag = c.node_basis_diag();
    for (int i = 0; i < 12; ++i) {
        double m = 0.0;
        for (std::size_t node = 1; node < 8; ++node) {
            const double tau = GAUSS_RADAU_SPACINGS[node];
            const auto pos_w = c.pos_integrals(node), vel_w = c.vel_integrals(node), nb = c.node_basis(node);
            for (std::size_t d = 0; d < 3; ++d) {
                z[d] = (y[d + 3] * h * tau + y[d]) + h2 * dot(pos_w, g[d]);
                z[d + 3] = y[d + 3] + h * dot(vel_w, g[d]);
            }
            for (std::size_t j = 6; j < n; ++j) z[j] = y[j] + h * dot(vel_w, g[j - 3]);

            const double t_node = time_plus(t, tau * h);
            if (auto r = ias15_detail::eval(rhs, t_node, zc, f); !r) return fail(std::move(r.error()));

            for (std::size_t r = 0; r < n - 3; ++r) {
                double res = f[r + 3] - dot(nb, g[r]);
                g[r][node] += res / nb_diag[node];
                double& scale = r < 3 ? s_acc : s.scale[r];
                scale = std::max(scale, std::abs(f[r + 3]));
                m = std::max(m, std::abs(res) / (scale + 1e-300));
            }
        }
        if (i >= 1 && m <= 1e-16) break;
    }

    std::span<const Ias15Row> rows(g);
    double err_acc = ias15_detail::group_error(rows.first(3), c);
    double err_first = ias15_detail::group_error(rows.subspan(3), c);
    if (!std::isfinite(err_acc) || !std::isfinite(err_first))
        return fail(fill("ias15: non-finite error estimate at t={}", {fmt_float(time_value(t))}));
    return std::max(err_acc, err_first);
}

// The largest position, velocity and first-order component of y.
inline std::array<double, 3> ias15_state_sizes(std::span<const double> y) {
    using ias15_detail::largest_abs;
    return {largest_abs(y.first(3)), largest_abs(y.subspan(3, 3)), largest_abs(y.subspan(6))};
}

// The last Newton term's contribution to the step's increments relative to the state's size:
// position and velocity increments against the largest position and velocity component, the
// first-order increments against the largest first-order component, each the largest of `sizes`
// (what the run has reached so far). Small for a short step across a force that switches
// abruptly, where G stays near 1 however short the step.
template <std::size_t N>
double ias15_state_share(const Ias15State<N>& s, const Ias15Constants& c, double h,
                         const std::array<double, 3>& sizes) {
    using namespace ias15_detail;
    std::span<const Ias15Row> rows(s.coeffs);
    double a_last = largest_last(rows.first(3)), f_last = largest_last(rows.subspan(3));
    double pos = std::abs(h * h * c.P()[7]) * a_last / (sizes[0] + 1e-300);
    double vel = std::abs(h * c.V()[7]) * a_last / (sizes[1] + 1e-300);
    double first = std::abs(h * c.V()[7]) * f_last / (sizes[2] + 1e-300);
    return std::max({pos, vel, first});
}

// Moves y across the accepted step of length h with the attempt's coefficients, feeding each
// component's previous rounding error back into its increment.
template <std::size_t N>
void ias15_advance(std::type_identity_t<std::span<double, N>> y, Ias15State<N>& s, const Ias15Constants& c,
                   double h) {
    using ias15_detail::dot;
    using ias15_detail::add_compensated;
    const auto& g = s.coeffs;
    auto& q = s.comp;
    const double h2 = h * h;
    for (std::size_t d = 0; d < 3; ++d) {
        add_compensated(y[d], q[d], h2 * dot(c.P(), g[d]) + h * y[d + 3] + q[d]);
        add_compensated(y[d + 3], q[d + 3], h * dot(c.V(), g[d]) + q[d + 3]);
    }
    for (std::size_t j = 6; j < s.n(); ++j) add_compensated(y[j], q[j], h * dot(c.V(), g[j - 3]) + q[j]);
}

}  // namespace orvik
