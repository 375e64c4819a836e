// The one place where Python right-hand sides, accelerations and event functions are called.
#pragma once

#include "core/support/result.hpp"
#include "python/frame/py.hpp"

#include <optional>
#include <span>
#include <string>

namespace orvik::py {

// f(t, [y...]) must return exactly n floats. A failure keeps the Python exception (a panic that
// went through Python resumes as a panic instead), so the caller can re-raise it unchanged or
// keep only its text.
class PythonRhs {
public:
    PythonRhs(PyObject* callable, std::size_t n) : callable_(callable), n_(n) {}

    bool operator()(double t, std::span<const double> y, std::span<double> dy);

    // Raises the kept exception unchanged.
    [[noreturn]] void raise_error();
    // For loops that stop quietly: the kept exception's text, or the exception raised again when
    // it is not an Exception (KeyboardInterrupt, SystemExit...), which is never swallowed.
    std::string quiet_error_text();

private:
    PyObject* callable_;
    std::size_t n_;
    std::optional<FetchedError> error_;
};

// An event function g(t, [y...]) returning a float; a failure is its exception's text (raised
// again instead when it is not an Exception).
class PythonEvent {
public:
    explicit PythonEvent(Ref callable) : callable_(std::move(callable)) {}
    Result<double> operator()(double t, std::span<const double> y);

private:
    Ref callable_;
};

// The single-step functions refuse a new state with NaN or infinity: ValueError "step produced
// non-finite values".
void check_step_finite(std::span<const double> values);

// Calls `callable(t, [y...])` and returns the new reference, or null with the error pending.
PyObject* call_with_state(PyObject* callable, double t, std::span<const double> y);

}  // namespace orvik::py
