#include "core/transfer/lambert.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"

namespace orvik {

// Operation orders fixed once, so every build and both porkchop modes give the same bits:
// lambda³ = lambda²·lambda and lambda⁵ = lambda³·lambda² from the stored lambda² = 1 − c/s;
// y³ = (y·y)·y, y⁵ = y³·(y·y), η³ = (η·η)·η, s³ = (s·s)·s; |E|^1.5 = |E|·√|E|; 2π·N = (2π)·N;
// DDDT·δ²/6 = ((DDDT·δ)·δ)/6.

namespace {

constexpr double PI = std::numbers::pi;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 scaled(const Vec3& a, double k) { return {a[0] * k, a[1] * k, a[2] * k}; }

Vec3 divided(const Vec3& a, double k) { return {a[0] / k, a[1] / k, a[2] / k}; }

// The unit vector along the part of v perpendicular to the unit vector u; absent when that part
// is exactly zero.
std::optional<Vec3> perpendicular_unit(const Vec3& v, const Vec3& u) {
    const double along = dot(v, u);
    const Vec3 p{v[0] - along * u[0], v[1] - along * u[1], v[2] - along * u[2]};
    const double p2 = dot(p, p);
    if (p2 == 0.0) return std::nullopt;
    return divided(p, std::sqrt(p2));
}

// The transfer plane's normal, made perpendicular to i0. Unprojected, a normal of rounding noise
// ((anti-)parallel positions) or the fallback ẑ with r0 off the x-y plane gives tangential
// directions that are not unit vectors normal to i0, and velocities that miss rf. In the plane
// z = 0 the projection changes no bit.
Vec3 transfer_normal(const Vec3& i0, const Vec3& i_f) {
    const Vec3 h = cross(i0, i_f);
    const double h2 = dot(h, h);
    if (h2 != 0.0)
        if (auto n = perpendicular_unit(divided(h, std::sqrt(h2)), i0)) return *n;
    if (auto n = perpendicular_unit({0.0, 0.0, 1.0}, i0)) return *n;
    return {1.0, 0.0, 0.0};  // i0 along ẑ
}

struct Derivatives {
    double dt, ddt, dddt;
};

// dT/dx and the next two derivatives at x, where T(x) = t.
Derivatives tof_derivatives(double lambda2, double lambda3, double lambda5, double x, double t) {
    const double y = std::sqrt(1.0 - lambda2 * (1.0 - x * x));
    const double y2 = y * y;
    const double y3 = y2 * y;
    const double y5 = y3 * y2;
    const double umx2 = 1.0 - x * x;
    const double dt = (3.0 * t * x - 2.0 + 2.0 * lambda3 * x / y) / umx2;
    const double ddt = (3.0 * t + 5.0 * x * dt + 2.0 * (1.0 - lambda2) * lambda3 / y3) / umx2;
    const double dddt = (7.0 * x * ddt + 8.0 * dt - 6.0 * (1.0 - lambda2) * lambda5 * x / y5) / umx2;
    return {dt, ddt, dddt};
}

// Series sum of the hypergeometric function near x = 1, bounded at 10,000 terms.
double hypergeometric_sum(double s1) {
    double term = 1.0;
    double sum = 1.0;
    for (int j = 0; j < 10000; ++j) {
        term = term * (j + 3.0) * (j + 1.0) / (j + 2.5) * s1 / (j + 1.0);
        sum = sum + term;
        if (std::abs(term) <= 1e-11) break;
    }
    return sum;
}

// The minimum time of flight of N revolutions, by Halley steps on dT/dx = 0 from x = 0.
double minimum_tof(double lambda, double lambda2, double lambda3, double lambda5, std::uint32_t revs, double t00n) {
    double x = 0.0;
    double t_cur = t00n;
    for (int evaluations = 0;;) {
        const Derivatives d = tof_derivatives(lambda2, lambda3, lambda5, x, t_cur);
        if (d.dt == 0.0) return t_cur;
        const double x_new = x - d.dt * d.ddt / (d.ddt * d.ddt - d.dt * d.dddt / 2.0);
        if (std::abs(x - x_new) < 1e-13) return t_cur;
        t_cur = lambert_tof(lambda, lambda2, x_new, revs);
        if (++evaluations == 12) return t_cur;
        x = x_new;
    }
}

}  // namespace

double lambert_tof(double lambda, double lambda2, double x, std::uint32_t revs) {
    const double n = static_cast<double>(revs);
    const double d = std::abs(x - 1.0);
    if (d > 0.01 && d < 0.2) {
        const double a = 1.0 / (1.0 - x * x);
        if (a > 0.0) {
            const double alpha = 2.0 * std::acos(x);
            double beta = 2.0 * std::asin(std::sqrt(lambda2 / a));
            if (lambda < 0.0) beta = -beta;
            return a * std::sqrt(a) * (2.0 * PI * n + (alpha - std::sin(alpha)) - (beta - std::sin(beta))) / 2.0;
        }
        const double alpha = 2.0 * std::acosh(x);
        double beta = 2.0 * std::asinh(std::sqrt(-lambda2 / a));
        if (lambda < 0.0) beta = -beta;
        return -a * std::sqrt(-a) * ((beta - std::sinh(beta)) - (alpha - std::sinh(alpha))) / 2.0;
    }
    const double e = x * x - 1.0;
    const double z = std::sqrt(1.0 + lambda2 * e);
    if (d < 0.01) {
        const double eta = z - lambda * x;
        const double s1 = (1.0 - lambda - x * eta) / 2.0;
        const double q = 4.0 / 3.0 * hypergeometric_sum(s1);
        const double t = (eta * eta * eta * q + 4.0 * lambda * eta) / 2.0;
        // The revolution term is 0/0 at x = 1 exactly; with no revolution it is zero everywhere.
        if (revs == 0) return t;
        const double abs_e = std::abs(e);
        return t + n * PI / (abs_e * std::sqrt(abs_e));
    }
    const double w = std::sqrt(std::abs(e));
    const double g = x * z - lambda * e;
    const double big_d =
        e < 0.0 ? n * PI + std::acos(std::clamp(g, -1.0, 1.0)) : std::log(w * (z - lambda * x) + g);
    return (x - lambda * z - big_d / w) / e;
}

Result<LambertSolution> lambert_izzo(const Vec3& r0, const Vec3& rf, double tof, double mu, bool long_way,
                                     std::uint32_t revs) {
    if (tof <= 0.0 || mu <= 0.0 || dot(r0, r0) == 0.0 || dot(rf, rf) == 0.0)
        return fail("lambert_izzo: tof/mu 必须为正，r0/rf 必须非零");
    const Vec3 chord_vec{rf[0] - r0[0], rf[1] - r0[1], rf[2] - r0[2]};
    const double c2 = dot(chord_vec, chord_vec);
    if (c2 == 0.0) return fail("lambert_izzo: r0 与 rf 重合，弦长为零");

    const double r0n = norm(r0);
    const double rfn = norm(rf);
    const double c = std::sqrt(c2);
    const double s = (r0n + c + rfn) / 2.0;
    const Vec3 i0 = divided(r0, r0n);
    const Vec3 i_f = divided(rf, rfn);
    const Vec3 h = transfer_normal(i0, i_f);
    Vec3 t0 = cross(h, i0);
    Vec3 tf = cross(h, i_f);

    // For (anti-)parallel positions c/s may round above 1; the transfer then has lambda = 0.
    const double lambda2 = std::max(1.0 - c / s, 0.0);
    double lambda = std::sqrt(lambda2);
    if (long_way) {
        lambda = -lambda;
        t0 = scaled(t0, -1.0);
        tf = scaled(tf, -1.0);
    }
    const double lambda3 = lambda2 * lambda;
    const double lambda5 = lambda3 * lambda2;
    const double t_target = tof * std::sqrt(2.0 * mu / (s * s * s));

    double x;
    double tolerance;
    if (revs == 0) {
        const double t00 = std::acos(lambda) + lambda * std::sqrt(1.0 - lambda2);
        const double t1 = 2.0 / 3.0 * (1.0 - lambda3);
        if (t_target >= t00) x = -(t_target - t00) / (t_target - t00 + 4.0);
        else if (t_target <= t1) x = 2.5 * t1 * (t1 - t_target) / ((1.0 - lambda5) * t_target) + 1.0;
        else x = std::pow(t_target / t00, std::numbers::ln2 / std::log(t1 / t00)) - 1.0;
        tolerance = 1e-5;
    } else {
        const double n_pi = static_cast<double>(revs) * PI;
        const double t00n = std::acos(std::clamp(lambda, -1.0, 1.0)) + n_pi + lambda * std::sqrt(1.0 - lambda2);
        if (t_target < t00n && minimum_tof(lambda, lambda2, lambda3, lambda5, revs, t00n) > t_target)
            return fail(fill("lambert_izzo: tof 低于 {} 圈转移的最小时间，无解", {std::to_string(revs)}));
        const double q = std::pow(8.0 * t_target / n_pi, 2.0 / 3.0);
        x = (q - 1.0) / (q + 1.0);
        tolerance = 1e-8;
    }

    std::uint32_t n_iter = 0;
    for (std::uint32_t i = 1; i <= 15; ++i) {
        const double tx = lambert_tof(lambda, lambda2, x, revs);
        const double delta = tx - t_target;
        const Derivatives d = tof_derivatives(lambda2, lambda3, lambda5, x, tx);
        const double step = delta * (d.dt * d.dt - delta * d.ddt / 2.0) /
                            (d.dt * (d.dt * d.dt - delta * d.ddt) + d.dddt * delta * delta / 6.0);
        x = x - step;
        if (std::abs(step) <= tolerance) {
            n_iter = i;
            break;
        }
    }
    if (n_iter == 0) return fail("lambert_izzo: Householder 迭代不收敛");

    const double y = std::sqrt((1.0 - lambda2) + lambda2 * (x * x));
    const double gamma = std::sqrt(mu * s / 2.0);
    const double rho = (r0n - rfn) / c;
    // For (anti-)parallel positions 1 − ρ² may round below 0; the transfer is then radial.
    const double sigma = std::sqrt(std::max(1.0 - rho * rho, 0.0));
    const double ly = lambda * y;
    const double vr0 = gamma * ((ly - x) - rho * (ly + x)) / r0n;
    const double vrf = -gamma * ((ly - x) + rho * (ly + x)) / rfn;
    const double vt0 = gamma * sigma * (y + lambda * x) / r0n;
    const double vtf = gamma * sigma * (y + lambda * x) / rfn;

    LambertSolution solution;
    for (std::size_t l = 0; l < 3; ++l) {
        solution.v0[l] = vr0 * i0[l] + vt0 * t0[l];
        solution.vf[l] = vrf * i_f[l] + vtf * tf[l];
    }
    solution.n_iter = n_iter;
    return solution;
}

std::vector<Result<LambertSolution>> lambert_izzo_batch(std::span<const LambertGeometry> geometries,
                                                        std::span<const double> tofs, double mu, bool long_way,
                                                        std::uint32_t revs) {
    const auto count = checked_mul(geometries.size(), tofs.size());
    ensure(count.has_value(), "lambert batch size overflows");
    std::vector<Result<LambertSolution>> results;
    results.reserve(*count);
    for (const LambertGeometry& g : geometries) {
        const Vec3 r0{g[0], g[1], g[2]};
        const Vec3 rf{g[3], g[4], g[5]};
        for (double tof : tofs) results.push_back(lambert_izzo(r0, rf, tof, mu, long_way, revs));
    }
    return results;
}

}  // namespace orvik
