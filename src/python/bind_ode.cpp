// Python entry points of the ODE integration core.
#include "core/ode/butcher.hpp"
#include "core/ode/solve_ivp.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/method_enums.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"
#include "python/python_rhs.hpp"

#include <cmath>

namespace orvik::py {

namespace {

// Example: an STM-augmented state has 6 + 36 = 42 components; with state_error_dim = 6, only the
// first 6 drive the error estimate.
constexpr const char* RK_STEP_DOC =
    "执行一次显式 Runge-Kutta 单步。\n"
    "\n"
    "``state_error_dim`` ：步长误差控制只统计前 N 维（``None`` 时统计全部）。\n"
    "用于 STM 增广传播：物理状态占前 6 维，STM 展平占后 36 维，后者不应\n"
    "主导步长控制。";

PyObject* rk_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("rk_step");
        // method picks the Butcher table; f is the Python right-hand side called by each stage.
        auto [method, t, y, h, tol, f, state_error_dim] =
            extract<RkMethodArg, Float, List<Float>, Float, Float, Object, Optional<U64>>(signature, args, nargs,
                                                                                          kwnames);
        const std::size_t n = y.size();
        // A NaN step or tolerance would only surface later as a non-finite state or step.
        if (!(h > 0.0)) raise(PyExc_ValueError, "step size h must be positive");
        if (!(tol > 0.0)) raise(PyExc_ValueError, "tolerance tol must be positive");
        if (n == 0) raise(PyExc_ValueError, "state vector y must not be empty");
        // The valid range is 1..n. With n = 42, a value of 6 passes, while 0 or 43 raises
        // ValueError. None means all components count.
        if (state_error_dim && (*state_error_dim == 0 || *state_error_dim > n))
            raise(PyExc_ValueError, "state_error_dim must be in 1..=" + std::to_string(n) + ", got " +
                                        std::to_string(*state_error_dim));

        const ButcherTable& table = rk_method_table(method);
        // Stage storage is sized to n once per call; y_new receives the proposed state.
        RkWorkspace<> workspace(n);
        std::vector<double> y_new(n);
        PythonRhs rhs(f, n);
        // nullopt means a call to f failed, and raise_error turns it into the Python exception.
        // Otherwise the value is the error estimate.
        std::optional<double> error = butcher_step<std::dynamic_extent>(table, t, y, h, rhs, y_new, workspace,
                                                                         state_error_dim);
        if (!error) rhs.raise_error();
        check_step_finite(y_new);
        // Step control uses the table's embedded order. Only the first element of the returned
        // pair is kept.
        double h_next = step_size_factor(h, *error, tol, table.embedded_order).first;
        // The result carries the new state, the error estimate and the suggested next step.
        return new_step_result({std::move(y_new), *error, h_next});
    });
}

constexpr const char* SOLVE_IVP_DOC =
    "完整的自适应步长常微分方程积分器（Prince-Dormand 8(7)13M 方法）。\n"
    "\n"
    "参数：\n"
    "- t_span：(t0, t_end) 元组，积分区间；\n"
    "- y0：初始状态；\n"
    "- t_eval：输出时刻（须沿积分方向单调）；\n"
    "- rtol、atol：相对与绝对容差（正数），按分量缩放的均方根误差不超过 1 时接受一步；\n"
    "- f：右端函数 f(t, y)，返回与 y 等长的序列；\n"
    "- max_step：最大步长（正数），默认 None 表示不限；\n"
    "- max_steps：最多尝试步数，默认 None 表示 500000；\n"
    "- state_error_dim：误差控制只统计前 N 维，默认 None 表示全部。\n"
    "\n"
    "返回字典：states（各输出时刻的状态）、time（对应时刻）、n_steps（输出点个数），\n"
    "以及 success（是否算完全部输出时刻）与 message（提前停止的原因，成功时为空）。";

// Help text for solve_ivp_events_py. Its n_steps counts attempted steps, unlike solve_ivp_py's,
// which counts output states.
constexpr const char* SOLVE_IVP_EVENTS_DOC =
    "带事件检测的自适应步长积分器。\n"
    "\n"
    "每个被接受的步末计算所有事件函数 g(t, y)；检测到符号变化时，在该步的三次 Hermite\n"
    "插值上二分定位零点，再以积分精度细化。events 为 (callable, terminal, direction) 三元组\n"
    "列表：direction > 0 只计上穿，< 0 只计下穿，0 两者都计；terminal 为 True 时在零点处结束积分。\n"
    "method 默认 None，即 RkMethod.PD78。\n"
    "\n"
    "返回字典：states、time（终止事件时最后一项为事件点）、n_steps（尝试步数）、\n"
    "t_events、y_events（每个事件一组）、terminal_event（结束积分的事件序号或 None），\n"
    "以及 success 与 message。";

