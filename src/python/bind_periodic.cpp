// Python entry points of the periodic-orbit family: differential correction, family generation
// by name and by Jacobi windows, collinear centre modes, Lissajous trajectories, family metrics,
// the XZ-symmetric continuation operations and the planar full-period continuation.
#include "core/periodic/center_modes.hpp"
#include "core/periodic/differential_correction.hpp"
#include "core/periodic/family.hpp"
#include "core/periodic/family_metric.hpp"
#include "core/periodic/jacobi_windows.hpp"
#include "core/periodic/planar_pal.hpp"
#include "core/periodic/xz_continuation.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"
#include "python/periodic_convert.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace orvik::py {

namespace {

// Each docstring below is handed to register_function at the end of the file together with the
// entry point it describes.
constexpr const char* DC_DOC =
    "CR3BP 单次打靶微分修正（牛顿迭代）。\n"
    "\n"
    "约束索引 0–5 为末态分量；自由变量 0–5 为初态分量，6 为传播时长 T。full_period 为假时残差为\n"
    "末态减目标值，为真时为末态减初态（整周期闭合）。返回含 status、cause、message、各迭代历史的字典；\n"
    "修正失败也以字典返回，只有参数校验失败抛出 ValueError。";

constexpr const char* FAMILY_DOC =
    "按族名生成 CR3BP 周期轨道族（halo、nrho、axial、lissajous、spo、lpo、horseshoe、dro）。\n"
    "\n"
    "先检查动力学上下文与该族的必需参数，再释放解释器锁运行生成器；软失败以结果字典返回。\n"
    "spo/lpo/horseshoe 与 dro 的振幅上下限须为有限数（NaN、无穷均拒绝），spo/lpo/horseshoe 的\n"
    "match_tolerance_km 须为有限正数。";

constexpr const char* WINDOWS_DOC =
    "按 Jacobi 常数窗口切分一个 CR3BP 轨道族：族只延拓一次（trace），每个窗口 [min, max]（两端闭）\n"
    "按 trace 顺序取至多 n_orbits 个成员的副本。返回与 jacobi_windows 等长、同序的结果字典列表。\n"
    "支持 halo、nrho、axial、spo、lpo、horseshoe；lissajous 与 dro 被拒绝。";

constexpr const char* PLANAR_PAL_DOC =
    "平面周期轨道的全周期伪弧长延拓：未知量 (x, y, vx, vy, T)，先在 x 固定下修正种子，再沿族走 n_orbits 步。\n"
    "\n"
    "返回 PlanarPalRustResult（历史含修正后的种子与每个接受的轨道）；任何延拓结局都以结果返回，\n"
    "只有三项参数检查抛出 ValueError。";

constexpr const char* CENTER_MODES_DOC =
    "共线平动点 L1–L3 的位置与线性中心模态：返回 (x_l, omega_xy, omega_z, y_ratio)。";

constexpr const char* LISSAJOUS_DOC =
    "共线平动点附近线性中心流上的有界 Lissajous 轨迹（解析推进，不回代全 CR3BP）。\n"
    "\n"
    "振幅单位 km，相位为周数分数；返回 (states, times, period)，period 为面内周期。";

constexpr const char* METRIC_DOC =
    "在 CR3BP 中传播一个周期，返回族度量（moon-distance、z-amplitude、l45-distance）在均匀采样网格上\n"
    "的 (最小值, 最大值)，无量纲。";

constexpr const char* PAL_F_DF_DOC =
    "XZ 平面对称轨道的半周期残差 f=[vx, vz, y](T½)、其对 (x0, z0, vy0, T½) 的雅可比 df 与解曲线的单位切向量。\n"
    "\n"
    "x 为 [x0, z0, vy0, T½]，sv0 为模板初态（其 y、vx、vz 原样使用）。返回含 f、df、tangent、final_state 的字典；\n"
    "传播失败抛出 PropagationFailure。";

constexpr const char* PAL_NEWTON_DOC =
    "XZ 平面对称轨道伪弧长系统 [f(X); (X − x_ref)·tangent_ref − ds] = 0 的一次牛顿校正（逐分量限幅）。\n"
    "\n"
    "返回含 x_new、tangent、iterations、residual、converged、singular 的字典；未收敛或奇异也以字典返回，\n"
    "传播失败抛出 PropagationFailure。";

// Upper bound for sample_count in check_correction. The default of 1000 that the entry applies
// when the argument is omitted is checked against it as well.
constexpr std::uint64_t SAMPLE_LIMIT = 1'000'000;
// check_correction only checks the range of each index, not duplicates. The constraint and
// free-variable lists can therefore be longer than 6 or 7 entries, and this caps each list at 64.
constexpr std::size_t INDEX_LIMIT = 64;

// Because NaN and ±inf fail std::isfinite, this accepts only real numbers above zero. For example,
// 1e-12 gives true, while 0.0, -1.0 and NaN give false.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// Declared [[noreturn]], so code after a refuse call runs only when the check passed. The
// or_refuse template below relies on this when its value branch is absent.
[[noreturn]] void refuse(const std::string& message) { raise(PyExc_ValueError, message); }

// A list already known to hold six values.
State6 to_state6(const std::vector<double>& values) {
    // Every caller in this file checks for exactly six values before calling. std::copy writes as
    // many values as the vector holds, so a shorter list would leave trailing components unset and
    // a longer one would run past the array.
    State6 state;
    std::copy(values.begin(), values.end(), state.begin());
    return state;
}

// Unwraps a Result. A failure's error text becomes a ValueError, and a success moves the value
// out. With T void only the check runs, which lets a pure validation call like the one in
// checked_context share the same path.
template <class T>
T or_refuse(Result<T>&& result) {
    if (!result) refuse(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The checks of the correction's arguments, in the order they are reported.
void check_correction(double mu, const std::vector<double>& initial_state, double initial_time,
                      const std::vector<std::uint64_t>& constraints, const std::vector<double>& targets,
                      const std::vector<std::uint64_t>& free_variables, std::uint64_t max_iterations,
                      double tolerance, double stagnation_limit, double divergence_limit, double rtol, double atol,
                      std::optional<double> max_step, std::uint64_t sample_count) {
    // Returns true on an empty list. An empty constraint or free-variable list therefore passes
    // the range checks and is caught only by the emptiness check further down.
    auto all = [](const auto& values, auto test) {
        for (const auto& v : values)
            if (!test(v)) return false;
        return true;
    };
    auto finite = [](double v) { return std::isfinite(v); };
    // The first failing check is the one reported. The length comes first because the finiteness
    // test on the next line and the later to_state6 both assume six components.
    if (initial_state.size() != 6) refuse("initial_state must have length 6");
    if (!std::isfinite(mu) || !all(initial_state, finite)) refuse("mu and initial_state must be finite");
    if (!std::isfinite(initial_time)) refuse("initial_time must be finite");
    // Constraint indices address final-state components 0–5 only. Free variables may also be 6,
    // which the docstring names as the propagation duration T.
    if (!all(constraints, [](std::uint64_t c) { return c < 6; })) refuse("constraint_indices must be less than 6");
    if (!all(free_variables, [](std::uint64_t v) { return v <= 6; })) refuse("free_variable_indices must be at most 6");
    if (!all(targets, finite)) refuse("target_values must be finite");
    if (!finite_positive(tolerance)) refuse("tolerance must be finite and positive");
    // Unlike tolerance and divergence_limit, the stagnation limit may be exactly zero.
    if (!(std::isfinite(stagnation_limit) && stagnation_limit >= 0.0))
        refuse("stagnation_limit must be finite and non-negative");
    if (!finite_positive(divergence_limit)) refuse("divergence_limit must be finite and positive");
    if (!finite_positive(rtol) || !finite_positive(atol)) refuse("rtol and atol must be finite and positive");
    // An absent max_step skips the check and reaches the corrector as nullopt.
    if (max_step && !finite_positive(*max_step)) refuse("max_step must be finite and positive when provided");
    // The length match is tested after the per-element checks. A target list that both holds a NaN
    // and has the wrong length therefore reports "target_values must be finite".
    if (constraints.size() != targets.size()) refuse("constraint_indices and target_values must have equal length");
    if (constraints.empty() || free_variables.empty()) refuse("constraints and free variables must not be empty");
    // max_iterations is unsigned, so zero is the only value to refuse.
    if (max_iterations == 0) refuse("max_iterations must be positive");
    if (sample_count > SAMPLE_LIMIT) refuse("sample_count must be at most 1000000");
    // An m×n Jacobian and its decomposition are built every iteration.
    if (constraints.size() > INDEX_LIMIT || free_variables.size() > INDEX_LIMIT)
        refuse("constraint_indices and free_variable_indices must have at most 64 entries");
}

// Corrector failures are carried in status, cause and message rather than raised, so this builder
// runs for every correction result. status and cause are wrapped in std::string before being set.
PyObject* to_dict(const DifferentialCorrectionResult& r) {
    DictBuilder out;
    out.set("solution_state", r.solution_state)
        .set("solution_time", r.solution_time)
        .set("status", std::string(r.status))
        .set("cause", std::string(r.cause))
        .set("message", r.message)
        .set("iterations", r.iterations)
        .set("residual", r.residual)
        .set("error_history", r.error_history)
        .set("correction_history", r.correction_history)
        .set("state_history", r.state_history)
        .set("time_history", r.time_history)
        .set("final_state_history", r.final_state_history);
    // Hands the finished dictionary to the caller as the entry's return value.
    return out.release();
}

PyObject* differential_correction_cr3bp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
    // The entry is declared noexcept. The whole body, including every refuse that raises, runs
    // inside guarded.
    return guarded([&] {
        // extract matches positional and keyword arguments against the registered signature in the
        // order of its type list. The structured binding names must follow that same order.
        auto [mu, initial_state, initial_time, constraints, targets, free_variables, full_period, recover_halo_time,
              max_iterations, tolerance, stagnation_limit, divergence_limit, rtol, atol, max_step, sample_count] =
            extract<Float, List<Float>, Float, List<U64>, List<Float>, List<U64>, Bool, Bool, U64, Float, Float, Float,
                    Float, Float, Optional<Float>, Defaulted<U64>>(signature_of("differential_correction_cr3bp_py"),
                                                                    args, nargs, kwnames);
        // An omitted sample_count becomes 1000 here, before the checks, so the limit check sees
        // the value actually used.
        const std::uint64_t samples = sample_count.value_or(1000);
        // All argument checks run while the interpreter lock is still held, before any
        // computation. A ValueError therefore never follows a partial run.
        check_correction(mu, initial_state, initial_time, constraints, targets, free_variables, max_iterations,
                         tolerance, stagnation_limit, divergence_limit, rtol, atol, max_step, samples);
        // Converted before the lock is released, so the lock-free lambda touches only C++ values.
        const State6 x0 = to_state6(initial_state);
        // The corrector runs with the interpreter lock released. The lambda captures the already
        // converted locals by reference, and the dictionary is built only after the lock is back.
        auto result = without_lock([&] {
            return differential_correction_cr3bp(mu, x0, initial_time, constraints, targets, free_variables,
                                                 full_period, recover_halo_time, max_iterations, tolerance,
                                                 stagnation_limit, divergence_limit, rtol, atol, max_step, samples);
        });
        return to_dict(result);
    });
}

// The family context of a call, refused with the context message when invalid.
FamilyGenerationContext checked_context(double mu, double characteristic_length_km, double secondary_radius_km,
                                        std::optional<double> rtol, std::optional<double> atol,
                                        std::optional<double> max_step) {
    // rtol and atol default to 1e-12 when omitted. max_step stays optional and is carried as
    // given.
    const FamilyGenerationContext context{mu,      characteristic_length_km, secondary_radius_km, rtol.value_or(1e-12),
                                          atol.value_or(1e-12), max_step};
    // Both generator entries call this first. A bad context is therefore reported before any
    // family-specific argument error.
    or_refuse(check_family_context(context));
    return context;
}

PyObject* generate_cr3bp_family_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [family_type, mu, characteristic_length_km, secondary_radius_km, point, n_orbits, max_amplitude_km,
              min_amplitude_km, perilune_height_max_km, north_south, amplitude_in_km, amplitude_out_km, phase_in,
              phase_out, continuation_direction, match_tolerance_km, n_periods, rtol, atol, max_step] =
            extract<Str, Float, Float, Float, U8, U64, Optional<Float>, Optional<Float>, Optional<Float>,
                    Optional<U8>, Optional<Float>, Optional<Float>, Optional<Float>, Optional<Float>, Optional<Str>,
                    Optional<Float>, Defaulted<U64>, Defaulted<Float>, Defaulted<Float>, Optional<Float>>(
                signature_of("generate_cr3bp_family_py"), args, nargs, kwnames);
        const FamilyGenerationContext context =
            checked_context(mu, characteristic_length_km, secondary_radius_km, rtol, atol, max_step);
        // Fields are positional in this aggregate. n_periods defaults to 3, and the raw n_orbits
        // is the orbit count here, unlike the windows entry, which substitutes a trace budget.
        const FamilyArguments arguments{point,           n_orbits,        max_amplitude_km,
                                        min_amplitude_km, perilune_height_max_km, north_south,
                                        amplitude_in_km, amplitude_out_km, phase_in,
                                        phase_out,       continuation_direction, match_tolerance_km,
                                        n_periods.value_or(3)};
        // The family name and its required arguments are turned into a request while the lock is
        // held, because refusing raises a Python exception.
        const FamilyRequest request = or_refuse(parse_family_request(family_type, arguments));
        // Generation runs without the interpreter lock. Soft failures come back inside the result,
        // and only an error Result becomes a ValueError on the next line.
        auto result = without_lock([&] { return generate_family(context, request); });
        return family_result_to_dict(or_refuse(std::move(result)));
    });
}

