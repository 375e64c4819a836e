/*
 * Continues a family of planar CR3BP periodic orbits by full-period pseudo-arclength continuation.
 * The unknowns are (x, y, vx, vy, T), and period corrections enter every system scaled by
 * PERIOD_SCALE. PlanarPeriodPropagator propagates one period with the state transition matrix and
 * can reuse the result for a bit-identical input. run first corrects the seed with a phase row and
 * an x0 pin, then repeats predictor, Newton with a backtracking line search, and a fresh tangent.
 * The 6×5 systems are solved by SVD least squares. History grows parallel per-member lists whose
 * entry 0 is the seed, and PAL_ROWS turns the ending PalRow into status, cause and message texts.
 */
#include "core/periodic/planar_pal.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <Eigen/SVD>

#include "core/restricted/cr3bp.hpp"
#include "core/restricted/cr3bp_propagation.hpp"

namespace orvik {

namespace {

// Passed to propagate_cr3bp_stm for each one-period propagation.
constexpr std::uint64_t STEP_BUDGET = 500000;
// A singular value counts toward the rank only if it is larger than this fraction of the largest
// one.
constexpr double RANK_RATIO = 1e-8;
constexpr double REGULARISATION = 1e-8;
// The period column is the vector field times 10, so a solved period correction of 0.01 changes T
// by 0.1.
constexpr double PERIOD_SCALE = 10.0;
constexpr double SMALLEST_STEP = 1e-5;
// The line search tries α = 1, 1/2, …, down to 2^−15.
constexpr std::uint64_t LINE_SEARCH_TRIALS = 16;

struct RowTexts {
    const char* status;
    const char* cause;
    const char* message;
};

// Indexed by static_cast<size_t>(PalRow), so the row order must follow the enumerator values.
constexpr RowTexts PAL_ROWS[7] = {
    {"converged", "none", "平面全周期 PAL 完成"},
    {"max_iterations", "max_iterations_reached", "平面全周期 PAL 达到最大迭代次数"},
    {"stagnated", "stagnation_detected", "平面全周期 PAL 步长耗尽或线搜索停滞"},
    {"failed", "singular_jacobian", "平面全周期 PAL 增广 Jacobian 秩不足"},
    {"failed", "integration_failed", "平面全周期 PAL 的 CR3BP STM 传播失败"},
    {"infeasible", "invalid_period", "平面全周期 PAL 得到非正周期"},
    {"failed", "invalid_input", "平面全周期 PAL 输入无效"},
};

// Rebuilds a spatial state with z = vz = 0; the unknowns' vx and vy are x[2] and x[3].
State6 planar_state(const PlanarVector& x) { return {x[0], x[1], 0.0, x[2], x[3], 0.0}; }

// (vx, vy, ax, ay) at a 6-state, from the shared CR3BP field (z = 0 gives the planar distances).
std::array<double, 4> planar_field(double mu, const State6& s) {
    State6 ds;
    cr3bp_rhs(mu, std::span<const double, 6>(s), std::span<double, 6>(ds));
    return {ds[0], ds[1], ds[3], ds[4]};
}

double largest_magnitude(std::span<const double> values) {
    double largest = 0.0;
    for (double v : values)
        if (std::abs(v) > largest) largest = std::abs(v);
    return largest;
}

// tolerance ≥ every |r_k|; a NaN residual (or tolerance) never passes.
bool within(double tolerance, std::span<const double> residuals) {
    for (double r : residuals)
        if (!(tolerance >= std::abs(r))) return false;
    return true;
}

double euclidean_norm(std::span<const double> values) {
    double sum = 0.0;
    for (double v : values) sum = sum + v * v;
    return std::sqrt(sum);
}

template <std::size_t R, std::size_t C>
bool all_finite(const std::array<std::array<double, C>, R>& m) {
    for (const auto& row : m)
        for (double v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

template <std::size_t R, std::size_t C>
Eigen::Matrix<double, int(R), int(C)> to_eigen(const std::array<std::array<double, C>, R>& m) {
    Eigen::Matrix<double, int(R), int(C)> out;
    for (std::size_t i = 0; i < R; ++i)
        for (std::size_t j = 0; j < C; ++j) out(Eigen::Index(i), Eigen::Index(j)) = m[i][j];
    return out;
}

template <class Sigma>
std::uint64_t rank_of(const Sigma& sigma) {
    std::uint64_t rank = 0;
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        if (sigma[i] > RANK_RATIO * sigma[0]) ++rank;
    return rank;
}

// Rows 0–3 of both systems: [Φp − I | period column].
template <std::size_t R>
void fill_periodicity_rows(std::array<std::array<double, 5>, R>& m, const PlanarPeriodStm& p) {
    for (std::size_t i = 0; i < 4; ++i) {
        // p.block already holds Φ − I, since the identity is subtracted during propagation.
        for (std::size_t j = 0; j < 4; ++j) m[i][j] = p.block[i][j];
        m[i][4] = p.period_column[i];
    }
}

void fill_phase_row(std::array<double, 5>& row, const PlanarPhase& phase) {
    for (std::size_t j = 0; j < 4; ++j) row[j] = phase.unit_row[j];
    // The phase condition has no period dependence in these systems, so its period entry is zero.
    row[4] = 0.0;
}

double closure_error(const PlanarVector& x, const State6& end) {
    // z and vz start at zero, so their end values are the out-of-plane closure error in full.
    const double differences[6] = {end[0] - x[0], end[1] - x[1], end[2], end[3] - x[2], end[4] - x[3], end[5]};
    return largest_magnitude(differences);
}

// Every push appends to all ten lists together, keeping their indices aligned with accepted
// members.
struct History {
    PlanarPalRustResult lists;

    void push(const State6& state, double period, double closure, std::uint64_t iterations,
              std::uint64_t tangent_rank, double tangent_condition, std::uint64_t augmented_rank,
              double augmented_condition, double step, double drift) {
        lists.states.push_back(state);
        lists.periods.push_back(period);
        lists.closure_errors.push_back(closure);
        lists.newton_iterations.push_back(iterations);
        lists.tangent_system_ranks.push_back(tangent_rank);
        lists.tangent_system_conditions.push_back(tangent_condition);
        lists.augmented_system_ranks.push_back(augmented_rank);
        lists.augmented_system_conditions.push_back(augmented_condition);
        lists.step_sizes.push_back(step);
        lists.jacobi_drifts.push_back(drift);
    }

    PlanarPalRustResult build(PalRow row, std::uint64_t steps, double step_size) {
        const RowTexts& texts = PAL_ROWS[static_cast<std::size_t>(row)];
        lists.status = texts.status;
        lists.cause = texts.cause;
        lists.message = texts.message;
        lists.steps = steps;
        lists.step_size = step_size;
        // The lists are moved out, so a History can be built only once.
        return std::move(lists);
    }
};

PlanarPalRustResult run(PlanarPeriodPropagator& propagate, const State6& seed_state, double seed_period,
                        std::uint64_t n_orbits, double step_size, const std::string& initial_direction,
                        const PlanarPalOptions& options) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double mu = propagate.mu();
    History history;
    // The seed is recorded first, with infinite closure, so even an early failure returns one
    // entry.
    history.push(seed_state, seed_period, std::numeric_limits<double>::infinity(), 0, 0, nan, 0, nan, step_size, nan);
    auto seed_end = [&](PalRow row) { return history.build(row, 0, step_size); };

    double sigma;
    if (initial_direction == "increase-x0") sigma = 1.0;
    else if (initial_direction == "decrease-x0") sigma = -1.0;
    else return seed_end(PalRow::InvalidInput);
    // With no iterations allowed, the run ends before any propagation.
    if (options.max_iterations == 0) return seed_end(PalRow::IterationLimit);

    // Seed stage: x held at its seed value, the phase measured against the seed itself.
    PlanarVector x = planar_unknowns(seed_state, seed_period);
    const PlanarVector x_s = x;
    double seed_closure = 0.0;
    // Six residuals: four periodicity rows, the phase measured against the seed, and x0 pinned to
    // its seed value. m[5] is the derivative of that pin.
    for (std::uint64_t i = 0;;) {
        auto p = propagate(x);
        if (!p) return seed_end(p.error());
        auto phase = planar_cr3bp_vector_field(mu, x, x_s);
        if (!phase) return seed_end(PalRow::RankDeficient);
        const std::array<double, 6> r = {p->residual[0], p->residual[1], p->residual[2], p->residual[3],
                                         phase->residual, x[0] - x_s[0]};
        // Residuals are checked before each update.
        if (within(options.tolerance, r)) {
            seed_closure = closure_error(x, p->final_state);
            break;
        }
        AugmentedMatrix m;
        fill_periodicity_rows(m, *p);
        fill_phase_row(m[4], *phase);
        m[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
        auto delta = svd_solve_bordered(m, r);
        if (!delta) return seed_end(PalRow::RankDeficient);
        for (std::size_t k = 0; k < 4; ++k) x[k] = x[k] + delta->delta[k];
        x[4] = x[4] + PERIOD_SCALE * delta->delta[4];
        // The limit is tested right after an update and before that update is checked. With
        // max_iterations = 1 the loop checks once, updates once, and ends.
        if (++i == options.max_iterations) return seed_end(PalRow::IterationLimit);
    }
    // The tangent and a ds = 0 evaluation of the augmented system give the seed's condition
    // numbers and Jacobi drift.
    auto first = compute_planar_tangent(propagate, x);
    if (!first) return seed_end(first.error());
    auto seed_system = evaluate_augmented_system(propagate, x, x, first->tangent, 0.0);
    if (!seed_system) return seed_end(seed_system.error());
    history.lists.states[0] = planar_state(x);
    history.lists.periods[0] = x[4];
    history.lists.closure_errors[0] = seed_closure;
    // The stored ranks are the values the preceding rank checks require: exactly 4 for the tangent
    // system and at least 5 for the augmented one.
    history.lists.tangent_system_ranks[0] = 4;
    history.lists.tangent_system_conditions[0] = first->condition;
    history.lists.augmented_system_ranks[0] = 5;
    history.lists.augmented_system_conditions[0] = seed_system->condition;
    history.lists.jacobi_drifts[0] = seed_system->jacobi_drift;
    PlanarVector t = first->tangent;
    // Orients the tangent so x0 moves in the requested direction.
    if (sigma * t[0] < 0.0)
        for (double& v : t) v = -v;

    // Continuation stage.
    double ds = step_size;
    std::uint64_t k = 0;
    // The step count is the number of members accepted after the seed.
    auto end = [&](PalRow row) { return history.build(row, history.lists.periods.size() - 1, ds); };
    // With n_orbits = 0, the run returns Complete with only the corrected seed.
    while (k != n_orbits) {
        PlanarVector y;
        for (std::size_t j = 0; j < 4; ++j) y[j] = x[j] + ds * t[j];
        // The period moves by 10·ds·t[4], which undoes the scaling in the arclength residual and
        // makes the predictor's arclength residual ds·|t|² − ds = 0.
        y[4] = x[4] + PERIOD_SCALE * ds * t[4];
        std::optional<AugmentedSystem> accepted;
        std::uint64_t iterations = 0;
        // The recorded iteration count is the number of checks, including the one that passed.
        for (std::uint64_t i = 1; i <= options.max_iterations; ++i) {
            auto e = evaluate_augmented_system(propagate, y, x, t, ds);
            if (!e) return end(e.error());
            if (within(options.tolerance, e->residuals)) {
                accepted = *e;
                iterations = i;
                break;
            }
            auto delta = svd_solve_bordered(e->matrix, e->residuals);
            if (!delta) return end(PalRow::RankDeficient);
            const double rho0 = euclidean_norm(e->residuals);
            bool decreased = false;
            double alpha = 1.0;
            // A failed evaluation counts as no decrease. A trial with a non-positive period is
            // skipped without being propagated.
            for (std::uint64_t p = 0; p < LINE_SEARCH_TRIALS && !decreased; ++p, alpha = alpha * 0.5) {
                PlanarVector trial;
                for (std::size_t j = 0; j < 4; ++j) trial[j] = y[j] + alpha * delta->delta[j];
                trial[4] = y[4] + PERIOD_SCALE * alpha * delta->delta[4];
                if (trial[4] <= 0.0) continue;
                auto te = evaluate_augmented_system(propagate, trial, x, t, ds);
                if (te && euclidean_norm(te->residuals) < rho0) {
                    y = trial;
                    decreased = true;
                }
            }
            // A line search without any decrease ends the whole run; it does not shrink ds.
            if (!decreased) return end(PalRow::Stagnation);
        }
        // Running out of Newton iterations halves ds and retries from the same x and t. From 0.01,
        // the ninth halving gives about 1.95e-5 and the tenth about 9.8e-6, which ends the run. ds
        // is never enlarged again.
        if (!accepted) {
            ds = ds / 2.0;
            if (ds < SMALLEST_STEP) return end(PalRow::Stagnation);
            continue;
        }
        auto next = compute_planar_tangent(propagate, y);
        if (!next) return end(next.error());
        PlanarVector t_next = next->tangent;
        double dot = 0.0;
        // Keeps the new tangent pointing the same way as the last one, using all five components.
        for (std::size_t j = 0; j < 5; ++j) dot = dot + t_next[j] * t[j];
        if (dot < 0.0)
            for (double& v : t_next) v = -v;
        history.push(planar_state(y), y[4], accepted->closure_error, iterations, 4, next->condition, 5,
                     accepted->condition, ds, accepted->jacobi_drift);
        x = y;
        t = t_next;
        ++k;
    }
    return end(PalRow::Complete);
}

}  // namespace

PlanarVector planar_unknowns(const State6& state, double period) {
    return {state[0], state[1], state[3], state[4], period};
}

Result<PlanarPeriodStm, PlanarPalError> propagate_planar_period_stm(double mu, const PlanarVector& x,
                                                                   const PlanarPalOptions& options) {
    const double period = x[4];
    // A non-positive period is rejected before any integration.
    if (period <= 0.0) return fail(PalRow::NonPositivePeriod);
    const double t_eval[1] = {period};
    // Holds the last recorded row: 6 state entries plus 36 matrix entries. A NaN time means
    // nothing was recorded.
    LastRecord<42> last;
    auto run = propagate_cr3bp_stm(mu, 0.0, period, t_eval, planar_state(x), options.rtol, options.atol,
                                   options.max_step, STEP_BUDGET, last);
    if (!run || std::isnan(last.time)) return fail(PalRow::PropagationFailed);

    PlanarPeriodStm out;
    for (std::size_t i = 0; i < 6; ++i) out.final_state[i] = last.y[i];
    constexpr std::size_t PLANAR[4] = {0, 1, 3, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        out.residual[i] = last.y[PLANAR[i]] - x[i];
        for (std::size_t j = 0; j < 4; ++j)
            out.block[i][j] = last.y[6 + 6 * PLANAR[i] + PLANAR[j]] - (i == j ? 1.0 : 0.0);
    }
    const auto f = planar_field(mu, out.final_state);
    // The derivative of the final state with respect to the period is the field there, scaled to
    // match the period's correction units.
    for (std::size_t i = 0; i < 4; ++i) out.period_column[i] = PERIOD_SCALE * f[i];
    return out;
}

Result<PlanarPeriodStm, PlanarPalError> PlanarPeriodPropagator::operator()(const PlanarVector& x) {
    std::array<std::uint64_t, 5> key;
    // The key uses bit patterns, so +0.0 and −0.0 count as different inputs. A cached failure is
    // returned again just like a success.
    for (std::size_t i = 0; i < 5; ++i) key[i] = std::bit_cast<std::uint64_t>(x[i]);
    if (memo_ && key_ == key) return last_;
    // Counts only real propagations; cache hits do not increase it.
    ++propagations_;
    last_ = propagate_planar_period_stm(mu_, x, options_);
    key_ = key;
    return last_;
}

Result<PlanarPhase, PlanarPalError> planar_cr3bp_vector_field(double mu, const PlanarVector& y,
                                                              const PlanarVector& x_ref) {
    // The field is taken at x_ref, not y. At an equilibrium it is zero, and the function reports
    // rank deficiency.
    const auto f = planar_field(mu, planar_state(x_ref));
    const double q = f[0] * f[0] + f[1] * f[1] + f[2] * f[2] + f[3] * f[3];
    if (q == 0.0) return fail(PalRow::RankDeficient);
    const double norm = std::sqrt(q);
    double dot = 0.0;
    for (std::size_t i = 0; i < 4; ++i) dot = dot + (y[i] - x_ref[i]) * f[i];
    PlanarPhase out{dot / norm, {}};
    for (std::size_t i = 0; i < 4; ++i) out.unit_row[i] = f[i] / norm;
    return out;
}

Result<BorderedSolve, PlanarPalError> svd_solve_bordered(const AugmentedMatrix& a, const std::array<double, 6>& r) {
    // A NaN or infinite entry would make the decomposition meaningless: count it as rank deficient.
    if (!all_finite(a)) return fail(PalRow::RankDeficient);
    const Eigen::JacobiSVD<Eigen::Matrix<double, 6, 5>> svd(to_eigen(a), Eigen::ComputeFullU | Eigen::ComputeFullV);
    const auto& sigma = svd.singularValues();
    const std::uint64_t rank = rank_of(sigma);
    if (rank < 5) return fail(PalRow::RankDeficient);
    const auto& u = svd.matrixU();
    const auto& v = svd.matrixV();
    std::array<double, 5> sum{};
    for (Eigen::Index i = 0; i < 5; ++i) {
        if (!(sigma[i] > RANK_RATIO * sigma[0])) continue;
        double projection = 0.0;
        for (Eigen::Index row = 0; row < 6; ++row) projection = projection + u(row, i) * r[row];
        const double s2 = sigma[i] * sigma[i];
        // This is σ/(σ²(1 + 1e-8)), that is about 1/σ with very slight damping. The resulting
        // delta = −VΣ⁺Uᵀr is the least-squares Newton step.
        const double coefficient = projection * sigma[i] / (s2 + REGULARISATION * s2);
        for (Eigen::Index j = 0; j < 5; ++j) sum[j] = sum[j] + v(j, i) * coefficient;
    }
    // The condition number is the largest singular value over the smallest of the five.
    BorderedSolve out{{}, rank, sigma[0] / sigma[4]};
    for (std::size_t j = 0; j < 5; ++j) out.delta[j] = -sum[j];
    return out;
}

Result<AugmentedSystem, PlanarPalError> evaluate_augmented_system(PlanarPeriodPropagator& propagate,
                                                                  const PlanarVector& y, const PlanarVector& x_ref,
                                                                  const PlanarVector& t, double ds) {
    auto p = propagate(y);
    if (!p) return fail(p.error());
    auto phase = planar_cr3bp_vector_field(propagate.mu(), y, x_ref);
    if (!phase) return fail(phase.error());
    AugmentedSystem out;
    fill_periodicity_rows(out.matrix, *p);
    fill_phase_row(out.matrix[4], *phase);
    // The tangent row is unscaled, while the period residual below divides by PERIOD_SCALE, which
    // matches the 10× period update.
    out.matrix[5] = t;
    if (!all_finite(out.matrix)) return fail(PalRow::RankDeficient);
    // Only singular values are needed here, so U and V are not computed.
    const Eigen::JacobiSVD<Eigen::Matrix<double, 6, 5>> svd(to_eigen(out.matrix));
    const auto& sigma = svd.singularValues();
    if (rank_of(sigma) < 5) return fail(PalRow::RankDeficient);
    double arclength = 0.0;
    for (std::size_t i = 0; i < 4; ++i) arclength = arclength + (y[i] - x_ref[i]) * t[i];
    arclength = arclength + ((y[4] - x_ref[4]) / PERIOD_SCALE) * t[4] - ds;
    out.residuals = {p->residual[0], p->residual[1], p->residual[2], p->residual[3], phase->residual, arclength};
    out.condition = sigma[0] / sigma[4];
    out.closure_error = closure_error(y, p->final_state);
    const double mu = propagate.mu();
    out.jacobi_drift =
        std::abs(floored_jacobi_constant(mu, p->final_state) - floored_jacobi_constant(mu, planar_state(y)));
    return out;
}

Result<PlanarTangent, PlanarPalError> compute_planar_tangent(PlanarPeriodPropagator& propagate,
                                                             const PlanarVector& y) {
    auto p = propagate(y);
    if (!p) return fail(p.error());
    // The phase is taken at y against itself; only its row is used, and its zero residual is not.
    auto phase = planar_cr3bp_vector_field(propagate.mu(), y, y);
    if (!phase) return fail(phase.error());
    std::array<std::array<double, 5>, 5> m;
    fill_periodicity_rows(m, *p);
    fill_phase_row(m[4], *phase);
    if (!all_finite(m)) return fail(PalRow::RankDeficient);
    const Eigen::JacobiSVD<Eigen::Matrix<double, 5, 5>> svd(to_eigen(m), Eigen::ComputeFullV);
    const auto& sigma = svd.singularValues();
    // A tangent exists only when the 5×5 system has exactly a one-dimensional null space. The last
    // right singular vector is then normalised into the tangent.
    if (rank_of(sigma) != 4) return fail(PalRow::RankDeficient);
    const auto& v = svd.matrixV();
    double squares = 0.0;
    for (Eigen::Index j = 0; j < 5; ++j) squares = squares + v(j, 4) * v(j, 4);
    const double norm = std::sqrt(squares);
    PlanarTangent out{{}, sigma[0] / sigma[3]};
    for (Eigen::Index j = 0; j < 5; ++j) out.tangent[static_cast<std::size_t>(j)] = v(j, 4) / norm;
    return out;
}

double floored_jacobi_constant(double mu, const State6& s) {
    const Cr3bpPrimaries p(mu, s[0], s[1], s[2]);
    // 2Ω − v², with r1 and r2 taken from Cr3bpPrimaries at the state's position.
    return s[0] * s[0] + s[1] * s[1] + 2.0 * (1.0 - mu) / p.r1 + 2.0 * mu / p.r2 -
           (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
}

PlanarPalRustResult planar_full_period_pal(double mu, const State6& seed_state, double seed_period,
                                           std::uint64_t n_orbits, double step_size,
                                           const std::string& initial_direction, const PlanarPalOptions& options) {
    PlanarPeriodPropagator propagate(mu, options);
    return run(propagate, seed_state, seed_period, n_orbits, step_size, initial_direction, options);
}

PlanarPalRustResult planar_full_period_pal(double mu, const State6& seed_state, double seed_period,
                                           std::uint64_t n_orbits, double step_size,
                                           const std::string& initial_direction, const PlanarPalOptions& options,
                                           bool memo, std::uint64_t& propagations) {
    // Same as the first overload, but with an explicit memo switch. It also reports how many real
    // propagations were made.
    PlanarPeriodPropagator propagate(mu, options, memo);
    auto result = run(propagate, seed_state, seed_period, n_orbits, step_size, initial_direction, options);
    propagations = propagate.propagations();
    return result;
}

}  // namespace orvik
