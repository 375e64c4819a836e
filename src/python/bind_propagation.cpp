// Python entry points of the ephemeris-model propagation: the compiled Runge-Kutta and IAS15
// propagations of one state and the segment batches, which release the interpreter lock for the
// whole integration; the low-thrust, STM and n-body propagations, which hold it.
#include <cmath>

#include "core/propagation/compiled_propagation.hpp"
#include "core/propagation/forward_request.hpp"
#include "core/propagation/ias15_propagation.hpp"
#include "core/propagation/lowthrust_propagation.hpp"
#include "core/propagation/nbody_propagation.hpp"
#include "core/propagation/segment_batch.hpp"
#include "core/propagation/stm_propagation.hpp"
#include "core/support/parallel.hpp"
#include "python/force_parse.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/method_enums.hpp"
#include "python/frame/registry.hpp"
#include "python/restricted_checks.hpp"

namespace orvik::py {

namespace {

using propagation::CompiledTrajectory;
using propagation::State6;

// As in the periodic bindings, each docstring is registered with its entry at the end of the file.
constexpr const char* PROPAGATE_COMPILED_DOC =
    "在星历力模型 forces_py 下以自适应嵌入式 Runge-Kutta 方法（method：PD45、PD78、RK89）传播 6 维状态\n"
    "[x, y, z, vx, vy, vz]（km、km/s，相对 observer，J2000 轴），时间为 TDB 历元秒。\n"
    "\n"
    "h_init 是首步，也是每一步的上限；tol 直接限制每步误差的欧氏范数（绝对、不缩放，km 与 km/s 混合）。\n"
    "每一步都截止在下一个输出时刻及 low_thrust 项推力窗口的边界上；t_eval 须不减且不早于 t0（容差 1e-9），\n"
    "其最后一个元素为终点。步数预算 max_steps 用尽时返回较短的结果而不报错。\n"
    "\n"
    "时间以起始历元加精确累计的经过时间保存（双 double 时钟），任何历元上每步都不舍入时间：力模型在各级\n"
    "时刻取最接近的 double，输出时刻与窗口边界精确命中；从任意历元出发与从 ET 0 出发的精度相同。\n"
    "\n"
    "返回字典：time、states、n_steps、n_rejected、n_steps_capped（步长被 h_init 截断的尝试次数）。\n"
    "计算期间释放 GIL。";

constexpr const char* PROPAGATE_SEGMENTS_DOC =
    "在同一力模型下传播一批相互独立的轨道段：第 i 段从 (seg_t0[i], seg_states[i]) 出发，\n"
    "输出 t_eval_list[i] 各时刻的状态（其最后一个时刻为该段终点；seg_t1[i] 只用于确定首步）。\n"
    "\n"
    "首步（也是步长上限）为以 |r| 为半径、|v| 为速度的圆周运动周期的百分之一；r 或 v 为零时为\n"
    "|seg_t1 − seg_t0|·1e-6。rtol 直接限制每步误差范数；method 默认为 PD45。\n"
    "\n"
    "默认在线程池上并行运行；环境变量 ORVIK_MS_PARALLEL 恰为 \"0\" 时按段顺序串行运行。两种方式结果逐位相同。\n"
    "并行运行期间设置进程级的严格星历缓存标志：所需星历须由已启用并覆盖各段时间的星历缓存提供，否则该段\n"
    "以缓存缺失的错误失败而不调用 CSPICE。该标志作用于整个进程：没有启用缓存时，同时在其他线程中本会\n"
    "回退到 CSPICE 的力模型计算也会以 \"ephem cache not enabled\" 失败。\n"
    "\n"
    "所有段都会运行；有段失败时抛出序号最小的失败段的错误（RuntimeError）。返回列表：每段一个状态列表。";

constexpr const char* PROPAGATE_LOWTHRUST_DOC =
    "在星历力模型（非推力力项 forces_py）与恒定推力下传播 7 维状态 [x, y, z, vx, vy, vz, m]\n"
    "（km、km/s、kg），方法与步长控制同 propagate_compiled：h_init 为首步与步长上限，tol 限制整个状态\n"
    "（含质量）的绝对误差范数。\n"
    "\n"
    "thrust_spec = (t_max [N], isp [s], throttle, dir_x, dir_y, dir_z)：throttle 须在 [0, 1] 内，方向在惯性系中\n"
    "并在使用前归一化；throttle > 0 时方向不得为零。质量流率为 t_max·throttle/(isp·9.81) kg/s。\n"
    "不在 low_thrust 项的推力窗口边界上截断步长；步数预算 max_steps 在最后一个输出时刻前用尽时报错。\n"
    "\n"
    "返回字典：time、states（7 维）、n_steps、n_rejected、n_steps_capped。调用期间持有 GIL。";

constexpr const char* PROPAGATE_LOWTHRUST_SENSITIVITY_DOC =
    "与 propagate_compiled_lowthrust 相同的传播，同时积分 6x6 状态转移矩阵 Φ 与 7x3 控制灵敏度 S\n"
    "（行 x, y, z, vx, vy, vz, m；列 throttle、θ1、θ2）。thrust_spec = (t_max, isp, throttle, θ1, θ2)，\n"
    "推力方向为 (cos θ2 cos θ1, cos θ2 sin θ1, sin θ2)（弧度）。步长误差范数覆盖全部 64 个分量。\n"
    "\n"
    "返回字典：time、states（7 维）、stm（36 个值，行优先）、sensitivity（21 个值，行优先）、\n"
    "n_steps、n_rejected、n_steps_capped。调用期间持有 GIL。";

constexpr const char* PROPAGATE_STM_DOC =
    "在星历力模型下自 t_span[0] 向前传播 6 维状态及其 6x6 状态转移矩阵，可选地同时积分位置与速度对\n"
    "所选力项 Cr（光压）或 Cd（阻力）系数的灵敏度（sens_params：(力项序号, \"cr\" | \"cd\") 的序列）。\n"
    "\n"
    "method 默认为 PD78；步长误差只计位置与速度，直接与 rtol 比较（atol 不使用）。每一步截止在下一个\n"
    "输出时刻及 low_thrust 项推力窗口的边界上，步长不超过 max_step；积分在 t_eval 的最后一个时刻结束。\n"
    "t_eval 须不减；未能记录全部输出时刻（含步数预算 max_steps 用尽，默认 500000）时报错。\n"
    "\n"
    "返回字典：states、stm（行优先 6x6）、time、n_steps、n_rejected，有灵敏度参数时另有 sensitivity\n"
    "（每个时刻 6·n 个值，列按 sens_params 顺序）。调用期间持有 GIL。";

constexpr const char* PROPAGATE_WITH_STM_DOC =
    "在质点 n 体模型中传播 6 维状态及其 6x6 状态转移矩阵：bodies 与 gm_values（km^3/s^2）逐一对应，\n"
    "名称等于 origin 的天体给出中心项，其余天体给出第三体项（直接项与间接项）；坐标系以 origin 为中心、\n"
    "J2000 轴，时间为 TDB 历元秒。其余天体相对 origin 的位置取自已启用的星历缓存，否则取自 SPICE。\n"
    "\n"
    "Prince-Dormand 8(7) 自适应积分，步长误差为位置与速度的缩放均方根（rtol、atol），Φ 不参与误差控制；\n"
    "步长不超过 max_step，尝试次数不超过 max_steps（默认 500000）。依次前往每个输出时刻，t_span[1] 只决定\n"
    "首步的方向与上限。时间以起始历元加精确累计的经过时间保存（双 double 时钟），任何历元上每步都不舍入\n"
    "时间；是否到达输出时刻与最小步长都按自 t0 起经过的时间度量，从任意历元出发与从 ET 0 出发的精度相同。\n"
    "\n"
    "返回字典：states、stm（行优先 6x6）、time（t_eval 的副本）。调用期间持有 GIL。";

constexpr const char* PROPAGATE_WITH_STATE_DOC =
    "在质点 n 体模型中传播 6 维状态，模型、步长控制与时间说明同 propagate_with_stm_py。\n"
    "\n"
    "返回字典：states、time（t_eval 的副本）。调用期间持有 GIL。";

constexpr const char* PROPAGATE_IAS15_DOC =
    "在星历力模型 forces_py 下以 15 阶 Gauss-Radau 积分器 IAS15 自 t_span[0] 传播至 t_span[1]（可向后），\n"
    "可选地同时积分 6x6 状态转移矩阵（with_stm）及对所选力项 Cr 或 Cd 系数的灵敏度\n"
    "（sens_params：(力项序号, \"cr\" | \"cd\") 的列表）。tol 为每步误差估计的相对容差（典型值 1e-12 至\n"
    "1e-14），STM 与灵敏度分量参与误差控制；步长不超过 max_step，尝试次数不超过 max_steps（默认 500000）。\n"
    "t_eval 须自 t0 起沿 t_span 方向单调；向前传播时每一步截止在 low_thrust 项推力窗口的边界上。\n"
    "\n"
    "返回字典：states、time、n_steps、n_rejected，with_stm 时另有 stm（行优先 6x6），有灵敏度参数时另有\n"
    "sensitivity（每个时刻 6·n 个值，列按 sens_params 顺序）。计算期间释放 GIL。";

// Used by propagate_compiled. The low-thrust overload further down adds optional STM and
// sensitivity keys.
PyObject* to_dict(const CompiledTrajectory& trajectory) {
    DictBuilder result;
    result.set("time", trajectory.time);
    result.set("states", trajectory.states);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    result.set("n_steps_capped", trajectory.n_steps_capped);
    return result.release();
}

// Unlike or_refuse, the caller chooses the exception type. The same check raises ValueError for
// request errors and RuntimeError for run failures, and a successful value stays in the Result.
template <class T>
void raise_if_failed(const Result<T>& checked, PyObject* type) {
    if (!checked) raise(type, checked.error());
}

PyObject* propagate_compiled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // Looked up once on the first call. The static reference is reused on every later call.
        static const Signature& signature = signature_of("propagate_compiled");
        auto [method, t0, y0_list, h_init, tol, t_eval, observer, forces_py, max_steps] =
            extract<RkMethodArg, Float, List<Float>, Float, Float, List<Float>, Str, PyListArg, U64>(
                signature, args, nargs, kwnames);
        if (y0_list.size() != 6)
            raise(PyExc_ValueError, "y0 must have length 6, got " + std::to_string(y0_list.size()));
        // Negated so that a NaN is refused too.
        if (!(h_init > 0.0) || !(tol > 0.0)) raise(PyExc_ValueError, "tol and h_init must be positive");
        // Checked before check_forward_request, so an empty t_eval gets this message rather than
        // one from the ordering check.
        if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
        raise_if_failed(propagation::check_forward_request(t0, y0_list, t_eval), PyExc_ValueError);
        // Bounds the stored output, t_eval.size() times 6 values, before any integration starts.
        raise_if_failed(propagation::check_result_size(t_eval.size(), 6), PyExc_ValueError);
        // Parsed while the lock is held because it reads Python objects. The resulting C++
        // ForceList is what the lock-free run uses.
        forces::ForceList forces = parse_bound_force_list(forces_py.get(), observer);
        State6 y0;
        std::copy(y0_list.begin(), y0_list.end(), y0.begin());
        // The whole integration runs with the interpreter lock released.
        auto run = without_lock([&] {
            return propagation::propagate_compiled_core(method, t0, y0, h_init, tol, t_eval, observer, forces,
                                                        max_steps);
        });
        // Failures of the run itself become RuntimeError, keeping them apart from the ValueError
        // of argument checks.
        raise_if_failed(run, PyExc_RuntimeError);
        return to_dict(*run);
    });
}