PyObject* collinear_center_modes_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, collinear_point] = extract<Float, U8>(signature_of("collinear_center_modes_py"), args, nargs, kwnames);
        // No lock release here. Any error Result from the computation, whatever the point index,
        // is raised as ValueError.
        const CenterModes modes = or_refuse(collinear_center_modes(mu, collinear_point));
        // The tuple order (x_l, omega_xy, omega_z, y_ratio) is the return contract stated in the
        // docstring.
        return to_py(std::tuple{modes.x_l, modes.omega_xy, modes.omega_z, modes.y_ratio});
    });
}

PyObject* lissajous_bounded_trajectory_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, collinear_point, char_length_km, amplitude_in_km, amplitude_out_km, phase_in, phase_out, n_periods,
              points_per_period] =
            extract<Float, U8, Float, Float, Float, Float, Float, Defaulted<U64>, Defaulted<U64>>(
                signature_of("lissajous_bounded_trajectory_py"), args, nargs, kwnames);
        // Defaults are 3 periods and 60 points per period. The analytic trajectory is built with
        // the lock held.
        const LissajousTrajectory trajectory = or_refuse(
            lissajous_bounded_trajectory(mu, collinear_point, char_length_km, amplitude_in_km, amplitude_out_km,
                                         phase_in, phase_out, n_periods.value_or(3), points_per_period.value_or(60)));
        return to_py(std::tuple{trajectory.states, trajectory.times, trajectory.period});
    });
}