// A Python right-hand side for the solve loops: a failure stops the loop quietly with the
// exception's text, except for exceptions that are not an Exception, which propagate.
struct QuietRhs {
    PythonRhs python;
    // A successful call returns an empty Result. A failed one returns a failure with the
    // exception's text, which the solve loop passes on as its stop message.
    Result<void> operator()(double t, std::span<const double> y, std::span<double> dy) {
        if (python(t, y, dy)) return {};
        return fail(python.quiet_error_text());
    }
};

// Shared by both solvers, and run before any callback is wrapped. max_step is checked only when
// given, and the negated tests also reject NaN tolerances.
void check_solve_arguments(std::size_t n, std::size_t m, double rtol, double atol, std::optional<double> max_step) {
    if (n == 0) raise(PyExc_ValueError, "y0 must not be empty");
    if (m == 0) raise(PyExc_ValueError, "t_eval must not be empty");
    if (!(rtol > 0.0) || !(atol > 0.0)) raise(PyExc_ValueError, "rtol and atol must be positive");
    if (max_step && !(*max_step > 0.0)) raise(PyExc_ValueError, "max_step must be positive");
}

// The table is fixed to PD78_TABLE; there is no method argument. The lock is held throughout,
// since the loop calls f in Python.
PyObject* solve_ivp_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("solve_ivp_py");
        auto [t_span, y0, t_eval, rtol, atol, f, max_step, max_steps, state_error_dim] =
            extract<Tuple<Float, Float>, List<Float>, List<Float>, Float, Float, Object, Optional<Float>,
                    Optional<U64>, Optional<U64>>(signature, args, nargs, kwnames);
        check_solve_arguments(y0.size(), t_eval.size(), rtol, atol, max_step);
        QuietRhs rhs{PythonRhs(f, y0.size())};
        // None for max_step becomes INFINITY, and None for max_steps becomes MAX_ADAPTIVE_STEPS.
        IvpSolution solution = solve_ivp(PD78_TABLE, rhs, std::get<0>(t_span), std::get<1>(t_span), y0, t_eval, rtol,
                                         atol, max_step.value_or(INFINITY), max_steps.value_or(MAX_ADAPTIVE_STEPS),
                                         state_error_dim);
        DictBuilder result;
        result.set("states", solution.states);
        result.set("time", solution.time);
        // Here n_steps is the number of stored output states, not the solver's step count.
        result.set("n_steps", solution.states.size());
        result.set("success", solution.success);
        result.set("message", solution.message);
        return result.release();
    });
}

// Same defaults and validation as solve_ivp_py, plus event callables and an optional method
// choice.
PyObject* solve_ivp_events_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("solve_ivp_events_py");
        auto [t_span, y0, t_eval, rtol, atol, f, event_items, method, max_step, max_steps, state_error_dim] =
            extract<Tuple<Float, Float>, List<Float>, List<Float>, Float, Float, Object,
                    List<Tuple<OwnedObject, Bool, Float>>, Optional<RkMethodArg>, Optional<Float>, Optional<U64>,
                    Optional<U64>>(signature, args, nargs, kwnames);
        check_solve_arguments(y0.size(), t_eval.size(), rtol, atol, max_step);
        std::vector<IvpEvent<PythonEvent>> events;
        events.reserve(event_items.size());
        // The Python tuple is (callable, terminal, direction), but IvpEvent is filled as {event,
        // direction, terminal}. Each g is moved into its PythonEvent.
        for (auto& [g, terminal, direction] : event_items)
            events.push_back({PythonEvent(std::move(g)), direction, terminal});
        QuietRhs rhs{PythonRhs(f, y0.size())};
        // optional_rk_method_table maps a None method to the default table; the events are passed
        // as a span over the local vector.
        IvpSolution solution = solve_ivp_with_events(
            optional_rk_method_table(method), rhs, std::span(events), std::get<0>(t_span), std::get<1>(t_span), y0,
            t_eval, rtol, atol, max_step.value_or(INFINITY), max_steps.value_or(MAX_ADAPTIVE_STEPS), state_error_dim);
        DictBuilder result;
        result.set("states", solution.states);
        result.set("time", solution.time);
        // Unlike solve_ivp_py, n_steps here is the solver's own count.
        result.set("n_steps", solution.n_steps);
        result.set("t_events", solution.t_events);
        result.set("y_events", solution.y_events);
        // terminal_event holds the index of the event that ended the run, or None when none did.
        result.set("terminal_event", solution.terminal_event);
        result.set("success", solution.success);
        result.set("message", solution.message);
        return result.release();
    });
}

// The chain stops at the first registration that returns false.
const bool registered = register_function("rk_step", &rk_step, RK_STEP_DOC) &&
                        register_function("solve_ivp_py", &solve_ivp_py, SOLVE_IVP_DOC) &&
                        register_function("solve_ivp_events_py", &solve_ivp_events_py, SOLVE_IVP_EVENTS_DOC);

}  // namespace

}  // namespace orvik::py