PyObject* propagate_segments_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_segments_py");
        auto [observer, forces_items, seg_t0, seg_t1, seg_state_lists, t_eval_list, rtol, max_steps, method] =
            extract<Str, ObjectSeq, List<Float>, List<Float>, List<List<Float>>, List<List<Float>>, Float,
                    Defaulted<U64>, Defaulted<RkMethodArg>>(signature, args, nargs, kwnames);
        // The segment count comes from seg_t0, and the other three per-segment lists must match
        // it.
        const std::size_t n = seg_t0.size();
        if (seg_t1.size() != n || seg_state_lists.size() != n || t_eval_list.size() != n)
            raise(PyExc_ValueError, "seg_t0/seg_t1/seg_states/t_eval_list 长度必须一致");
        if (forces_items.empty()) raise(PyExc_ValueError, "forces must not be empty");
        forces::ForceList forces;
        forces.reserve(forces_items.size());
        // Each tuple is parsed with parse_force_tuple. Ephemeris binding happens once for the
        // whole list just before the run.
        for (const Ref& item : forces_items) forces.push_back(parse_force_tuple(item.get()));
        const std::vector<State6> seg_states = state6_from_vec(seg_state_lists);
        for (const auto& t_eval : t_eval_list)
            if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
        if (!(rtol > 0.0)) raise(PyExc_ValueError, "rtol must be positive");
        // max_steps defaults to MAX_ADAPTIVE_STEPS and the method to PD45.
        const propagation::SegmentBatch batch{forces,    observer,    seg_t0,
                                              seg_t1,    seg_states,  t_eval_list,
                                              rtol,      max_steps.value_or(MAX_ADAPTIVE_STEPS),
                                              method.value_or(RkMethod::PD45)};
        // Every segment is checked in index order while the lock is held. The lowest-index invalid
        // segment raises ValueError before any segment runs.
        for (std::size_t i = 0; i < n; ++i) raise_if_failed(propagation::check_segment(batch, i), PyExc_ValueError);
        // The batch's states are held together until they are returned: one limit over all segments.
        std::size_t n_outputs = 0;
        // Summed over all segments. For example, two segments with 100 and 50 output times give
        // 150 outputs, checked as 150 times 6 values.
        for (const auto& t_eval : t_eval_list) n_outputs += t_eval.size();
        raise_if_failed(propagation::check_result_size(n_outputs, 6), PyExc_ValueError);
        // No explicit choice is passed, so the mode is taken from ORVIK_MS_PARALLEL. Per the
        // docstring, exactly "0" selects serial runs.
        const bool parallel = parallel_switch(std::nullopt, ORVIK_MS_PARALLEL);
        // Bound while the lock is still held, before the batch runs without it.
        forces::bind_ephemeris(forces, observer);
        auto run = without_lock([&] { return propagation::run_segment_batch(batch, parallel); });
        raise_if_failed(run, PyExc_RuntimeError);
        // One list of states per segment, in segment order.
        return to_py(*run);
    });
}