PyObject* orbit_family_metric_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, metric, point, initial_state, period, rtol, atol, max_step, sample_count] =
            extract<Float, Str, U8, List<Float>, Float, Defaulted<Float>, Defaulted<Float>, Optional<Float>,
                    Defaulted<U64>>(signature_of("orbit_family_metric_py"), args, nargs, kwnames);
        // The length is checked here because to_state6 needs exactly six values. The message
        // reports the actual count, for example "(got 5)".
        if (initial_state.size() != 6)
            refuse("expected a sequence of length 6 (got " + std::to_string(initial_state.size()) + ")");
        const State6 x0 = to_state6(initial_state);
        // Runs with the lock held. rtol and atol default to 1e-12 and sample_count to 1000, and
        // any error Result, including an unknown metric name, becomes a ValueError.
        const auto [minimum, maximum] = or_refuse(orbit_family_metric(
            mu, metric, point, x0, period, rtol.value_or(1e-12), atol.value_or(1e-12), max_step,
            sample_count.value_or(1000)));
        return to_py(std::tuple{minimum, maximum});
    });
}

template <std::size_t N>
std::array<double, N> fixed_list(const std::vector<double>& values) {
    std::array<double, N> out;
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

PyObject* pal_f_df_tangent_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, x, sv0, rtol, atol, max_step] = extract<Float, List<Float>, List<Float>, Float, Float, Float>(
            signature_of("pal_f_df_tangent_py"), args, nargs, kwnames);
        // x is [x0, z0, vy0, T½]. sv0 must be a full six-component template state.
        if (x.size() != 4) refuse("x must have length 4, got " + std::to_string(x.size()));
        if (sv0.size() != 6) refuse("sv0 must have length 6, got " + std::to_string(sv0.size()));
        auto result = without_lock([&] {
            return compute_F_and_dF_symmetric_xz_plane(mu, fixed_list<4>(x), to_state6(sv0), rtol, atol, max_step);
        });
        // A failed propagation goes through raise_propagation_failure with this context text
        // instead of ValueError, so callers can tell bad arguments from failed integration.
        if (!result) raise_propagation_failure("PAL F/dF computation failed", result.error());
        DictBuilder out;
        out.set("f", result->f).set("df", result->df).set("tangent", result->tangent)
            .set("final_state", result->final_state);
        return out.release();
    });
}

