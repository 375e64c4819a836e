// Python entry points of the invariant-manifold seeds and arcs and of the WSB search.
#include "core/support/checked.hpp"
#include "core/support/finite.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/manifold.hpp"
#include "core/transfer/wsb.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/progress_drainer.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

namespace orvik::py {

namespace {

constexpr const char* SEEDS_DOC =
    "周期轨道稳定/不稳定流形的初始种子。\n"
    "\n"
    "沿轨道一个周期传播 STM，取单值矩阵的实双曲特征向量（不稳定：幂法；稳定：逆矩阵幂法），\n"
    "以 STM 搬运到 n_points 个等距相位，按位置部分归一化后沿 branch_sign·epsilon 偏移。\n"
    "返回字典：seeds、phase_states、eigvec0；任何失败抛出 ValueError。";

constexpr const char* PROPAGATE_DOC =
    "把流形种子（展平的 6 维状态列表）传播成流形弧：稳定流形逆时、不稳定流形顺时传播 |t_span|，\n"
    "所有弧共用一个步长不超过 sample_dt 的均匀采样网格。传播失败的种子被跳过并计数。\n"
    "默认串行；n_workers ≥ 2 或 ORVIK_MANIFOLD_PARALLEL 选择并行，结果逐位相同。\n"
    "返回字典：arcs（每条含 times、states）、seed_indices、n_failures。";

constexpr const char* WSB_DOC =
    "双圆四体问题中的弱稳定边界（WSB）网格搜索：太阳相位 × 飞行时间 × 出发相位。\n"
    "\n"
    "出发状态绕旋转系原点（地月质心）旋转并沿速度方向加速到 TLI 速度；每条弧取月心距离的第一个\n"
    "极值点为近月点，按高度带、月心二体能量与总速度增量筛选。返回 (候选列表（按 total_dv 升序），\n"
    "n_tolerated_failures, n_perilune_in_band)。";

// Every input rejection in this file goes through refuse, so each one reaches Python as
// ValueError. [[noreturn]] lets callers use it in branches that would otherwise need a return
// value.
[[noreturn]] void refuse(const std::string& message) { raise(PyExc_ValueError, message); }

// pattern takes the count first and the limit second, for example "n_points too large: {}, limit
// {}".
void check_count(const char* pattern, std::uint64_t count) {
    if (count > CALLER_COUNT_LIMIT)
        refuse(fill(pattern, {std::to_string(count), std::to_string(CALLER_COUNT_LIMIT)}));
}

// An overflowing product becomes UINT64_MAX instead of wrapping to a small number, so check_count
// still sees a huge grid.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return checked_mul(a, b).value_or(UINT64_MAX);
}

// Turns the kind string into a ManifoldKind; the parser's error text is raised unchanged as
// ValueError.
ManifoldKind parsed_kind(const std::string& kind) {
    auto parsed = parse_manifold_kind(kind);
    if (!parsed) refuse(parsed.error());
    return *parsed;
}

// `work()` without the interpreter lock, on a one-off pool of `n_workers` when given. The pool is
// built before the lock is released; RuntimeError with its text when it cannot be.
template <class F>
auto run_unlocked(std::optional<std::uint64_t> n_workers, F&& work) {
    // Only the pool's own failure is handled here; on success, the value returned by work is moved
    // out unchanged.
    auto result = run_in_pool(n_workers, [&] { return without_lock(work); });
    if (!result) raise(PyExc_RuntimeError, result.error());
    return std::move(*result);
}

PyObject* manifold_seeds_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, initial_state, period, kind, branch_sign, epsilon, n_points, rtol, atol, max_step] =
            extract<Float, List<Float>, Float, Str, Float, Float, U64, Float, Float, Optional<Float>>(
                signature_of("manifold_seeds_py"), args, nargs, kwnames);
        // Checked before copying, because State6 is filled from exactly these six values.
        if (initial_state.size() != 6)
            refuse(fill("initial_state 须含 6 个分量，得到 {}", {std::to_string(initial_state.size())}));
        const ManifoldKind parsed = parsed_kind(kind);
        // The seed count is capped before any work starts.
        check_count("n_points too large: {}, limit {}", n_points);
        State6 x0;
        std::copy(initial_state.begin(), initial_state.end(), x0.begin());
        // Seed generation runs without the interpreter lock; the lambda reads only C++ copies of
        // the arguments.
        auto seeds = without_lock([&] {
            return manifold_seeds(mu, x0, period, parsed, branch_sign, epsilon, n_points, rtol, atol, max_step);
        });
        // The docstring promises ValueError for any failure, including failures inside the
        // computation.
        if (!seeds) refuse(seeds.error());
        DictBuilder result;
        result.set("seeds", seeds->seeds);
        result.set("phase_states", seeds->phase_states);
        result.set("eigvec0", seeds->eigvec0);
        return result.release();
    });
}

