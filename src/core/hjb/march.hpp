// The backward march of the HJB equation in time-to-go τ = tf − t, by Heun's method with CFL steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/hjb/grid.hpp"
#include "core/hjb/recorder.hpp"
#include "core/hjb/term.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"
#include "core/support/result.hpp"
#include "core/support/stderr_line.hpp"

namespace orvik::hjb {

struct HjbSolution {
    std::vector<double> times;                // solver times of the kept snapshots, ascending
    std::vector<std::vector<double>> blocks;  // one row-major snapshot per entry of `times`
    std::uint64_t steps = 0;
};

// The model seen in time-to-go: model time tf − τ, and −H, so that the value marched in τ is the
// cost to go (V_τ = min over controls of ∇V·f + running cost).
template <class Model>
struct TimeToGoAdapter {
    Model model;
    double tf;

    void check_grid(const LevelSetGrid& grid) const { model.check_grid(grid); }
    auto frame_at(double tau) const { return model.frame_at(tf - tau); }
    template <class Frame>
    void node(const Frame& frame, const double* x, const double* p, double& H, double* alpha) const {
        model.node(frame, x, p, H, alpha);
        H = -H;
    }
};

// The most steps a march may need. Far more could not finish in useful time, and a step far below
// the horizon keeps τ + dt > τ true for up to 2^52 steps: such a run is refused before its first step.
inline constexpr std::uint64_t HJB_STEP_LIMIT = 1'000'000'000;

inline std::string too_many_steps(const char* cause) {
    return fill("HJB 时间推进需要超过 {} 步：{}", {std::to_string(HJB_STEP_LIMIT), cause});
}

// min that returns the other operand when one is NaN.
inline double min_ignoring_nan(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

// Fails when a step would not advance τ (a zero stable step, or one below τ's rounding), and before
// the first step when the CFL step would need more than HJB_STEP_LIMIT steps for the horizon. The
// caller has refused a max_step that alone would need that many.
template <class Model>
Result<HjbSolution> march_hjb(LevelSetGrid grid, std::vector<double> terminal, double t0, double tf, Model model,
                              double cfl, double max_step) {
    const std::size_t N = terminal.size();
    SnapshotRecorder recorder(N);
    recorder.record(0.0, terminal);
    HamiltonianTerm<TimeToGoAdapter<Model>> term(std::move(grid), TimeToGoAdapter<Model>{std::move(model), tf});

    std::vector<double> phi = std::move(terminal), rate(N), stage(N);
    double tau = 0.0;
    std::uint64_t steps = 0;
    const double horizon = tf - t0;
    const double end_tolerance = std::fabs(horizon) * 2.220446049250313e-14;
    const double warn_factor = std::min(1.2 * cfl, 1.0);
    for (;;) {
        const double remaining = horizon - tau;
        if (!(remaining >= end_tolerance)) break;
        const double s1 = term.evaluate(tau, phi, rate);
        const double dt = min_ignoring_nan(min_ignoring_nan(cfl * s1, remaining), max_step);
        if (!(tau + dt > tau))
            return fail(fill("HJB 时间推进停滞：τ = {}，dt = {}（稳定步长为零或步长低于舍入精度）",
                             {fmt_float(tau), fmt_float(dt)}));
        if (steps == 0 && !(remaining / dt <= static_cast<double>(HJB_STEP_LIMIT)))
            return fail(too_many_steps("cfl 与稳定步长之积相对时间跨度 tf − t0 过小"));
        for (std::size_t i = 0; i < N; ++i) stage[i] = rate[i] * dt + phi[i];
        const double s2 = term.evaluate(tau + dt, stage, rate);
        // φ := (φ + φ2)·0.5 with φ2 = L2·dt + φ1, fused into one pass.
        for (std::size_t i = 0; i < N; ++i) phi[i] = (phi[i] + (rate[i] * dt + stage[i])) * 0.5;
        // Values near the top of the double range overflow the Heun sum (from 8.99e307) or their
        // difference quotients: the march cannot carry them, and its NaN is not a cost to go.
        if (!all_finite(phi))
            return fail(fill("HJB 时间推进在 τ = {} 得到非有限值：终端值或其差商超出双精度范围"
                             "（Heun 平均要求 |V| < 8.99e307）",
                             {fmt_float(tau + dt)}));
        const double s = min_ignoring_nan(s1, s2);
        tau = tau + dt;
        ++steps;
        if (dt > s * warn_factor)
            write_stderr_line("警告：子步 CFL 违约，dt = " + fmt_fixed(dt, 6) + "，子步上界 " + fmt_fixed(s, 6));
        recorder.record(tau, phi);
    }
    recorder.keep_last(tau, phi);

    HjbSolution solution;
    solution.steps = steps;
    const auto& taus = recorder.times();
    auto& blocks = recorder.blocks();
    for (std::size_t k = taus.size(); k-- > 0;) {
        solution.times.push_back(tf - taus[k]);
        solution.blocks.push_back(std::move(blocks[k]));
    }
    return solution;
}

}  // namespace orvik::hjb
