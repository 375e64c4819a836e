// The adaptive Runge-Kutta loop with output on a requested time grid that every restricted-problem
// propagator runs (Prince-Dormand 8(7), either direction), and the ephemeris model's STM propagation
// with its own rules (a table choice, forwards only, window boundaries, non-finite failures).
// Fixed-size states and the Runge-Kutta workspace live on the stack, so the loop allocates nothing
// (a state sized at run time is allocated once); what is kept at an output time is up to the
// caller's recording policy (a whole trajectory, or a fold such as the last state).
//
// Acceptance compares the unscaled error norm with rtol directly; there is no atol. The error is
// measured over the first state_error_dim components, so variational parts are not controlled.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ode/butcher.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/support/format.hpp"
#include "core/support/result.hpp"

namespace orvik {

struct LoopCounts {
    std::uint64_t n_steps = 0;  // attempts: accepted, rejected and a final collapsed one
    std::uint64_t n_rejected = 0;
};

struct PropagationLoopError {
    enum class Kind : std::uint8_t { StepSizeCollapsed, Other };
    Kind kind;
    std::string message;  // what a caller displays
};

// The failure as the message alone, for the propagators that do not report the kind.
inline Result<LoopCounts> message_only(Result<LoopCounts, PropagationLoopError>&& r) {
    if (!r) return fail(std::move(r.error().message));
    return *r;
}

// A negative max_step would make every clamped step run forwards whatever the direction and
// output times: refused. NaN and an absent max_step mean no bound.
Result<void> check_max_step(std::optional<double> max_step);

// Every step would be rejected under a NaN rtol, and a run of rejections is endless under a large
// step budget: only a positive rtol is taken.
Result<void> check_rtol(double rtol);

// Output times running against t_span would be recorded under the wrong labels. Points closer
// together than the loop's recording tolerance of 1e-9 are allowed.
Result<void> check_t_eval_monotonic(double t0, double t1, std::span<const double> t_eval);

// The default of a loop that changes nothing after an accepted step.
struct KeepAcceptedState {
    template <class Y>
    void operator()(Y&&) const {}
};

// What a run adds to the restricted problems' loop. The defaults are that loop: either direction
// as t_span points, a NaN step error rejected, no boundaries, a plain double clock.
//
// Clock: double (t = t + h) or EpochTime (epoch_time.hpp) for a run whose time is an epoch.
template <class Boundary, class Clock = double>
struct TEvalLoopRules {
    // Forwards only, whatever t_span says: a first step min(t1 − t0, max_step) that is not positive,
    // a negative max_step or a cut back to an output time behind t fails as a collapsed step. Every
    // output within 1e-9 of t0 is recorded at the start, and a step cut to end on an output time
    // or boundary ahead may be shorter than the smallest step, as may a step no shorter than the
    // last accepted one. The run ends once every output time is recorded (a last one within 1e-9
    // ahead included): a step after it could only fail.
    bool forward_only = false;
    // A step error that is not finite, or an accepted state with a component that is not finite
    // (the error covers the first state_error_dim only), fails the run: a NaN error would be
    // rejected for ever.
    bool nonfinite_is_error = false;
    // boundary(t, t1): an optional time in (t, t1] that a step must also end on (a forward run only).
    Boundary boundary;
};

struct NoBoundary {
    std::optional<double> operator()(double, double) const { return std::nullopt; }
};

namespace detail {

// The loop's state vectors: on the stack for a fixed size, allocated once per run otherwise.
template <std::size_t N>
struct LoopVectors {
    explicit LoopVectors(std::span<const double, N> y0) { std::copy(y0.begin(), y0.end(), y.begin()); }
    std::array<double, N> y, y_new;
    RkWorkspace<N> ws;
};

template <>
struct LoopVectors<std::dynamic_extent> {
    explicit LoopVectors(std::span<const double> y0)
        : y(y0.begin(), y0.end()), y_new(y0.size()), ws(y0.size()) {}
    std::vector<double> y, y_new;
    RkWorkspace<> ws;
};

}  // namespace detail

// rhs(t, y, dy) with spans of N; it returns void (cannot fail) or Result<void>.
// record(time, t, y) receives every output: the requested time (t0 for a first point matched at
// the start), the time the integration reached and the full state there. on_accept(y) may adjust
// the state after each accepted step, before anything is recorded.
// TABLE is the embedded pair (the restricted problems run Prince-Dormand 8(7)).
template <std::size_t N, const ButcherTable& TABLE = PD78_TABLE, class Rhs, class Record,
          class OnAccept = KeepAcceptedState, class Boundary = NoBoundary, class Clock = double>
Result<LoopCounts, PropagationLoopError> adaptive_t_eval_loop(
    Rhs&& rhs, std::type_identity_t<std::span<const double, N>> y0, double t0, double t1,
    std::span<const double> t_eval, double rtol, std::optional<double> max_step,
    std::optional<std::uint64_t> max_steps, std::optional<std::size_t> state_error_dim, Record&& record,
    OnAccept&& on_accept = {}, const TEvalLoopRules<Boundary, Clock>& rules = {}) {
    using Kind = PropagationLoopError::Kind;
    auto failure = [](Kind kind, std::string message) {
        return fail(PropagationLoopError{kind, std::move(message)});
    };
    const std::size_t n_out = t_eval.size();
    if (n_out == 0) return failure(Kind::Other, "t_eval must not be empty");
    if (!rules.forward_only)
        if (auto ok = check_max_step(max_step); !ok) return failure(Kind::Other, std::move(ok.error()));
    const double h_max = max_step.value_or(std::numeric_limits<double>::infinity());
    const std::uint64_t budget = max_steps.value_or(MAX_ADAPTIVE_STEPS);

    const double d = t1 - t0;
    const double span = std::abs(d);
    const double dir = rules.forward_only ? 1.0
                       : std::isnan(d)    ? std::numeric_limits<double>::quiet_NaN()
                                          : (std::signbit(d) ? -1.0 : 1.0);
    const double t_last = t_eval[n_out - 1];
    // Comparisons rather than min/max: a NaN max_step bounds nothing and a NaN step stays NaN.
    double h = rules.forward_only ? (h_max < d ? h_max : d) : dir * (h_max < span ? h_max : span);

    Clock t(t0);
    detail::LoopVectors<N> v(y0);
    auto& y = v.y;
    LoopCounts counts;
    bool retry_of_rejected = false;
    double rejected_h = 0.0;
    // The last accepted step (0 before the first). Forwards only, a step at least as long is not a
    // collapse, whatever the smallest step: after a cut to an output 2e-9 s after t0 on a day's
    // span, the steps grow back from 2e-9 s.
    double accepted_h = 0.0;
    std::size_t i = 0;
    // The restricted problems' loop matches only the first output at the start.
    for (; i < (rules.forward_only ? n_out : 1) && std::abs(t0 - t_eval[i]) <= 1e-9; ++i)
        record(i == 0 ? t0 : t_eval[i], t0, std::span<const double, N>(y));

    while (counts.n_steps < budget) {
        // (t − x < 0 is t < x for a double clock.)
        if (!((dir > 0.0 && time_since(t, t_last - 1e-12) < 0.0) ||
              (dir < 0.0 && time_since(t, t_last + 1e-12) > 0.0)))
            break;
        if (rules.forward_only && i == n_out) break;
        ++counts.n_steps;
        // A point short of t + h is cut to, even one behind t.
        bool has_target = i < n_out;
        double target = has_target ? t_eval[i] : t1;
        // A NaN boundary fails the comparison and is ignored.
        if (auto b = rules.boundary(time_value(t), t1); b && (!has_target || *b < target)) {
            target = *b;
            has_target = true;
        }
        const double t_plus_h = time_plus(t, h);
        const bool cut = has_target && ((dir > 0.0 && target < t_plus_h) || (dir < 0.0 && target > t_plus_h));
        if (cut) h = time_until(target, t);
        const double h_used =
            rules.forward_only ? (h > h_max ? h_max : h) : (h > h_max ? h_max : (h < -h_max ? -h_max : h));
        const std::optional<double> landing = cut && h_used == h ? std::optional<double>(target) : std::nullopt;
        // Signed when forwards only: a step that does not go forwards collapses too.
        const bool may_be_short = landing || (accepted_h > 0.0 && h_used >= accepted_h);
        if (rules.forward_only && may_be_short ? !(h_used > 0.0)
                                               : (rules.forward_only ? h_used : std::abs(h_used)) < 1e-12 * span)
            return failure(Kind::StepSizeCollapsed, fill("step size collapsed below minimum after {} steps",
                                                         {std::to_string(counts.n_steps)}));
        // A run that can no longer advance would spend the rest of its budget, which for a budget
        // near 2^64 never ends; its outcome is fixed, so the loop is left as soon as that shows.
        // A step is deterministic: one just rejected from this t and y is rejected again (a NaN
        // step stays NaN; a cut back to a point behind repeats).
        const bool repeat = h_used == rejected_h || (std::isnan(h_used) && std::isnan(rejected_h));
        if (retry_of_rejected && repeat) break;

        auto step = butcher_step<N>(TABLE, t, y, h_used, rhs, v.y_new, v.ws, state_error_dim);
        double err;
        if constexpr (std::is_same_v<decltype(step), double>) {
            err = step;
        } else {
            if (!step)
                return failure(Kind::Other,
                               fill("RK step error at t={}: {}", {fmt_float(time_value(t)), step.error()}));
            err = *step;
        }
        if (rules.nonfinite_is_error && !std::isfinite(err))
            return failure(Kind::Other,
                           fill("step produced non-finite values at t={}", {fmt_float(time_value(t))}));

        h = step_size_factor(h_used, err, rtol, TABLE.embedded_order).first;
        retry_of_rejected = !(err <= rtol);
        if (retry_of_rejected) {
            ++counts.n_rejected;
            rejected_h = h_used;
            continue;
        }
        accepted_h = h_used;
        if (rules.nonfinite_is_error)
            for (double c : v.y_new)
                if (!std::isfinite(c))
                    return failure(Kind::Other,
                                   fill("step produced non-finite values at t={}", {fmt_float(time_value(t))}));
        time_advance(t, h_used, landing);
        y = v.y_new;
        on_accept(std::span<double, N>(y));
        for (; i < n_out && time_since(t, t_eval[i]) * dir >= -1e-9; ++i)
            record(t_eval[i], time_value(t), std::span<const double, N>(y));
        // A zero step (only when t1 = t0) is followed by the same step, and one taken against the
        // direction (back to a point behind t0) only by steps that way: no point ahead is reached.
        if (h_used == 0.0 || h * dir < 0.0) break;
    }
    if (i < n_out)
        return failure(Kind::Other, fill("output length mismatch: got {} time points, expected {}",
                                         {std::to_string(i), std::to_string(n_out)}));
    return counts;
}

}  // namespace orvik