// The steps every low-thrust entry takes before its run: the state, the mass, the step control, the
// output times and the throttle; `spec` is the whole thrust tuple (finite after the throttle check,
// so that a NaN or infinite direction, angle, t_max or isp cannot thrust along a default axis or
// give NaN thrust at throttle 0).
forces::State7 checked_lowthrust_start(const std::vector<double>& y0_list, const char* length_message, double h_init,
                                       double tol, const std::vector<double>& t_eval, double throttle,
                                       std::span<const double> spec) {
    // The caller's prefix is completed with the actual count, for example "...got 6".
    if (y0_list.size() != 7) raise(PyExc_ValueError, length_message + std::to_string(y0_list.size()));
    // Negated so that a NaN mass is refused too.
    if (!(y0_list[6] > 0.0))
        raise(PyExc_ValueError, "initial mass (y0[6]) must be positive, got " + fmt_float(y0_list[6]));
    if (!(h_init > 0.0) || !(tol > 0.0)) raise(PyExc_ValueError, "tol and h_init must be positive");
    if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
    // Written as a positive range test so a NaN throttle also fails.
    if (!(throttle >= 0.0 && throttle <= 1.0))
        raise(PyExc_ValueError, "throttle must be in [0, 1], got " + fmt_float(throttle));
    for (double v : spec)
        if (!std::isfinite(v)) raise(PyExc_ValueError, "thrust_spec must be finite");
    // Filled only after every check passed, so the caller receives a state with positive mass.
    forces::State7 y0;
    std::copy(y0_list.begin(), y0_list.end(), y0.begin());
    return y0;
}

