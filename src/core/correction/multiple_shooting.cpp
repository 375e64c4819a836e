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
#include "core/support/stderr_line.hpp"

namespace orvik {

using forces::State6;

namespace shooting {

std::size_t Jacobian::row_entries(std::size_t row, std::array<std::size_t, 9>& col,
                                  std::array<double, 9>& val) const {
    const std::size_t i = row / 6;
    const std::size_t a = row % 6;
    const SegmentRows& s = segments[i];
    // Gathered by column block, then sorted: the node blocks and the time columns may come in any
    // column order depending on which nodes are free.
    std::size_t n = 0;
    if (free_index[i])
        for (std::size_t b = 0; b < 6; ++b) {
            col[n] = 6 * *free_index[i] + b;
            val[n++] = s.w_phi[6 * a + b];
        }
    if (free_index[i + 1]) {
        col[n] = 6 * *free_index[i + 1] + a;
        val[n++] = -weight[a];
    }
    if (var_time) {
        col[n] = 6 * n_free + i;
        val[n++] = s.t_start[a];
        col[n] = 6 * n_free + i + 1;
        val[n++] = s.t_end[a];
    }
    for (std::size_t p = 1; p < n; ++p)
        for (std::size_t q = p; q > 0 && col[q - 1] > col[q]; --q) {
            std::swap(col[q - 1], col[q]);
            std::swap(val[q - 1], val[q]);
        }
    return n;
}

namespace {

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool jacobian_finite(const Jacobian& jac) {
    if (!all_finite(jac.weight)) return false;
    return std::all_of(jac.segments.begin(), jac.segments.end(), [](const SegmentRows& s) {
        return all_finite(s.w_phi) && all_finite(s.t_start) && all_finite(s.t_end);
    });
}

}  // namespace

NormalEquations normal_equations(const Jacobian& jac, std::span<const double> r) {
    if (!jacobian_finite(jac) || !all_finite(r)) return normal_equations_dense(jac, r);
    NormalEquations ne;
    ne.n = jac.cols();
    ne.a.assign(ne.n * ne.n, 0.0);
    ne.g.assign(ne.n, 0.0);
    std::array<std::size_t, 9> col{};
    std::array<double, 9> val{};
    for (std::size_t row = 0; row < jac.rows(); ++row) {
        const std::size_t k = jac.row_entries(row, col, val);
        for (std::size_t p = 0; p < k; ++p) {
            ne.g[col[p]] = ne.g[col[p]] - val[p] * r[row];
            double* a_row = &ne.a[col[p] * ne.n];
            for (std::size_t q = 0; q < k; ++q) a_row[col[q]] = a_row[col[q]] + val[p] * val[q];
        }
    }
    return ne;
}

NormalEquations normal_equations_dense(const Jacobian& jac, std::span<const double> r) {
    NormalEquations ne;
    ne.n = jac.cols();
    ne.a.assign(ne.n * ne.n, 0.0);
    ne.g.assign(ne.n, 0.0);
    std::vector<double> dense(ne.n);
    std::array<std::size_t, 9> col{};
    std::array<double, 9> val{};
    for (std::size_t row = 0; row < jac.rows(); ++row) {
        std::fill(dense.begin(), dense.end(), 0.0);
        const std::size_t k = jac.row_entries(row, col, val);
        for (std::size_t p = 0; p < k; ++p) dense[col[p]] = val[p];
        for (std::size_t j = 0; j < ne.n; ++j) ne.g[j] = ne.g[j] - dense[j] * r[row];
        for (std::size_t i = 0; i < ne.n; ++i) {
            double* a_row = &ne.a[i * ne.n];
            for (std::size_t j = 0; j < ne.n; ++j) a_row[j] = a_row[j] + dense[i] * dense[j];
        }
    }
    return ne;
}

std::vector<double> augmented(const NormalEquations& ne, double lambda) {
    const std::size_t n = ne.n;
    std::vector<double> m(n * (n + 1));
    for (std::size_t i = 0; i < n; ++i) {
        std::copy_n(&ne.a[i * n], n, &m[i * (n + 1)]);
        m[i * (n + 1) + i] = m[i * (n + 1) + i] + lambda;
        m[i * (n + 1) + n] = ne.g[i];
    }
    return m;
}

namespace {

constexpr double PIVOT_MIN = 1e-15;

// Chooses the pivot row of column c (strictly larger magnitude replaces; NaN never chosen) and
// swaps it up; true when the column is eliminated.
bool pivot_column(std::vector<double>& m, std::size_t n, std::size_t c) {
    const std::size_t w = n + 1;
    std::size_t p = c;
    double best = std::fabs(m[c * w + c]);
    for (std::size_t r = c + 1; r < n; ++r) {
        const double v = std::fabs(m[r * w + c]);
        if (v > best) {
            best = v;
            p = r;
        }
    }
    if (p != c) std::swap_ranges(m.begin() + static_cast<std::ptrdiff_t>(c * w),
                                 m.begin() + static_cast<std::ptrdiff_t>((c + 1) * w),
                                 m.begin() + static_cast<std::ptrdiff_t>(p * w));
    return !(std::fabs(m[c * w + c]) < PIVOT_MIN);
}

std::vector<double> back_substitute(const std::vector<double>& m, std::size_t n) {
    const std::size_t w = n + 1;
    std::vector<double> delta(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double sigma = m[i * w + n];
        for (std::size_t j = i + 1; j < n; ++j) sigma = sigma - m[i * w + j] * delta[j];
        if (std::fabs(m[i * w + i]) > PIVOT_MIN) delta[i] = sigma / m[i * w + i];
    }
    return delta;
}

}  // namespace

std::vector<double> solve_augmented_dense(std::vector<double>& m, std::size_t n) {
    const std::size_t w = n + 1;
    for (std::size_t c = 0; c + 1 < n; ++c) {
        if (!pivot_column(m, n, c)) continue;
        const double* pivot_row = &m[c * w];
        for (std::size_t r = c + 1; r < n; ++r) {
            double* row = &m[r * w];
            const double f = row[c] / pivot_row[c];
            for (std::size_t q = c; q <= n; ++q) row[q] = row[q] - pivot_row[q] * f;
        }
    }
    return back_substitute(m, n);
}

namespace {

// The elimination of solve_augmented_dense with exact zeros skipped; false when a non-finite value
// appeared (m is then spoilt). With every entry finite and none of them −0 (sums from +0 and x − y
// never give −0 unless x is −0), a zero factor or a zero pivot-row entry changes nothing.
//
// Rows are visited only from the column of their first non-zero entry on: entries left of it stay
// zero, since an update of a row at column c touches columns ≥ c only. `lo` follows the rows
// through the exchanges; `waiting[k]` holds the rows that join at column k.
bool eliminate_skipping_zeros(std::vector<double>& m, std::size_t n) {
    const std::size_t w = n + 1;
    std::vector<std::size_t> lo(n, n);
    std::vector<std::vector<std::size_t>> waiting(n);
    std::vector<std::size_t> active;
    for (std::size_t r = 0; r < n; ++r) {
        const double* row = &m[r * w];
        std::size_t q = 0;
        while (q < n && row[q] == 0.0) ++q;
        lo[r] = q;
        if (q < n) waiting[q].push_back(r);
    }
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    auto drop = [&](std::size_t r) {
        auto it = std::find(active.begin(), active.end(), r);
        if (it != active.end()) {
            *it = active.back();
            active.pop_back();
        }
    };
    for (std::size_t c = 0; c + 1 < n; ++c) {
        for (std::size_t r : waiting[c])
            if (r > c) active.push_back(r);
        // The pivot of the in-order scan: the largest magnitude, the upper row on ties, the diagonal
        // unless strictly beaten.
        std::size_t p = c;
        double best = std::fabs(m[c * w + c]);
        for (std::size_t r : active) {
            if (r <= c) continue;
            const double v = std::fabs(m[r * w + c]);
            if (v > best || (v == best && p != c && r < p)) {
                best = v;
                p = r;
            }
        }
        if (p != c) {
            std::swap_ranges(m.begin() + static_cast<std::ptrdiff_t>(c * w),
                             m.begin() + static_cast<std::ptrdiff_t>((c + 1) * w),
                             m.begin() + static_cast<std::ptrdiff_t>(p * w));
            std::swap(lo[c], lo[p]);
            // Row p now holds the old row c: active if that row had started, else it waits.
            if (lo[p] > c) {
                drop(p);
                if (lo[p] < n) std::replace(waiting[lo[p]].begin(), waiting[lo[p]].end(), c, p);
            }
        }
        drop(c);
        if (std::fabs(m[c * w + c]) < PIVOT_MIN) continue;
        // The pivot row's non-zero entries as runs [begin, end) of columns: plain loops over them.
        const double* pivot_row = &m[c * w];
        runs.clear();
        for (std::size_t q = c; q <= n;) {
            if (pivot_row[q] == 0.0) {
                ++q;
                continue;
            }
            const std::size_t begin = q;
            while (q <= n && pivot_row[q] != 0.0) ++q;
            runs.emplace_back(begin, q);
        }
        for (std::size_t r : active) {
            double* row = &m[r * w];
            if (row[c] == 0.0) continue;
            const double f = row[c] / pivot_row[c];
            for (const auto& [begin, end] : runs)
                for (std::size_t q = begin; q < end; ++q) row[q] = row[q] - pivot_row[q] * f;
        }
    }
    return all_finite(m);
}

}  // namespace

std::vector<double> solve_augmented(std::vector<double>& m, std::size_t n) {
    if (!all_finite(m)) return solve_augmented_dense(m, n);
    const std::vector<double> original = m;
    if (eliminate_skipping_zeros(m, n)) return back_substitute(m, n);
    // An overflow on the way would meet a skipped zero as inf·0 in the dense order: redo it so.
    m = original;
    return solve_augmented_dense(m, n);
}

std::vector<double> solve_damped(const NormalEquations& ne, double lambda) {
    std::vector<double> m = augmented(ne, lambda);
    if (all_finite(m) && eliminate_skipping_zeros(m, ne.n)) return back_substitute(m, ne.n);
    m = augmented(ne, lambda);
    return solve_augmented_dense(m, ne.n);
}

}  // namespace shooting

namespace {

constexpr std::uint64_t SEGMENT_MAX_STEPS = 500000;
constexpr double LAMBDA_START = 1e-6;
constexpr double LAMBDA_MIN = 1e-10;
constexpr double STALL_IMPROVEMENT = 5e-4;
constexpr std::uint64_t STALL_PASSES = 5;
constexpr int MAX_ATTEMPTS = 8;
constexpr int MAX_TRIALS = 16;

struct ShootingSegment {
    std::array<double, 36> stm{};
    State6 final_state{};
    State6 f_start{};  // (start velocity, start acceleration)
    State6 f_end{};    // (end velocity, end acceleration)
};

// The residuals and their maxima; a NaN component never raises a maximum but is remembered, so
// that such a point is neither converged nor an improvement.
struct Residuals {
    std::vector<double> r;
    double res = 0.0;
    double pos_res = 0.0;
    double vel_res = 0.0;
    bool has_nan = false;
};

Residuals continuity_residuals(std::span<const State6> finals, std::span<const State6> states, double vel_weight) {
    Residuals out;
    out.r.resize(6 * finals.size());
    for (std::size_t i = 0; i < finals.size(); ++i)
        for (std::size_t c = 0; c < 6; ++c) {
            const double diff = finals[i][c] - states[i + 1][c];
            const double value = c < 3 ? diff : diff * vel_weight;
            out.r[6 * i + c] = value;
            out.res = std::fmax(out.res, std::fabs(value));
            double& unweighted = c < 3 ? out.pos_res : out.vel_res;
            unweighted = std::fmax(unweighted, std::fabs(diff));
            if (std::isnan(value)) out.has_nan = true;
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

    double lambda = LAMBDA_START;
    std::uint64_t k = 0;
    std::uint64_t stalls = 0;
    std::vector<double> history;
    const double inf = std::numeric_limits<double>::infinity();
    double pos_res = inf;
    double vel_res = inf;
    std::uint8_t row = SHOOTING_CONVERGED;
    auto verbose_line = [&](const std::string& line) {
        if (settings.verbose) write_stderr_line(line);
    };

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
        if (settings.tolerance > res && !current.has_nan) {
            row = SHOOTING_CONVERGED;
            break;
        }
        if (history.size() >= 2) {
            const double improvement = 1.0 - res / history[history.size() - 2];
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

        const shooting::Jacobian jac = build_jacobian(free_index, n_free, settings, *segs);
        const shooting::NormalEquations ne = shooting::normal_equations(jac, current.r);
        bool accepted = false;
        for (int attempt = 1; attempt <= MAX_ATTEMPTS && !accepted; ++attempt) {
            const std::vector<double> delta = shooting::solve_damped(ne, lambda);
            double alpha = 1.0;
            for (int t = 0; t < MAX_TRIALS && !accepted; ++t, alpha *= 0.5) {
                trial_times = times;
                if (settings.var_time)
                    for (std::size_t j = 0; j < n_nodes; ++j)
                        trial_times[j] = delta[6 * n_free + j] * alpha + times[j];
                trial_states = states;
                for (std::size_t j = 0; j < n_nodes; ++j)
                    if (free_index[j])
                        for (std::size_t c = 0; c < 6; ++c)
                            trial_states[j][c] = delta[6 * *free_index[j] + c] * alpha + states[j][c];
                // A non-finite trial point cannot lower the residual: rejected before any work.
                const bool finite =
                    shooting::all_finite(trial_times) &&
                    std::all_of(trial_states.begin(), trial_states.end(),
                                [](const State6& s) { return shooting::all_finite(s); });
                if (!finite) continue;
                auto trial_finals = first_failure_decides(map_indexed(n_seg, parallel, [&](std::size_t i) {
                    return problem.trial(i, trial_times, trial_states);
                }));
                if (!trial_finals) continue;
                const Residuals r = continuity_residuals(*trial_finals, trial_states, settings.vel_weight);
                if (r.res < res && !r.has_nan) {
                    times.swap(trial_times);
                    states.swap(trial_states);
                    lambda = std::max(lambda * 0.5, LAMBDA_MIN);
                    accepted = true;
                }
            }
            if (!accepted) lambda = lambda * 10.0;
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
