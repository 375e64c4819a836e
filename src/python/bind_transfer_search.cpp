// Python entry points of the transfer geometry kernels, the transfer grid search and the
// low-energy patch.
#include "core/support/checked.hpp"
#include "core/support/format.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/geometry.hpp"
#include "core/transfer/low_energy.hpp"
#include "core/transfer/transfer_grid.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/progress_drainer.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"

namespace orvik::py {

namespace {

// Each docstring is passed to register_function together with its entry point at the bottom of the
// file, so a change in how a function behaves should be mirrored in its text here.
constexpr const char* DISTANCE_SERIES_DOC =
    "轨迹每个采样点到目标轨道最近采样点的距离与索引。\n"
    "\n"
    "traj_states、orbit_states 为展平的 6 维状态（长度为 6 的倍数），只用位置分量。\n"
    "返回 (d_per_step, orbit_idx_per_step)；距离相等取较小索引，NaN 距离视为无穷远。";

constexpr const char* MIN_DISTANCE_DOC =
    "轨迹与目标轨道的最近距离。\n"
    "\n"
    "返回 (min_dist, step_idx, orbit_idx)，相等时取最早的步；traj_states 至少含一个状态。";

constexpr const char* INTERSECTION_DOC =
    "最近距离严格小于 threshold 时视为与目标轨道相交。\n"
    "\n"
    "返回 (found, 该步的 6 维状态或 None, step_idx 或 -1)；traj_states 至少含一个状态。";

constexpr const char* LOCAL_MINIMUM_DOC =
    "距离序列的内部严格局部极小（端点与平台不算），取最小者、相等取最早。\n"
    "\n"
    "返回 (found, dist, idx)；没有时为 (False, inf, -1)。";

constexpr const char* COLLISION_DOC =
    "轨迹是否进入地球（-mu, 0, 0）或月球（1 - mu, 0, 0）的碰撞半径内（严格小于）。\n"
    "\n"
    "先扫描整条轨迹检查地球，再检查月球。返回 (collision, \"earth\"/\"moon\"/None, idx 或 -1)。";

constexpr const char* GRID_SEARCH_DOC =
    "转移网格搜索：每个出发状态（外层）与每个速度缩放系数 alpha（内层）组合，在 CR3BP 中传播\n"
    "max_transfer_time 并与到达轨道比较（碰撞、最近距离、相交、局部极小）。\n"
    "\n"
    "返回 TransferPointResult 列表，长度 n_dep·n_alpha。parallel 为 None 时读取 ORVIK_SEARCH_PARALLEL；\n"
    "n_workers 在并行时建立临时线程池；progress_callback 每完成一个出发状态累计收到 1。";

constexpr const char* GRID_SEARCH_SERIAL_DOC =
    "transfer_grid_search_py 的串行版本：结果逐位相同，进度按出发状态顺序到达。";

constexpr const char* LOW_ENERGY_DOC =
    "低能转移拼接：states_a 与 states_b 的全部状态配对，按 weight_r·delta_r + weight_v·delta_v 升序稳定排序\n"
    "（代价相同保持生成顺序，NaN 代价排在最后）。\n"
    "\n"
    "返回 LowEnergyPatchCandidate 列表。parallel 为 None 时读取 ORVIK_LOW_ENERGY_PARALLEL；\n"
    "progress_callback 收到的增量之和为配对总数。";

// An empty list passes because 0 % 6 == 0, so entry points that need at least one state also call
// check_not_empty. For 13 values this raises a ValueError that names the argument and the length
// 13.
void check_state_set(const char* name, const std::vector<double>& states) {
    if (states.size() % 6 != 0)
        raise(PyExc_ValueError, fill("{} 展平长度必须是 6 的倍数，得到 {}", {name, std::to_string(states.size())}));
}

// The closest approach of an empty trajectory is undefined.
void check_not_empty(const std::vector<double>& traj) {
    if (traj.empty()) raise(PyExc_ValueError, "traj_states must hold at least one state");
}

// traj_states and orbit_states, checked, then the `Extra` arguments.
template <class... Extra>
auto trajectory_and_orbit(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // extract returns a tuple in signature order, so callers can structured-bind traj and orbit
    // first and then any Extra values, such as the threshold of detect_intersection_py.
    auto arguments = extract<List<Float>, List<Float>, Extra...>(signature_of(name), args, nargs, kwnames);
    // Both shapes are checked before any kernel runs, so each kernel can treat size() / 6 as an
    // exact state count.
    check_state_set("traj_states", std::get<0>(arguments));
    check_state_set("orbit_states", std::get<1>(arguments));
    return arguments;
}

PyObject* compute_distance_series_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [traj, orbit] = trajectory_and_orbit("compute_distance_series_py", args, nargs, kwnames);
        // There is no emptiness check here, unlike the min-distance and intersection entry points:
        // an empty traj_states reaches compute_distance_series as it is.
        const DistanceSeries series = compute_distance_series(traj, orbit);
        return to_py(std::tuple{series.d_per_step, series.orbit_idx_per_step});
    });
}