// with_sensitivity is true only for the sensitivity entry, which adds the stm and sensitivity
// keys.
PyObject* to_dict(const propagation::LowThrustTrajectory& trajectory, bool with_sensitivity) {
    DictBuilder result;
    result.set("time", trajectory.time);
    result.set("states", trajectory.states);
    if (with_sensitivity) {
        result.set("stm", trajectory.stm);
        result.set("sensitivity", trajectory.sensitivity);
    }
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    result.set("n_steps_capped", trajectory.n_steps_capped);
    return result.release();
}

using ThrustSpec6 = Tuple<Float, Float, Float, Float, Float, Float>;
using ThrustSpec5 = Tuple<Float, Float, Float, Float, Float>;

PyObject* propagate_compiled_lowthrust(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_compiled_lowthrust");
        auto [method, t0, y0_list, h_init, tol, t_eval, observer, forces_py, spec, max_steps] =
            extract<RkMethodArg, Float, List<Float>, Float, Float, List<Float>, Str, PyListArg, ThrustSpec6, U64>(
                signature, args, nargs, kwnames);
        const auto [t_max, isp, throttle, dx, dy, dz] = spec;
        // All six tuple values are gathered so checked_lowthrust_start can test each for
        // finiteness.
        const std::array<double, 6> items{t_max, isp, throttle, dx, dy, dz};
        const forces::State7 y0 =
            checked_lowthrust_start(y0_list, "y0 must have length 7 (low-thrust augmented state), got ", h_init, tol,
                                    t_eval, throttle, items);
        // Euclidean length of the requested direction.
        const double length = std::sqrt((dx * dx + dy * dy) + dz * dz);
        // With throttle 0 a zero direction is allowed. It is then replaced by (1, 0, 0) on the
        // next line, which gives no thrust because the throttle is zero.
        if (throttle > 0.0 && length < 1e-15)
            raise(PyExc_ValueError, "thrust direction must be non-zero when throttle > 0");
        // Normalised before use. For example, (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8).
        const forces::Vec3 direction =
            length > 1e-15 ? forces::Vec3{dx / length, dy / length, dz / length} : forces::Vec3{1.0, 0.0, 0.0};
        // Checked with the seven-component state, mass included.
        raise_if_failed(propagation::check_forward_request(t0, y0, t_eval), PyExc_ValueError);
        // Seven stored values per output time.
        raise_if_failed(propagation::check_result_size(t_eval.size(), 7), PyExc_ValueError);
        forces::ForceList forces = parse_bound_force_list(forces_py.get(), observer);
        // Called directly rather than through without_lock, so the interpreter lock is held for
        // the whole run.
        auto run = propagation::propagate_lowthrust(method, t0, y0, h_init, tol, t_eval, observer, forces,
                                                    {t_max, isp, throttle, direction}, max_steps);
        raise_if_failed(run, PyExc_RuntimeError);
        return to_dict(*run, false);
    });
}

