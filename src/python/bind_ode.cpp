// Python entry points of the ODE integration core.
#include "core/ode/butcher.hpp"
#include "python/frame/args.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/method_enums.hpp"
#include "python/frame/registry.hpp"
#include "python/frame/result_classes.hpp"
#include "python/python_rhs.hpp"

#include <cmath>

namespace orvik::py {

namespace {

constexpr const char* RK_STEP_DOC =
    "执行一次显式 Runge-Kutta 单步。\n"
    "\n"
    "``state_error_dim`` ：步长误差控制只统计前 N 维（``None`` 时统计全部）。\n"
    "用于 STM 增广传播：物理状态占前 6 维，STM 展平占后 36 维，后者不应\n"
    "主导步长控制。";

PyObject* rk_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("rk_step");
        auto [method, t, y, h, tol, f, state_error_dim] =
            extract<RkMethodArg, Float, List<Float>, Float, Float, Object, Optional<U64>>(signature, args, nargs,
                                                                                          kwnames);
        const std::size_t n = y.size();
        if (h <= 0.0) raise(PyExc_ValueError, "step size h must be positive");
        if (tol <= 0.0) raise(PyExc_ValueError, "tolerance tol must be positive");
        if (n == 0) raise(PyExc_ValueError, "state vector y must not be empty");
        if (state_error_dim && (*state_error_dim == 0 || *state_error_dim > n))
            raise(PyExc_ValueError, "state_error_dim must be in 1..=" + std::to_string(n) + ", got " +
                                        std::to_string(*state_error_dim));

        const ButcherTable& table = rk_method_table(method);
        RkWorkspace<> workspace(n);
        std::vector<double> y_new(n);
        PythonRhs rhs(f, n);
        std::optional<double> error = butcher_step<std::dynamic_extent>(table, t, y, h, rhs, y_new, workspace,
                                                                         state_error_dim);
        if (!error) rhs.raise_error();
        for (double value : y_new)
            if (!std::isfinite(value)) raise(PyExc_ValueError, "step produced non-finite values");
        double h_next = step_size_factor(h, *error, tol, table.embedded_order).first;
        return new_step_result({std::move(y_new), *error, h_next});
    });
}

const bool registered = register_function("rk_step", &rk_step, RK_STEP_DOC);

}  // namespace

}  // namespace orvik::py
