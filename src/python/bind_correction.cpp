// Python entry points of the low-thrust transcriptions (collocation defects, multi-segment
// shooting), of the Q-law steering and propagation, and of the multiple- and segmented-shooting
// correctors.
#include <algorithm>
#include <cmath>

#include "core/correction/lowthrust.hpp"
#include "core/correction/multiple_shooting.hpp"
#include "core/correction/qlaw.hpp"
#include "core/correction/segmented_shooting.hpp"
#include "core/support/finite.hpp"
#include "core/support/parallel.hpp"
#include "python/force_parse.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/method_enums.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"

namespace orvik::py {

namespace {

// Docstring for lowthrust_collocation_defects_py; the defect count 7·(M−1) follows from one
// 7-component defect per interval between M nodes.
constexpr const char* COLLOCATION_DOC =
    "连续推力 Hermite-Simpson 配点缺陷：节点在 t0 到 tf 间等距，每个节点有 7 维状态\n"
    "[x, y, z, vx, vy, vz, m] 与控制 [throttle, θ1, θ2]；中点控制取两节点的分量平均。\n"
    "返回 7·(M−1) 个缺陷（逐段，段内按状态分量）。节流不作范围检查。";

constexpr const char* DISCRETE_COLLOCATION_DOC =
    "离散推力档位的 Hermite-Simpson 配点缺陷：每段一个档位（0、60 或 100，占 t_max 的百分比），\n"
    "节点在 t0 到 tf 间等距；控制只取两个角度，throttle 分量不读。返回 7·N 个缺陷。";

constexpr const char* VARIABLE_TIME_COLLOCATION_DOC =
    "离散推力档位的 Hermite-Simpson 配点缺陷，节点时刻由 t_nodes 给出（须严格递增），\n"
    "供优化器移动段边界。返回 7·N 个缺陷。";

constexpr const char* SHOOTING_DOC =
    "低推力多段打靶：t0 到 tf 均分为 len(controls) 段，每段推力控制 [throttle, θ1, θ2] 恒定，\n"
    "以 PD45 自适应步长（绝对容差 1e-10）传播。返回字典：time、states；with_jacobian 为真时另有\n"
    "terminal_jacobian（6 行 × 3N 列：终端位置速度对各段控制的灵敏度，段间质量耦合不计）。";

constexpr const char* QLAW_DIRECTION_DOC =
    "在一个状态 [x, y, z, vx, vy, vz, m] 处求 Q-law 推力方向：target_oe = (a, e, i) 目标根数。\n"
    "返回字典：a、e、i、q_value 与惯性系单位方向 u_inertial。";

constexpr const char* QLAW_PROPAGATE_DOC =
    "在二体引力下按 Q-law 方向以恒定推力传播 7 维状态（PD45 自适应步长，位置速度上的绝对容差 tol）。\n"
    "推力从不关闭：到达目标后方向来回翻转、步长骤减，请只传播到大约到达时刻。\n"
    "返回字典：time、states（每个接受步一项）；失败时抛出 PropagationFailure。";

// Error kind Value becomes ValueError and every other kind RuntimeError; raise leaves the
// function, hence [[noreturn]].
[[noreturn]] void raise_lowthrust(const LowThrustError& error) {
    raise(error.kind == LowThrustErrorKind::Value ? PyExc_ValueError : PyExc_RuntimeError, error.message);
}

// Unwraps a LowThrustResult by moving its value out, or raises through raise_lowthrust, so callers
// get either a value or a Python exception.
template <class T>
T value_or_raise(LowThrustResult<T> result) {
    if (!result) raise_lowthrust(result.error());
    return std::move(*result);
}

// The argument tests that precede the force list, then the list itself.
forces::ForceList checked_forces(const std::optional<LowThrustError>& error, PyObject* forces_py,
                                 const std::string& observer) {
    // The argument check runs before the force list is parsed, so a malformed state or control
    // list is reported instead of any later force-list error.
    if (error) raise_lowthrust(*error);
    // Forces are parsed and bound to the observer here, while the interpreter lock is still held.
    forces::ForceList forces = parse_bound_force_list(forces_py, observer);
    return forces;
}

// Continuous-throttle Hermite-Simpson defects; the signature is looked up by name once and kept as
// a static reference.
PyObject* lowthrust_collocation_defects_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("lowthrust_collocation_defects_py");
        auto [states, controls, t0, tf, observer, forces_py, t_max, isp] =
            extract<List<List<Float>>, List<List<Float>>, Float, Float, Str, PyListArg, Float, Float>(
                signature, args, nargs, kwnames);
        // check_hermite_simpson yields an optional error; an empty optional lets checked_forces go
        // on to the force list.
        const auto forces = checked_forces(check_hermite_simpson(states, controls), forces_py.get(), observer);
        return to_py(value_or_raise(
            hermite_simpson_defects(states, controls, t0, tf, observer, forces, t_max, isp)));
    });
}

