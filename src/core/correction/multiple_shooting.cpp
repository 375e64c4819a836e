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
#include "core/support/finite.hpp"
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
// A trial segment may take this many times the steps its segment took from the current point, and
// at least TRIAL_MIN_STEPS: a trial point that would take far more (an arc through a body's centre,
// an escape) is rejected at that cost, not at the cost of the whole budget.
constexpr std::uint64_t TRIAL_STEP_FACTOR = 20;
constexpr std::uint64_t TRIAL_MIN_STEPS = 2000;
constexpr double STALL_IMPROVEMENT = 5e-4;
constexpr std::uint64_t STALL_PASSES = 5;
constexpr int MAX_TRIALS = 20;
// The Newton step is halved this many times before the trust region takes over.
constexpr int LINE_SEARCH_HALVINGS = 10;
// The trust region is slow when its residual has not halved in SLOW_PASSES passes (where it
// converges it does so faster: a 14-fold fall at least in every five passes, measured on
// 660 random two-body problems and on halo and NRHO arcs in the ephemeris model).
constexpr std::size_t SLOW_PASSES = 5;
constexpr double SLOW_FACTOR = 0.5;
// A change of the residuals below this share of the tolerance, or of the current residual, cannot
// change the outcome of a pass.
constexpr double NEGLIGIBLE_SHARE = 0.01;
// No node moves farther from its patch point than this multiple of the largest distance of a patch
// point from the observer: a correction that must go farther has found another trajectory, not
// the one the patch points describe.
constexpr double NODE_MOVE_BOUND = 2.0;

// The trust radius after a trial whose actual reduction of the sum of squares was `ratio` times
// the predicted one (NaN or −inf for a rejected point): a quarter of the step after a rejection,
// the step itself after a poor prediction, and at least twice the step after a fair one.
double next_radius(double radius, const shooting::TrustStep& step, double ratio) {
    if (!(ratio > 0.0)) return 0.25 * std::min(radius, step.length);
    if (ratio < 0.25) return std::min(radius, step.length);
    return std::max(radius, 2.0 * step.length);
}

struct ShootingSegment {
    std::array<double, 36> stm{};
    State6 final_state{};
    State6 f_start{};  // (start velocity, start acceleration)
    State6 f_end{};    // (end velocity, end acceleration)
    std::uint64_t steps = 0;  // step attempts of the propagation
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

struct Problem {
    std::span<const forces::CompiledForce> forces;
    std::string_view observer;
    const MultipleShootingSettings& settings;

    // The propagation of segment i with its STM, keeping the last output only.
    Result<propagation::LastRecord<42>> propagate(std::size_t i, std::span<const double> t, std::span<const State6> x,
                                                  std::uint64_t max_steps, std::uint64_t* steps = nullptr) const {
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
                                                               max_steps, settings.method, last);
        if (!run) return fail(std::move(run.error()));
        if (last.count == 0) return fail("empty propagation result");
        if (steps) *steps = run->n_steps;
        return last;
    }

