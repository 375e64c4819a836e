#include "core/correction/multiple_shooting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/forces/evaluate.hpp"
#include "core/propagation/stm_propagation.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"
#include "core/support/small_linalg.hpp"
#include "core/support/stderr_line.hpp"

namespace orvik {

using forces::State6;

namespace shooting {

namespace {

constexpr std::size_t MAX_BLOCK = 7;  // six state unknowns and one time per node

// The unknowns of node j in the order of its block: the six state components when the node is
// free, then its time with var_time. Returns their count.
std::size_t node_unknowns(const Jacobian& jac, std::size_t j, std::array<std::size_t, MAX_BLOCK>& col) {
    std::size_t n = 0;
    if (jac.free_index[j])
        for (std::size_t b = 0; b < 6; ++b) col[n++] = 6 * *jac.free_index[j] + b;
    if (jac.var_time) col[n++] = 6 * jac.n_free + j;
    return n;
}

// Segment i's six rows of J into `out` (row stride `stride`, zero-filled by the caller): the
// unknowns of node i from column 0, those of node i+1 from column p.
void write_segment_rows(const Jacobian& jac, std::size_t i, std::size_t p, double* out, std::size_t stride) {
    const SegmentRows& s = jac.segments[i];
    for (std::size_t a = 0; a < 6; ++a) {
        double* row = out + a * stride;
        std::size_t c = 0;
        if (jac.free_index[i])
            for (; c < 6; ++c) row[c] = s.w_phi[6 * a + c];
        if (jac.var_time) row[c] = s.t_start[a];
        std::size_t c1 = p;
        if (jac.free_index[i + 1]) {
            row[c1 + a] = -jac.weight[a];
            c1 += 6;
        }
        if (jac.var_time) row[c1] = s.t_end[a];
    }
}

// f(row, column, value) for every entry of J that a segment sets, segment by segment, each row's
// entries in the order of the unknowns of node i, then of node i+1.
template <class F>
void for_each_entry(const Jacobian& jac, F&& f) {
    std::array<std::size_t, MAX_BLOCK> col0{}, col1{};
    for (std::size_t i = 0; i < jac.segments.size(); ++i) {
        const std::size_t p = node_unknowns(jac, i, col0);
        const std::size_t q = node_unknowns(jac, i + 1, col1);
        std::array<double, 6 * 2 * MAX_BLOCK> rows{};
        write_segment_rows(jac, i, p, rows.data(), p + q);
        for (std::size_t a = 0; a < 6; ++a)
            for (std::size_t c = 0; c < p + q; ++c) f(6 * i + a, c < p ? col0[c] : col1[c - p], rows[a * (p + q) + c]);
    }
}

}  // namespace

std::vector<double> column_norms(const Jacobian& jac) {
    std::vector<double> sq(jac.cols(), 0.0);
    for_each_entry(jac, [&](std::size_t, std::size_t col, double v) { sq[col] = sq[col] + v * v; });
    for (double& v : sq) v = std::sqrt(v);
    return sq;
}

std::vector<double> damped_step(const Jacobian& jac, std::span<const double> r, std::span<const double> d,
                                double lambda) {
    constexpr std::size_t WIDTH = 2 * MAX_BLOCK + 1;
    // Node j's rows of the triangular factor: its p unknowns, the q of node j+1, the right-hand side.
    struct Block {
        std::array<std::size_t, MAX_BLOCK> col{};
        std::size_t p = 0;
        std::size_t q = 0;
        std::array<double, MAX_BLOCK * WIDTH> r{};
    };
    const std::size_t n_nodes = jac.free_index.size();
    const double root = std::sqrt(lambda);
    std::vector<Block> blocks(n_nodes);
    // What node j's unknowns still carry from the rows of the previous node: p rows of p + 1.
    std::array<double, MAX_BLOCK * (MAX_BLOCK + 1)> carry{};
    std::size_t carry_rows = 0;
    for (std::size_t j = 0; j < n_nodes; ++j) {
        Block& b = blocks[j];
        b.p = node_unknowns(jac, j, b.col);
        std::array<std::size_t, MAX_BLOCK> next{};
        b.q = j + 1 < n_nodes ? node_unknowns(jac, j + 1, next) : 0;
        const std::size_t p = b.p, q = b.q, w = p + q + 1;
        // The stack to triangularise: the carried rows, the damping rows √λ·d of node j, segment j.
        std::array<double, (2 * MAX_BLOCK + 6) * WIDTH> work{};
        std::size_t rows = 0;
        for (std::size_t c = 0; c < carry_rows; ++c, ++rows) {
            std::copy_n(&carry[c * (p + 1)], p, &work[rows * w]);
            work[rows * w + p + q] = carry[c * (p + 1) + p];
        }
        for (std::size_t k = 0; k < p; ++k, ++rows) work[rows * w + k] = root * d[b.col[k]];
        if (j + 1 < n_nodes) {
            write_segment_rows(jac, j, p, &work[rows * w], w);
            for (std::size_t a = 0; a < 6; ++a) work[(rows + a) * w + p + q] = -r[6 * j + a];
            rows += 6;
        }
        householder_triangularise(std::span<double>(work.data(), rows * w), rows, w, p + q);
        std::copy_n(work.begin(), p * w, b.r.begin());
        carry.fill(0.0);
        for (std::size_t c = 0; c < q && p + c < rows; ++c)
            std::copy_n(&work[(p + c) * w + p], q + 1, &carry[c * (q + 1)]);
        carry_rows = q;
    }
    std::vector<double> delta(jac.cols(), 0.0);
    std::array<double, MAX_BLOCK> x_next{};
    for (std::size_t j = n_nodes; j-- > 0;) {
        const Block& b = blocks[j];
        const std::size_t p = b.p, q = b.q, w = p + q + 1;
        std::array<double, MAX_BLOCK> x{};
        for (std::size_t k = p; k-- > 0;) {
            const double* row = &b.r[k * w];
            double s = row[p + q];
            for (std::size_t l = k + 1; l < p; ++l) s = s - row[l] * x[l];
            for (std::size_t l = 0; l < q; ++l) s = s - row[p + l] * x_next[l];
            if (row[k] != 0.0) x[k] = s / row[k];
        }
        for (std::size_t k = 0; k < p; ++k) delta[b.col[k]] = x[k];
        x_next = x;
    }
    return delta;
}

std::vector<double> jacobian_times(const Jacobian& jac, std::span<const double> v) {
    std::vector<double> out(6 * jac.segments.size(), 0.0);
    for_each_entry(jac, [&](std::size_t row, std::size_t col, double value) { out[row] = out[row] + value * v[col]; });
    return out;
}

namespace {

double scaled_length(std::span<const double> delta, std::span<const double> d) {
    double s = 0.0;
    for (std::size_t c = 0; c < delta.size(); ++c) s = s + (d[c] * delta[c]) * (d[c] * delta[c]);
    return std::sqrt(s);
}

constexpr double LAMBDA_BRACKET = 100.0;
constexpr int LAMBDA_BISECTIONS = 12;

}  // namespace

namespace {

TrustStep step_at(const Jacobian& jac, std::span<const double> r, std::span<const double> d, double lambda) {
    TrustStep s{damped_step(jac, r, d, lambda), lambda, 0.0};
    s.length = scaled_length(s.delta, d);
    return s;
}

}  // namespace

TrustStep gauss_newton_step(const Jacobian& jac, std::span<const double> r, std::span<const double> d) {
    TrustStep s = step_at(jac, r, d, LAMBDA_GAUSS_NEWTON);
    s.lambda = 0.0;
    return s;
}

TrustStep trust_region_step(const Jacobian& jac, std::span<const double> r, std::span<const double> d, double radius,
                            double lambda_hint, const TrustStep& gauss_newton) {
    // Also a NaN length: nothing to search.
    if (!(gauss_newton.length > radius)) return gauss_newton;
    auto step = [&](double lambda) { return step_at(jac, r, d, lambda); };
    // |D·δ(λ)| falls as λ grows: bracket the radius by factors of 100, then bisect log λ, keeping
    // the upper end, whose step lies within the region.
    double lo = LAMBDA_GAUSS_NEWTON;
    TrustStep hi = step(std::max(lambda_hint, LAMBDA_GAUSS_NEWTON));
    while (hi.length > radius) {
        lo = hi.lambda;
        hi = step(hi.lambda * LAMBDA_BRACKET);
    }
    for (int b = 0; b < LAMBDA_BISECTIONS; ++b) {
        TrustStep mid = step(std::sqrt(lo * hi.lambda));
        if (mid.length > radius)
            lo = mid.lambda;
        else
            hi = std::move(mid);
    }
    return hi;
}

}  // namespace shooting

namespace {

constexpr std::uint64_t SEGMENT_MAX_STEPS = 500000;
constexpr double STALL_IMPROVEMENT = 5e-4;
constexpr std::uint64_t STALL_PASSES = 5;
constexpr int MAX_TRIALS = 20;

// The trust radius after a trial whose actual reduction of the sum of squares was `ratio` times
// the predicted one (NaN or −inf for a rejected point): a quarter of the step after a rejection,
// the step itself after a poor prediction, and at least twice the step after a fair one.
double next_radius(double radius, const shooting::TrustStep& step, double ratio) {
    if (!(ratio > 0.0)) return 0.25 * std::min(radius, step.length);
    if (ratio < 0.25) return std::min(radius, step.length);
    return std::max(radius, 2.0 * step.length);
}

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

struct ShootingSegment {
    std::array<double, 36> stm{};
    State6 final_state{};
    State6 f_start{};  // (start velocity, start acceleration)
    State6 f_end{};    // (end velocity, end acceleration)
};

// The residuals and their maxima; a NaN component makes its maxima NaN, so that such a point is
// neither converged nor an improvement, and is reported as such.
struct Residuals {
    std::vector<double> r;
    double res = 0.0;
    double pos_res = 0.0;
    double vel_res = 0.0;
    double sumsq = 0.0;
};

double max_abs(double running, double value) {
    return std::isnan(running) || std::isnan(value) ? std::numeric_limits<double>::quiet_NaN()
                                                    : std::fmax(running, std::fabs(value));
}

Residuals continuity_residuals(std::span<const State6> finals, std::span<const State6> states, double vel_weight) {
    Residuals out;
    out.r.resize(6 * finals.size());
    for (std::size_t i = 0; i < finals.size(); ++i)
        for (std::size_t c = 0; c < 6; ++c) {
            const double diff = finals[i][c] - states[i + 1][c];
            const double value = c < 3 ? diff : diff * vel_weight;
            out.r[6 * i + c] = value;
            out.sumsq = out.sumsq + value * value;
            out.res = max_abs(out.res, value);
            double& unweighted = c < 3 ? out.pos_res : out.vel_res;
            unweighted = max_abs(unweighted, diff);
        }
    return out;
}

struct Problem {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;
    const MultipleShootingSettings& settings;