PyObject* compute_min_distance_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [traj, orbit] = trajectory_and_orbit("compute_min_distance_py", args, nargs, kwnames);
        // This function reports one closest approach, which an empty trajectory does not have; the
        // series and local-minimum entry points do not make this check.
        check_not_empty(traj);
        const MinDistance m = compute_min_distance(traj, orbit);
        return to_py(std::tuple{m.min_dist, m.step_idx, m.orbit_idx});
    });
}

PyObject* detect_intersection_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // threshold is the single Extra Float, read after the two state lists.
        auto [traj, orbit, threshold] = trajectory_and_orbit<Float>("detect_intersection_py", args, nargs, kwnames);
        check_not_empty(traj);
        const Intersection hit = detect_intersection(traj, orbit, threshold);
        return to_py(std::tuple{hit.found, hit.point, hit.step_idx});
    });
}

PyObject* detect_local_minimum_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [traj, orbit] = trajectory_and_orbit("detect_local_minimum_py", args, nargs, kwnames);
        // There is no emptiness check here; an empty traj_states goes straight to
        // detect_local_minimum.
        const LocalMinimum m = detect_local_minimum(traj, orbit);
        return to_py(std::tuple{m.found, m.dist, m.idx});
    });
}

PyObject* check_collision_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // Collision needs only the trajectory and the body parameters, so this calls extract
        // directly instead of trajectory_and_orbit, and only traj_states is shape-checked.
        auto [traj, mu, earth_radius, moon_radius] =
            extract<List<Float>, Float, Float, Float>(signature_of("check_collision_py"), args, nargs, kwnames);
        check_state_set("traj_states", traj);
        const Collision c = check_collision(traj, mu, earth_radius, moon_radius);
        return to_py(std::tuple{c.found, c.body, c.idx});
    });
}

// [make(0), ..., make(n − 1)]: one new result object each.
template <class Make>
PyObject* object_list(std::size_t n, Make&& make) {
    // Ref::steal owns the new list, so it is released if a later make(k) throws; PyList_SetItem
    // steals each reference that make returns, and release hands the single list reference to the
    // caller.
    Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(n))));
    for (std::size_t k = 0; k < n; ++k) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), make(k));
    return list.release();
}

// Runs search(parallel, progress sender) without the interpreter lock, on a one-off pool when the
// run is parallel and `n_workers` is given, with `callback` served by a drainer; the drainer is
// joined before the lock returns, also when the search panics.
template <class Search>
auto run_search(bool parallel, std::optional<std::uint64_t> n_workers, std::optional<PyObject*> callback,
                Search&& search) {
    // The callback reference is taken here, while the interpreter lock is still held, and then
    // moved into the drainer inside the lock-free region.
    std::optional<Ref> held;
    if (callback) held = Ref::borrow(*callback);
    auto result = without_lock([&] {
        ProgressDrainer drainer(std::move(held));
        // n_workers only matters for a parallel run: a serial run always gets std::nullopt, so a
        // given worker count is ignored.
        return run_in_pool(parallel ? n_workers : std::nullopt,
                           [&] { return search(parallel, drainer.sender()); });
    });
    // result holds either a value or an error. A failed search becomes a RuntimeError with its
    // message, raised only after without_lock has returned.
    if (!result) raise(PyExc_RuntimeError, result.error());
    return std::move(*result);
}