PyObject* pal_newton_step_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, x_start, x_ref, sv0, tangent_ref, ds, tol, iter_max, rtol, atol, max_step] =
            extract<Float, List<Float>, List<Float>, List<Float>, List<Float>, Float, Float, U64, Float, Float,
                    Float>(signature_of("pal_newton_step_py"), args, nargs, kwnames);
        // The message states both lengths. For example, an x_ref of three values gives "x_ref must
        // have length 4, got 3".
        auto check_length = [](const char* name, const std::vector<double>& values, std::size_t length) {
            if (values.size() != length)
                refuse(std::string(name) + " must have length " + std::to_string(length) + ", got " +
                       std::to_string(values.size()));
        };
        // The vectors are checked in this order, so the first wrong one is reported.
        check_length("x_start", x_start, 4);
        check_length("x_ref", x_ref, 4);
        check_length("tangent_ref", tangent_ref, 4);
        check_length("sv0", sv0, 6);
        auto result = without_lock([&] {
            return pal_newton_step(mu, fixed_list<4>(x_start), fixed_list<4>(x_ref), to_state6(sv0),
                                   fixed_list<4>(tangent_ref), ds, tol, iter_max, rtol, atol, max_step);
        });
        // A step that did not converge or hit a singular system is still a successful Result and
        // reaches the dictionary. Only a propagation error raises.
        if (!result) raise_propagation_failure("PAL Newton step failed", result.error());
        DictBuilder out;
        out.set("x_new", result->x_new).set("tangent", result->tangent).set("iterations", result->iterations)
            .set("residual", result->residual).set("converged", result->converged)
            .set("singular", result->singular);
        return out.release();
    });
}