PyObject* lowthrust_discrete_collocation_defects_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("lowthrust_discrete_collocation_defects_py");
        auto [states, controls, levels, t0, tf, observer, forces_py, t_max, isp] =
            extract<List<List<Float>>, List<List<Float>>, List<I32>, Float, Float, Str, PyListArg, Float, Float>(
                signature, args, nargs, kwnames);
        // The discrete check also takes levels, t0 and tf, so bad levels or times are rejected
        // before any defect is computed.
        const auto forces = checked_forces(check_discrete_collocation(states, controls, levels, t0, tf),
                                           forces_py.get(), observer);
        return to_py(value_or_raise(
            discrete_collocation_defects(states, controls, levels, t0, tf, observer, forces, t_max, isp)));
    });
}

PyObject* lowthrust_variable_time_collocation_defects_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                                         PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("lowthrust_variable_time_collocation_defects_py");
        auto [states, controls, levels, t_nodes, observer, forces_py, t_max, isp] =
            extract<List<List<Float>>, List<List<Float>>, List<I32>, List<Float>, Str, PyListArg, Float, Float>(
                signature, args, nargs, kwnames);
        // Node times are checked along with the states, controls and levels before the forces are
        // parsed.
        const auto forces = checked_forces(check_variable_time_collocation(states, controls, levels, t_nodes),
                                           forces_py.get(), observer);
        return to_py(value_or_raise(
            variable_time_collocation_defects(states, controls, levels, t_nodes, observer, forces, t_max, isp)));
    });
}

PyObject* lowthrust_shooting_evaluate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("lowthrust_shooting_evaluate_py");
        auto [controls, t0, tf, initial_state, observer, forces_py, t_max, isp, with_jacobian] =
            extract<List<List<Float>>, Float, Float, List<Float>, Str, PyListArg, Float, Float, Bool>(
                signature, args, nargs, kwnames);
        // The shooting check covers controls, initial state, time span, t_max and isp before any
        // propagation starts.
        const auto forces = checked_forces(check_lowthrust_shooting(controls, initial_state, t0, tf, t_max, isp),
                                           forces_py.get(), observer);
        const LowThrustShooting run = value_or_raise(lowthrust_shooting_evaluate(
            controls, t0, tf, initial_state, observer, forces, t_max, isp, with_jacobian));
        // The result dict always has time and states; terminal_jacobian is added only when
        // with_jacobian is true, so callers must not expect the key otherwise.
        DictBuilder result;
        result.set("time", run.time);
        result.set("states", run.states);
        if (with_jacobian) result.set("terminal_jacobian", run.terminal_jacobian);
        return result.release();
    });
}

