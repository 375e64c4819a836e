// Python entry points of the CR3BP and BCR4BP propagators, with and without STM.
#include "core/restricted/bcr4bp_propagation.hpp"
#include "core/restricted/cr3bp_propagation.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"
#include "python/restricted_checks.hpp"

namespace orvik::py {

namespace {

constexpr const char* CR3BP_DOC =
    "在圆型限制性三体问题（CR3BP，旋转系，无量纲单位）中传播一个 6 维状态。\n"
    "\n"
    "自适应 Prince-Dormand 8(7)13M 步长：rtol 直接与步的未缩放误差范数比较，atol 不参与；\n"
    "t_eval 须沿 t_span 方向单调。返回字典：time、states、n_steps、n_rejected。";

constexpr const char* CR3BP_STM_DOC =
    "在 CR3BP 中同时传播 6 维状态与 6×6 状态转移矩阵（42 维增广状态）。\n"
    "\n"
    "步长只由物理状态的前 6 维控制，STM 的误差不受控；rtol 直接与未缩放误差范数比较，atol 不参与。\n"
    "返回字典：states、stm（行主序 36 元）、time、n_steps、n_rejected。";

constexpr const char* BCR4BP_DOC =
    "在双圆四体问题（BCR4BP：地月旋转系中太阳沿圆轨道运动）中传播一个 6 维状态。\n"
    "\n"
    "太阳位于 sun_distance·(cos θ, sin θ, 0)，θ = sun_phase0 + sun_angular_rate·t。\n"
    "rtol 直接与未缩放误差范数比较，atol 不参与。返回字典：time、states、n_steps、n_rejected。";

constexpr const char* BCR4BP_STM_DOC =
    "在 BCR4BP 中同时传播 6 维状态与 6×6 状态转移矩阵。\n"
    "\n"
    "步长只由物理状态的前 6 维控制，STM 的误差不受控；rtol 直接与未缩放误差范数比较，atol 不参与。\n"
    "返回字典：states、stm（行主序 36 元）、time、n_steps、n_rejected。";

State6 checked_start(const std::vector<double>& initial_state, double t0, double t1, const std::vector<double>& t_eval,
                     std::optional<double> max_step) {
    State6 state = checked_state6("initial_state", initial_state);
    check_output_times(t0, t1, t_eval, max_step);
    return state;
}

PyObject* state_dict(const StateTrajectory& trajectory) {
    DictBuilder result;
    result.set("time", trajectory.time);
    result.set("states", trajectory.states);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    return result.release();
}

PyObject* stm_dict(const StmTrajectory& trajectory) {
    DictBuilder result;
    result.set("states", trajectory.states);
    result.set("stm", trajectory.stm);
    result.set("time", trajectory.time);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    return result.release();
}

using Cr3bpArguments =
    std::tuple<double, std::tuple<double, double>, std::vector<double>, std::vector<double>, double, double,
               std::optional<double>, std::optional<std::uint64_t>>;

Cr3bpArguments cr3bp_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return extract<Float, Tuple<Float, Float>, List<Float>, List<Float>, Float, Float, Optional<Float>, Optional<U64>>(
        signature_of(name), args, nargs, kwnames);
}

PyObject* propagate_cr3bp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, t_span, t_eval, initial_state, rtol, atol, max_step, max_steps] =
            cr3bp_arguments("propagate_cr3bp_py", args, nargs, kwnames);
        auto [t0, t1] = t_span;
        State6 y0 = checked_start(initial_state, t0, t1, t_eval, max_step);
        auto trajectory =
            without_lock([&] { return propagate_cr3bp(mu, t0, t1, t_eval, y0, rtol, atol, max_step, max_steps); });
        if (!trajectory) raise_propagation_failure("CR3BP propagation failed", trajectory.error().message);
        return state_dict(*trajectory);
    });
}

PyObject* propagate_cr3bp_stm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, t_span, t_eval, initial_state, rtol, atol, max_step, max_steps] =
            cr3bp_arguments("propagate_cr3bp_stm_py", args, nargs, kwnames);
        auto [t0, t1] = t_span;
        State6 y0 = checked_start(initial_state, t0, t1, t_eval, max_step);
        auto trajectory =
            without_lock([&] { return propagate_cr3bp_stm(mu, t0, t1, t_eval, y0, rtol, atol, max_step, max_steps); });
        if (!trajectory) raise_propagation_failure("CR3BP STM propagation failed", trajectory.error());
        return stm_dict(*trajectory);
    });
}

template <bool WithStm>
PyObject* bcr4bp_entry(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0, t_span, t_eval, initial_state, rtol, atol, max_step,
          max_steps] = extract<Float, Float, Float, Float, Float, Tuple<Float, Float>, List<Float>, List<Float>, Float,
                               Float, Optional<Float>, Optional<U64>>(signature_of(name), args, nargs, kwnames);
    auto [t0, t1] = t_span;
    State6 y0 = checked_start(initial_state, t0, t1, t_eval, max_step);
    const Bcr4bpParams params{mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0};
    if constexpr (WithStm) {
        auto trajectory = without_lock(
            [&] { return propagate_bcr4bp_stm(params, t0, t1, t_eval, y0, rtol, atol, max_step, max_steps); });
        if (!trajectory) raise_propagation_failure("BCR4BP STM propagation failed", trajectory.error());
        return stm_dict(*trajectory);
    } else {
        auto trajectory =
            without_lock([&] { return propagate_bcr4bp(params, t0, t1, t_eval, y0, rtol, atol, max_step, max_steps); });
        if (!trajectory) raise_propagation_failure("BCR4BP propagation failed", trajectory.error());
        return state_dict(*trajectory);
    }
}

PyObject* propagate_bcr4bp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] { return bcr4bp_entry<false>("propagate_bcr4bp_py", args, nargs, kwnames); });
}

PyObject* propagate_bcr4bp_stm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] { return bcr4bp_entry<true>("propagate_bcr4bp_stm_py", args, nargs, kwnames); });
}

const bool registered = register_function("propagate_cr3bp_py", &propagate_cr3bp_py, CR3BP_DOC) &&
                        register_function("propagate_cr3bp_stm_py", &propagate_cr3bp_stm_py, CR3BP_STM_DOC) &&
                        register_function("propagate_bcr4bp_py", &propagate_bcr4bp_py, BCR4BP_DOC) &&
                        register_function("propagate_bcr4bp_stm_py", &propagate_bcr4bp_stm_py, BCR4BP_STM_DOC);

}  // namespace

}  // namespace orvik::py
