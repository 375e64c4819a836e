/*
 * Runs a single-shooting Newton loop on a CR3BP arc. Each iteration propagates the state and its
 * 6×6 state transition matrix from 0 to the current span T. It then forms the residual of the
 * constrained final components, builds the constraint-by-free-variable Jacobian from the STM and
 * the vector field at x(T), and subtracts the solved step from the free variables. The histories
 * grow once per evaluated iteration. Status, cause and message are overwritten by the first stop
 * that fires; if none fires, the preset max-iterations outcome stands.
 */
#include "core/periodic/differential_correction.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "core/periodic/outcome.hpp"
#include "core/periodic/uniform_grid.hpp"
#include "core/restricted/cr3bp_propagation.hpp"
#include "core/support/small_linalg.hpp"

namespace orvik {

namespace {

// Step cap passed to every STM propagation of the loop.
constexpr std::uint64_t STEP_BUDGET = 500000;
// Free-variable index that stands for the span T rather than a state component.
constexpr std::uint64_t TIME_INDEX = 6;

double euclidean_norm(std::span<const double> v) {
    double sum = 0.0;
    for (double value : v) sum = sum + value * value;
    return std::sqrt(sum);
}

// Sets the three outcome fields together so that status, cause and message always describe the
// same stop.
void end(DifferentialCorrectionResult& out, const char* status_text, const char* cause_text, std::string message) {
    out.status = status_text;
    out.cause = cause_text;
    out.message = std::move(message);
}

// The new span after an update: a collapsed or reversed T restarts from a fixed guess.
double guarded_time(double t, bool full_period, bool recover_halo_time) {
    // Worked cases: t = 0.01 with halo recovery gives 0.25; t = −0.3 gives 0.1 for a full period
    // and 1e-6 for a half one; t = 0.5 passes unchanged. The halo test runs first, so it also
    // catches negative spans.
    if (recover_halo_time && t < 0.02) return 0.25;
    if (t <= 0.0) return full_period ? 0.1 : 1e-6;
    return t;
}

}  // namespace

DifferentialCorrectionResult differential_correction_cr3bp(
    double mu, const State6& initial_state, double initial_time, std::span<const std::uint64_t> constraint_indices,
    std::span<const double> target_values, std::span<const std::uint64_t> free_variable_indices, bool full_period,
    bool recover_halo_time, std::uint64_t max_iterations, double tolerance, double stagnation_limit,
    double divergence_limit, double rtol, double atol, std::optional<double> max_step, std::uint64_t sample_count) {
    DifferentialCorrectionResult out;
    // Preset outcome, returned when the loop uses up its iterations without another stop.
    end(out, status::MAX_ITERATIONS, cause::MAX_ITERATIONS_REACHED, "达到最大迭代次数");
    const std::size_t m = constraint_indices.size(), n = free_variable_indices.size();
    State6 x0 = initial_state;
    double period = initial_time;
    // Sample times of each propagation, at least two so that both ends of [0, T] are present.
    std::vector<double> grid(sample_count > 2 ? sample_count : 2);
    std::vector<double> r(m), jacobian(m * n);

    while (out.iterations < max_iterations) {
        ++out.iterations;
        fill_uniform_grid(grid, period);
        // Holds the last sample: 6 state components followed by the 36 STM entries, read below as
        // phi[6*c + v].
        LastRecord<42> last;
        if (auto run = propagate_cr3bp_stm(mu, 0.0, period, grid, x0, rtol, atol, max_step, STEP_BUDGET, last); !run) {
            end(out, status::FAILED, cause::INTEGRATION_FAILED, "积分失败: " + run.error());
            return out;
        }
        // A NaN time means the propagation recorded no sample, so there is no final state to test.
        if (std::isnan(last.time)) {
            end(out, status::FAILED, cause::INTEGRATION_FAILED, "积分失败: 空传播结果");
            return out;
        }
        const std::span<const double, 6> xt(last.y.data(), 6);
        const std::span<const double, 36> phi(last.y.data() + 6, 36);

        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t c = constraint_indices[i];
            if (c > 5) {
                end(out, status::FAILED, cause::INVALID_INPUT, "约束索引越界: " + std::to_string(c));
                return out;
            }
            // A full-period run measures the return to the current initial value; a half-period
            // run measures the gap to the given target.
            r[i] = xt[c] - (full_period ? x0[c] : target_values[i]);
        }
        const double norm = euclidean_norm(r);
        out.error_history.push_back(norm);
        out.state_history.push_back(x0);
        out.time_history.push_back(period);
        out.final_state_history.push_back(State6{xt[0], xt[1], xt[2], xt[3], xt[4], xt[5]});
        out.residual = norm;

        // Convergence is tested before any step is taken, so the returned state is the one whose
        // residual passed.
        if (tolerance > norm) {
            end(out, status::CONVERGED, cause::NONE,
                full_period ? "收敛成功：闭合残差小于容差" : "收敛成功：误差小于容差");
            out.solution_state = x0;
            out.solution_time = period;
            return out;
        }
        if (norm > divergence_limit) {
            end(out, status::DIVERGED, cause::DIVERGENCE_DETECTED, "发散：误差超过限制");
            return out;
        }

        State6 f;
        cr3bp_rhs(mu, xt, f);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t v = free_variable_indices[j];
            for (std::size_t i = 0; i < m; ++i) {
                const std::uint64_t c = constraint_indices[i];
                double entry = 0.0;
                // Entry d x_c(T) / d x0_v from the STM. For a full period the identity is
                // subtracted because the target x0_c moves with x0_v. The time column is the
                // vector field at x(T), that is dx_c/dT.
                if (v <= 5) entry = phi[6 * c + v] - (full_period && c == v ? 1.0 : 0.0);
                else if (v == TIME_INDEX) entry = f[c];
                jacobian[i * n + j] = entry;
            }
        }
        if (m == 0 || n == 0) {
            end(out, status::FAILED, cause::SINGULAR_JACOBIAN, "雅可比矩阵维度无效");
            return out;
        }
        // Square systems use LU; otherwise a minimum-norm step is taken, e.g. 2 constraints with 3
        // free variables.
        auto delta = m == n ? lu_solve(jacobian, n, r) : min_norm_solve(jacobian, m, n, r);
        if (!delta) {
            end(out, status::FAILED, cause::SINGULAR_JACOBIAN, "雅可比矩阵奇异");
            return out;
        }

        const double correction = euclidean_norm(*delta);
        out.correction_history.push_back(correction);
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t v = free_variable_indices[j];
            if (v <= 5) x0[v] = x0[v] - (*delta)[j];
            else if (v == TIME_INDEX) period = period - (*delta)[j];
        }
        // Guarded after the update so that the next grid is built over a positive span.
        period = guarded_time(period, full_period, recover_halo_time);
        // Checked after the update has been applied, so a stagnated run returns its history with
        // no solution.
        if (stagnation_limit > correction) {
            end(out, status::STAGNATED, cause::STAGNATION_DETECTED, "停滞：修正量过小");
            return out;
        }
    }
    return out;
}

}  // namespace orvik
