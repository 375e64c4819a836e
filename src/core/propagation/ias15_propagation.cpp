/*
 * Runs an IAS15 propagation in three stages. It validates the request, then builds the full state:
 * position and velocity, Φ set to the identity when requested, and zeroed sensitivity columns. It
 * then collects the thrust-window boundaries from t0 towards t1, and steps each time towards the
 * nearest of the next output, t1 and those boundaries, recording outputs after accepted steps.
 * CompiledIas15Rhs supplies every derivative and keeps the last evaluation error. The integrator
 * owns the step control and the step counts.
 */
#include "core/propagation/ias15_propagation.hpp"

#include <cmath>
#include <optional>
#include <limits>
#include <vector>

#include "core/forces/evaluate.hpp"
#include "core/ode/butcher.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/ode/ias15.hpp"
#include "core/propagation/forward_request.hpp"
#include "core/propagation/variational_column.hpp"
#include "core/restricted/adaptive_t_eval_loop.hpp"
#include "core/support/format.hpp"

namespace orvik::propagation {

namespace {

// This is the prefix put on every failure of the run itself, as opposed to the request's refusals.
std::string run_failed(const std::string& text) { return "ias15 propagation failed: " + text; }

}  // namespace

// Without the STM or sensitivities, only the accelerations are evaluated. Otherwise the summed
// Jacobian provides both the acceleration and the terms for the variational columns. A failure is
// stored in error_ and signalled by returning false.
bool CompiledIas15Rhs::operator()(double t, std::span<const double> y, std::span<double> dy) {
    const forces::State6 s{y[0], y[1], y[2], y[3], y[4], y[5]};
    for (std::size_t i = 0; i < 3; ++i) dy[i] = s[3 + i];
    if (!with_stm_ && sens_.empty()) {
        auto a = forces::compute_total_acceleration(forces_, t, s, observer_);
        if (!a) {
            error_ = std::move(a.error());
            return false;
        }
        for (std::size_t i = 0; i < 3; ++i) dy[3 + i] = (*a)[i];
        return true;
    }
    auto j = forces::total_acceleration_and_jacobian(forces_, t, s, observer_);
    if (!j) {
        error_ = std::move(j.error());
        return false;
    }
    for (std::size_t i = 0; i < 3; ++i) dy[3 + i] = j->a[i];
    // This zero forcing is used for the Φ columns, which have no inhomogeneous term. A sensitivity
    // column is driven by ∂a/∂p instead.
    const forces::Vec3 none{0.0, 0.0, 0.0};
    // Column c of Φ: rows at 6 + c, stride 6.
    if (with_stm_)
        for (std::size_t c = 0; c < 6; ++c)
            column_derivative(*j, &y[6 + c], &y[24 + c], 6, none, &dy[6 + c], &dy[24 + c]);
    // The sensitivity block starts after Φ (at 42) or after the 6-state (at 6), and each parameter
    // takes 6 entries. Example: with the STM, parameter k = 1 occupies 48..53, with ∂r/∂p at
    // 48..50 and ∂v/∂p at 51..53, stride 1.
    const std::size_t base = with_stm_ ? 42 : 6;
    for (std::size_t k = 0; k < sens_.size(); ++k) {
        const std::size_t at = base + 6 * k;
        // force_index was range-checked in check_ias15_request, so the index into forces_ stays
        // inside the list.
        auto dp = forces::acceleration_sensitivity(forces_[sens_[k].force_index], sens_[k].parameter, t, s, observer_);
        if (!dp) {
            error_ = std::move(dp.error());
            return false;
        }
        column_derivative(*j, &y[at], &y[at + 3], 1, *dp, &dy[at], &dy[at + 3]);
    }
    return true;
}

Result<void> check_ias15_request(std::size_t n_forces, double t0, double t1, std::span<const double> t_eval,
                                 const forces::State6& y0, double tol, std::optional<double> max_step,
                                 bool with_stm, std::span<const forces::SensParam> sens) {
    if (t_eval.empty()) return fail("t_eval must not be empty");
    if (sens.size() > MAX_SENS_PARAMS)
        return fail(fill("too many sensitivity parameters: {} (at most {})",
                         {std::to_string(sens.size()), std::to_string(MAX_SENS_PARAMS)}));
    for (const forces::SensParam& p : sens)
        if (p.force_index >= n_forces)
            return fail(fill("sens force index {} out of range ({} forces)",
                             {std::to_string(p.force_index), std::to_string(n_forces)}));
    for (double v : y0)
        if (!std::isfinite(v)) return fail("initial_state must be finite");
    if (!std::isfinite(t0) || !std::isfinite(t1)) return fail("t_span must be finite");
    for (double v : t_eval)
        if (!std::isfinite(v)) return fail("t_eval must be finite");
    if (!std::isfinite(tol)) return fail("tol must be finite");
    if (auto ok = check_max_step(max_step); !ok) return ok;
    // t0 is prepended so that the monotonic check also compares the first output time with the
    // start.
    std::vector<double> from_t0{t0};
    from_t0.insert(from_t0.end(), t_eval.begin(), t_eval.end());
    if (auto ok = check_t_eval_monotonic(t0, t1, from_t0); !ok) return ok;
    // Each output holds 6 values, plus 36 for Φ, plus 6 per parameter. With the STM and two
    // parameters that is 54.
    return check_result_size(t_eval.size(), (with_stm ? 42 : 6) + 6 * sens.size());
}

Result<StmPropagation> propagate_compiled_ias15(std::span<const forces::CompiledForce> forces,
                                                std::string_view observer, double t0, double t1,
                                                std::span<const double> t_eval, const forces::State6& y0,
                                                double tol, std::optional<double> max_step,
                                                std::optional<std::uint64_t> max_steps, bool with_stm,
                                                std::span<const forces::SensParam> sens) {
    if (auto ok = check_ias15_request(forces.size(), t0, t1, t_eval, y0, tol, max_step, with_stm, sens); !ok)
        return fail(std::move(ok.error()));
    CompiledIas15Rhs rhs(forces, observer, with_stm, sens);
    const std::size_t n = rhs.size(), n_sens = 6 * sens.size(), m = t_eval.size();
    std::vector<double> y(n, 0.0);
    std::copy(y0.begin(), y0.end(), y.begin());
    // The indices 6 + 7k (6, 13, …, 41) are the diagonal of the row-major 6×6 Φ. The sensitivity
    // entries stay zero.
    if (with_stm)
        for (std::size_t k = 0; k < 6; ++k) y[6 + 7 * k] = 1.0;

    // Boundaries ahead of t0 only: a backward run crosses windows without a cut.
    std::vector<double> boundaries;
    // Each search resumes from the boundary just found, collecting boundaries up to t1 until
    // next_thrust_window_event returns none.
    for (auto b = forces::next_thrust_window_event(forces, t0, t1); b; b = forces::next_thrust_window_event(forces, *b, t1))
        boundaries.push_back(*b);

    StmPropagation out;
    out.time.reserve(m);
    out.states.reserve(m);
    if (with_stm) out.stm.reserve(m);
    if (n_sens > 0) out.sensitivity.reserve(m);
    // Copies the position and velocity, the 36 Φ entries and the trailing sensitivity block at the
    // given time.
    auto record = [&](double time) {
        out.time.push_back(time);
        std::copy_n(y.begin(), 6, out.states.emplace_back().begin());
        if (with_stm) std::copy_n(y.begin() + 6, 36, out.stm.emplace_back().begin());
        if (n_sens > 0) out.sensitivity.emplace_back(y.end() - static_cast<std::ptrdiff_t>(n_sens), y.end());
    };

    // dir makes ahead(x) positive for points still in front in the direction of travel, so one
    // loop serves both forward and backward runs.
    const double dir = t1 >= t0 ? 1.0 : -1.0;
    const std::uint64_t budget = max_steps.value_or(MAX_ADAPTIVE_STEPS);
    // A first output at t0 is recorded now; the others are stepped to, unless t_span has equal ends
    // (as t0 + 1e-12 has at a large epoch): no step is taken then, and each output, within 1e-9 of
    // t0 as checked, is recorded with the start state.
    std::size_t k = 0;
    // Example: t1 = t0 and t_eval = [t0, t0 + 5e-10]. Both outputs are recorded here and the while
    // loop never runs, because ahead(t1) is 0. When t1 ≠ t0, only k = 0 is considered here.
    for (; k < m && (k == 0 || t1 == t0) && std::abs(t_eval[k] - t0) <= 1e-9; ++k) record(k == 0 ? t0 : t_eval[k]);
    // An absent max_step becomes infinity, which places no bound on the step.
    Ias15Integrator<> ias15(n, t0, t1, tol, max_step.value_or(std::numeric_limits<double>::infinity()));
    // Time is an epoch: no step may round the clock.
    EpochTime t(t0);
    auto ahead = [&](double x) { return time_until(x, t) * dir; };
    while (ahead(t1) > 0.0 && ias15.n_steps() < budget) {
        // The target is the next output if it lies before t1, otherwise t1. It is then narrowed to
        // any boundary strictly between t and the target.
        double target = k < m && ahead(t_eval[k]) < ahead(t1) ? t_eval[k] : t1;
        for (double b : boundaries)
            if (ahead(b) > 0.0 && ahead(b) < ahead(target)) target = b;
        // The step advances t and y. accepted is false on a rejection, so nothing is recorded
        // after it.
        auto accepted = ias15.step(rhs, t, std::span<double>(y), target);
        if (!accepted) return fail(run_failed(accepted.error()));
        // One accepted step can record several outputs, namely every one reached within 1e-9 in
        // the direction of travel.
        for (; *accepted && k < m && time_since(t, t_eval[k]) * dir >= -1e-9; ++k) record(t_eval[k]);
    }
    // If the budget runs out before every output is reached, this check turns the short result
    // into a failure.
    if (out.time.size() != m)
        return fail(run_failed(fill("ias15: output length mismatch: got {} time points, expected {} (max_steps={})",
                                    {std::to_string(out.time.size()), std::to_string(m), std::to_string(budget)})));
    out.n_steps = ias15.n_steps();
    out.n_rejected = ias15.n_rejected();
    return out;
}

}  // namespace orvik::propagation