// Copies exactly seven values into a QlawState; any other length raises ValueError naming the
// argument, e.g. a six-element y0 gives "y0 must have length 7, got 6".
QlawState checked_state7(const char* name, const std::vector<double>& values) {
    if (values.size() != 7)
        raise(PyExc_ValueError, std::string(name) + " must have length 7, got " + std::to_string(values.size()));
    QlawState state;
    std::copy(values.begin(), values.end(), state.begin());
    return state;
}

// The three target elements are taken in the order a, e, i.
QlawTarget checked_target(const std::vector<double>& target_oe) {
    if (target_oe.size() != 3)
        raise(PyExc_ValueError, "target_oe must have length 3, got " + std::to_string(target_oe.size()));
    return {target_oe[0], target_oe[1], target_oe[2]};
}

// Evaluates the steering at a single state; there is no propagation and no Result here, so the
// interpreter lock stays held and this path has no failure branch of its own.
PyObject* qlaw_segment_direction_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("qlaw_segment_direction_py");
        auto [state7, target_oe, mu, t_max] =
            extract<List<Float>, List<Float>, Float, Float>(signature, args, nargs, kwnames);
        const QlawState state = checked_state7("state7", state7);
        const QlawTarget target = checked_target(target_oe);
        const QlawEvaluation q = qlaw_evaluate(state, target, mu, t_max);
        DictBuilder result;
        // set returns the builder, so the five keys are chained on one line.
        result.set("a", q.a).set("e", q.e).set("i", q.i).set("q_value", q.q_value).set("u_inertial", q.u_inertial);
        return result.release();
    });
}

// All argument checks below run with the lock held, before the propagation is handed off.
PyObject* qlaw_propagate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("qlaw_propagate_py");
        auto [t0, tf, y0, target_oe, mu, t_max, isp, h_init, tol, max_steps] =
            extract<Float, Float, List<Float>, List<Float>, Float, Float, Float, Float, Float, U64>(signature, args,
                                                                                                  nargs, kwnames);
        const QlawState state = checked_state7("y0", y0);
        const QlawTarget target = checked_target(target_oe);
        // max_steps is unsigned, so only zero needs rejecting; h_init and tol must be strictly
        // positive.
        if (h_init <= 0.0 || tol <= 0.0 || max_steps == 0)
            raise(PyExc_ValueError, "h_init, tol and max_steps must be positive");
        // A NaN end time would end the loop at once and return the start as a trajectory.
        if (!std::isfinite(t0) || !std::isfinite(tf) ||
            !all_finite(state))
            raise(PyExc_ValueError, "t0, tf and y0 must be finite");
        // The loop runs forwards only: an earlier tf would return the start alone as a trajectory.
        if (tf < t0) raise(PyExc_ValueError, "tf must not precede t0");
        // The interpreter lock is released for the propagation; the lambda captures only C++
        // values already converted above.
        auto run = without_lock(
            [&] { return qlaw_propagate(t0, tf, state, target, mu, t_max, isp, h_init, tol, max_steps); });
        // A failed run is raised through raise_propagation_failure, with this text as its prefix.
        if (!run) raise_propagation_failure("Q-law propagation failed", run.error());
        DictBuilder result;
        // One entry per accepted step in both lists, as built by qlaw_propagate.
        result.set("time", run->time).set("states", run->states);
        return result.release();
    });
}

// Docstring for multiple_shooting_correct_py; it states that non-convergence returns a result, so
// only a failed run raises.
constexpr const char* MULTIPLE_SHOOTING_DOC =
    "星历模型多重打靶修正：以拼接点 (t_patch, state_patch) 为初值，调整节点状态（var_time 为真时也调整\n"
    "节点时刻），使每段传播终点与下一节点连续。阻尼 Gauss-Newton 加折半线搜索；速度分量乘 vel_weight。\n"
    "fixed_node_mask 给出时逐节点指定固定（真为固定），否则 fix_first_node 固定首节点。\n"
    "返回 MultipleShootingRustResult；未收敛（达到最大迭代次数或停滞）也返回结果，不抛异常。\n"
    "ORVIK_MS_PARALLEL 为 \"0\" 时串行传播各段，否则并行，两者结果逐位相同。";