PyObject* propagate_compiled_lowthrust_sensitivity(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_compiled_lowthrust_sensitivity");
        auto [method, t0, y0_list, h_init, tol, t_eval, observer, forces_py, spec, max_steps] =
            extract<RkMethodArg, Float, List<Float>, Float, Float, List<Float>, Str, PyListArg, ThrustSpec5, U64>(
                signature, args, nargs, kwnames);
        const auto [t_max, isp, throttle, theta1, theta2] = spec;
        const std::array<double, 5> items{t_max, isp, throttle, theta1, theta2};
        const forces::State7 y0 = checked_lowthrust_start(y0_list, "y0 must have length 7, got ", h_init, tol, t_eval,
                                                          throttle, items);
        raise_if_failed(propagation::check_forward_request(t0, y0, t_eval), PyExc_ValueError);
        // 64 values per output time: 7 state components, 36 STM entries and 21 sensitivity
        // entries.
        raise_if_failed(propagation::check_result_size(t_eval.size(), 64), PyExc_ValueError);
        forces::ForceList forces = parse_bound_force_list(forces_py.get(), observer);
        // The fixed axis here is a placeholder. The thrust direction comes from theta1 and theta2,
        // which are passed separately to the run.
        const forces::ThrustParams thrust{t_max, isp, throttle, {1.0, 0.0, 0.0}};
        auto run = propagation::propagate_lowthrust_sensitivity(method, t0, y0, h_init, tol, t_eval, observer, forces,
                                                                thrust, theta1, theta2, max_steps);
        raise_if_failed(run, PyExc_RuntimeError);
        return to_dict(*run, true);
    });
}