    // The propagation of segment i with its STM, keeping the last output only.
    Result<propagation::LastRecord<42>> propagate(std::size_t i, std::span<const double> t,
                                                  std::span<const State6> x) const {
        const double t0 = t[i];
        const double t1 = t[i + 1];
        // A segment that does not run forwards records its start only; said at once, as the
        // propagation itself would say it after its checks.
        if (std::isfinite(t0) && std::isfinite(t1) && !(t1 > t0))
            return fail("output length mismatch: got 1 time points, expected 2");
        const std::array<double, 2> t_eval{t0, t1};
        propagation::LastRecord<42> last;
        auto run = propagation::propagate_compiled_stm_no_sens(forces, observer, {t0, t1}, t_eval, x[i],
                                                               settings.rtol, 0.1 * settings.rtol, settings.max_step,
                                                               SEGMENT_MAX_STEPS, settings.method, last);
        if (!run) return fail(std::move(run.error()));
        if (last.count == 0) return fail("empty propagation result");
        return last;
    }

    Result<ShootingSegment> segment(std::size_t i, std::span<const double> t, std::span<const State6> x) const {
        auto last = propagate(i, t, x);
        if (!last) return fail(std::move(last.error()));
        ShootingSegment s;
        std::copy_n(last->y.begin(), 6, s.final_state.begin());
        std::copy_n(last->y.begin() + 6, 36, s.stm.begin());
        auto a0 = forces::total_acceleration_and_jacobian(forces, t[i], x[i], observer);
        if (!a0) return fail(std::move(a0.error()));
        auto a1 = forces::total_acceleration_and_jacobian(forces, t[i + 1], s.final_state, observer);
        if (!a1) return fail(std::move(a1.error()));
        for (std::size_t c = 0; c < 3; ++c) {
            s.f_start[c] = x[i][3 + c];
            s.f_start[3 + c] = a0->a[c];
            s.f_end[c] = s.final_state[3 + c];
            s.f_end[3 + c] = a1->a[c];
        }
        return s;
    }