PyObject* generate_cr3bp_family_windows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [family_type, mu, characteristic_length_km, secondary_radius_km, point, n_orbits, jacobi_windows,
              max_amplitude_km, min_amplitude_km, perilune_height_max_km, north_south, amplitude_in_km,
              amplitude_out_km, phase_in, phase_out, continuation_direction, match_tolerance_km, n_periods, rtol,
              atol, max_step] =
            extract<Str, Float, Float, Float, U8, U64, List<List<Float>>, Optional<Float>, Optional<Float>,
                    Optional<Float>, Optional<U8>, Optional<Float>, Optional<Float>, Optional<Float>,
                    Optional<Float>, Optional<Str>, Optional<Float>, Defaulted<U64>, Defaulted<Float>,
                    Defaulted<Float>, Optional<Float>>(signature_of("generate_cr3bp_family_windows_py"), args,
                                                       nargs, kwnames);
        const FamilyGenerationContext context =
            checked_context(mu, characteristic_length_km, secondary_radius_km, rtol, atol, max_step);
        // n_orbits is the per-window cap here and also feeds the trace budget, so zero is refused
        // before either uses it.
        if (n_orbits == 0) refuse("n_orbits 必须大于 0");
        // Refused before parsing, so parse_jacobi_windows never receives an empty list.
        if (jacobi_windows.empty()) refuse("jacobi_windows 不能为空");
        const std::vector<JacobiWindow> windows = or_refuse(parse_jacobi_windows(jacobi_windows));
        // The family is traced once. jacobi_trace_budget turns the family name, the number of
        // windows and the per-window cap into the orbit count of that single trace.
        const std::uint64_t budget = or_refuse(jacobi_trace_budget(family_type, windows.size(), n_orbits));
        // The budget, not n_orbits, becomes the generator's orbit count. n_orbits itself goes to
        // generate_family_windows as the per-window cap.
        const FamilyArguments arguments{point,           budget,          max_amplitude_km,
                                        min_amplitude_km, perilune_height_max_km, north_south,
                                        amplitude_in_km, amplitude_out_km, phase_in,
                                        phase_out,       continuation_direction, match_tolerance_km,
                                        n_periods.value_or(3)};
        const FamilyRequest request = or_refuse(parse_family_request(family_type, arguments));
        // without_lock returns the Result, and or_refuse inspects it only after the lock is
        // reacquired, since a failure raises a Python exception.
        auto results =
            or_refuse(without_lock([&] { return generate_family_windows(context, request, windows, n_orbits); }));
        // steal takes ownership of the new list's reference, so the list is released if building
        // any element raises before release.
        Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(results.size()))));
        for (std::size_t i = 0; i < results.size(); ++i)
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), family_result_to_dict(results[i]));
        return list.release();
    });
}