    Result<ShootingSegment> segment(std::size_t i, std::span<const double> t, std::span<const State6> x) const {
        ShootingSegment s;
        auto last = propagate(i, t, x, SEGMENT_MAX_STEPS, &s.steps);
        if (!last) return fail(std::move(last.error()));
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

    // Every segment of the point (t, x), on the pool or in order; the lowest failing one decides.
    Result<std::vector<ShootingSegment>> evaluate(std::span<const double> t, std::span<const State6> x) const {
        return first_failure_decides(
            map_indexed(x.size() - 1, settings.parallel, [&](std::size_t i) { return segment(i, t, x); }));
    }

    Result<State6> trial(std::size_t i, std::span<const double> t, std::span<const State6> x,
                         std::uint64_t max_steps) const {
        auto last = propagate(i, t, x, max_steps);
        if (!last) return fail(std::move(last.error()));
        State6 out;
        std::copy_n(last->y.begin(), 6, out.begin());
        return out;
    }
};

// The trial point from + δ: the states of the free nodes and, with var_time, all times. The node
// times stay doubles, so a time correction loses up to half an ulp of the time (6e-8 s at ET 8e8,
// 5e-7 km of a LEO state); the free states take up what the times lost, through the state columns
// of J, so that the trial keeps the linear model of δ and the states end continuous at exactly the
// times returned. `state_jac` is J without its time columns, `state_scale` their D.
void trial_point(const shooting::Jacobian& jac, const shooting::Jacobian& state_jac, std::span<const double> state_scale,
                 double negligible, std::span<const double> delta, std::span<const double> times, std::span<const State6> states,
                 std::vector<double>& trial_times, std::vector<State6>& trial_states) {
    const std::size_t t_col = 6 * jac.n_free;
    trial_times.assign(times.begin(), times.end());
    trial_states.assign(states.begin(), states.end());
    for (std::size_t j = 0; j < states.size(); ++j)
        if (jac.free_index[j])
            for (std::size_t c = 0; c < 6; ++c) trial_states[j][c] = delta[6 * *jac.free_index[j] + c] + states[j][c];
    if (!jac.var_time) return;
    std::vector<double> lost(jac.cols(), 0.0);
    bool rounded = false;
    for (std::size_t j = 0; j < times.size(); ++j) {
        trial_times[j] = delta[t_col + j] + times[j];
        lost[t_col + j] = (trial_times[j] - times[j]) - delta[t_col + j];
        rounded = rounded || lost[t_col + j] != 0.0;
    }
    if (!rounded) return;
    // What the lost time moves the residuals by. Within `negligible` it cannot change the outcome
    // (at small epochs the loss is 1e-13 s), and the step is left as it is.
    const std::vector<double> moved = shooting::jacobian_times(jac, lost);
    const bool felt = std::any_of(moved.begin(), moved.end(), [&](double v) { return !(std::fabs(v) <= negligible); });
    if (!felt) return;
    const std::vector<double> take = shooting::damped_step(state_jac, moved, state_scale, shooting::LAMBDA_GAUSS_NEWTON);
    for (std::size_t j = 0; j < states.size(); ++j)
        if (jac.free_index[j])
            for (std::size_t c = 0; c < 6; ++c)
                trial_states[j][c] = trial_states[j][c] + take[6 * *jac.free_index[j] + c];
}

// Whether every node lies within `bound` of its patch point (positions).
bool within_bound(std::span<const State6> patch, std::span<const State6> nodes, double bound) {
    for (std::size_t j = 0; j < nodes.size(); ++j)
        if (!(std::hypot(nodes[j][0] - patch[j][0], nodes[j][1] - patch[j][1], nodes[j][2] - patch[j][2]) <= bound))
            return false;
    return true;
}

// |r + J·δ|², the sum of squares the linear model predicts for the step δ.
double model_sumsq(const shooting::Jacobian& jac, std::span<const double> r, std::span<const double> delta) {
    const std::vector<double> linear = shooting::jacobian_times(jac, delta);
    double sum = 0.0;
    for (std::size_t c = 0; c < linear.size(); ++c) sum = sum + (r[c] + linear[c]) * (r[c] + linear[c]);
    return sum;
}

// J at the evaluated segments, on the layout (free-node index, var_time, weights) of `layout`.
shooting::Jacobian build_jacobian(const shooting::Jacobian& layout, std::span<const ShootingSegment> segs) {
    shooting::Jacobian jac = layout;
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

// One run of the iteration from a starting point: the current point, the trust region and D, the
// stall count. A pass takes the evaluation of the current point and moves it by an accepted step.
class Run {
public:
    // The current point.
    std::vector<double> times;
    std::vector<State6> states;

    // A run from the patch points.
    Run(const Problem& problem, const shooting::Jacobian& layout, std::span<const double> t_patch,
        std::span<const State6> state_patch, bool newton_first)
        : times(t_patch.begin(), t_patch.end()),
          states(state_patch.begin(), state_patch.end()),
          problem_(problem),
          layout_(layout),
          patch_(state_patch),
          newton_first_(newton_first),
          scale_max_(layout.cols(), 0.0),
          scale_(layout.cols()) {
        double largest = 0.0;
        for (const State6& x : state_patch) largest = std::fmax(largest, std::hypot(x[0], x[1], x[2]));
        node_bound_ = NODE_MOVE_BOUND * largest;
    }

    // Stagnation, judged on the least-squares merit that the steps lower: its root fell by less
    // than STALL_IMPROVEMENT (relative) in STALL_PASSES passes in a row. Returns that improvement
    // when it ends the run.
    std::optional<double> stalled(double sumsq) {
        std::optional<double> stop;
        if (previous_sumsq_) {
            const double improvement = 1.0 - std::sqrt(sumsq / *previous_sumsq_);
            if (!(improvement < STALL_IMPROVEMENT))
                stalls_ = 0;
            else if (++stalls_ >= STALL_PASSES)
                stop = improvement;
        }
        previous_sumsq_ = sumsq;
        return stop;
    }

    // One step from the evaluated current point; false when no trial point lowered the sum of squares.
    bool step(std::span<const ShootingSegment> segs, const Residuals& current);

private:
    Residuals evaluate_trial(std::span<const double> delta, std::span<const double> from_times,
                             std::span<const State6> from_states);

    const Problem& problem_;
    const shooting::Jacobian& layout_;  // the free-node index and settings of the Jacobians
    std::span<const State6> patch_;
    double node_bound_ = 0.0;  // how far a node may move from its patch point
    bool newton_first_;
    // The first step is Gauss-Newton: the region starts unbounded.
    double radius_ = std::numeric_limits<double>::infinity();
    double lambda_ = shooting::LAMBDA_GAUSS_NEWTON;
    std::uint64_t stalls_ = 0;
    std::optional<double> previous_sumsq_;
    std::vector<double> scale_max_;
    std::vector<double> scale_;
    // Per pass: J, J without its time columns, the step budgets of the trial segments.
    shooting::Jacobian jac_;
    shooting::Jacobian state_jac_;
    std::vector<std::uint64_t> budget_;
    double negligible_ = 0.0;  // a change of the residuals too small to change the outcome
    std::vector<double> trial_times_;
    std::vector<State6> trial_states_;
};

// The residuals at from + δ (left in trial_times_ and trial_states_); NaN maxima and sum of squares,
// and no residual vector, when that point cannot be propagated or a node would leave its bound.
Residuals Run::evaluate_trial(std::span<const double> delta, std::span<const double> from_times,
                              std::span<const State6> from_states) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    trial_point(jac_, state_jac_, std::span<const double>(scale_.data(), 6 * jac_.n_free), negligible_, delta,
                from_times, from_states, trial_times_, trial_states_);
    const bool finite = all_finite(trial_times_) && std::all_of(trial_states_.begin(), trial_states_.end(),
                                                                [](const State6& x) { return all_finite(x); });
    if (!finite || !within_bound(patch_, trial_states_, node_bound_)) return Residuals{{}, nan, nan, nan, nan};
    auto finals = first_failure_decides(map_indexed(trial_states_.size() - 1, problem_.settings.parallel,
                                                    [&](std::size_t i) {
                                                        return problem_.trial(i, trial_times_, trial_states_,
                                                                              budget_[i]);
                                                    }));
    if (!finals) return Residuals{{}, nan, nan, nan, nan};
    return continuity_residuals(*finals, trial_states_, problem_.settings.vel_weight);
}

bool Run::step(std::span<const ShootingSegment> segs, const Residuals& current) {
    jac_ = build_jacobian(layout_, segs);
    if (jac_.var_time) {
        state_jac_ = jac_;
        state_jac_.var_time = false;
    }
    // D: the largest column norms seen so far, which keeps the damping in the units of the
    // unknowns; a column that has always been zero keeps the weight 1.
    const std::vector<double> norms = shooting::column_norms(jac_);
    for (std::size_t c = 0; c < norms.size(); ++c) scale_max_[c] = std::fmax(scale_max_[c], norms[c]);
    for (std::size_t c = 0; c < norms.size(); ++c) scale_[c] = scale_max_[c] > 0.0 ? scale_max_[c] : 1.0;
    negligible_ = NEGLIGIBLE_SHARE * std::fmax(problem_.settings.tolerance, current.res);
    budget_.resize(segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i)
        budget_[i] = std::clamp(TRIAL_STEP_FACTOR * std::min(segs[i].steps, SEGMENT_MAX_STEPS), TRIAL_MIN_STEPS,
                                SEGMENT_MAX_STEPS);
    const shooting::TrustStep gauss_newton = shooting::gauss_newton_step(jac_, current.r, scale_);
    // The Gauss-Newton step. One that overshoots a curved valley (along-track in a Kepler arc)
    // lands near its floor: one more Gauss-Newton step from there, with the same J, often reaches
    // the solution, where shorter steps would crawl along the floor.
    auto gauss_newton_trial = [&] {
        Residuals trial = evaluate_trial(gauss_newton.delta, times, states);
        if (!trial.r.empty() && !(trial.sumsq < current.sumsq)) {
            const shooting::TrustStep chord = shooting::gauss_newton_step(jac_, trial.r, scale_);
            const std::vector<double> from_times = trial_times_;
            const std::vector<State6> from_states = trial_states_;
            trial = evaluate_trial(chord.delta, from_times, from_states);
        }
        return trial;
    };
    auto accepted = [&](const Residuals& trial) {
        if (!(trial.sumsq < current.sumsq)) return false;
        times.swap(trial_times_);
        states.swap(trial_states_);
        return true;
    };
    // A Newton-first run has at least as many unknowns as residuals, so its Gauss-Newton step solves
    // the linear model exactly: a Newton step. Shortened along its own direction it keeps pointing
    // at a solution, where the trust region's damped steps, turned towards the gradient, lower the
    // sum of squares faster at first and can end on the floor of a curved valley far from any one.
    if (newton_first_) {
        if (accepted(gauss_newton_trial())) return true;
        std::vector<double> delta(gauss_newton.delta.size());
        for (int h = 1; h <= LINE_SEARCH_HALVINGS; ++h) {
            const double alpha = std::ldexp(1.0, -h);
            for (std::size_t c = 0; c < delta.size(); ++c) delta[c] = alpha * gauss_newton.delta[c];
            if (accepted(evaluate_trial(delta, times, states))) return true;
        }
        radius_ = std::min(radius_, 0.25 * gauss_newton.length);
    }
    for (int t = 0; t < MAX_TRIALS; ++t) {
        const shooting::TrustStep step =
            shooting::trust_region_step(jac_, current.r, scale_, radius_, lambda_, gauss_newton);
        if (step.lambda > 0.0) lambda_ = step.lambda;
        const Residuals trial = step.lambda == 0.0 ? gauss_newton_trial() : evaluate_trial(step.delta, times, states);
        const double ratio =
            (current.sumsq - trial.sumsq) / (current.sumsq - model_sumsq(jac_, current.r, step.delta));
        radius_ = next_radius(radius_, step, ratio);
        if (accepted(trial)) return true;
    }
    return false;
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
    // No residual can reach a NaN tolerance: the passes would run on until they stagnate.
    if (std::isnan(settings.tolerance)) return fail("tolerance must not be NaN");
    if (auto ok = check_shooting_size(n_nodes, n_free, settings.var_time); !ok) return fail(std::move(ok.error()));

    const spice::StrictEphemCacheScope strict;
    const Problem problem{forces, observer, settings};
    shooting::Jacobian layout;
    layout.free_index = std::move(free_index);
    layout.n_free = n_free;
    layout.var_time = settings.var_time;
    const double w = settings.vel_weight;
    layout.weight = {1.0, 1.0, 1.0, w, w, w};

    const double inf = std::numeric_limits<double>::infinity();
    std::uint64_t k = 0;
    std::vector<double> history;
    Residuals last{{}, inf, inf, inf, inf};
    std::uint8_t row = SHOOTING_CONVERGED;
    auto verbose_line = [&](const std::string& line) {
        if (settings.verbose) write_stderr_line(line);
    };
    // The trust region runs first: where it converges it does so within a few passes. Where it
    // slows down or stalls, the Newton-first iteration restarts from the patch points with the
    // passes left (a run that has strayed into a valley is not led out of it by Newton steps).
    // With fewer unknowns than residuals there is no Newton step and so no second run.
    const bool newton_exists = layout.cols() >= 6 * (n_nodes - 1);
    std::optional<Run> run;
    run.emplace(problem, layout, t_patch, state_patch, false);
    // The evaluation of the patch points, kept for the restart until it is used.
    struct Evaluation {
        std::vector<ShootingSegment> segs;
        Residuals residuals;
    };
    std::optional<Evaluation> at_patch;
    // The first run's last point and its evaluation, returned when the second ends worse.
    struct Kept {
        std::vector<double> times;
        std::vector<State6> states;
        Residuals residuals;
    };
    std::optional<Kept> first_run;
    Evaluation now;
    bool evaluated = false;  // `now` is already the evaluation of the run's current point
    for (;;) {
        if (!evaluated) {
            if (k >= settings.max_iter) {
                row = SHOOTING_MAX_ITERATIONS;
                break;
            }
            auto segs = problem.evaluate(run->times, run->states);
            if (!segs) return fail(std::move(segs.error()));
            std::vector<State6> finals(segs->size());
            for (std::size_t i = 0; i < segs->size(); ++i) finals[i] = (*segs)[i].final_state;
            now = {std::move(*segs), continuity_residuals(finals, run->states, settings.vel_weight)};
            last = now.residuals;
            ++k;
            history.push_back(last.res);
            verbose_line(fill("Iteration {}: max_residual = {}", {std::to_string(k), fmt_exp(last.res, 2)}));
            if (settings.tolerance > last.res) {
                row = SHOOTING_CONVERGED;
                break;
            }
            if (k == 1 && k < settings.max_iter && newton_exists && std::isfinite(last.sumsq)) at_patch = now;
        }
        evaluated = false;
        const Residuals& current = now.residuals;
        const auto stall = run->stalled(current.sumsq);
        // The restart needs a pass left to use it.
        const bool can_restart = at_patch && k < settings.max_iter;
        // Slow: the trust region has not halved the residual in SLOW_PASSES passes.
        const bool slow = can_restart && history.size() > SLOW_PASSES &&
                          !(history.back() <= SLOW_FACTOR * history[history.size() - 1 - SLOW_PASSES]);
        if (!stall && !slow && run->step(now.segs, current)) continue;
        if (can_restart) {
            first_run = Kept{run->times, run->states, current};
            run.emplace(problem, layout, t_patch, state_patch, true);
            now = std::move(*at_patch);
            at_patch.reset();
            evaluated = true;
            continue;
        }
        if (stall)
            verbose_line(fill("Iteration {}: stalled (improvement {}%), stopping",
                              {std::to_string(k), fmt_fixed(100.0 * *stall, 3)}));
        else
            verbose_line(fill("Iteration {}: line search stalled, stopping at residual {}",
                              {std::to_string(k), fmt_exp(current.res, 2)}));
        row = SHOOTING_STAGNATED;
        break;
    }
    if (row != SHOOTING_CONVERGED && first_run && first_run->residuals.sumsq < last.sumsq) {
        run->times = std::move(first_run->times);
        run->states = std::move(first_run->states);
        last = first_run->residuals;
    }
    return build_multiple_shooting_result(std::move(run->times), std::move(run->states), k, last.res, last.pos_res,
                                          last.vel_res, std::move(history), row);
}

}  // namespace orvik
