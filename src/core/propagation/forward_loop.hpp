// The adaptive Runge-Kutta loop of the ephemeris-model propagators: forward in time from t0, every
// step cut to end on the next output time, the state recorded there. Fixed-size states and the
// stage workspace live on the stack: the loop allocates nothing per step; what is kept at an output
// time is up to the caller's recording policy.
//
// Time is an epoch: the loop keeps it on an EpochTime clock, so that no step rounds it; the force
// model sees the best double of each stage time, and a step cut to an output time or a window
// boundary ends on it exactly.
//
// The step error is the absolute, unscaled Euclidean norm over the whole state (km and km/s mixed
// for a 6-state) and is compared with tol directly. h_init is the first step and the bound of every
// step; the carried proposal may exceed it, and an attempt cut back to h_init counts as capped.
//
// Callers check their inputs first (check_forward_request): finite t0 and y0, a non-empty t_eval,
// non-decreasing and starting no earlier than t0 (both up to 1e-9), and h_init, tol > 0.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/forces/evaluate.hpp"
#include "core/ode/butcher.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"
#include "core/support/result.hpp"

namespace orvik::propagation {

// Output times closer than this to where the integration stands are recorded there.
inline constexpr double OUTPUT_TIME_TOLERANCE = 1e-9;

struct StepCounts {
    std::uint64_t n_steps = 0;  // attempts, accepted and rejected
    std::uint64_t n_rejected = 0;
    std::uint64_t n_steps_capped = 0;  // attempts whose step was limited by h_init
};

struct ForwardLoopRules {
    // Also end steps on the thrust-window boundaries of the force list's LowThrust terms, and once
    // every output is recorded, step to t_last exactly. Without it a step ends only on an output
    // time, and the step after the last one (taken when the last output was recorded within 1e-9
    // short of t_last) runs its full length past t_last.
    bool cut_at_windows = true;
    // A budget spent before t_last fails the run ("propagation reached max_steps ({}) before
    // t_final") instead of ending it with the outputs recorded so far.
    bool budget_is_error = false;
};

// rhs(t, y, dy) on spans of N returns Result<void>; its error text ends the run as
// "RK step force error: {}". record(time, y) gets every output: the requested time (t0 itself for
// the outputs matched at the start) and the state there. `forces` is searched for window
// boundaries only.
template <std::size_t N, class Rhs, class Record>
Result<StepCounts> forward_output_loop(const ButcherTable& table, double t0, const std::array<double, N>& y0,
                                       double h_init, double tol, std::span<const double> t_eval,
                                       std::uint64_t max_steps, ForwardLoopRules rules,
                                       std::span<const forces::CompiledForce> forces, Rhs&& rhs, Record&& record) {
    const std::size_t n_out = t_eval.size();
    ensure(n_out > 0, "forward_output_loop needs at least one output time");
    const double t_last = t_eval[n_out - 1];
    const std::size_t order = table.embedded_order;

    EpochTime t(t0);
    std::array<double, N> y = y0, y_new;
    RkWorkspace<N> ws;
    double h = h_init;
    StepCounts counts;
    // Every leading output at t0 is recorded now: stepping to a second one would take a zero step.
    std::size_t i = 0;
    for (; i < n_out && std::abs(t0 - t_eval[i]) <= OUTPUT_TIME_TOLERANCE; ++i)
        record(i == 0 ? t0 : t_eval[i], std::span<const double, N>(y));

    while (time_since(t, t_last) < 0.0 && counts.n_steps < max_steps) {
        bool has_target = i < n_out;
        double target = has_target ? t_eval[i] : t_last;
        if (rules.cut_at_windows) {
            has_target = true;
            // A NaN boundary fails the comparison and is ignored.
            if (auto b = forces::next_thrust_window_event(forces, time_value(t), t_last); b && *b < target)
                target = *b;
        }
        const bool cut = has_target && target < time_plus(t, h);
        const double h_candidate = cut ? time_until(target, t) : h;
        const bool capped = h_candidate > h_init;
        const double hs = capped ? h_init : h_candidate;

        auto step = butcher_step<N>(table, t, y, hs, rhs, y_new, ws);
        if (!step) return fail(fill("RK step force error: {}", {step.error()}));
        const double err = *step;
        // A NaN or infinite error would be rejected for ever with a NaN proposal.
        if (!std::isfinite(err))
            return fail(fill("step produced non-finite values at t={}", {fmt_float(time_value(t))}));

        h = step_size_factor(hs, err, tol, order).first;
        if (err <= tol) {
            y = y_new;
            time_advance(t, hs, cut && !capped ? std::optional<double>(target) : std::nullopt);
            for (; i < n_out && time_since(t, t_eval[i]) >= -OUTPUT_TIME_TOLERANCE; ++i)
                record(t_eval[i], std::span<const double, N>(y));
        } else {
            if (std::abs(t_last - t0) * 1e-12 > h) return fail("step size collapsed below minimum");
            ++counts.n_rejected;
        }
        ++counts.n_steps;
        if (capped) ++counts.n_steps_capped;
    }
    if (rules.budget_is_error && time_since(t, t_last) < 0.0)
        return fail(fill("propagation reached max_steps ({}) before t_final", {std::to_string(max_steps)}));
    return counts;
}

}  // namespace orvik::propagation
