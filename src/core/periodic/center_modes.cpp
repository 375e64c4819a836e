/*
 * Locates a collinear libration point of the circular restricted three-body problem by bisecting
 * the x-axis equilibrium condition, then derives the linear centre-mode frequencies and the y/x
 * amplitude ratio there. lissajous_bounded_trajectory calls collinear_center_modes and evaluates
 * the closed-form linear centre solution at evenly spaced times, so a bad mu or point surfaces
 * through that call. Every rejection comes back as a Result failure carrying a message, not an
 * exception.
 */
#include "core/periodic/center_modes.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "core/support/checked.hpp"
#include "core/support/format.hpp"

namespace orvik {

namespace {

double cube(double v) { return (v * v) * v; }

// The x acceleration of a state at rest on the x axis.
double axis_equilibrium(double mu, double x) {
    // d1 and d2 are signed offsets from the primaries at -mu and 1-mu; dividing by the cube of
    // their absolute value keeps each attraction's sign, since d/|d|³ = sign(d)/d².
    const double d1 = x + mu, d2 = (x - 1.0) + mu;
    return (x - (1.0 - mu) * d1 / cube(std::abs(d1))) - mu * d2 / cube(std::abs(d2));
}

std::string point_label(std::uint8_t point) { return fill("L{}", {std::to_string(point)}); }

}  // namespace

Result<CenterModes> collinear_center_modes(double mu, std::uint8_t collinear_point) {
    // The negated form also rejects NaN, because every comparison with NaN is false.
    if (!(std::isfinite(mu) && mu > 0.0 && mu < 0.5)) return fail("质量参数 mu 必须在 (0, 0.5) 内，当前 " + fmt_float(mu));
    if (collinear_point < 1 || collinear_point > 3)
        return fail("collinear_point 必须为 1、2 或 3，当前 " + std::to_string(collinear_point));

    double a, b;
    switch (collinear_point) {
        // Each bracket stops 1e-8 short of a primary, where the expression is singular: L1 lies
        // between the primaries, L2 lies beyond 1-mu up to 2.0, and L3 lies from -2.0 to just
        // short of -mu.
        case 1: a = -mu + 1e-8, b = (1.0 - mu) - 1e-8; break;
        case 2: a = (1.0 - mu) + 1e-8, b = 2.0; break;
        default: a = -2.0, b = -mu - 1e-8; break;
    }
    double f_a = axis_equilibrium(mu, a);
    const double f_b = axis_equilibrium(mu, b);
    // A positive product means no sign change. A zero product, with an endpoint exactly on the
    // root, is still accepted.
    if (!std::isfinite(f_a) || !std::isfinite(f_b) || f_a * f_b > 0.0)
        return fail(point_label(collinear_point) + " 平动点求根区间未包围根");

    double x_l = 0.5 * (a + b);
    bool found = false;
    // Only f_a is kept up to date, because the sign test needs just one end. When f_a·f_g ≤ 0 the
    // root lies in [a, g]. The loop stops when the residual or the bracket width falls below
    // 1e-14, or after 100 halvings.
    for (int halving = 0; halving < 100 && !found; ++halving) {
        const double g = (a + b) / 2.0;
        const double f_g = axis_equilibrium(mu, g);
        if (std::abs(f_g) < 1e-14 || std::abs(b - a) < 1e-14) {
            x_l = g;
            found = true;
        } else if (f_a * f_g <= 0.0) {
            b = g;
        } else {
            a = g;
            f_a = f_g;
        }
    }
    // If neither tolerance was met, the midpoint of the last bracket is used.
    if (!found) x_l = (a + b) / 2.0;

    // c2 = mu/r2³ + (1-mu)/r1³ at the point is the linearised potential coefficient, and its
    // square root is returned as omega_z.
    const double c2 = mu / cube(std::abs((x_l - 1.0) + mu)) + (1.0 - mu) / cube(std::abs(x_l + mu));
    // The in-plane characteristic equation in s = λ² is s² + (2-c2)s + (1+2c2)(1-c2) = 0. The
    // smaller root must be negative for λ = ±iω_xy to exist.
    const double discriminant = (2.0 - c2) * (2.0 - c2) - 4.0 * (1.0 + 2.0 * c2) * (1.0 - c2);
    if (!(c2 > 0.0) || !(discriminant > 0.0)) return fail(point_label(collinear_point) + " 线性中心模态不存在");
    const double s = (-(2.0 - c2) - std::sqrt(discriminant)) / 2.0;
    if (!(s < 0.0)) return fail(point_label(collinear_point) + " 面内中心频率无效");
    const double omega_xy = std::sqrt(-s);
    // The fields are, in order, x_l, omega_xy, omega_z = √c2 and y_ratio κ = (2c2 + ω² + 1)/(2ω).
    return CenterModes{x_l, omega_xy, std::sqrt(c2), (2.0 * c2 + omega_xy * omega_xy + 1.0) / (2.0 * omega_xy)};
}

Result<LissajousTrajectory> lissajous_bounded_trajectory(double mu, std::uint8_t collinear_point,
                                                         double char_length_km, double amplitude_in_km,
                                                         double amplitude_out_km, double phase_in, double phase_out,
                                                         std::uint64_t n_periods, std::uint64_t points_per_period) {
    if (!(std::isfinite(char_length_km) && char_length_km > 0.0)) return fail("char_length_km 必须为正数");
    if (!(std::isfinite(amplitude_in_km) && amplitude_in_km > 0.0 && std::isfinite(amplitude_out_km) &&
          amplitude_out_km > 0.0))
        return fail("Lissajous 振幅必须为正数");
    if (!(phase_in >= 0.0 && phase_in <= 1.0 && phase_out >= 0.0 && phase_out <= 1.0))
        return fail("Lissajous 相位必须在 [0, 1] 内");
    if (n_periods < 1 || points_per_period < 2) return fail("n_periods 必须大于 0，points_per_period 必须至少为 2");
    const auto product = checked_mul(n_periods, points_per_period);
    // An empty product signals overflow in checked_mul.
    if (!product || *product > 1'000'000) return fail("采样点数不能超过 1000000");
    auto modes = collinear_center_modes(mu, collinear_point);
    if (!modes) return fail(std::move(modes.error()));

    // The sample count is at least 30; for example, n_periods=1 with points_per_period=2 gives 2,
    // which is raised to 30.
    const std::size_t n = *product > 30 ? *product : 30;
    const double two_pi = 2.0 * std::numbers::pi;
    const double period = two_pi / modes->omega_xy;
    const double span = static_cast<double>(n_periods) * period;
    const double kappa = modes->y_ratio, w_xy = modes->omega_xy, w_z = modes->omega_z;
    // a_x is scaled so that a_x·√(κ²+1) equals the nondimensional in-plane amplitude, because the
    // y amplitude is κ·a_x.
    const double a_x = amplitude_in_km / char_length_km / std::sqrt(kappa * kappa + 1.0);
    const double a_z = amplitude_out_km / char_length_km;

    LissajousTrajectory out{{}, {}, period};
    out.states.reserve(n);
    out.times.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The last sample is set to exactly span, so rounding in i·span/(n-1) cannot fall short of
        // the end.
        const double t = i + 1 < n ? static_cast<double>(i) * span / static_cast<double>(n - 1) : span;
        const double theta = w_xy * t + two_pi * phase_in, phi = w_z * t + two_pi * phase_out;
        const double c = std::cos(theta), s = std::sin(theta);
        // The position is x_l + a_x cos θ, -κ a_x sin θ, a_z cos φ, and the velocity components
        // are the exact time derivatives of those terms.
        out.states.push_back(State6{modes->x_l + a_x * c, -kappa * a_x * s, a_z * std::cos(phi), -a_x * w_xy * s,
                                    -kappa * a_x * w_xy * c, -a_z * w_z * std::sin(phi)});
        out.times.push_back(t);
    }
    return out;
}

}  // namespace orvik
