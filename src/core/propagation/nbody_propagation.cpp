/*
 * Propagates a spacecraft under point-mass gravity in a frame centred on an origin body, either as
 * a 6-state or as a 42-state that also carries the state transition matrix. A model resolves each
 * non-origin body's (body, origin) handle once, at construction. nbody_acceleration and
 * nbody_acceleration_and_gradient sum a central term for the origin and SPICE third-body terms for
 * the others. The two right-hand sides build on those sums, and both propagate functions check the
 * request, test one evaluation at t0 and then hand the shared solve a lambda over the model.
 */
#include "core/propagation/nbody_propagation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ode/solve_ivp.hpp"
#include "core/propagation/forward_request.hpp"
#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/spice/third_body.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"

namespace orvik::propagation {

namespace {

// Distance floor passed to both the central term and the SPICE third-body terms, so a position at
// a body's centre gives a finite value instead of a division by zero.
constexpr double FLOOR = 1e-6;
// Length of the variational state, 6 + 36; solve uses it to tell a run with Φ from a plain state
// run.
constexpr std::size_t STM_STATE = 42;

// max(|r|, FLOOR); a NaN distance stays NaN.
double floored_norm(std::span<const double> r) {
    const double s = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    return FLOOR > s ? FLOOR : s;
}

// Bodies beyond the end of gm, or gm values beyond the end of bodies, are ignored; pairs has one
// entry per body, so indexing it below this count is in range.
std::size_t n_pairs(const NBodyModel& model) { return std::min(model.bodies.size(), model.gm.size()); }

std::string query_failed(const std::string& body, const cspice::Error& error) {
    return fill("SPICE query failed for {}: {}", {body, error.debug()});
}

// The solve of either propagation; n = 6 or 42 components, the error over the first six.
template <class Rhs>
Result<NBodyTrajectory> solve(Rhs rhs, std::pair<double, double> t_span, std::span<const double> t_eval,
                              std::span<const double> y0, double rtol, double atol, std::optional<double> max_step,
                              std::optional<std::uint64_t> max_steps) {
    // The final argument, 6, limits the step error to position and velocity. Without max_step
    // there is no step bound; without max_steps the budget is MAX_ADAPTIVE_STEPS.
    IvpSolution sol = solve_ivp(PD78_TABLE, rhs, t_span.first, t_span.second, y0, t_eval, rtol, atol,
                                max_step.value_or(std::numeric_limits<double>::infinity()),
                                max_steps.value_or(MAX_ADAPTIVE_STEPS), 6);
    // An early stop from any cause, a failing right-hand side included, shows up here only as
    // fewer states than requested, so every such stop gets the same truncation message.
    if (!sol.success || sol.states.size() != t_eval.size())
        return fail(fill("propagation truncated: got {} of {} time points (t_span=({}, {})); likely cause: SPICE "
                         "kernels not loaded or step size collapsed",
                         {std::to_string(sol.states.size()), std::to_string(t_eval.size()),
                          fmt_fixed(t_span.first, 3), fmt_fixed(t_span.second, 3)}));
    NBodyTrajectory out;
    out.time.assign(t_eval.begin(), t_eval.end());
    out.states.reserve(sol.states.size());
    // Only the 42-state run fills stm; a 6-state run leaves it empty.
    if (y0.size() == STM_STATE) out.stm.reserve(sol.states.size());
    for (std::size_t k = 0; k < sol.states.size(); ++k) {
        const std::vector<double>& y = sol.states[k];
        // Each solver state is cut to its first six components, whatever its length.
        std::copy_n(y.begin(), 6, out.states.emplace_back().begin());
        if (y.size() != STM_STATE) continue;
        // Φ is not in the step error, so the run goes on when it overflows (from a start at a body's
        // centre, where the gradient is the distance floor's); once non-finite it stays so, and
        // the run is failed rather than its NaN returned.
        if (!all_finite(std::span<const double>(y).subspan(6)))
            return fail(fill("non-finite STM at t={}", {fmt_float(t_eval[k])}));
        // The 36 Φ entries follow the state in row-major order.
        std::copy_n(y.begin() + 6, 36, out.stm.emplace_back().begin());
    }
    return out;
}

}  // namespace

// Builds pairs in body order with one entry per body, no matter how many gm values there are. The
// origin gets an empty optional, and each other body is resolved against the origin here, once,
// instead of on every evaluation.
NBodyModel::NBodyModel(std::vector<std::string> bodies_, std::string origin_, std::vector<double> gm_)
    : bodies(std::move(bodies_)), origin(std::move(origin_)), gm(std::move(gm_)) {
    pairs.reserve(bodies.size());
    for (const std::string& body : bodies) {
        if (body == origin)
            pairs.emplace_back();
        else
            pairs.emplace_back(std::in_place, body, origin);
    }
}

// Uses the plain two-body term for the origin and delegates each third body to
// spice::third_body_accel. For example, with gm = 398600 and r = (7000, 0, 0), the central term
// gives a_x = −398600·7000/7000³ ≈ −0.00813.
Result<forces::Vec3> nbody_acceleration(const NBodyModel& model, double t, std::span<const double> r) {
    forces::Vec3 a{0.0, 0.0, 0.0};
    for (std::size_t b = 0; b < n_pairs(model); ++b) {
        const double gm = model.gm[b];
        // An empty pair marks the origin: that body's gm acts as the central mass at the frame's
        // centre.
        if (!model.pairs[b]) {
            const double rho = floored_norm(r);
            const double rho3 = rho * rho * rho;
            // Below the floor the direction still comes from the true r while the distance is
            // FLOOR, so at r = 0 the term is exactly zero.
            for (std::size_t i = 0; i < 3; ++i) a[i] -= gm * r[i] / rho3;
            continue;
        }
        auto third = spice::third_body_accel(t, *model.pairs[b], r, gm, FLOOR);
        if (!third) return fail(query_failed(model.bodies[b], third.error()));
        for (std::size_t i = 0; i < 3; ++i) a[i] += (*third)[i];
    }
    return a;
}

// Builds the same sum as nbody_acceleration, adding the 3×3 gradient of each term row-major into
// da_dr at 3·i + m.
Result<forces::AccelJacobian> nbody_acceleration_and_gradient(const NBodyModel& model, double t,
                                                              std::span<const double> r) {
    forces::AccelJacobian out;
    const forces::Vec3 pos{r[0], r[1], r[2]};
    for (std::size_t b = 0; b < n_pairs(model); ++b) {
        const double gm = model.gm[b];
        if (!model.pairs[b]) {
            const double rho = floored_norm(r);
            const double rho3 = rho * rho * rho, rho5 = rho3 * rho * rho;
            for (std::size_t i = 0; i < 3; ++i) {
                out.a[i] -= gm * r[i] / rho3;
                for (std::size_t m = 0; m < 3; ++m)
                    out.da_dr[3 * i + m] -= gm * ((i == m ? 1.0 : 0.0) / rho3 - 3.0 * r[i] * r[m] / rho5);
            }
            continue;
        }
        auto third = spice::third_body_accel_and_gradient(t, *model.pairs[b], pos, gm, FLOOR);
        if (!third) return fail(query_failed(model.bodies[b], third.error()));
        for (std::size_t i = 0; i < 3; ++i) out.a[i] += third->accel[i];
        for (std::size_t k = 0; k < 9; ++k) out.da_dr[k] += third->gradient[k];
    }
    return out;
}

// Reads y[0..2] as position and y[3..5] as velocity; only the first three components reach the
// force sum.
Result<void> nbody_state_rhs(const NBodyModel& model, double t, std::span<const double> y, std::span<double> dy) {
    auto a = nbody_acceleration(model, t, y.first(3));
    if (!a) return fail(std::move(a.error()));
    for (std::size_t i = 0; i < 3; ++i) {
        dy[i] = y[3 + i];
        dy[3 + i] = (*a)[i];
    }
    return {};
}

Result<void> nbody_stm_rhs(const NBodyModel& model, double t, std::span<const double> y, std::span<double> dy) {
    auto j = nbody_acceleration_and_gradient(model, t, y.first(3));
    if (!j) return fail(std::move(j.error()));
    // Φ starts at index 6, with entry (i, c) at 6·i + c. Rows 0–2 are position rows and rows 3–5
    // are velocity rows.
    const double* phi = &y[6];
    double* dphi = &dy[6];
    for (std::size_t i = 0; i < 3; ++i) {
        dy[i] = y[3 + i];
        dy[3 + i] = j->a[i];
    }
    for (std::size_t c = 0; c < 6; ++c) {
        // Top half of A Φ: the identity block copies velocity row i of column c into position row
        // i.
        for (std::size_t i = 0; i < 3; ++i) dphi[6 * i + c] = phi[6 * (3 + i) + c];
        // The zero velocity block takes part, so that a non-finite Φ entry spreads as in A Φ.
        for (std::size_t i = 0; i < 3; ++i) {
            double sum = 0.0;
            for (std::size_t m = 0; m < 3; ++m)
                sum = sum + (j->da_dr[3 * i + m] * phi[6 * m + c] + 0.0 * phi[6 * (3 + m) + c]);
            dphi[6 * (3 + i) + c] = sum;
        }
    }
    return {};
}

Result<void> check_nbody_request(const NBodyModel& model, std::pair<double, double> t_span,
                                 std::span<const double> t_eval, const forces::State6& y0, double rtol, double atol,
                                 std::optional<double> max_step, std::size_t values_per_time) {
    if (t_eval.empty()) return fail("t_eval must not be empty");
    if (!all_finite(y0)) return fail("initial_state must be finite");
    if (!std::isfinite(t_span.first) || !std::isfinite(t_span.second)) return fail("t_span must be finite");
    if (!all_finite(t_eval)) return fail("t_eval must be finite");
    if (!all_finite(model.gm)) return fail("gm_values must be finite");
    // The negated form also refuses a NaN tolerance, because every comparison with NaN is false.
    if (!(rtol >= 0.0 && atol >= 0.0) || (rtol == 0.0 && atol == 0.0))
        return fail("rtol and atol must be non-negative and not both zero");
    if (auto ok = check_max_step(max_step); !ok) return ok;
    // values_per_time is 6 or 42, so the size cap counts every number the run would return.
    return check_result_size(t_eval.size(), values_per_time);
}

Result<NBodyTrajectory> propagate_with_state(const NBodyModel& model, std::pair<double, double> t_span,
                                             std::span<const double> t_eval, const forces::State6& y0, double rtol,
                                             double atol, std::optional<double> max_step,
                                             std::optional<std::uint64_t> max_steps) {
    if (auto ok = check_nbody_request(model, t_span, t_eval, y0, rtol, atol, max_step, 6); !ok)
        return fail(std::move(ok.error()));
    // Evaluates the start once so that a SPICE failure at t0 is reported with its own query text
    // and not as a truncated run.
    if (auto a = nbody_acceleration(model, t_span.first, y0); !a) return fail(std::move(a.error()));
    auto rhs = [&model](double t, std::span<const double> y, std::span<double> dy) {
        return nbody_state_rhs(model, t, y, dy);
    };
    return solve(rhs, t_span, t_eval, y0, rtol, atol, max_step, max_steps);
}

Result<NBodyTrajectory> propagate_with_stm(const NBodyModel& model, std::pair<double, double> t_span,
                                           std::span<const double> t_eval, const forces::State6& y0, double rtol,
                                           double atol, std::optional<double> max_step,
                                           std::optional<std::uint64_t> max_steps) {
    if (auto ok = check_nbody_request(model, t_span, t_eval, y0, rtol, atol, max_step, STM_STATE); !ok)
        return fail(std::move(ok.error()));
    std::array<double, STM_STATE> y{};
    std::copy(y0.begin(), y0.end(), y.begin());
    // Puts 1 on the diagonal of Φ, since index 6 + 7k = 6 + 6k + k, which makes Φ(t0) the
    // identity.
    for (std::size_t k = 0; k < 6; ++k) y[6 + 7 * k] = 1.0;
    std::array<double, STM_STATE> f0{};
    // f0 itself is discarded: this call only checks that the force sum and gradient can be
    // evaluated at t0 before any step.
    if (auto r = nbody_stm_rhs(model, t_span.first, y, f0); !r)
        return fail(fill("initial RHS evaluation failed at t={}: {}", {fmt_float(t_span.first), r.error()}));
    auto rhs = [&model](double t, std::span<const double> z, std::span<double> dz) {
        return nbody_stm_rhs(model, t, z, dz);
    };
    return solve(rhs, t_span, t_eval, y, rtol, atol, max_step, max_steps);
}

}  // namespace orvik::propagation
