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

// Docstring handed to register_function together with propagate_cr3bp_py at the end of this file;
// it describes the step control and the returned dict keys but plays no part in argument parsing.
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

// Builds the result for the plain propagators. The key names must match the ones the docstrings
// list. release() yields the dict that the entry point returns to Python.
PyObject* to_dict(const StateTrajectory& trajectory) {
    DictBuilder result;
    result.set("time", trajectory.time);
    result.set("states", trajectory.states);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    return result.release();
}

// Picked by overload resolution inside checked_run when the propagator's result holds an
// StmTrajectory, so the two STM entry points gain the extra "stm" key without any branching.
PyObject* to_dict(const StmTrajectory& trajectory) {
    DictBuilder result;
    result.set("states", trajectory.states);
    result.set("stm", trajectory.stm);
    result.set("time", trajectory.time);
    result.set("n_steps", trajectory.n_steps);
    result.set("n_rejected", trajectory.n_rejected);
    return result.release();
}

// Normalises the two error payloads checked_run can meet, a plain string or a
// Cr3bpPropagationError, to the text passed to raise_propagation_failure.
const std::string& error_text(const std::string& message) { return message; }
const std::string& error_text(const Cr3bpPropagationError& error) { return error.message; }

// The model's parameters (`Model` kinds), then the arguments every restricted propagator shares.
template <class... Model>
auto restricted_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Fixes the positional and keyword order that the structured bindings in the entry points
    // unpack. The order is the model parameters, then t_span, t_eval, initial_state, rtol, atol,
    // max_step and max_steps. With Model = Float this gives eight values; with five Floats it
    // gives twelve. Reordering here means reordering every binding below.
    return extract<Model..., Tuple<Float, Float>, List<Float>, List<Float>, Float, Float, Optional<Float>,
                   Optional<U64>>(signature_of(name), args, nargs, kwnames);
}

// Checks the shared arguments, calls propagate(t0, t1, t_eval, y0, rtol, atol, max_step, max_steps)
// without the interpreter lock, and maps its result.
template <class Propagate>
PyObject* checked_run(const char* context, std::tuple<double, double> t_span, const std::vector<double>& t_eval,
                      const std::vector<double>& initial_state, double rtol, double atol,
                      std::optional<double> max_step, std::optional<std::uint64_t> max_steps, Propagate&& propagate) {
    const auto [t0, t1] = t_span;
    // Converts the caller's list into a fixed six-element state. It runs before the lock is
    // dropped, so any ValueError it raises is raised while the interpreter lock is still held.
    const State6 y0 = checked_state6("initial_state", initial_state);
    // Validates the time span, t_eval, rtol and max_step up front, for the same reason: nothing
    // that can raise runs inside without_lock.
    check_loop_settings(t0, t1, t_eval, rtol, max_step);
    // The lambda captures only C++ values that were already converted, so the propagation can run
    // while other Python threads proceed. The propagator's result type picks which to_dict
    // overload is used below.
    auto result = without_lock([&] { return propagate(t0, t1, t_eval, y0, rtol, atol, max_step, max_steps); });
    if (!result) raise_propagation_failure(context, error_text(result.error()));
    return to_dict(*result);
}

// Entry point with the vectorcall-style signature. guarded turns C++ exceptions into a Python
// error, which is why the function can be noexcept.
PyObject* propagate_cr3bp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, t_span, t_eval, initial_state, rtol, atol, max_step, max_steps] =
            restricted_arguments<Float>("propagate_cr3bp_py", args, nargs, kwnames);
        // run... forwards the eight shared values in checked_run's order. Only mu is prepended, so
        // the call matches propagate_cr3bp's parameter list.
        return checked_run("CR3BP propagation failed", t_span, t_eval, initial_state, rtol, atol, max_step, max_steps,
                           [&](const auto&... run) { return propagate_cr3bp(mu, run...); });
    });
}

PyObject* propagate_cr3bp_stm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, t_span, t_eval, initial_state, rtol, atol, max_step, max_steps] =
            restricted_arguments<Float>("propagate_cr3bp_stm_py", args, nargs, kwnames);
        return checked_run("CR3BP STM propagation failed", t_span, t_eval, initial_state, rtol, atol, max_step,
                           max_steps, [&](const auto&... run) { return propagate_cr3bp_stm(mu, run...); });
    });
}

PyObject* propagate_bcr4bp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0, t_span, t_eval, initial_state, rtol, atol,
              max_step, max_steps] =
            restricted_arguments<Float, Float, Float, Float, Float>("propagate_bcr4bp_py", args, nargs, kwnames);
        // Bcr4bpParams is aggregate-initialised positionally, so its field order must match the
        // extraction order mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0.
        const Bcr4bpParams params{mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0};
        return checked_run("BCR4BP propagation failed", t_span, t_eval, initial_state, rtol, atol, max_step, max_steps,
                           [&](const auto&... run) { return propagate_bcr4bp(params, run...); });
    });
}

PyObject* propagate_bcr4bp_stm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0, t_span, t_eval, initial_state, rtol, atol,
              max_step, max_steps] =
            restricted_arguments<Float, Float, Float, Float, Float>("propagate_bcr4bp_stm_py", args, nargs, kwnames);
        const Bcr4bpParams params{mu, mu_sun, sun_distance, sun_angular_rate, sun_phase0};
        return checked_run("BCR4BP STM propagation failed", t_span, t_eval, initial_state, rtol, atol, max_step,
                           max_steps, [&](const auto&... run) { return propagate_bcr4bp_stm(params, run...); });
    });
}

// Runs during static initialisation of this unit. Because && short-circuits, a registration that
// returns false stops the ones after it.
const bool registered = register_function("propagate_cr3bp_py", &propagate_cr3bp_py, CR3BP_DOC) &&
                        register_function("propagate_cr3bp_stm_py", &propagate_cr3bp_stm_py, CR3BP_STM_DOC) &&
                        register_function("propagate_bcr4bp_py", &propagate_bcr4bp_py, BCR4BP_DOC) &&
                        register_function("propagate_bcr4bp_stm_py", &propagate_bcr4bp_stm_py, BCR4BP_STM_DOC);

}  // namespace

}  // namespace orvik::py