PyObject* propagate_compiled_stm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_compiled_stm_py");
        auto [observer, forces_py, t_span, t_eval, initial_state, rtol, atol, max_step, max_steps, method, requests] =
            extract<Str, PyListArg, Tuple<Float, Float>, List<Float>, List<Float>, Float, Float, Optional<Float>,
                    Optional<U64>, Defaulted<RkMethodArg>, Optional<List<StrictTuple<U64, Str>>>>(signature, args,
                                                                                                nargs, kwnames);
        if (initial_state.size() != 6)
            raise(PyExc_ValueError, "initial_state must have length 6, got " + std::to_string(initial_state.size()));
        if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
        forces::ForceList forces = parse_force_list(forces_py.get());
        // Absent requests count as zero sensitivity parameters.
        const std::size_t n_requests = requests ? requests->size() : 0;
        // The count is checked before parsing, so an oversized list gets this message with both
        // numbers.
        if (n_requests > propagation::MAX_SENS_PARAMS)
            raise(PyExc_ValueError, "too many sensitivity parameters: " + std::to_string(n_requests) +
                                        " (at most " + std::to_string(propagation::MAX_SENS_PARAMS) + ")");
        // Receives the number of parsed forces along with the requests.
        const std::vector<forces::SensParam> sens = parse_sens_params(requests, forces.size());
        State6 y0;
        std::copy(initial_state.begin(), initial_state.end(), y0.begin());
        const std::pair<double, double> span{std::get<0>(t_span), std::get<1>(t_span)};
        // Request checks run before ephemeris binding and before the run.
        raise_if_failed(propagation::check_stm_request(forces.size(), span, t_eval, y0, rtol, sens),
                        PyExc_ValueError);
        forces::bind_ephemeris(forces, observer);
        // Defaults to PD78. The run keeps the interpreter lock held throughout.
        auto run = propagation::propagate_compiled_stm(forces, observer, span, t_eval, y0, rtol, atol, max_step,
                                                       max_steps, method.value_or(RkMethod::PD78), sens);
        if (!run) raise(PyExc_RuntimeError, "STM propagation failed: " + run.error());
        DictBuilder result;
        result.set("states", run->states);
        result.set("stm", run->stm);
        result.set("time", run->time);
        result.set("n_steps", run->n_steps);
        result.set("n_rejected", run->n_rejected);
        // The sensitivity key is present only when at least one parameter was requested.
        if (!sens.empty()) result.set("sensitivity", run->sensitivity);
        return result.release();
    });
}

// Both n-body functions: the checks, the model, the run with the lock held, the error's prefix.
template <class Run>
PyObject* nbody_entry(const char* name, const char* failed, bool with_stm, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Run run) {
    // Looked up per call rather than through a static, since this one template serves two entry
    // names.
    const Signature& signature = signature_of(name);
    auto [bodies, origin, gm_values, t_span, t_eval, initial_state, rtol, atol, max_step, max_steps] =
        extract<List<Str>, Str, List<Float>, Tuple<Float, Float>, List<Float>, List<Float>, Float, Float,
                Optional<Float>, Optional<U64>>(signature, args, nargs, kwnames);
    // checked_state6 performs the length check that other entries do by hand.
    const State6 y0 = checked_state6("initial_state", initial_state);
    // For example, three bodies with two GM values give "gm_values length (2) must match bodies
    // length (3)".
    if (gm_values.size() != bodies.size())
        raise(PyExc_ValueError, "gm_values length (" + std::to_string(gm_values.size()) +
                                    ") must match bodies length (" + std::to_string(bodies.size()) + ")");
    if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
    // bodies, origin and gm_values are moved into the model and not used afterwards.
    const propagation::NBodyModel model(std::move(bodies), std::move(origin), std::move(gm_values));
    const std::pair<double, double> span{std::get<0>(t_span), std::get<1>(t_span)};
    // 42 values per output with the STM (6 state plus 36 matrix entries) and 6 without.
    raise_if_failed(propagation::check_nbody_request(model, span, t_eval, y0, rtol, atol, max_step,
                                                     with_stm ? 42 : 6),
                    PyExc_ValueError);
    // The run is called with the interpreter lock held.
    Result<propagation::NBodyTrajectory> result = run(model, span, t_eval, y0, rtol, atol, max_step, max_steps);
    // The entry's prefix distinguishes the two functions' failure messages.
    if (!result) raise(PyExc_RuntimeError, failed + result.error());
    DictBuilder dict;
    dict.set("states", result->states);
    if (with_stm) dict.set("stm", result->stm);
    dict.set("time", result->time);
    return dict.release();
}