// Each point's output grid and the grid's point count stay within the caller-count limit: the
// sample count follows T / integration_dt without bound, and every point's records are kept.
void check_grid_size(const TransferGridConfig& config, std::size_t n_dep, std::size_t n_alpha) {
    // m is the number of samples each point records over max_transfer_time at step integration_dt.
    // It is checked on its own because it does not depend on the grid shape.
    const std::uint64_t m = transfer_sample_count(config.max_transfer_time, config.integration_dt);
    if (m > CALLER_COUNT_LIMIT)
        raise(PyExc_ValueError, fill("transfer output grid too large: {} samples per point, limit {}",
                                     {std::to_string(m), std::to_string(CALLER_COUNT_LIMIT)}));
    // A product beyond 64 bits is left to the drivers' own check.
    if (const auto n = checked_mul(n_dep, n_alpha); n && *n > CALLER_COUNT_LIMIT)
        raise(PyExc_ValueError, fill("transfer grid too large: {} points, limit {}",
                                     {std::to_string(*n), std::to_string(CALLER_COUNT_LIMIT)}));
}

// The fourteen arguments both grid functions share, then `Options`.
template <class... Options>
auto grid_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The fourteen arguments are four lists (dep_states, dep_times, alpha_grid, arrival_states)
    // and ten floats (mu through max_step), in the same order as the callers' structured bindings
    // and the TransferGridConfig fields.
    return extract<List<Float>, List<Float>, List<Float>, List<Float>, Float, Float, Float, Float, Float, Float, Float,
                   Float, Float, Float, Options...>(signature_of(name), args, nargs, kwnames);
}

PyObject* grid_search(const std::vector<double>& dep_states, const std::vector<double>& dep_times,
                      const std::vector<double>& alpha_grid, const std::vector<double>& arrival_states,
                      const TransferGridConfig& config, std::optional<bool> parallel_arg,
                      std::optional<std::uint64_t> n_workers, std::optional<PyObject*> callback, bool serial_only) {
    // The grid has dep_states.size() / 6 departure states times one point per alpha. For example,
    // 12 values and 5 alphas give 10 points. The size is checked before any propagation starts.
    check_grid_size(config, dep_states.size() / 6, alpha_grid.size());
    // serial_only overrides both the explicit flag and the environment switch. Otherwise
    // parallel_switch resolves parallel_arg against ORVIK_SEARCH_PARALLEL.
    const bool parallel = !serial_only && parallel_switch(parallel_arg, ORVIK_SEARCH_PARALLEL);
    // in_parallel is the resolved flag that run_search passes back, so the driver choice and the
    // pool choice always agree.
    auto records = run_search(parallel, n_workers, callback, [&](bool in_parallel, const ProgressSender& progress) {
        return in_parallel
                   ? transfer_grid_search_parallel(dep_states, dep_times, alpha_grid, arrival_states, config, progress)
                   : transfer_grid_search_serial(dep_states, dep_times, alpha_grid, arrival_states, config, progress);
    });
    // Each record is moved into its result object exactly once, and records is not read again
    // afterwards.
    return object_list(records.size(), [&](std::size_t k) { return new_transfer_point_result(std::move(records[k])); });
}

PyObject* transfer_grid_search_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [dep_states, dep_times, alpha_grid, arrival_states, mu, max_transfer_time, integration_dt,
              intersection_threshold, min_distance_threshold, earth_radius, moon_radius, rtol, atol, max_step,
              parallel, n_workers, callback] =
            grid_arguments<Optional<Bool>, Optional<U64>, Optional<Object>>("transfer_grid_search_py", args, nargs,
                                                                            kwnames);
        // This is positional aggregate initialization, so the order of names must match the field
        // order of TransferGridConfig.
        const TransferGridConfig config{mu,          max_transfer_time, integration_dt, intersection_threshold,
                                        min_distance_threshold, earth_radius, moon_radius, rtol, atol, max_step};
        // serial_only is false here, so the caller's parallel argument, or the environment switch
        // when it is None, decides the driver.
        return grid_search(dep_states, dep_times, alpha_grid, arrival_states, config, parallel, n_workers, callback,
                           false);
    });
}