    Result<State6> trial(std::size_t i, std::span<const double> t, std::span<const State6> x) const {
        auto last = propagate(i, t, x);
        if (!last) return fail(std::move(last.error()));
        State6 out;
        std::copy_n(last->y.begin(), 6, out.begin());
        return out;
    }
};

// The trial point current + δ: the states of the free nodes and, with var_time, all times.
void trial_point(std::span<const double> delta, std::span<const double> times, std::span<const State6> states,
                 std::span<const std::optional<std::size_t>> free_index, std::size_t n_free, bool var_time,
                 std::vector<double>& trial_times, std::vector<State6>& trial_states) {
    trial_times.assign(times.begin(), times.end());
    if (var_time)
        for (std::size_t j = 0; j < times.size(); ++j) trial_times[j] = delta[6 * n_free + j] + times[j];
    trial_states.assign(states.begin(), states.end());
    for (std::size_t j = 0; j < states.size(); ++j)
        if (free_index[j])
            for (std::size_t c = 0; c < 6; ++c) trial_states[j][c] = delta[6 * *free_index[j] + c] + states[j][c];
}

// |r + J·δ|², the sum of squares the linear model predicts for the step δ.
double model_sumsq(const shooting::Jacobian& jac, std::span<const double> r, std::span<const double> delta) {
    const std::vector<double> linear = shooting::jacobian_times(jac, delta);
    double sum = 0.0;
    for (std::size_t c = 0; c < linear.size(); ++c) sum = sum + (r[c] + linear[c]) * (r[c] + linear[c]);
    return sum;
}

shooting::Jacobian build_jacobian(const std::vector<std::optional<std::size_t>>& free_index, std::size_t n_free,
                                  const MultipleShootingSettings& settings, std::span<const ShootingSegment> segs) {
    shooting::Jacobian jac;
    jac.free_index = free_index;
    jac.n_free = n_free;
    jac.var_time = settings.var_time;
    const double w = settings.vel_weight;
    jac.weight = {1.0, 1.0, 1.0, w, w, w};
    jac.segments.resize(segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const ShootingSegment& s = segs[i];
        shooting::SegmentRows& rows = jac.segments[i];
        for (std::size_t a = 0; a < 6; ++a) {
            const double wa = jac.weight[a];
            double phi_f = 0.0;
            for (std::size_t b = 0; b < 6; ++b) {
                rows.w_phi[6 * a + b] = wa * s.stm[6 * a + b];
                phi_f = phi_f + s.stm[6 * a + b] * s.f_start[b];
            }
            // ∂r_i/∂t_i: moving t_i moves the start state along f_start, which Φ carries to the end.
            rows.t_start[a] = -wa * phi_f;
            rows.t_end[a] = wa * s.f_end[a];
        }
    }
    return jac;
}

MultipleShootingRustResult build_multiple_shooting_result(std::vector<double> times, std::vector<State6> states,
                                                          std::uint64_t iterations, double max_residual,
                                                          double position_residual, double velocity_residual,
                                                          std::vector<double> history, std::uint8_t row) {
    MultipleShootingRustResult out;
    out.t_patch = std::move(times);
    out.state_patch = std::move(states);
    out.status = SHOOTING_STATUS[row].status;
    out.cause = SHOOTING_STATUS[row].cause;
    out.message = SHOOTING_STATUS[row].message;
    out.iterations = iterations;
    out.max_residual = max_residual;
    out.position_residual = position_residual;
    out.velocity_residual = velocity_residual;
    out.residual_history = std::move(history);
    out.outcome_row = row;
    return out;
}

template <class T>
Result<std::vector<T>> first_failure_decides(std::vector<Result<T>> jobs) {
    std::vector<T> out;
    out.reserve(jobs.size());
    for (auto& job : jobs) {
        if (!job) return fail(std::move(job.error()));
        out.push_back(std::move(*job));
    }
    return out;
}

}  // namespace

Result<void> check_shooting_size(std::size_t n_nodes, std::size_t n_free, bool var_time) {
    const auto states = checked_mul(6, n_free);
    const auto total = states ? checked_add(*states, var_time ? n_nodes : 0) : std::nullopt;
    const std::size_t n_u = total.value_or(std::numeric_limits<std::size_t>::max());
    if (n_u > MULTIPLE_SHOOTING_MAX_UNKNOWNS)
        return fail(fill("multiple shooting system too large: {} unknowns, limit {}",
                         {std::to_string(n_u), std::to_string(MULTIPLE_SHOOTING_MAX_UNKNOWNS)}));
    return {};
}

Result<void> check_shooting_request(std::size_t n_nodes, const MultipleShootingSettings& settings) {
    const auto& mask = settings.fixed_node_mask;
    if (mask && mask->size() != n_nodes) return {};
    const std::size_t n_free = mask ? static_cast<std::size_t>(std::count(mask->begin(), mask->end(), false))
                                    : n_nodes - (settings.fix_first_node && n_nodes > 0 ? 1 : 0);
    return check_shooting_size(n_nodes, n_free, settings.var_time);
}

Result<MultipleShootingRustResult> multiple_shooting_correct(std::span<const forces::CompiledForce> forces,
                                                             std::string_view observer,
                                                             std::span<const double> t_patch,
                                                             std::span<const State6> state_patch,
                                                             const MultipleShootingSettings& settings) {
    const std::size_t n_nodes = t_patch.size();
    if (n_nodes < 2) return fail("need at least 2 patch points");
    if (state_patch.size() != n_nodes)
        return fail(fill("state_patch length {} != t_patch length {}",
                         {std::to_string(state_patch.size()), std::to_string(n_nodes)}));
    const auto& mask = settings.fixed_node_mask;
    if (mask && mask->size() != n_nodes)
        return fail(fill("fixed_node_mask length {} != n_nodes {}",
                         {std::to_string(mask->size()), std::to_string(n_nodes)}));
    std::vector<std::optional<std::size_t>> free_index(n_nodes);
    std::size_t n_free = 0;
    for (std::size_t j = 0; j < n_nodes; ++j) {
        const bool fixed = mask ? (*mask)[j] : (settings.fix_first_node && j == 0);
        if (!fixed) free_index[j] = n_free++;
    }
    if (mask && n_free == 0) return fail("all nodes fixed, no free variables");
    if (auto ok = check_shooting_size(n_nodes, n_free, settings.var_time); !ok) return fail(std::move(ok.error()));

    const spice::StrictEphemCacheScope strict;
    const Problem problem{forces, observer, settings};
    const bool parallel = settings.parallel;
    const std::size_t n_seg = n_nodes - 1;
    std::vector<double> times(t_patch.begin(), t_patch.end());
    std::vector<State6> states(state_patch.begin(), state_patch.end());

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first step is Gauss-Newton: the region starts unbounded.
    double radius = inf;
    double lambda = shooting::LAMBDA_GAUSS_NEWTON;
    std::uint64_t k = 0;
    std::uint64_t stalls = 0;
    double previous_sumsq = inf;
    std::vector<double> history;
    double pos_res = inf;
    double vel_res = inf;
    std::uint8_t row = SHOOTING_CONVERGED;
    auto verbose_line = [&](const std::string& line) {
        if (settings.verbose) write_stderr_line(line);
    };

    std::vector<double> scale_max(6 * n_free + (settings.var_time ? n_nodes : 0), 0.0);
    std::vector<double> scale(scale_max.size());
    std::vector<double> trial_times;
    std::vector<State6> trial_states;
    for (;;) {
        if (k >= settings.max_iter) {
            row = SHOOTING_MAX_ITERATIONS;
            break;
        }
        auto segs = first_failure_decides(map_indexed(n_seg, parallel, [&](std::size_t i) {
            return problem.segment(i, times, states);
        }));
        if (!segs) return fail(std::move(segs.error()));
        std::vector<State6> finals(n_seg);
        for (std::size_t i = 0; i < n_seg; ++i) finals[i] = (*segs)[i].final_state;
        const Residuals current = continuity_residuals(finals, states, settings.vel_weight);
        const double res = current.res;
        pos_res = current.pos_res;
        vel_res = current.vel_res;
        ++k;
        history.push_back(res);
        verbose_line(fill("Iteration {}: max_residual = {}", {std::to_string(k), fmt_exp(res, 2)}));
        if (settings.tolerance > res) {
            row = SHOOTING_CONVERGED;
            break;
        }
        // Progress is judged on the least-squares merit that the steps lower.
        if (k >= 2) {
            const double improvement = 1.0 - std::sqrt(current.sumsq / previous_sumsq);
            if (improvement < STALL_IMPROVEMENT) {
                if (++stalls >= STALL_PASSES) {
                    verbose_line(fill("Iteration {}: stalled (improvement {}%), stopping",
                                      {std::to_string(k), fmt_fixed(100.0 * improvement, 3)}));
                    row = SHOOTING_STAGNATED;
                    break;
                }
            } else {
                stalls = 0;
            }
        }
        previous_sumsq = current.sumsq;

        const shooting::Jacobian jac = build_jacobian(free_index, n_free, settings, *segs);
        // D: the largest column norms seen so far, which keeps the damping in the units of the
        // unknowns; a column that has always been zero keeps the weight 1.
        const std::vector<double> norms = shooting::column_norms(jac);
        for (std::size_t c = 0; c < norms.size(); ++c) scale_max[c] = std::fmax(scale_max[c], norms[c]);
        for (std::size_t c = 0; c < norms.size(); ++c) scale[c] = scale_max[c] > 0.0 ? scale_max[c] : 1.0;
        const shooting::TrustStep gauss_newton = shooting::gauss_newton_step(jac, current.r, scale);
        // The residuals at a point + δ (left in trial_times and trial_states); NaN maxima and sum
        // of squares, and no residual vector, when that point cannot be propagated.
        auto evaluate_trial = [&](std::span<const double> delta, std::span<const double> from_times,
                               std::span<const State6> from_states) {
            trial_point(delta, from_times, from_states, free_index, n_free, settings.var_time, trial_times,
                        trial_states);
            const bool finite = all_finite(trial_times) && std::all_of(trial_states.begin(), trial_states.end(),
                                                                       [](const State6& x) { return all_finite(x); });
            if (!finite) return Residuals{{}, nan, nan, nan, nan};
            auto finals = first_failure_decides(map_indexed(n_seg, parallel, [&](std::size_t i) {
                return problem.trial(i, trial_times, trial_states);
            }));
            if (!finals) return Residuals{{}, nan, nan, nan, nan};
            return continuity_residuals(*finals, trial_states, settings.vel_weight);
        };
        bool accepted = false;
        for (int t = 0; t < MAX_TRIALS && !accepted; ++t) {
            const shooting::TrustStep step =
                shooting::trust_region_step(jac, current.r, scale, radius, lambda, gauss_newton);
            if (step.lambda > 0.0) lambda = step.lambda;
            Residuals trial = evaluate_trial(step.delta, times, states);
            // A Gauss-Newton step that overshoots a curved valley (along-track in a Kepler arc)
            // lands near its floor: one more Gauss-Newton step from there, with the same J, often
            // reaches the solution, where damped steps would crawl along the floor for hundreds of
            // passes.
            if (step.lambda == 0.0 && !trial.r.empty() && !(trial.sumsq < current.sumsq)) {
                const shooting::TrustStep chord = shooting::gauss_newton_step(jac, trial.r, scale);
                const std::vector<double> from_times = trial_times;
                const std::vector<State6> from_states = trial_states;
                trial = evaluate_trial(chord.delta, from_times, from_states);
            }
            const double ratio =
                (current.sumsq - trial.sumsq) / (current.sumsq - model_sumsq(jac, current.r, step.delta));
            if (trial.sumsq < current.sumsq) {
                times.swap(trial_times);
                states.swap(trial_states);
                accepted = true;
            }
            radius = next_radius(radius, step, ratio);
        }
        if (!accepted) {
            verbose_line(fill("Iteration {}: line search stalled, stopping at residual {}",
                              {std::to_string(k), fmt_exp(res, 2)}));
            row = SHOOTING_STAGNATED;
            break;
        }
    }
    const double last = history.empty() ? inf : history.back();
    return build_multiple_shooting_result(std::move(times), std::move(states), k, last, pos_res, vel_res,
                                          std::move(history), row);
}

}  // namespace orvik