// Forces, after the empty-list check, and the patch states; with the lock held.
std::pair<forces::ForceList, std::vector<forces::State6>> shooting_inputs(const std::vector<Ref>& items,
                                                                          const std::string& observer,
                                                                          const std::vector<std::vector<double>>& rows) {
    // An empty force list is rejected before any item is parsed.
    if (items.empty()) raise(PyExc_ValueError, "forces must not be empty");
    forces::ForceList forces;
    forces.reserve(items.size());
    // Items are parsed as force tuples in order; the first bad item raises and stops the loop.
    for (const Ref& item : items) forces.push_back(parse_force_tuple(item.get()));
    // Binding to the observer happens only after every item has parsed.
    forces::bind_ephemeris(forces, observer);
    // The patch rows become State6 values through state6_from_vec, still with the lock held.
    return {std::move(forces), state6_from_vec(rows)};
}

// The multiple-shooting entry; arguments left out by the caller fall back to the defaults set
// below.
PyObject* multiple_shooting_correct_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("multiple_shooting_correct_py");
        auto [force_items, observer, t_patch, state_rows, var_time, fix_first_node, mask, max_iter, tolerance, rtol,
              max_step, vel_weight, verbose, method] =
            extract<ObjectSeq, Str, List<Float>, List<List<Float>>, Defaulted<Bool>, Defaulted<Bool>,
                    Optional<List<Bool>>, Defaulted<U64>, Defaulted<Float>, Defaulted<Float>, Optional<Float>,
                    Defaulted<Float>, Defaulted<Bool>, Defaulted<RkMethodArg>>(signature, args, nargs, kwnames);
        // Parsing reads Python objects, so it must run before the lock is released.
        auto [forces, states] = shooting_inputs(force_items, observer, state_rows);
        MultipleShootingSettings settings;
        settings.var_time = var_time.value_or(false);
        settings.fix_first_node = fix_first_node.value_or(false);
        // The optional mask is moved as is; when it is absent, fix_first_node decides which node
        // is fixed.
        settings.fixed_node_mask = std::move(mask);
        // Defaults: 50 iterations, tolerance 1e-8, rtol 1e-10, velocity weight 1, method PD78.
        settings.max_iter = max_iter.value_or(50);
        settings.tolerance = tolerance.value_or(1e-8);
        settings.rtol = rtol.value_or(1e-10);
        // max_step has no default; an absent value stays an empty optional.
        settings.max_step = max_step;
        settings.vel_weight = vel_weight.value_or(1.0);
        settings.verbose = verbose.value_or(false);
        settings.method = method.value_or(RkMethod::PD78);
        // Read here, with the lock held: os.environ writes from Python do not race a pool worker.
        settings.parallel = parallel_switch(std::nullopt, ORVIK_MS_PARALLEL);
        // The request is checked against the patch count with the lock held, so a bad request
        // raises ValueError rather than failing inside the run.
        if (auto ok = check_shooting_request(t_patch.size(), settings); !ok) raise(PyExc_ValueError, ok.error());
        // The correction runs without the interpreter lock, on the forces and states already built
        // in C++.
        auto run = without_lock(
            [&] { return multiple_shooting_correct(forces, observer, t_patch, states, settings); });
        // Only a failed run raises RuntimeError; an unconverged correction still returns a result
        // object.
        if (!run) raise(PyExc_RuntimeError, run.error());
        // The run's result is moved into the Python result object.
        return new_multiple_shooting_result(std::move(*run));
    });
}