PyObject* transfer_grid_search_serial_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [dep_states, dep_times, alpha_grid, arrival_states, mu, max_transfer_time, integration_dt,
              intersection_threshold, min_distance_threshold, earth_radius, moon_radius, rtol, atol, max_step,
              callback] = grid_arguments<Optional<Object>>("transfer_grid_search_serial_py", args, nargs, kwnames);
        const TransferGridConfig config{mu,          max_transfer_time, integration_dt, intersection_threshold,
                                        min_distance_threshold, earth_radius, moon_radius, rtol, atol, max_step};
        // With serial_only true and no worker count, ORVIK_SEARCH_PARALLEL is never consulted and
        // no pool is created.
        return grid_search(dep_states, dep_times, alpha_grid, arrival_states, config, false, std::nullopt, callback,
                           true);
    });
}

PyObject* low_energy_patch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [states_a, states_b, weight_r, weight_v, parallel_arg, n_workers, callback] =
            extract<List<Float>, List<Float>, Float, Float, Optional<Bool>, Optional<U64>, Optional<Object>>(
                signature_of("low_energy_patch_py"), args, nargs, kwnames);
        // This is the same shape rule as check_state_set, but one message covers both lists.
        if (states_a.size() % 6 != 0 || states_b.size() % 6 != 0)
            raise(PyExc_ValueError, "states_a 与 states_b 展平长度必须是 6 的倍数");
        // Every pair becomes a candidate object: the product is bounded like any caller's count.
        // A product beyond 64 bits is left to the search's own check.
        if (const auto pairs = checked_mul(states_a.size() / 6, states_b.size() / 6);
            pairs && *pairs > CALLER_COUNT_LIMIT)
            raise(PyExc_ValueError,
                  fill("too many pairs: {}, limit {}", {std::to_string(*pairs), std::to_string(CALLER_COUNT_LIMIT)}));
        // The low-energy patch has its own switch, ORVIK_LOW_ENERGY_PARALLEL, separate from the
        // grid search's ORVIK_SEARCH_PARALLEL.
        const bool parallel = parallel_switch(parallel_arg, ORVIK_LOW_ENERGY_PARALLEL);
        auto search = [&](bool in_parallel, const ProgressSender& progress) {
            return in_parallel ? low_energy_patch_parallel(states_a, states_b, weight_r, weight_v, progress)
                               : low_energy_patch_serial(states_a, states_b, weight_r, weight_v, progress);
        };
        // run_search returns whatever the search lambda returns; here that is a LowEnergyPatch,
        // which is indexed by pair rank below.
        const LowEnergyPatch patch = run_search(parallel, n_workers, callback, search);
        // Unlike the grid records, each candidate is built from patch[p] without moving it.
        return object_list(patch.size(), [&](std::size_t p) { return new_low_energy_patch_candidate(patch[p]); });
    });
}

// This namespace-scope initializer runs during static initialization, so every function is
// registered when the library loads. The && chain stops at the first registration that returns
// false.
const bool registered =
    register_function("compute_distance_series_py", &compute_distance_series_py, DISTANCE_SERIES_DOC) &&
    register_function("compute_min_distance_py", &compute_min_distance_py, MIN_DISTANCE_DOC) &&
    register_function("detect_intersection_py", &detect_intersection_py, INTERSECTION_DOC) &&
    register_function("detect_local_minimum_py", &detect_local_minimum_py, LOCAL_MINIMUM_DOC) &&
    register_function("check_collision_py", &check_collision_py, COLLISION_DOC) &&
    register_function("transfer_grid_search_py", &transfer_grid_search_py, GRID_SEARCH_DOC) &&
    register_function("transfer_grid_search_serial_py", &transfer_grid_search_serial_py, GRID_SEARCH_SERIAL_DOC) &&
    register_function("low_energy_patch_py", &low_energy_patch_py, LOW_ENERGY_DOC);

}  // namespace

}  // namespace orvik::py
