// Python entry points of the multistep steps: Adams-Bashforth-Moulton and Stormer-Cowell.
#include "core/ode/abm.hpp"
#include "core/ode/butcher.hpp"
#include "core/ode/cowell.hpp"
#include "python/frame/args.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/method_enums.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"
#include "python/python_rhs.hpp"

#include <cmath>
#include <string>

namespace orvik::py {

namespace {

// Help text for multistep_step; the method argument it receives selects nothing.
constexpr const char* MULTISTEP_STEP_DOC = "执行一次多步预测-校正单步。";

// Help text for cowell_step. The layout it describes matches the COWELL_HISTORY count checked in
// cowell_step.
constexpr const char* COWELL_STEP_DOC =
    "执行一次 Cowell (Störmer-Cowell) 8 阶单步，用于 x'' = a(t, x)。\n"
    "\n"
    "``history`` ：10 个等间距采样，从旧到新为 [x_(n-1), x_n, a_(n-7), ..., a_n]，\n"
    "即 2 个位置加 8 个加速度。\n"
    "``accel(t, x)`` ：返回位置 x 处的加速度 a(t, x)。\n"
    "输出只含位置，不含速度。\n"
    "本方法为定步长：改变 h 需要重新构造历史缓冲。";

// Shared by both steps: a zero or negative h or tol is rejected with ValueError before any history
// or callback is touched.
void check_step_and_tolerance(double h, double tol) {
    if (h <= 0.0) raise(PyExc_ValueError, "step size h must be positive");
    if (tol <= 0.0) raise(PyExc_ValueError, "tolerance tol must be positive");
}

// Checks run in this order: h and tol, a non-empty y, the history count, then every sample's
// length. Only after all of them is the Python f called through PythonRhs.
PyObject* multistep_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("multistep_step");
        // ABM is the only method: the argument is checked for its type and selects nothing.
        auto [method, t, y, h, tol, f, history] =
            extract<MultistepMethodArg, Float, List<Float>, Float, Float, Object, List<List<Float>>>(
                signature, args, nargs, kwnames);
        // The cast marks the value as used, so the compiler does not warn about an unused binding.
        static_cast<void>(method);
        const std::size_t n = y.size();
        check_step_and_tolerance(h, tol);
        if (n == 0) raise(PyExc_ValueError, "state vector y must not be empty");
        // The sample count must equal ABM_HISTORY exactly; fewer or more are both rejected, and
        // the message reports both counts.
        if (history.size() != ABM_HISTORY)
            raise(PyExc_ValueError, "multistep method needs " + std::to_string(ABM_HISTORY) + " history samples, got " +
                                        std::to_string(history.size()));
        // Each sample must have the same length as y, so a ragged history fails here instead of
        // inside the step.
        for (const auto& sample : history)
            if (sample.size() != n)
                raise(PyExc_ValueError, "history sample has length " + std::to_string(sample.size()) +
                                            " but state vector has length " + std::to_string(n));

        // The wrapper is told to expect n components from each evaluation of f.
        PythonRhs rhs(f, n);
        // history is moved into the step and not used afterwards. nullopt means the callback
        // failed, and raise_error turns that failure into the Python exception.
        std::optional<MultistepResult> step = adams_bashforth_moulton_step(t, y, h, std::move(history), rhs);
        if (!step) rhs.raise_error();
        // The new state is checked for non-finite values before h_next is computed and the result
        // is built.
        check_step_finite(step->y_new);
        // h_next comes from the error estimate, tol and ABM_ORDER. Only the first element of the
        // returned pair is kept.
        step->h_next = step_size_factor(h, step->error, tol, ABM_ORDER).first;
        return new_multistep_result(std::move(*step));
    });
}

PyObject* cowell_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("cowell_step");
        auto [t, h, tol, accel, history] =
            extract<Float, Float, Float, Object, List<List<Float>>>(signature, args, nargs, kwnames);
        check_step_and_tolerance(h, tol);
        if (history.size() != COWELL_HISTORY)
            raise(PyExc_ValueError, "cowell needs " + std::to_string(COWELL_HISTORY) +
                                        " history samples [x_(n-1), x_n, a_(n-7), ..., a_n] (2 positions + 8 "
                                        "accelerations), got " +
                                        std::to_string(history.size()));
        // The dimension is taken from the first sample, which is read only after the count check.
        // Positions and accelerations must all share it.
        const std::size_t d = history[0].size();
        if (d == 0) raise(PyExc_ValueError, "position dimension must be positive");
        for (const auto& sample : history)
            if (sample.size() != d)
                raise(PyExc_ValueError, "history sample has length " + std::to_string(sample.size()) +
                                            " but position dimension is " + std::to_string(d));

        // accel is wrapped expecting d components, the same length as the positions it receives.
        PythonRhs rhs(accel, d);
        std::optional<CowellResult> step = stormer_cowell_step(t, h, std::move(history), rhs);
        if (!step) rhs.raise_error();
        check_step_finite(step->x_new);
        // Same step-size rule as the ABM step, with the order set to COWELL_ORDER.
        step->h_next = step_size_factor(h, step->error, tol, COWELL_ORDER).first;
        return new_cowell_result(std::move(*step));
    });
}

// Two separate statements, so each registration runs regardless of whether the other returns true.
const bool multistep_registered = register_function("multistep_step", &multistep_step, MULTISTEP_STEP_DOC);
const bool cowell_registered = register_function("cowell_step", &cowell_step, COWELL_STEP_DOC);

}  // namespace

}  // namespace orvik::py
