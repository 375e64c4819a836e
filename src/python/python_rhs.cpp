/*
 * Calls Python callables as f(t, [y...]) and turns their results into derivative vectors or event
 * values. PythonRhs::operator() fills dy and, on a Python error, stores that error in error_ and
 * returns false. The caller then consumes it through raise_error or quiet_error_text; each
 * requires a stored error and clears it. PythonEvent turns a failure straight into a failed Result
 * carrying the exception text.
 */
#include "python/python_rhs.hpp"

#include <cmath>

#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"

namespace orvik::py {

PyObject* call_with_state(PyObject* callable, double t, std::span<const double> y) {
    Ref time = Ref::steal(to_py(t));
    // PyList_SetItem steals the reference that to_py returns, so the item floats need no Ref of
    // their own.
    Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(y.size()))));
    for (std::size_t i = 0; i < y.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_py(y[i]));
    // Positional arguments without an argument tuple: the interpreter passes them on its stack.
    return PyObject_CallFunctionObjArgs(callable, time.get(), list.get(), nullptr);
}

namespace {

// Takes the pending error of a failed callable: a panic resumes, everything else is kept.
FetchedError take_callable_error() {
    FetchedError error = fetch_error();
    resume_if_panic(error);
    return error;
}

std::string quiet_text(FetchedError error) {
    if (error.value && !PyObject_IsInstance(error.value.get(), PyExc_Exception)) {
        error.restore();
        throw ErrorAlreadySet{};
    }
    return exception_text(error.value.get());
}

}  // namespace

void check_step_finite(std::span<const double> values) {
    for (double value : values)
        if (!std::isfinite(value)) raise(PyExc_ValueError, "step produced non-finite values");
}

bool PythonRhs::operator()(double t, std::span<const double> y, std::span<double> dy) {
    try {
        Ref result = Ref::check(call_with_state(callable_, t, y));
        // A str would otherwise reach the item loop, so it is refused here with a TypeError.
        if (PyUnicode_Check(result.get())) raise(PyExc_TypeError, "a str cannot be converted to a list");
        // Every item is counted, but only indices below n_ are written, so a longer result cannot
        // overrun dy and its true length still appears in the message.
        std::size_t m = for_each_item(result.get(), [&](std::size_t i, PyObject* item) {
            double value = Float::convert(item);
            if (i < n_) dy[i] = value;
        });
        if (m != n_)
            raise(PyExc_ValueError, "callback returned " + std::to_string(m) + " values but state vector has " +
                                        std::to_string(n_) + " elements");
        return true;
    } catch (const ErrorAlreadySet&) {
        error_ = take_callable_error();
        return false;
    }
}

void PythonRhs::raise_error() {
    ensure(error_.has_value(), "no Python error was kept");
    error_->restore();
    error_.reset();
    throw ErrorAlreadySet{};
}

std::string PythonRhs::quiet_error_text() {
    ensure(error_.has_value(), "no Python error was kept");
    // error_ is moved out and reset before quiet_text runs, so the stored error is cleared even
    // when quiet_text rethrows it.
    FetchedError error = std::move(*error_);
    error_.reset();
    return quiet_text(std::move(error));
}

Result<double> PythonEvent::operator()(double t, std::span<const double> y) {
    try {
        Ref result = Ref::check(call_with_state(callable_.get(), t, y));
        return Float::convert(result.get());
    } catch (const ErrorAlreadySet&) {
        return fail(quiet_text(take_callable_error()));
    }
}

}  // namespace orvik::py
