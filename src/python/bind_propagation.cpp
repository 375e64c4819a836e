// Python entry points of the ephemeris-model propagation: the compiled Runge-Kutta propagation of one
// state and the segment batches. Both release the interpreter lock for the whole integration.
#include "core/propagation/compiled_propagation.hpp"
#include "core/propagation/forward_request.hpp"
#include "core/propagation/segment_batch.hpp"
#include "core/support/parallel.hpp"
#include "python/force_parse.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/method_enums.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

using propagation::CompiledTrajectory;
using propagation::State6;

constexpr const char* PROPAGATE_COMPILED_DOC =
    "在星历力模型 forces_py 下以自适应嵌入式 Runge-Kutta 方法（method：PD45、PD78、RK89）传播 6 维状态\n"
    "[x, y, z, vx, vy, vz]（km、km/s，相对 observer，J2000 轴），时间为 TDB 历元秒。\n"
    "\n"
    "h_init 是首步，也是每一步的上限；tol 直接限制每步误差的欧氏范数（绝对、不缩放，km 与 km/s 混合）。\n"
    "每一步都截止在下一个输出时刻及 low_thrust 项推力窗口的边界上；t_eval 须不减且不早于 t0（容差 1e-9），\n"
    "其最后一个元素为终点。步数预算 max_steps 用尽时返回较短的结果而不报错。\n"
    "\n"
    "时间以绝对历元秒保存（t + h）：在远离 J2000 的历元（如 2025 年前后），每步约 1e-7 s 的舍入使位置\n"
    "误差在一天内达到 1e-6 至 2e-5 km，与 tol 无关。\n"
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

PyObject* to_dict(const CompiledTrajectory& trajectory) {
    DictBuilder result;
    result.set("time", trajectory.time);
    result.set("states", trajectory.states);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    result.set("n_steps_capped", trajectory.n_steps_capped);
    return result.release();
}

template <class T>
void raise_if_failed(const Result<T>& checked, PyObject* type) {
    if (!checked) raise(type, checked.error());
}

PyObject* propagate_compiled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("propagate_compiled");
        auto [method, t0, y0_list, h_init, tol, t_eval, observer, forces_py, max_steps] =
            extract<RkMethodArg, Float, List<Float>, Float, Float, List<Float>, Str, PyListArg, U64>(
                signature, args, nargs, kwnames);
        if (y0_list.size() != 6)
            raise(PyExc_ValueError, "y0 must have length 6, got " + std::to_string(y0_list.size()));
        // Negated so that a NaN is refused too.
        if (!(h_init > 0.0) || !(tol > 0.0)) raise(PyExc_ValueError, "tol and h_init must be positive");
        if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
        raise_if_failed(propagation::check_forward_request(t0, y0_list, t_eval), PyExc_ValueError);
        forces::ForceList forces = parse_force_list(forces_py.get());
        forces::bind_ephemeris(forces, observer);
        State6 y0;
        std::copy(y0_list.begin(), y0_list.end(), y0.begin());
        auto run = without_lock([&] {
            return propagation::propagate_compiled_core(method, t0, y0, h_init, tol, t_eval, observer, forces,
                                                        max_steps);
        });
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
        const std::size_t n = seg_t0.size();
        if (seg_t1.size() != n || seg_state_lists.size() != n || t_eval_list.size() != n)
            raise(PyExc_ValueError, "seg_t0/seg_t1/seg_states/t_eval_list 长度必须一致");
        if (forces_items.empty()) raise(PyExc_ValueError, "forces must not be empty");
        forces::ForceList forces;
        forces.reserve(forces_items.size());
        for (const Ref& item : forces_items) forces.push_back(parse_force_tuple(item.get()));
        const std::vector<State6> seg_states = state6_from_vec(seg_state_lists);
        for (const auto& t_eval : t_eval_list)
            if (t_eval.empty()) raise(PyExc_ValueError, "t_eval must not be empty");
        if (!(rtol > 0.0)) raise(PyExc_ValueError, "rtol must be positive");
        const propagation::SegmentBatch batch{forces,    observer,    seg_t0,
                                              seg_t1,    seg_states,  t_eval_list,
                                              rtol,      max_steps.value_or(MAX_ADAPTIVE_STEPS),
                                              method.value_or(RkMethod::PD45)};
        for (std::size_t i = 0; i < n; ++i) raise_if_failed(propagation::check_segment(batch, i), PyExc_ValueError);
        const bool parallel = parallel_switch(std::nullopt, ORVIK_MS_PARALLEL);
        forces::bind_ephemeris(forces, observer);
        auto run = without_lock([&] { return propagation::run_segment_batch(batch, parallel); });
        raise_if_failed(run, PyExc_RuntimeError);
        return to_py(*run);
    });
}

const bool registered =
    register_function("propagate_compiled", &propagate_compiled, PROPAGATE_COMPILED_DOC) &&
    register_function("propagate_segments_py", &propagate_segments_py, PROPAGATE_SEGMENTS_DOC);

}  // namespace

}  // namespace orvik::py