// Builds one dict per arc. The list is allocated at its final size, and PyList_SetItem steals each
// released dict into place.
PyObject* arcs_to_dict(const ManifoldArcs& arcs) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(arcs.arcs.size())));
    for (std::size_t i = 0; i < arcs.arcs.size(); ++i) {
        DictBuilder arc;
        arc.set("times", arcs.arcs[i].times);
        arc.set("states", arcs.arcs[i].states);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), arc.release());
    }
    DictBuilder result;
    result.set("arcs", std::move(list));
    result.set("seed_indices", arcs.seed_indices);
    result.set("n_failures", arcs.n_failures);
    return result.release();
}

PyObject* manifold_propagate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, seeds, kind, t_span, sample_dt, rtol, atol, max_step, n_workers, parallel] =
            extract<Float, List<Float>, Str, Float, Float, Float, Float, Optional<Float>, Optional<U64>,
                    Optional<Bool>>(signature_of("manifold_propagate_py"), args, nargs, kwnames);
        // The flat list must hold whole states: 12 values give two seeds, and 13 are refused.
        if (seeds.size() % 6 != 0) refuse("seeds 展平长度必须是 6 的倍数");
        if (sample_dt <= 0.0) refuse(fill("sample_dt 必须为正，当前为 {}", {fmt_float(sample_dt)}));
        // The sign of t_span is handled by manifold_duration according to the kind, so only zero
        // is refused here.
        if (t_span == 0.0) refuse(fill("t_span 必须非零，当前为 {}", {fmt_float(t_span)}));
        const double duration = manifold_duration(parsed_kind(kind), t_span);
        std::vector<State6> states(seeds.size() / 6);
        // Seed j is taken from flat positions 6j to 6j+5.
        for (std::size_t j = 0; j < states.size(); ++j) std::copy_n(seeds.begin() + 6 * j, 6, states[j].begin());
        // Samples per arc times the arc count, with at least one arc counted so an empty seed list
        // still has its per-arc grid checked. Overflow saturates.
        const std::uint64_t samples =
            saturating_mul(manifold_sample_count(duration, sample_dt), std::max<std::uint64_t>(states.size(), 1));
        check_count("manifold sample grid too large: {} samples, limit {}", samples);

        // n_workers is passed on only when the parallel path is chosen, so it has no effect on a
        // serial run.
        const bool in_parallel = manifold_parallel(parallel, n_workers);
        auto arcs = run_unlocked(in_parallel ? n_workers : std::nullopt, [&] {
            return in_parallel ? manifold_arcs_parallel(mu, states, duration, sample_dt, rtol, atol, max_step)
                               : manifold_arcs_serial(mu, states, duration, sample_dt, rtol, atol, max_step);
        });
        return arcs_to_dict(arcs);
    });
}

