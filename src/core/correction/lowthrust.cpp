/*
 * Evaluates low-thrust arcs under a compiled force list in two ways. Hermite-Simpson collocation
 * returns seven defects per segment, either for a continuous throttle on uniform nodes or for
 * discrete thrust levels on uniform or given node times. Multi-segment shooting propagates
 * piecewise-constant controls with an adaptive PD45 loop and can also build the terminal Jacobian
 * from each segment's state-transition and control-sensitivity blocks. Each evaluation entry point
 * first reruns its check_* function and returns that Value error unchanged. All dynamics go
 * through forces::augmented_eom_7d or augmented_eom_64d, and their failures come back as Runtime
 * errors.
 */
#include "core/correction/lowthrust.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/ode/butcher.hpp"
#include "core/ode/epoch_time.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"

namespace orvik {

using forces::CompiledForce;
using forces::State64;
using forces::State7;
using forces::ThrustParams;

namespace {

// value_error and runtime_error build the unexpected side of a LowThrustResult; value_failure
// below builds the optional that the check_* functions return.
std::unexpected<LowThrustError> value_error(std::string message) {
    return std::unexpected(LowThrustError{LowThrustErrorKind::Value, std::move(message)});
}

std::unexpected<LowThrustError> runtime_error(std::string message) {
    return std::unexpected(LowThrustError{LowThrustErrorKind::Runtime, std::move(message)});
}

std::optional<LowThrustError> value_failure(std::string message) {
    return LowThrustError{LowThrustErrorKind::Value, std::move(message)};
}

// Copies only the first 7 entries, so the row must hold at least 7; segment_length_error runs
// before every call here.
State7 state7(const std::vector<double>& row) {
    State7 x;
    std::copy_n(row.begin(), 7, x.begin());
    return x;
}

// The node's length tests of a segment, in their order: states first, then controls.
std::optional<std::string> segment_length_error(Rows states, Rows controls, std::size_t k) {
    if (states[k].size() != 7 || states[k + 1].size() != 7) return "every state must have length 7";
    if (controls[k].size() != 3 || controls[k + 1].size() != 3) return "every control must have length 3";
    return std::nullopt;
}

// The Hermite-Simpson defect of the segment from (t_k, x_k) to (t_k + h, x_k1), appended to `out`.
// The evaluations run in the order f_k, f_k1, f_c.
Result<void> append_segment_defect(double t_k, double h, const State7& x_k, const State7& x_k1, const ThrustParams& p_k,
                                   const ThrustParams& p_k1, const ThrustParams& p_c,
                                   std::span<const CompiledForce> forces, std::string_view observer,
                                   std::vector<double>& out) {
    auto f_k = forces::augmented_eom_7d(forces, observer, t_k, x_k, p_k);
    if (!f_k) return fail(std::move(f_k.error()));
    auto f_k1 = forces::augmented_eom_7d(forces, observer, t_k + h, x_k1, p_k1);
    if (!f_k1) return fail(std::move(f_k1.error()));
    // Hermite midpoint state: the mean of the two node states plus h/8·(f_k − f_k1), the cubic
    // interpolant through both nodes and their derivatives evaluated at half the step.
    State7 x_c;
    for (std::size_t j = 0; j < 7; ++j) x_c[j] = (x_k[j] + x_k1[j]) * 0.5 + ((*f_k)[j] - (*f_k1)[j]) * (h * 0.125);
    // The midpoint time is computed from t_k and h, not as the mean of the two node times.
    auto f_c = forces::augmented_eom_7d(forces, observer, 0.5 * h + t_k, x_c, p_c);
    if (!f_c) return fail(std::move(f_c.error()));
    // Simpson defect x_k1 − x_k − h/6·(f_k + 4 f_c + f_k1); with a constant derivative of 1 and h
    // = 6 it is zero exactly when x_k1 = x_k + 6.
    const double h6 = h / 6.0;
    // Nothing is appended until all three evaluations have succeeded, so a failed segment leaves
    // out unchanged.
    for (std::size_t j = 0; j < 7; ++j)
        out.push_back((x_k1[j] - x_k[j]) - (4.0 * (*f_c)[j] + (*f_k)[j] + (*f_k1)[j]) * h6);
    return {};
}

// Through discrete_thrust these levels give throttles 0, 0.6 and 1.0.
bool valid_level(std::int32_t level) { return level == 0 || level == 60 || level == 100; }

std::optional<LowThrustError> check_levels(std::span<const std::int32_t> levels) {
    if (!std::all_of(levels.begin(), levels.end(), valid_level))
        return value_failure("discrete thrust levels must be 0, 60, or 100");
    return std::nullopt;
}

// Turns a plain-text failure into the Runtime kind; a success passes through unchanged.
LowThrustResult<std::vector<double>> as_runtime(Result<std::vector<double>> defects) {
    if (!defects) return runtime_error(std::move(defects.error()));
    return std::move(*defects);
}

}  // namespace

ThrustParams continuous_thrust(std::span<const double> control, double t_max, double isp) {
    return forces::thrust_params({control[0], control[1], control[2]}, t_max, isp);
}

// The level replaces control[0] for the throttle, e.g. 60 gives 0.6, and only control[1] and
// control[2] are read as angles.
ThrustParams discrete_thrust(std::int32_t level, std::span<const double> control, double t_max, double isp) {
    return forces::thrust_params({static_cast<double>(level) / 100.0, control[1], control[2]}, t_max, isp);
}

// Reads the first three entries of each control, so both must hold at least three; the throttle is
// averaged along with the two angles.
forces::ThrustControl midpoint_control(std::span<const double> a, std::span<const double> b) {
    return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
}

Result<void> lowthrust_segment_rhs(std::span<const CompiledForce> forces, std::string_view observer,
                                   const ThrustParams& thrust, double t, std::span<const double, 7> y,
                                   std::span<double, 7> dy) {
    State7 x;
    // The span is copied into a State7 because augmented_eom_7d takes that type; on failure dy is
    // left unwritten.
    std::copy(y.begin(), y.end(), x.begin());
    auto derivative = forces::augmented_eom_7d(forces, observer, t, x, thrust);
    if (!derivative) return fail(std::move(derivative.error()));
    std::copy(derivative->begin(), derivative->end(), dy.begin());
    return {};
}

// ---- Hermite-Simpson collocation ----

std::vector<double> uniform_node_times(double t0, double dt, std::size_t n) {
    std::vector<double> times(n + 1);
    // Each time is i·dt + t0 from its own index, so rounding does not build up over the nodes as
    // it would with a running sum.
    for (std::size_t i = 0; i <= n; ++i) times[i] = static_cast<double>(i) * dt + t0;
    return times;
}

std::optional<LowThrustError> check_hermite_simpson(Rows states, Rows controls) {
    // At least two nodes give at least one segment, and each node needs its own control row.
    if (states.size() < 2 || states.size() != controls.size())
        return value_failure("states and controls must have the same length of at least 2");
    return std::nullopt;
}

LowThrustResult<std::vector<double>> hermite_simpson_defects(Rows states, Rows controls, double t0, double tf,
                                                             std::string_view observer,
                                                             std::span<const CompiledForce> forces, double t_max,
                                                             double isp) {
    if (auto error = check_hermite_simpson(states, controls)) return std::unexpected(std::move(*error));
    const std::size_t segments = states.size() - 1;
    // Uniform step over all segments: t0 = 0, tf = 100 and five nodes give four segments with h =
    // 25.
    const double h = (tf - t0) / static_cast<double>(segments);
    std::vector<double> out;
    out.reserve(7 * segments);
    for (std::size_t k = 0; k < segments; ++k) {
        // A bad row length is a Value error even though it is only found here; the defects of
        // earlier segments are discarded with out.
        if (auto error = segment_length_error(states, controls, k)) return value_error(std::move(*error));
        // t_k comes from k rather than from summing h, matching uniform_node_times.
        const double t_k = static_cast<double>(k) * h + t0;
        // The midpoint thrust uses the mean of the two node controls, throttle included, unlike
        // the discrete variant.
        const ThrustParams p_c =
            forces::thrust_params(midpoint_control(controls[k], controls[k + 1]), t_max, isp);
        auto done = append_segment_defect(t_k, h, state7(states[k]), state7(states[k + 1]),
                                          continuous_thrust(controls[k], t_max, isp),
                                          continuous_thrust(controls[k + 1], t_max, isp), p_c, forces, observer, out);
        if (!done) return runtime_error(std::move(done.error()));
    }
    return out;
}

Result<std::vector<double>> discrete_defects_at_nodes(Rows states, Rows controls, std::span<const std::int32_t> levels,
                                                      std::span<const double> t_nodes, std::string_view observer,
                                                      std::span<const CompiledForce> forces, double t_max,
                                                      double isp) {
    // The segment count comes from levels; the row counts and t_nodes size are not tested here, so
    // callers must have run their check_* function first.
    const std::size_t segments = levels.size();
    std::vector<double> out;
    out.reserve(7 * segments);
    for (std::size_t k = 0; k < segments; ++k) {
        // Here a length error is plain text, and both callers pass it through as_runtime, so it
        // surfaces as a Runtime error.
        if (auto error = segment_length_error(states, controls, k)) return fail(std::move(*error));
        const std::int32_t level = levels[k];
        const forces::ThrustControl mid = midpoint_control(controls[k], controls[k + 1]);
        // Each segment's step is the difference of its own node times, so steps may vary from
        // segment to segment.
        auto done = append_segment_defect(t_nodes[k], t_nodes[k + 1] - t_nodes[k], state7(states[k]),
                                          state7(states[k + 1]), discrete_thrust(level, controls[k], t_max, isp),
                                          discrete_thrust(level, controls[k + 1], t_max, isp),
                                          discrete_thrust(level, mid, t_max, isp), forces, observer, out);
        if (!done) return fail(std::move(done.error()));
    }
    return out;
}

std::optional<LowThrustError> check_discrete_collocation(Rows states, Rows controls,
                                                         std::span<const std::int32_t> levels, double t0, double tf) {
    // N segments need N+1 states, N+1 controls and N levels; these counts are tested first, then
    // the times, then the level values.
    if (states.size() < 2 || controls.size() != states.size() || levels.size() + 1 != states.size())
        return value_failure("states/controls/levels lengths must be N+1/N+1/N");
    if (t0 >= tf) return value_failure("tf must exceed t0");
    return check_levels(levels);
}

LowThrustResult<std::vector<double>> discrete_collocation_defects(Rows states, Rows controls,
                                                                  std::span<const std::int32_t> levels, double t0,
                                                                  double tf, std::string_view observer,
                                                                  std::span<const CompiledForce> forces, double t_max,
                                                                  double isp) {
    if (auto error = check_discrete_collocation(states, controls, levels, t0, tf))
        return std::unexpected(std::move(*error));
    const std::size_t n = levels.size();
    // n segments of equal length (tf − t0)/n, giving n+1 node times with t0 as the first.
    const std::vector<double> t_nodes = uniform_node_times(t0, (tf - t0) / static_cast<double>(n), n);
    return as_runtime(discrete_defects_at_nodes(states, controls, levels, t_nodes, observer, forces, t_max, isp));
}

std::optional<LowThrustError> check_variable_time_collocation(Rows states, Rows controls,
                                                              std::span<const std::int32_t> levels,
                                                              std::span<const double> t_nodes) {
    // Errors are reported in this order: lengths, then level values, then the ordering of t_nodes.
    if (states.size() < 2 || controls.size() != states.size() || levels.size() + 1 != states.size() ||
        t_nodes.size() != states.size())
        return value_failure("states/controls/levels/t_nodes lengths must be N+1/N+1/N/N+1");
    if (auto error = check_levels(levels)) return error;
    // Strict increase rejects equal neighbours, so every segment step passed to
    // append_segment_defect is positive.
    for (std::size_t i = 1; i < t_nodes.size(); ++i)
        if (t_nodes[i - 1] >= t_nodes[i]) return value_failure("t_nodes must be strictly increasing");
    return std::nullopt;
}

LowThrustResult<std::vector<double>> variable_time_collocation_defects(
    Rows states, Rows controls, std::span<const std::int32_t> levels, std::span<const double> t_nodes,
    std::string_view observer, std::span<const CompiledForce> forces, double t_max, double isp) {
    if (auto error = check_variable_time_collocation(states, controls, levels, t_nodes))
        return std::unexpected(std::move(*error));
    return as_runtime(discrete_defects_at_nodes(states, controls, levels, t_nodes, observer, forces, t_max, isp));
}

// ---- Multi-segment shooting ----

namespace {

// With the Jacobian, the propagated state has 64 components, so the state-transition and
// sensitivity entries also steer the step size.
constexpr double SHOOTING_TOL = 1e-10;  // absolute, on the raw error norm of the whole state

// The adaptive PD45 loop over one segment, from y at t_start to t_end; y becomes the end state.
// Time is an epoch: the clock is an EpochTime, so that no step rounds it.
template <std::size_t N, class Rhs>
Result<void> propagate_segment(std::array<double, N>& y, double t_start, double t_end, double h_max, Rhs&& rhs) {
    RkWorkspace<N> ws;
    std::array<double, N> y_new;
    // The minimum step scales with the segment span, e.g. 8.64e-8 s for a span of 86400 s.
    const double h_min = 1e-12 * std::abs(t_end - t_start);
    EpochTime t(t_start);
    double h_prop = h_max;
    std::size_t attempts = 0;
    // attempts counts rejected steps as well as accepted ones, so the step budget covers both.
    while (time_since(t, t_end) < 0.0 && attempts < MAX_ADAPTIVE_STEPS) {
        // A step that would pass t_end is cut to land on it exactly, and it is still capped at
        // h_max.
        const bool cut = time_plus(t, h_prop) > t_end;
        const double h_wanted = cut ? time_until(t_end, t) : h_prop;
        const double h = std::min(h_max, h_wanted);
        auto error = butcher_step<N>(PD45_TABLE, t, y, h, rhs, y_new, ws);
        ++attempts;
        if (!error) return fail(std::move(error.error()));
        // The next proposal comes from this step's error estimate with order 4, whether the step
        // is accepted or rejected.
        h_prop = step_size_factor(h, *error, SHOOTING_TOL, 4).first;
        if (*error <= SHOOTING_TOL) {
            y = y_new;
            // Only when the cut step was taken at its full length is the clock snapped to t_end,
            // which ends the loop on that exact time.
            time_advance(t, h, cut && h == h_wanted ? std::optional<double>(t_end) : std::nullopt);
        } else if (h_prop < h_min) {
            return fail("step size collapsed below minimum");
        }
    }
    if (time_since(t, t_end) < 0.0)
        return fail("propagation reached max_steps (" + std::to_string(MAX_ADAPTIVE_STEPS) + ") before t_final");
    return {};
}

using Phi6 = std::array<double, 36>;   // row-major 6x6
using Sens73 = std::array<double, 21>;  // row-major 7x3

// Block k of J is Φ_{N−1}·…·Φ_{k+1}·S_k on the position-velocity rows; the mass coupling between
// segments is not carried (each Φ is the 6x6 block).
std::vector<std::vector<double>> terminal_jacobian(std::span<const Phi6> phis, std::span<const Sens73> sens) {
    const std::size_t n = sens.size();
    std::vector<std::vector<double>> J(6, std::vector<double>(3 * n, 0.0));
    Phi6 M{};
    // Index 7·i is the diagonal entry 6·i + i of the row-major 6x6, so M starts as the identity.
    for (std::size_t i = 0; i < 6; ++i) M[7 * i] = 1.0;
    // Walks from the last segment backwards, so that M is always the product of the Φ's after
    // segment k: for two segments, block 1 is S_1 and block 0 is Φ_1·S_0.
    for (std::size_t k = n; k-- > 0;) {
        for (std::size_t i = 0; i < 6; ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                double sum = 0.0;
                // j runs over 0…5 only, so only the position-velocity rows of each 7x3 sensitivity
                // are used and the mass row is dropped.
                for (std::size_t j = 0; j < 6; ++j) sum = sum + M[6 * i + j] * sens[k][3 * j + c];
                J[i][3 * k + c] = sum;
            }
        Phi6 next;
        for (std::size_t i = 0; i < 6; ++i)
            for (std::size_t c = 0; c < 6; ++c) {
                double sum = 0.0;
                for (std::size_t j = 0; j < 6; ++j) sum = sum + M[6 * i + j] * phis[k][6 * j + c];
                next[6 * i + c] = sum;
            }
        M = next;
    }
    return J;
}

}  // namespace

std::optional<LowThrustError> check_lowthrust_shooting(Rows controls, std::span<const double> initial_state,
                                                       double t0, double tf, double t_max, double isp) {
    // An empty control list would give zero segments and a division by zero in the segment length.
    if (controls.empty()) return value_failure("controls must not be empty");
    if (initial_state.size() != 7)
        return value_failure("initial_state must have length 7, got " + std::to_string(initial_state.size()));
    // Not only t0 >= tf: a NaN time would otherwise pass and return NaN times as a result, and an
    // infinite span would fail only after a whole segment's step budget, as would a NaN or infinite
    // t_max.
    if (!(t0 < tf) || !std::isfinite(tf - t0) || !(t_max > 0.0 && std::isfinite(t_max)) || !(isp > 0.0))
        return value_failure("tf must exceed t0; t_max and isp must be positive");
    // A NaN state or a massless spacecraft would only be found after a segment's whole step budget.
    if (!all_finite(initial_state) ||
        !(initial_state[6] > 0.0))
        return value_failure("initial_state must be finite with a positive mass");
    return std::nullopt;
}

LowThrustResult<LowThrustShooting> lowthrust_shooting_evaluate(Rows controls, double t0, double tf,
                                                               std::span<const double> initial_state,
                                                               std::string_view observer,
                                                               std::span<const CompiledForce> forces, double t_max,
                                                               double isp, bool with_jacobian) {
    if (auto error = check_lowthrust_shooting(controls, initial_state, t0, tf, t_max, isp))
        return std::unexpected(std::move(*error));
    const std::size_t n = controls.size();
    const double dt = (tf - t0) / static_cast<double>(n);
    // Maximum step: the whole segment when it is shorter than 1 s, otherwise a tenth of it but at
    // least 1 s, e.g. dt = 3600 gives 360, dt = 5 gives 1 and dt = 0.5 gives 0.5.
    const double h_max = dt < 1.0 ? dt : std::max(1.0, dt / 10.0);
    // Each boundary is rounded once and ends one segment where the next starts: at an epoch, a
    // segment end computed as its own start + dt would lose or repeat an ulp of the time (1e-6 s at
    // 1e10 s) at every boundary. The last one is tf itself.
    std::vector<double> bounds = uniform_node_times(t0, dt, n);
    bounds[n] = tf;

    LowThrustShooting result;
    // time and states start with the initial entry, so each ends up holding n+1 entries.
    result.time.push_back(t0);
    State7 x;
    std::copy(initial_state.begin(), initial_state.end(), x.begin());
    result.states.push_back(x);
    std::vector<Phi6> phis;
    std::vector<Sens73> sens;
    if (with_jacobian) {
        phis.reserve(n);
        sens.reserve(n);
    }

    for (std::size_t k = 0; k < n; ++k) {
        const std::vector<double>& control = controls[k];
        // Controls are tested per segment inside the loop, so a bad row returns a Value error only
        // after the earlier segments have been propagated.
        if (control.size() != 3)
            return value_error("control " + std::to_string(k) + " must have length 3, got " +
                               std::to_string(control.size()));
        // The negated range test also rejects a NaN throttle.
        if (!(control[0] >= 0.0 && control[0] <= 1.0))
            return value_error("throttle must be in [0, 1], got " + fmt_float(control[0]));
        // The thrust is fixed over the whole segment, so the control is piecewise constant.
        const ThrustParams thrust = continuous_thrust(control, t_max, isp);
        const double t_start = bounds[k];
        const double t_end = bounds[k + 1];

        if (with_jacobian) {
            // The 64-vector holds the 7 state values, then the 36 values of the row-major 6x6
            // transition matrix from offset 7, then the 21 values of the 7x3 sensitivity from
            // offset 43, which start at zero.
            State64 y{};
            std::copy(x.begin(), x.end(), y.begin());
            // Offset 7 plus 7·i is diagonal entry (i, i) of the transition block, so it starts as
            // the identity.
            for (std::size_t i = 0; i < 6; ++i) y[7 + 7 * i] = 1.0;
            auto rhs = [&](double t, std::span<const double, 64> z, std::span<double, 64> dz) -> Result<void> {
                State64 w;
                std::copy(z.begin(), z.end(), w.begin());
                auto derivative = forces::augmented_eom_64d(forces, observer, t, w, thrust, control[1], control[2]);
                if (!derivative) return fail(std::move(derivative.error()));
                std::copy(derivative->begin(), derivative->end(), dz.begin());
                return {};
            };
            if (auto done = propagate_segment<64>(y, t_start, t_end, h_max, rhs); !done)
                return runtime_error(std::move(done.error()));
            // Only the 7 state values carry over to the next segment; each segment starts a fresh
            // identity transition matrix and zero sensitivity.
            std::copy_n(y.begin(), 7, x.begin());
            Phi6& phi = phis.emplace_back();
            std::copy_n(y.begin() + 7, 36, phi.begin());
            Sens73& s = sens.emplace_back();
            std::copy_n(y.begin() + 43, 21, s.begin());
        } else {
            auto rhs = [&](double t, std::span<const double, 7> z, std::span<double, 7> dz) {
                return lowthrust_segment_rhs(forces, observer, thrust, t, z, dz);
            };
            if (auto done = propagate_segment<7>(x, t_start, t_end, h_max, rhs); !done)
                return runtime_error(std::move(done.error()));
        }
        // The end time is the shared boundary, and the last one is tf exactly.
        result.time.push_back(t_end);
        result.states.push_back(x);
    }
    // Without with_jacobian, phis and sens stay empty and the Jacobian field is left empty.
    if (with_jacobian) result.terminal_jacobian = terminal_jacobian(phis, sens);
    return result;
}

}  // namespace orvik