// Docstring for segmented_shooting_correct_py, describing grouping by revolutions and pairwise
// merging until one segment covers the whole span.
constexpr const char* SEGMENTED_SHOOTING_DOC =
    "分段打靶拼接：按每圈 per_rev 个节点把拼接点分为每组 revs_per_group 圈的段，逐段多重打靶修正，\n"
    "再两两合并相邻段重新修正，直到一段覆盖全程；超出整圈的末尾节点不参与。每次修正首节点自由、\n"
    "无步长上限。某次修正未收敛时在该层结束后停止并返回结果（不抛异常）。\n"
    "返回 SegmentedShootingResult；ORVIK_MS_PARALLEL 为 \"0\" 时串行，否则并行，两者结果逐位相同。";

// The segmented entry follows the same order as the multiple-shooting one: parse with the lock,
// check, release, run, wrap.
PyObject* segmented_shooting_correct_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("segmented_shooting_correct_py");
        auto [force_items, observer, t_patch, state_rows, revs_per_group, per_rev, var_time, max_iter, tolerance,
              rtol, vel_weight, verbose, method] =
            extract<ObjectSeq, Str, List<Float>, List<List<Float>>, Defaulted<U64>, Defaulted<U64>, Defaulted<Bool>,
                    Defaulted<U64>, Defaulted<Float>, Defaulted<Float>, Defaulted<Float>, Defaulted<Bool>,
                    Defaulted<RkMethodArg>>(signature, args, nargs, kwnames);
        auto [forces, states] = shooting_inputs(force_items, observer, state_rows);
        SegmentedShootingSettings settings;
        // Defaults: 3 revolutions per group, 12 nodes per revolution, 50 iterations per segment.
        settings.revs_per_group = revs_per_group.value_or(3);
        settings.per_rev = per_rev.value_or(12);
        settings.var_time = var_time.value_or(false);
        settings.max_iter_per_segment = max_iter.value_or(50);
        settings.tolerance = tolerance.value_or(1e-8);
        settings.rtol = rtol.value_or(1e-10);
        settings.vel_weight = vel_weight.value_or(1.0);
        settings.verbose = verbose.value_or(false);
        settings.method = method.value_or(RkMethod::PD78);
        // The environment switch is read under the lock here too, for the same reason as in the
        // multiple-shooting entry.
        settings.parallel = parallel_switch(std::nullopt, ORVIK_MS_PARALLEL);
        // segmented::check_request validates the patch count against these settings before the
        // lock is released.
        if (auto ok = segmented::check_request(t_patch.size(), settings); !ok) raise(PyExc_ValueError, ok.error());
        auto run = without_lock(
            [&] { return segmented_shooting_correct(forces, observer, t_patch, states, settings); });
        if (!run) raise(PyExc_RuntimeError, run.error());
        return new_segmented_shooting_result(std::move(*run));
    });
}

// The calls are joined with &&, so a false return from one skips every registration after it.
const bool registered =
    register_function("segmented_shooting_correct_py", &segmented_shooting_correct_py, SEGMENTED_SHOOTING_DOC) &&
    register_function("multiple_shooting_correct_py", &multiple_shooting_correct_py, MULTIPLE_SHOOTING_DOC) &&
    register_function("qlaw_propagate_py", &qlaw_propagate_py, QLAW_PROPAGATE_DOC) &&
    register_function("qlaw_segment_direction_py", &qlaw_segment_direction_py, QLAW_DIRECTION_DOC) &&
    register_function("lowthrust_shooting_evaluate_py", &lowthrust_shooting_evaluate_py, SHOOTING_DOC) &&
    register_function("lowthrust_collocation_defects_py", &lowthrust_collocation_defects_py, COLLOCATION_DOC) &&
    register_function("lowthrust_discrete_collocation_defects_py", &lowthrust_discrete_collocation_defects_py,
                      DISCRETE_COLLOCATION_DOC) &&
    register_function("lowthrust_variable_time_collocation_defects_py",
                      &lowthrust_variable_time_collocation_defects_py, VARIABLE_TIME_COLLOCATION_DOC);

}  // namespace

}  // namespace orvik::py