// Runs the three-axis WSB grid search and returns a (candidates, n_tolerated_failures,
// n_perilune_in_band) tuple.
PyObject* wsb_search_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [departure_state, target_state, mu, mu_sun, sun_distance, sun_angular_rate, sun_phase_min, sun_phase_max,
              n_sun_phase, departure_phase_min, departure_phase_max, n_departure_phase, tof_min_sec, tof_max_sec,
              n_tof, perilune_alt_min, perilune_alt_max, max_total_dv, h2_energy_threshold, tli_speed_factor,
              n_propagation_samples, rtol, atol, max_step, max_steps, secondary_radius_km, characteristic_length_km,
              characteristic_time_sec, parallel, n_workers, progress_callback] =
            extract<List<Float>, List<Float>, Float, Float, Float, Float, Float, Float, U64, Float, Float, U64, Float,
                    Float, U64, Float, Float, Float, Float, Float, U64, Float, Float, Float, U64, Float, Float, Float,
                    Optional<Bool>, Optional<U64>, Optional<Object>>(signature_of("wsb_search_py"), args, nargs,
                                                                     kwnames);
        if (departure_state.size() != 6 || target_state.size() != 6)
            refuse("departure_state 与 target_state 必须都是长度 6 的状态");
        // A zero count would make an empty grid, and the search would report success with no work
        // done.
        if (n_sun_phase == 0 || n_departure_phase == 0 || n_tof == 0 || n_propagation_samples == 0)
            refuse("WSB 网格计数必须全部大于 0");
        // A count of 1 evaluates the lower end of its range alone: the upper end is not used and may
        // be anything, with the result of a finite one (0·∞ would make the one phase NaN).
        if (n_sun_phase == 1 && !std::isfinite(sun_phase_max)) sun_phase_max = sun_phase_min;
        if (n_departure_phase == 1 && !std::isfinite(departure_phase_max)) departure_phase_max = departure_phase_min;
        if (n_tof == 1 && !std::isfinite(tof_max_sec)) tof_max_sec = tof_min_sec;
        // A NaN passes every filter (candidates with NaN altitude and Δv) or fails every arc as a
        // tolerated failure (an empty search reported as a success): refused by name. The filter
        // bounds may be infinite, meaning no bound; max_step keeps the propagators' reading of
        // NaN and infinity as no bound.
        for (const auto& [name, values] : std::initializer_list<std::pair<const char*, std::span<const double>>>{
                 {"departure_state", departure_state}, {"target_state", target_state}})
            if (!all_finite(values))
                refuse(fill("{} 必须为有限值", {name}));
        // These inputs must be finite. Only the four filter bounds in the next loop may be
        // infinite.
        for (const auto& [name, value] : std::initializer_list<std::pair<const char*, double>>{
                 {"mu", mu}, {"mu_sun", mu_sun}, {"sun_distance", sun_distance},
                 {"sun_angular_rate", sun_angular_rate}, {"sun_phase_min", sun_phase_min},
                 {"sun_phase_max", sun_phase_max}, {"departure_phase_min", departure_phase_min},
                 {"departure_phase_max", departure_phase_max}, {"tof_min_sec", tof_min_sec},
                 {"tof_max_sec", tof_max_sec}, {"tli_speed_factor", tli_speed_factor}, {"rtol", rtol},
                 {"atol", atol}, {"secondary_radius_km", secondary_radius_km},
                 {"characteristic_length_km", characteristic_length_km},
                 {"characteristic_time_sec", characteristic_time_sec}})
            if (!std::isfinite(value)) refuse(fill("{} 必须为有限值", {name}));
        // Only NaN is refused for these four; for example, max_total_dv = inf keeps every
        // candidate whatever its Δv.
        for (const auto& [name, value] : std::initializer_list<std::pair<const char*, double>>{
                 {"perilune_alt_min", perilune_alt_min}, {"perilune_alt_max", perilune_alt_max},
                 {"max_total_dv", max_total_dv}, {"h2_energy_threshold", h2_energy_threshold}})
            if (std::isnan(value)) refuse(fill("{} 不能为 NaN", {name}));
        // Every cell propagates each departure phase onto its own sample grid: the work grows with
        // all four counts, not with the cells alone.
        const std::uint64_t arcs = saturating_mul(saturating_mul(n_sun_phase, n_tof), n_departure_phase);
        // For example, 4 sun phases × 10 flight times × 36 departure phases give 1440 arcs; at 200
        // samples each, 288000 samples are checked against the limit.
        check_count("WSB grid too large: {} samples, limit {}", saturating_mul(arcs, n_propagation_samples));

        // Positional aggregate initialization: the order must follow WsbSearchConfig's member
        // order. Note that max_steps comes before max_step here, unlike in the argument list.
        const WsbSearchConfig config{sun_phase_min,      sun_phase_max,         n_sun_phase,
                                     departure_phase_min, departure_phase_max,  n_departure_phase,
                                     tof_min_sec,        tof_max_sec,           n_tof,
                                     perilune_alt_min,   perilune_alt_max,      max_total_dv,
                                     h2_energy_threshold, tli_speed_factor,     n_propagation_samples,
                                     rtol,               atol,                  max_steps,
                                     max_step,           secondary_radius_km,   characteristic_length_km,
                                     characteristic_time_sec};
        State6 departure, target;
        std::copy(departure_state.begin(), departure_state.end(), departure.begin());
        std::copy(target_state.begin(), target_state.end(), target.begin());
        std::optional<Ref> callback;
        // The borrowed callback is taken while the lock is held; ownership then moves into the
        // ProgressDrainer inside the unlocked work.
        if (progress_callback) callback = Ref::borrow(*progress_callback);

        // The search mode comes from the argument or from the ORVIK_WSB_PARALLEL switch.
        const bool in_parallel = parallel_switch(parallel, ORVIK_WSB_PARALLEL);
        auto result = run_unlocked(in_parallel ? n_workers : std::nullopt, [&] {
            // The drainer is built inside the work, so it lasts exactly as long as the search; the
            // search reports progress only through drainer.sender().
            ProgressDrainer drainer(std::move(callback));
            // Both searches share one signature, so a plain function pointer selects between them.
            auto search = in_parallel ? wsb_search_parallel : wsb_search_serial;
            return search(departure, target, mu, mu_sun, sun_distance, sun_angular_rate, config, drainer.sender());
        });
        // A search-level failure, as distinct from a pool failure, which run_unlocked has already
        // raised.
        if (!result) raise(PyExc_RuntimeError, result.error());

        // One result object per candidate, kept in the order the search returned them, which the
        // docstring gives as ascending total_dv.
        Ref candidates = Ref::check(PyList_New(static_cast<Py_ssize_t>(result->candidates.size())));
        for (std::size_t i = 0; i < result->candidates.size(); ++i)
            PyList_SetItem(candidates.get(), static_cast<Py_ssize_t>(i), new_wsb_candidate(result->candidates[i]));
        // Tuple order as documented: the candidate list, then the tolerated-failure count, then
        // the count of perilunes in band.
        return to_py(std::make_tuple(std::move(candidates), result->n_tolerated_failures, result->n_perilune_in_band));
    });
}

const bool registered = register_function("manifold_seeds_py", &manifold_seeds_py, SEEDS_DOC) &&
                        register_function("manifold_propagate_py", &manifold_propagate_py, PROPAGATE_DOC) &&
                        register_function("wsb_search_py", &wsb_search_py, WSB_DOC);

}  // namespace

}  // namespace orvik::py
