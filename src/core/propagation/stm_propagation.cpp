/*
 * Propagates a 6-state together with Φ and optional Cr/Cd sensitivity columns through the adaptive
 * output-time loop, forwards only. The steps end on thrust-window boundaries as well as on output
 * times. CompiledStmRhs evaluates the force list's Jacobian once per call and applies it to each Φ
 * column and each sensitivity column. run_loop chooses the Butcher table at compile time from the
 * method. Each entry point first checks the request and evaluates the Jacobian at t0, then gives
 * the loop either a list recorder or a last-only recorder.
 */
#include "core/propagation/stm_propagation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/forces/evaluate.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/propagation/forward_request.hpp"
#include "core/propagation/variational_column.hpp"
#include "core/support/format.hpp"

namespace orvik::propagation {

namespace {

// Length of the state plus a row-major Φ, 6 + 36; sensitivity columns start at this index.
constexpr std::size_t STM_SIZE = 42;

// One run of the loop with the table of `method`, forwards, ending steps on window boundaries.
template <std::size_t N, class Record>
Result<LoopCounts> run_loop(std::span<const forces::CompiledForce> forces, std::string_view observer,
                            std::span<const forces::SensParam> sens, std::pair<double, double> t_span,
                            std::span<const double> t_eval, std::span<const double, N> y0, double rtol,
                            std::optional<double> max_step, std::optional<std::uint64_t> max_steps, RkMethod method,
                            Record& record) {
    const CompiledStmRhs rhs{forces, observer, sens};
    // Steps are clipped at the next thrust-window event before t1, so a step never crosses a
    // switch in thrust.
    auto boundary = [forces](double t, double t1) { return forces::next_thrust_window_event(forces, t, t1); };
    const TEvalLoopRules<decltype(boundary), EpochTime> rules{.forward_only = true, .nonfinite_is_error = true,
                                                              .boundary = boundary};
    // The table is a template argument, so each method gets its own instantiation of the loop, and
    // the 6 limits the error test to position and velocity.
    auto run = [&]<const ButcherTable& TABLE>() {
        return message_only(adaptive_t_eval_loop<N, TABLE>(rhs, y0, t_span.first, t_span.second, t_eval, rtol,
                                                           max_step, max_steps, 6, record, KeepAcceptedState{},
                                                           rules));
    };
    switch (method) {
        case RkMethod::PD45: return run.template operator()<PD45_TABLE>();
        case RkMethod::PD78: return run.template operator()<PD78_TABLE>();
        case RkMethod::RK89: return run.template operator()<RK89_TABLE>();
    }
    // Reached only when method holds a value outside the three enumerators.
    panic("RkMethod value out of range");
}

std::array<double, STM_SIZE> start_state(const State6& y0) {
    std::array<double, STM_SIZE> y{};
    std::copy(y0.begin(), y0.end(), y.begin());
    // Diagonal entries of a row-major 6×6 sit at 6 + 7k, so Φ(t0) is the identity.
    for (std::size_t k = 0; k < 6; ++k) y[6 + 7 * k] = 1.0;
    return y;
}

// The checks, then the force list's Jacobian at the start, whose failure would end the first stage.
Result<void> check_start(std::span<const forces::CompiledForce> forces, std::string_view observer,
                         std::pair<double, double> t_span, std::span<const double> t_eval, const State6& y0,
                         double rtol, std::span<const forces::SensParam> sens) {
    if (auto ok = check_stm_request(forces.size(), t_span, t_eval, y0, rtol, sens); !ok) return ok;
    if (auto j = forces::total_acceleration_and_jacobian(forces, t_span.first, y0, observer); !j)
        return fail(std::move(j.error()));
    return {};
}

}  // namespace

// Builds one Jacobian per call and shares it among all columns, so the cost grows by one
// acceleration_sensitivity call per sensitivity parameter.
Result<void> CompiledStmRhs::evaluate(double t, std::span<const double> y, std::span<double> dy) const {
    const State6 s{y[0], y[1], y[2], y[3], y[4], y[5]};
    auto j = forces::total_acceleration_and_jacobian(forces, t, s, observer);
    if (!j) return fail(std::move(j.error()));
    for (std::size_t i = 0; i < 3; ++i) {
        dy[i] = s[3 + i];
        dy[3 + i] = j->a[i];
    }
    const forces::Vec3 none{0.0, 0.0, 0.0};
    // Column c of Φ: rows at 6 + c, stride 6.
    for (std::size_t c = 0; c < 6; ++c)
        column_derivative(*j, &y[6 + c], &y[24 + c], 6, none, &dy[6 + c], &dy[24 + c]);
    for (std::size_t k = 0; k < sens.size(); ++k) {
        // Sensitivity column k is contiguous: for k = 1, position at 48–50 and velocity at 51–53,
        // hence stride 1.
        const std::size_t at = STM_SIZE + 6 * k;
        // force_index is used unchecked here and relies on check_stm_request having kept it below
        // the number of forces.
        auto dp = forces::acceleration_sensitivity(forces[sens[k].force_index], sens[k].parameter, t, s, observer);
        if (!dp) return fail(std::move(dp.error()));
        column_derivative(*j, &y[at], &y[at + 3], 1, *dp, &dy[at], &dy[at + 3]);
    }
    return {};
}

Result<void> check_stm_request(std::size_t n_forces, std::pair<double, double> t_span,
                               std::span<const double> t_eval, const State6& y0, double rtol,
                               std::span<const forces::SensParam> sens) {
    if (t_eval.empty()) return fail("t_eval must not be empty");
    if (sens.size() > MAX_SENS_PARAMS)
        return fail(fill("too many sensitivity parameters: {} (at most {})",
                         {std::to_string(sens.size()), std::to_string(MAX_SENS_PARAMS)}));
    for (const forces::SensParam& p : sens)
        if (p.force_index >= n_forces)
            return fail(fill("sens force index {} out of range ({} forces)",
                             {std::to_string(p.force_index), std::to_string(n_forces)}));
    // This also refuses a NaN rtol, because the comparison is false.
    if (!(rtol > 0.0)) return fail("rtol must be positive");
    // Every step would pass an infinite tolerance, however large its error.
    if (std::isinf(rtol)) return fail("rtol must be finite");
    for (double v : y0)
        if (!std::isfinite(v)) return fail("initial_state must be finite");
    if (!std::isfinite(t_span.first) || !std::isfinite(t_span.second)) return fail("t_span must be finite");
    for (double v : t_eval)
        if (!std::isfinite(v)) return fail("t_eval must be finite");
    // Against the furthest point so far, so that small steps back cannot add up; points closer
    // together than the recording tolerance are both recorded with one state.
    double ahead = t_eval[0];
    for (double v : t_eval) {
        // Example: 0, 1, 1 − 5e-10 passes, while 0, 1, 1 − 2e-9 fails. A later 0.9999999995 after
        // 1 is still compared with 1, not with its neighbour.
        if (v - ahead < -1e-9) return fail("t_eval must be non-decreasing");
        ahead = std::max(ahead, v);
    }
    // Each output time returns 42 numbers plus 6 per sensitivity parameter.
    return check_result_size(t_eval.size(), STM_SIZE + 6 * sens.size());
}

Result<StmPropagation> propagate_compiled_stm(std::span<const forces::CompiledForce> forces,
                                              std::string_view observer, std::pair<double, double> t_span,
                                              std::span<const double> t_eval, const State6& y0, double rtol,
                                              double /*atol*/, std::optional<double> max_step,
                                              std::optional<std::uint64_t> max_steps, RkMethod method,
                                              std::span<const forces::SensParam> sens) {
    if (auto ok = check_start(forces, observer, t_span, t_eval, y0, rtol, sens); !ok)
        return fail(std::move(ok.error()));
    const std::size_t n_sens = 6 * sens.size();
    StmPropagation out;
    out.time.reserve(t_eval.size());
    out.states.reserve(t_eval.size());
    out.stm.reserve(t_eval.size());
    if (n_sens > 0) out.sensitivity.reserve(t_eval.size());
    // The second argument is ignored; only the output time, the state and its trailing columns are
    // kept.
    auto record = [&](double time, double, std::span<const double> y) {
        out.time.push_back(time);
        State6& s = out.states.emplace_back();
        std::copy_n(y.begin(), 6, s.begin());
        std::array<double, 36>& phi = out.stm.emplace_back();
        std::copy_n(y.begin() + 6, 36, phi.begin());
        // Copies all 6n sensitivity values of this output at once, starting right after Φ.
        if (n_sens > 0) out.sensitivity.emplace_back(y.begin() + STM_SIZE, y.end());
    };
    const std::array<double, STM_SIZE> start = start_state(y0);
    Result<LoopCounts> counts;
    if (sens.empty()) {
        // Adapts record to the fixed-extent span that the 42-state loop passes, so the common case
        // runs on a stack array.
        auto fixed = [&](double time, double t, std::span<const double, STM_SIZE> y) { record(time, t, y); };
        counts = run_loop<STM_SIZE>(forces, observer, sens, t_span, t_eval, std::span<const double, STM_SIZE>(start),
                                    rtol, max_step, max_steps, method, fixed);
    } else {
        // The sensitivity columns start at zero, because the initial state does not depend on any
        // p_k.
        std::vector<double> y(STM_SIZE + n_sens, 0.0);
        std::copy(start.begin(), start.end(), y.begin());
        counts = run_loop<std::dynamic_extent>(forces, observer, sens, t_span, t_eval, std::span<const double>(y),
                                               rtol, max_step, max_steps, method, record);
    }
    if (!counts) return fail(std::move(counts.error()));
    out.n_steps = counts->n_steps;
    out.n_rejected = counts->n_rejected;
    return out;
}

Result<StmPropagation> propagate_compiled_stm_no_sens(std::span<const forces::CompiledForce> forces,
                                                      std::string_view observer, std::pair<double, double> t_span,
                                                      std::span<const double> t_eval, const State6& y0, double rtol,
                                                      double atol, std::optional<double> max_step,
                                                      std::optional<std::uint64_t> max_steps, RkMethod method) {
    return propagate_compiled_stm(forces, observer, t_span, t_eval, y0, rtol, atol, max_step, max_steps, method, {});
}

Result<LoopCounts> propagate_compiled_stm_no_sens(std::span<const forces::CompiledForce> forces,
                                                  std::string_view observer, std::pair<double, double> t_span,
                                                  std::span<const double> t_eval, const State6& y0, double rtol,
                                                  double /*atol*/, std::optional<double> max_step,
                                                  std::optional<std::uint64_t> max_steps, RkMethod method,
                                                  LastRecord<42>& last) {
    if (auto ok = check_start(forces, observer, t_span, t_eval, y0, rtol, {}); !ok)
        return fail(std::move(ok.error()));
    // Clears last so that count and time describe only this run, with time going back to NaN until
    // an output is recorded.
    last = {};
    const std::array<double, STM_SIZE> start = start_state(y0);
    return run_loop<STM_SIZE>(forces, observer, {}, t_span, t_eval, std::span<const double, STM_SIZE>(start), rtol,
                              max_step, max_steps, method, last);
}

}  // namespace orvik::propagation
