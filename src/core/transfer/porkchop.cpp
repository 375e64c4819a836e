/*
 * Computes porkchop grids of Lambert transfer costs over departure times and times of flight. Each
 * endpoint's state at a time is either a fixed state returned unchanged or a CR3BP orbit state,
 * found by propagating from its t0 over the phase of that time within one period. porkchop_grid
 * works in three phases: n departure states, then n·m arrival states at t_dep[i] + tof[j], then
 * one Lambert solve per cell. An endpoint failure returns before any Lambert solve. The serial and
 * parallel modes run the same per-index functions.
 */
#include "core/transfer/porkchop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/restricted/cr3bp_propagation.hpp"
#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/lambert.hpp"

namespace orvik {

namespace {

constexpr double SAMPLING_STEP = 0.01;
// A phase below this counts as t0 itself, so the stored state is returned without propagating.
constexpr double PHASE_THRESHOLD = 1e-14;

// The one norm of a velocity difference, shared by both modes so that they agree bit for bit.
double speed_difference(const Vec3& v, const State6& state) {
    const double dx = v[0] - state[3];
    const double dy = v[1] - state[4];
    const double dz = v[2] - state[5];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::string endpoint_failure(double t, const std::string& detail) {
    return fill("porkchop 终端状态传播失败（t={}）：{}", {fmt_float(t), detail});
}

Result<State6> orbit_state(const PorkchopOrbit& orbit, double t, const PorkchopPropagationConfig& config) {
    // fmod keeps the sign of t − t0. For t − t0 = −0.3 and period 1 it gives −0.3, and the next
    // line turns that into 0.7. Adding |period| makes a negative period behave like a positive
    // one.
    double phase = std::fmod(t - orbit.t0, orbit.period);
    if (phase < 0.0) phase += std::abs(orbit.period);
    // This also catches t − t0 being an exact multiple of the period. A NaN phase fails the
    // comparison and goes on to the propagation.
    if (phase < PHASE_THRESHOLD) return orbit.state;

    // A phase that is not a number (zero period, NaN time) gives a single interval and fails in
    // the propagation; a huge period must not size the output grid unchecked.
    const std::uint64_t k = std::max<std::uint64_t>(saturating_u64(std::ceil(phase / SAMPLING_STEP)), 1);
    // The limit is checked against the interval count k, while the message reports k + 1 samples.
    // The exception is a saturated k, where k + 1 would wrap to 0.
    if (k >= CALLER_COUNT_LIMIT) {
        const std::uint64_t samples = k == UINT64_MAX ? k : k + 1;
        return fail(endpoint_failure(t, fill("output grid of {} samples exceeds the limit {}",
                                             {std::to_string(samples), std::to_string(CALLER_COUNT_LIMIT)})));
    }
    // The interior samples are evenly spaced from t0.
    const double dt = phase / static_cast<double>(k);
    std::vector<double> t_eval(k + 1);
    for (std::uint64_t i = 0; i < k; ++i) t_eval[i] = orbit.t0 + static_cast<double>(i) * dt;
    // The last sample is set to exactly t0 + phase rather than t0 + k·dt, so the grid ends on the
    // propagation's end time despite rounding.
    t_eval[k] = orbit.t0 + phase;

    LastRecord<6> last;
    auto run = propagate_cr3bp(config.mu_cr3bp, orbit.t0, orbit.t0 + phase, t_eval, orbit.state, config.rtol,
                               config.atol, config.max_step, std::nullopt, last);
    if (!run) return fail(endpoint_failure(t, run.error().message));
    // No recorded time is NaN after a successful run, so NaN means nothing was recorded.
    if (std::isnan(last.time)) return fail(fill("porkchop 终端状态传播未返回状态（t={}）", {fmt_float(t)}));
    // The last recorded state is the one at the final sample, t0 + phase.
    return last.y;
}

}  // namespace

Result<PorkchopTerminal> parse_terminal_kind(const std::string& kind, std::span<const double> state, double t0,
                                             double period) {
    // The length is checked before the copy, so copying into the fixed six-element array cannot
    // overrun.
    if (state.size() != 6) return fail(fill("终端状态长度必须为 6，得到 {}", {std::to_string(state.size())}));
    State6 s;
    std::copy(state.begin(), state.end(), s.begin());
    // The kind match is exact and case-sensitive. t0 and period are stored only for "orbit" and
    // ignored for "state".
    if (kind == "orbit") return PorkchopOrbit{t0, period, s};
    if (kind == "state") return PorkchopState{s};
    return fail(fill("终端类型必须是 'orbit' 或 'state'，得到 {}", {kind}));
}

Result<State6> porkchop_endpoint_state(const PorkchopTerminal& terminal, double t,
                                       const std::optional<PorkchopPropagationConfig>& config) {
    // A fixed state is returned whatever t is, and needs no propagation config.
    if (const auto* fixed = std::get_if<PorkchopState>(&terminal)) return fixed->state;
    if (!config) return fail("orbit 终端需要传播配置（CR3BP mu/容差/步长），但未提供");
    return orbit_state(std::get<PorkchopOrbit>(terminal), t, *config);
}

std::pair<double, double> porkchop_cell(const State6& departure, const State6& arrival, double tof,
                                        const LambertConfig& config) {
    // Only the position components of the two states enter the Lambert solve.
    auto solution = lambert_izzo({departure[0], departure[1], departure[2]}, {arrival[0], arrival[1], arrival[2]},
                                 tof, config.mu_central, config.long_way, config.revs);
    if (!solution) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    // The first value is the departure velocity mismatch (dv1) and the second is the arrival
    // mismatch (dv2).
    return {speed_difference(solution->v0, departure), speed_difference(solution->vf, arrival)};
}

PorkchopGrid porkchop_grid_states(std::span<const State6> departures, std::span<const State6> arrivals,
                                  std::span<const double> tof, const LambertConfig& config, bool parallel) {
    const std::size_t m = tof.size();
    // The check fails on overflow as well, because checked_mul then gives no value. When m is 0,
    // arrivals must be empty, so the mapping below never divides by m.
    ensure(arrivals.size() == checked_mul(departures.size(), m), "porkchop grid states do not match its size");
    auto cells = map_indexed(arrivals.size(), parallel, [&](std::size_t k) {
        // The grid is row-major: k / m selects the departure and k % m the time of flight.
        return porkchop_cell(departures[k / m], arrivals[k], tof[k % m], config);
    });
    PorkchopGrid grid;
    grid.dv1.reserve(cells.size());
    grid.dv2.reserve(cells.size());
    // The pairs are split into two vectors that keep the cell order k = i·m + j.
    for (const auto& [dv1, dv2] : cells) {
        grid.dv1.push_back(dv1);
        grid.dv2.push_back(dv2);
    }
    return grid;
}

Result<PorkchopGrid> porkchop_grid(std::span<const double> t_dep, std::span<const double> tof,
                                   const PorkchopTerminal& departure, const PorkchopTerminal& arrival,
                                   const std::optional<PorkchopPropagationConfig>& propagation,
                                   const LambertConfig& config, bool parallel) {
    const std::size_t m = tof.size();
    // Departure states are computed first, so a departure failure stops the grid before any
    // arrival propagation.
    auto departures = try_map_indexed(t_dep.size(), parallel, [&](std::size_t i) {
        return porkchop_endpoint_state(departure, t_dep[i], propagation);
    });
    if (!departures) return fail(std::move(departures.error()));
    const auto cells = checked_mul(t_dep.size(), m);
    // The size is checked before the arrival vector is allocated.
    ensure(cells.has_value(), "porkchop grid size overflows");
    auto arrivals = try_map_indexed(*cells, parallel, [&](std::size_t k) {
        // Cell (i, j) arrives at time t_dep[i] + tof[j].
        return porkchop_endpoint_state(arrival, t_dep[k / m] + tof[k % m], propagation);
    });
    if (!arrivals) return fail(std::move(arrivals.error()));
    return porkchop_grid_states(*departures, *arrivals, tof, config, parallel);
}

}  // namespace orvik