PyObject* planar_full_period_pal_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, seed_state, seed_period, n_orbits, step_size, initial_direction, tolerance, max_iterations, rtol,
              atol, max_step] =
            extract<Float, List<Float>, Float, U64, Float, Str, Defaulted<Float>, Defaulted<U64>, Defaulted<Float>,
                    Defaulted<Float>, Optional<Float>>(signature_of("planar_full_period_pal_py"), args, nargs,
                                                        kwnames);
        // The tolerance defaults to 1e-9, looser than the 1e-12 defaults of rtol and atol further
        // down.
        const double tol = tolerance.value_or(1e-9);
        if (seed_state.size() != 6) refuse("seed_state 必须含 6 个分量");
        if (seed_period <= 0.0 || step_size <= 0.0 || tol <= 0.0)
            refuse("seed_period、step_size、tolerance 必须为正数");
        // Only these two exact strings are accepted; any other spelling or case is refused.
        if (initial_direction != "increase-x0" && initial_direction != "decrease-x0")
            refuse("initial_direction 必须为 increase-x0 或 decrease-x0");
        // Aggregate order is max_step, tolerance, max_iterations (default 16), rtol, atol.
        const PlanarPalOptions options{max_step, tol, max_iterations.value_or(16), rtol.value_or(1e-12),
                                       atol.value_or(1e-12)};
        const State6 seed = to_state6(seed_state);
        // The run returns a record rather than a Result. Once the lock is released, every
        // continuation outcome comes back as a result object and nothing here raises.
        auto record = without_lock([&] {
            return planar_full_period_pal(mu, seed, seed_period, n_orbits, step_size, initial_direction, options);
        });
        return new_planar_pal_result(std::move(record));
    });
}

// These calls run during static initialisation of this file. && short-circuits, so a false return
// from one registration skips every registration after it.
const bool registered =
    register_function("differential_correction_cr3bp_py", &differential_correction_cr3bp_py, DC_DOC) &&
    register_function("generate_cr3bp_family_py", &generate_cr3bp_family_py, FAMILY_DOC) &&
    register_function("collinear_center_modes_py", &collinear_center_modes_py, CENTER_MODES_DOC) &&
    register_function("lissajous_bounded_trajectory_py", &lissajous_bounded_trajectory_py, LISSAJOUS_DOC) &&
    register_function("orbit_family_metric_py", &orbit_family_metric_py, METRIC_DOC) &&
    register_function("pal_f_df_tangent_py", &pal_f_df_tangent_py, PAL_F_DF_DOC) &&
    register_function("pal_newton_step_py", &pal_newton_step_py, PAL_NEWTON_DOC) &&
    register_function("generate_cr3bp_family_windows_py", &generate_cr3bp_family_windows_py, WINDOWS_DOC) &&
    register_function("planar_full_period_pal_py", &planar_full_period_pal_py, PLANAR_PAL_DOC);

}  // namespace

}  // namespace orvik::py
