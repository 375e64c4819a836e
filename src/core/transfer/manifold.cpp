/*
 * Computes invariant-manifold seeds and arcs of a CR3BP periodic orbit. manifold_seeds propagates
 * the orbit and its STM over one period at n_points + 1 phases. It takes the last STM as the
 * monodromy matrix and finds its eigen-direction by power iteration, on the inverse for the stable
 * case. It then carries that direction to each phase with that phase's STM and offsets the orbit
 * state along it. manifold_arcs then integrates every seed over one shared grid, serially or
 * through map_indexed, keeping successes in seed order and counting failures.
 */
#include "core/transfer/manifold.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/restricted/cr3bp_propagation.hpp"
#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/panic.hpp"
#include "core/support/parallel.hpp"
#include "core/support/small_linalg.hpp"

namespace orvik {

namespace {

// Products and sums of squares add their terms in ascending index order from the first term.
State6 mat_vec(const Mat6& a, const State6& v) {
    State6 w;
    for (std::size_t r = 0; r < 6; ++r) {
        double sum = a[6 * r] * v[0];
        for (std::size_t c = 1; c < 6; ++c) sum = sum + a[6 * r + c] * v[c];
        w[r] = sum;
    }
    return w;
}

// n must be at least 1, since v[0] is read unconditionally; manifold_seeds passes n = 3 to measure
// only the position part.
double sum_of_squares(const double* v, std::size_t n) {
    double sum = v[0] * v[0];
    for (std::size_t k = 1; k < n; ++k) sum = sum + v[k] * v[k];
    return sum;
}

double norm6(const State6& v) { return std::sqrt(sum_of_squares(v.data(), 6)); }

}  // namespace

Result<ManifoldKind> parse_manifold_kind(std::string_view text) {
    if (text == "stable") return ManifoldKind::Stable;
    if (text == "unstable") return ManifoldKind::Unstable;
    return fail(fill("kind 必须为 'stable' 或 'unstable'，当前为 {}", {quote_text(text)}));
}

std::vector<double> linspace(double end, std::size_t count) {
    ensure(count >= 2, "linspace 至少 2 点");
    std::vector<double> values(count);
    const double last = static_cast<double>(count - 1);
    // The "+ 0.0" turns the −0.0 of k = 0 with a negative end into +0.0, and k = count − 1 gives
    // (last / last)·end = end exactly; e.g. end = −4, count = 3 gives 0, −2, −4.
    for (std::size_t k = 0; k < count; ++k) values[k] = (static_cast<double>(k) / last) * end + 0.0;
    return values;
}

Result<Eigenpair> monodromy_power_iteration(const Mat6& a) {
    State6 v{1.0, 0.1, 0.01, 0.001, 0.0001, 0.00001};
    // Normalising before the first product makes every iterate, and so the returned vector, unit
    // length.
    const double start = norm6(v);
    for (double& c : v) c = c / start;
    for (int iteration = 0; iteration < 200; ++iteration) {
        State6 w = mat_vec(a, v);
        const double q = sum_of_squares(w.data(), 6);
        // An exactly zero A·v would make the division below produce NaN, so it fails here instead.
        if (q == 0.0) return fail("幂法迭代中向量范数塌缩");
        const double length = std::sqrt(q);
        for (double& c : w) c = c / length;
        State6 minus, plus;
        for (std::size_t k = 0; k < 6; ++k) {
            minus[k] = w[k] - v[k];
            plus[k] = w[k] + v[k];
        }
        // A sign flip between iterates (a negative dominant eigenvalue) counts as converged.
        const double e = std::min(norm6(minus), norm6(plus));
        // v takes the new iterate before the convergence test, so the returned vector is always
        // the last one computed.
        v = w;
        if (e < 1e-12) break;
    }
    const State6 av = mat_vec(a, v);
    // The Rayleigh quotient v·Av with |v| = 1 keeps the eigenvalue's sign, which the sign-tolerant
    // convergence test above does not see.
    double lambda = v[0] * av[0];
    for (std::size_t k = 1; k < 6; ++k) lambda = lambda + v[k] * av[k];
    return Eigenpair{lambda, v};
}

bool check_eigenpair(const Mat6& m, double lambda, const State6& v) {
    State6 residual = mat_vec(m, v);
    for (std::size_t k = 0; k < 6; ++k) residual[k] = residual[k] - v[k] * lambda;
    // The tolerance grows with |λ|: λ = 1000 allows a residual of 1.001e-3. A NaN residual fails
    // the comparison.
    return norm6(residual) <= 1e-6 * (std::abs(lambda) + 1.0);
}

Result<State6> monodromy_eigen_direction(const Mat6& monodromy, ManifoldKind kind) {
    if (kind == ManifoldKind::Unstable) {
        auto pair = monodromy_power_iteration(monodromy);
        if (!pair) return fail(std::move(pair.error()));
        // The 1e-6 margin refuses eigenvalues within round-off of unit modulus as well as those
        // below it.
        if (std::abs(pair->lambda) <= 1.000001) return fail("单值矩阵无 |λ|>1 的实特征值，不稳定流形不存在");
        if (!check_eigenpair(monodromy, pair->lambda, pair->v)) return fail("单值矩阵主导特征非实，不稳定流形不存在");
        return pair->v;
    }
    // The dominant eigenvalue of M⁻¹ is the reciprocal of M's smallest-modulus one, with the same
    // eigenvector; e.g. 250 for M⁻¹ gives λ = 0.004.
    auto inverse = lu_inverse(monodromy, 6);
    if (!inverse) return fail("单值矩阵奇异，无法提取稳定流形特征向量");
    Mat6 n;
    std::copy(inverse->begin(), inverse->end(), n.begin());
    auto pair = monodromy_power_iteration(n);
    if (!pair) return fail(std::move(pair.error()));
    // Guards the reciprocal below: |λ| ≤ 1e-8 for the inverse would mean an eigenvalue of M of
    // modulus at least 1e8.
    if (std::abs(pair->lambda) <= 1e-8) return fail("单值矩阵逆幂法得到零特征值，稳定流形不存在");
    const double lambda = 1.0 / pair->lambda;
    if (std::abs(lambda) >= 0.999999) return fail("单值矩阵无 |λ|<1 的实特征值，稳定流形不存在");
    if (!check_eigenpair(monodromy, lambda, pair->v)) return fail("单值矩阵最小模特征非实，稳定流形不存在");
    return pair->v;
}

Result<ManifoldSeeds> manifold_seeds(double mu, const State6& initial_state, double period, ManifoldKind kind,
                                     double branch_sign, double epsilon, std::uint64_t n_points, double rtol,
                                     double atol, std::optional<double> max_step) {
    if (n_points == 0) return fail(fill("n_points 必须大于等于 1，当前为 {}", {std::to_string(n_points)}));
    if (period <= 0.0) return fail(fill("period 必须为正，当前为 {}", {fmt_float(period)}));
    if (epsilon <= 0.0) return fail(fill("epsilon 必须为正数，当前为 {}", {fmt_float(epsilon)}));
    if (branch_sign != 1.0 && branch_sign != -1.0)
        return fail(fill("branch_sign 必须为 ±1，当前为 {}", {fmt_float(branch_sign)}));

    // The extra phase puts t = period last, so stm.back() is the monodromy matrix; seeds use only
    // the first n_points phases. E.g. n_points = 4, period 2 gives phases 0, 0.5, 1, 1.5, 2 and
    // seeds at 0 through 1.5.
    const std::size_t n_phases = static_cast<std::size_t>(n_points) + 1;
    const std::vector<double> phases = linspace(period, n_phases);
    auto sweep = propagate_cr3bp_stm(mu, 0.0, period, phases, initial_state, rtol, atol, max_step, std::nullopt);
    if (!sweep) return fail(fill("流形相位扫掠 STM 传播失败: {}", {sweep.error()}));
    // Both stm.back() and the indexed loop below rely on exactly n_phases entries.
    if (sweep->states.size() != n_phases || sweep->stm.size() != n_phases)
        return fail(fill("相位扫掠输出长度异常: states={}, stms={}, 期望 {}",
                         {std::to_string(sweep->states.size()), std::to_string(sweep->stm.size()),
                          std::to_string(n_phases)}));

    auto v = monodromy_eigen_direction(sweep->stm.back(), kind);
    if (!v) return fail(std::move(v.error()));
    // The sign picks the branch on either side of the orbit; epsilon sets the displacement size.
    const double s = branch_sign * epsilon;

    ManifoldSeeds out;
    out.seeds.reserve(n_points);
    out.phase_states.reserve(n_points);
    for (std::size_t i = 0; i < n_points; ++i) {
        // The STM at phase i carries the phase-0 eigenvector along the orbit. Dividing by its
        // position norm r makes the position offset exactly epsilon long, with the velocity offset
        // scaled by the same factor.
        const State6 d = mat_vec(sweep->stm[i], *v);
        const double r2 = sum_of_squares(d.data(), 3);
        if (r2 == 0.0) return fail(fill("相位 {} 处特征向量位置部分为零，无法归一化", {std::to_string(i)}));
        const double r = std::sqrt(r2);
        const State6& x = sweep->states[i];
        State6& seed = out.seeds.emplace_back();
        for (std::size_t k = 0; k < 6; ++k) seed[k] = x[k] + (d[k] / r) * s;
        out.phase_states.push_back(x);
    }
    out.eigvec0 = *v;
    return out;
}

double manifold_duration(ManifoldKind kind, double t_span) {
    const double magnitude = std::abs(t_span);
    // The sign of t_span is ignored; only the kind decides the direction.
    return kind == ManifoldKind::Unstable ? magnitude : -magnitude;
}

std::uint64_t manifold_sample_count(double duration, double sample_dt) {
    // E.g. |T| = 10 and sample_dt = 3 give ⌈3.33⌉ = 4 intervals and 5 samples. The saturated case
    // skips the + 1 so it cannot wrap to 0.
    const std::uint64_t intervals = saturating_u64(std::ceil(std::abs(duration) / sample_dt));
    const std::uint64_t count = intervals == UINT64_MAX ? UINT64_MAX : intervals + 1;
    // The floor of 2 matches linspace's precondition.
    return count < 2 ? 2 : count;
}

bool manifold_parallel(std::optional<bool> parallel, std::optional<std::uint64_t> n_workers) {
    if (parallel) return *parallel;
    // Zero or one worker does not force the serial path; it falls through to the environment
    // switch.
    if (n_workers && *n_workers >= 2) return true;
    return parallel_switch(std::nullopt, ORVIK_MANIFOLD_PARALLEL);
}

Result<ManifoldArc> propagate_manifold_arc(double mu, const State6& seed, double duration,
                                           std::span<const double> grid, double rtol, double atol,
                                           std::optional<double> max_step) {
    auto trajectory = propagate_cr3bp(mu, 0.0, duration, grid, seed, rtol, atol, max_step, std::nullopt);
    if (!trajectory) return fail(std::move(trajectory.error().message));
    // An empty trajectory is refused so that every returned arc holds at least its first state.
    if (trajectory->states.empty()) return fail("流形弧积分返回空轨迹");
    return ManifoldArc{std::move(trajectory->time), std::move(trajectory->states)};
}

namespace {

ManifoldArcs manifold_arcs(double mu, std::span<const State6> seeds, double duration, double sample_dt,
                           double rtol, double atol, std::optional<double> max_step, bool parallel) {
    // The grid is built once and shared by every arc; for a negative (stable) duration it runs
    // from 0 down to duration.
    const std::vector<double> grid = linspace(duration, manifold_sample_count(duration, sample_dt));
    auto slots = map_indexed(seeds.size(), parallel, [&](std::size_t j) {
        return propagate_manifold_arc(mu, seeds[j], duration, grid, rtol, atol, max_step);
    });
    ManifoldArcs out;
    // Slots are read by seed index j, so arcs and seed_indices follow seed order whatever the
    // mode; a failed seed's error message is dropped and only counted.
    for (std::size_t j = 0; j < slots.size(); ++j) {
        if (!slots[j]) {
            ++out.n_failures;
            continue;
        }
        out.arcs.push_back(std::move(*slots[j]));
        out.seed_indices.push_back(j);
    }
    return out;
}

}  // namespace

ManifoldArcs manifold_arcs_serial(double mu, std::span<const State6> seeds, double duration, double sample_dt,
                                  double rtol, double atol, std::optional<double> max_step) {
    return manifold_arcs(mu, seeds, duration, sample_dt, rtol, atol, max_step, false);
}

ManifoldArcs manifold_arcs_parallel(double mu, std::span<const State6> seeds, double duration, double sample_dt,
                                    double rtol, double atol, std::optional<double> max_step) {
    return manifold_arcs(mu, seeds, duration, sample_dt, rtol, atol, max_step, true);
}

}  // namespace orvik