PyObject* propagate_with_stm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // A generic lambda forwarding all eight arguments, so the same nbody_entry template serves
        // both n-body runs.
        return nbody_entry("propagate_with_stm_py", "STM propagation failed: ", true, args, nargs, kwnames,
                           [](auto&&... a) { return propagation::propagate_with_stm(a...); });
    });
}

PyObject* propagate_with_state_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        return nbody_entry("propagate_with_state_py", "propagation failed: ", false, args, nargs, kwnames,
                           [](auto&&... a) { return propagation::propagate_with_state(a...); });
    });
}

PyObject* propagate_compiled_ias15_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_compiled_ias15_py");
        auto [observer, forces_py, t_span, t_eval, initial_state, tol, max_step, max_steps, with_stm_arg, requests] =
            extract<Str, PyListArg, Tuple<Float, Float>, List<Float>, List<Float>, Float, Optional<Float>,
                    Optional<U64>, Defaulted<Bool>, Optional<List<StrictTuple<U64, Str>>>>(signature, args, nargs,
                                                                                          kwnames);
        const State6 y0 = checked_state6("initial_state", initial_state);
        if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
        forces::ForceList forces = parse_force_list(forces_py.get());
        const std::size_t n_requests = requests ? requests->size() : 0;
        if (n_requests > propagation::MAX_SENS_PARAMS)
            raise(PyExc_ValueError, "too many sensitivity parameters: " + std::to_string(n_requests) +
                                        " (at most " + std::to_string(propagation::MAX_SENS_PARAMS) + ")");
        const std::vector<forces::SensParam> sens = parse_sens_params(requests, forces.size());
        // The STM is integrated only when with_stm is requested; it defaults to false.
        const bool with_stm = with_stm_arg.value_or(false);
        const double t0 = std::get<0>(t_span), t1 = std::get<1>(t_span);
        raise_if_failed(propagation::check_ias15_request(forces.size(), t0, t1, t_eval, y0, tol, max_step, with_stm,
                                                         sens),
                        PyExc_ValueError);
        forces::bind_ephemeris(forces, observer);
        // Unlike the Runge-Kutta STM entry, the IAS15 run releases the interpreter lock.
        auto run = without_lock([&] {
            return propagation::propagate_compiled_ias15(forces, observer, t0, t1, t_eval, y0, tol, max_step,
                                                         max_steps, with_stm, sens);
        });
        if (!run) raise(PyExc_RuntimeError, "IAS15 propagation failed: " + run.error());
        DictBuilder result;
        result.set("states", run->states);
        result.set("time", run->time);
        result.set("n_steps", run->n_steps);
        result.set("n_rejected", run->n_rejected);
        // The stm key is added only when with_stm was set, and the sensitivity key only when
        // parameters were requested.
        if (with_stm) result.set("stm", run->stm);
        if (!sens.empty()) result.set("sensitivity", run->sensitivity);
        return result.release();
    });
}

// As in the periodic bindings, registration happens during static initialisation, and && skips the
// remaining registrations after a false return.
const bool registered =
    register_function("propagate_compiled", &propagate_compiled, PROPAGATE_COMPILED_DOC) &&
    register_function("propagate_segments_py", &propagate_segments_py, PROPAGATE_SEGMENTS_DOC) &&
    register_function("propagate_compiled_lowthrust", &propagate_compiled_lowthrust, PROPAGATE_LOWTHRUST_DOC) &&
    register_function("propagate_compiled_lowthrust_sensitivity", &propagate_compiled_lowthrust_sensitivity,
                      PROPAGATE_LOWTHRUST_SENSITIVITY_DOC) &&
    register_function("propagate_compiled_stm_py", &propagate_compiled_stm_py, PROPAGATE_STM_DOC) &&
    register_function("propagate_with_stm_py", &propagate_with_stm_py, PROPAGATE_WITH_STM_DOC) &&
    register_function("propagate_with_state_py", &propagate_with_state_py, PROPAGATE_WITH_STATE_DOC) &&
    register_function("propagate_compiled_ias15_py", &propagate_compiled_ias15_py, PROPAGATE_IAS15_DOC);

}  // namespace

}  // namespace orvik::py
