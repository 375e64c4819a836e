/*
 * Corrects and continues orbits that are symmetric about the xz plane, using the four unknowns (x,
 * z, vy, time of the end point) laid over a fixed reference state. One propagation with the state
 * transition matrix yields the three end conditions vx, vz and y, plus their 3×4 Jacobian whose
 * last column is their time derivative. The curve's tangent is the null direction of that
 * Jacobian, taken from its 3×3 minors. The Newton step borders the Jacobian with the reference
 * tangent as a pseudo-arclength row and clamps each correction.
 */
#include "core/periodic/xz_continuation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/restricted/cr3bp_propagation.hpp"
#include "core/support/small_linalg.hpp"

namespace orvik {

namespace {

constexpr std::uint64_t STEP_BUDGET = 500000;

// Largest correction of each unknown per Newton iteration, nondimensional.
constexpr XzVector CLAMPS = {0.04, 0.12, 0.12, 0.08};

// Cofactor expansion along the first row.
double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// t = (M0, −M1, M2, −M3), M_k the minor of df without column k; normalised when not all zero.
XzVector curve_tangent(const std::array<std::array<double, 4>, 3>& df) {
    std::array<double, 4> minors;
    for (std::size_t k = 0; k < 4; ++k) {
        std::array<std::size_t, 3> c;
        for (std::size_t j = 0, n = 0; j < 4; ++j)
            if (j != k) c[n++] = j;
        minors[k] = det3(df[0][c[0]], df[0][c[1]], df[0][c[2]], df[1][c[0]], df[1][c[1]], df[1][c[2]], df[2][c[0]],
                         df[2][c[1]], df[2][c[2]]);
    }
    // Alternating signs make t orthogonal to every row of df, because a 4×4 determinant with a
    // repeated row is zero.
    XzVector t = {minors[0], -minors[1], minors[2], -minors[3]};
    const double squares = minors[0] * minors[0] + minors[1] * minors[1] + minors[2] * minors[2] + minors[3] * minors[3];
    // When df has rank below 3, every minor is zero and the zero vector is returned unnormalised.
    if (squares > 0.0) {
        const double norm = std::sqrt(squares);
        for (double& v : t) v = v / norm;
    }
    return t;
}

double dot4(const XzVector& a, const XzVector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

}  // namespace

Result<XzHalfPeriod> propagate_half_period_stm(double mu, const XzVector& x, const State6& sv0, double rtol,
                                               double atol, double max_step) {
    State6 s0 = sv0;
    // Only x, z and vy are replaced; the other three components keep their values from sv0.
    s0[0] = x[0];
    s0[2] = x[1];
    s0[4] = x[2];
    const double t_eval[1] = {x[3]};
    LastRecord<42> last;
    // The only output time is the end time x[3], so the last record, 6 states followed by 36
    // matrix entries, is the end point.
    auto run = propagate_cr3bp_stm(mu, 0.0, x[3], t_eval, s0, rtol, atol, max_step, STEP_BUDGET, last);
    if (!run) return fail(std::move(run.error()));
    if (std::isnan(last.time)) return fail("STM propagation returned no states");

    XzHalfPeriod out;
    const auto& y = last.y;
    for (std::size_t i = 0; i < 6; ++i) out.final_state[i] = y[i];
    // The matrix is stored row-major after the state: row a is the derivative of component a.
    auto phi = [&](std::size_t a, std::size_t b) { return y[6 + 6 * a + b]; };
    const double px = y[0], py = y[1], pz = y[2], vy = y[4];
    const double r1 = std::max(std::sqrt((px + mu) * (px + mu) + py * py + pz * pz), 1e-10);
    const double r2 = std::max(std::sqrt((px - 1.0 + mu) * (px - 1.0 + mu) + py * py + pz * pz), 1e-10);
    const double ax = 2.0 * vy + px - (1.0 - mu) * (px + mu) / (r1 * r1 * r1) - mu * (px - 1.0 + mu) / (r2 * r2 * r2);
    const double az = -(1.0 - mu) * pz / (r1 * r1 * r1) - mu * pz / (r2 * r2 * r2);
    // The residuals are vx, vz and y at the end; their last Jacobian column is d/dt of each, i.e.
    // ax, az and vy.
    out.f = {y[3], y[5], y[1]};
    out.df[0] = {phi(3, 0), phi(3, 2), phi(3, 4), ax};
    out.df[1] = {phi(5, 0), phi(5, 2), phi(5, 4), az};
    out.df[2] = {phi(1, 0), phi(1, 2), phi(1, 4), vy};
    return out;
}

Result<XzPalResidual> compute_F_and_dF_symmetric_xz_plane(double mu, const XzVector& x, const State6& sv0,
                                                          double rtol, double atol, double max_step) {
    auto half = propagate_half_period_stm(mu, x, sv0, rtol, atol, max_step);
    if (!half) return fail(std::move(half.error()));
    return XzPalResidual{half->f, half->df, curve_tangent(half->df), half->final_state};
}

Result<XzPalNewtonResult> pal_newton_step(double mu, const XzVector& x_start, const XzVector& x_ref,
                                          const State6& sv0, const XzVector& tangent_ref, double ds, double tol,
                                          std::uint64_t iter_max, double rtol, double atol, double max_step) {
    // With iter_max 0 the start point comes back unconverged with a NaN residual.
    XzPalNewtonResult out{x_start, tangent_ref, 0, std::numeric_limits<double>::quiet_NaN()};
    XzVector x = x_start;
    for (std::uint64_t i = 1; i <= iter_max; ++i) {
        auto half = propagate_half_period_stm(mu, x, sv0, rtol, atol, max_step);
        if (!half) return fail(std::move(half.error()));
        XzVector t = curve_tangent(half->df);
        // The tangent's sign is only defined up to ±, so it is flipped to agree with the reference
        // direction.
        if (dot4(t, tangent_ref) < 0.0)
            for (double& v : t) v = -v;
        const auto& f = half->f;
        const double r = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        out.x_new = x;
        out.tangent = t;
        out.iterations = i;
        out.residual = r;
        // A NaN residual never passes this test.
        if (tol > r) {
            out.converged = true;
            return out;
        }

        std::array<double, 16> a;
        for (std::size_t row = 0; row < 3; ++row)
            for (std::size_t col = 0; col < 4; ++col) a[4 * row + col] = half->df[row][col];
        // The fourth row fixes the projection of x − x_ref on the reference tangent to ds.
        for (std::size_t col = 0; col < 4; ++col) a[12 + col] = tangent_ref[col];
        double arclength = 0.0;
        for (std::size_t k = 0; k < 4; ++k) arclength = arclength + (x[k] - x_ref[k]) * tangent_ref[k];
        const std::array<double, 4> b = {f[0], f[1], f[2], arclength - ds};
        auto delta = lu_solve(a, 4, b);
        // A singular bordered system returns success with the flag set and x_new at the last
        // evaluated point.
        if (!delta) {
            out.singular = true;
            return out;
        }
        // Example: a correction of 0.1 in x is cut to 0.04, while one of 0.1 in z passes
        // unchanged.
        for (std::size_t k = 0; k < 4; ++k) x[k] = x[k] - std::clamp((*delta)[k], -CLAMPS[k], CLAMPS[k]);
        out.x_new = x;
    }
    // After the last iteration x_new holds the clamped update, while tangent and residual still
    // describe the point evaluated before it.
    return out;
}

}  // namespace orvik
