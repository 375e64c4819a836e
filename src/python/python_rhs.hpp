// The one place where Python right-hand sides, accelerations and event functions are called.
#pragma once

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
    // The kept exception's text; clears it.
    std::string error_text();
    // Whether the kept exception is not an Exception (KeyboardInterrupt, SystemExit...): such an
    // exception is never swallowed.
    bool error_must_propagate() const;

private:
    PyObject* callable_;
    std::size_t n_;
    std::optional<FetchedError> error_;
};

// Calls `callable(t, [y...])` and returns the new reference, or null with the error pending.
PyObject* call_with_state(PyObject* callable, double t, std::span<const double> y);

}  // namespace orvik::py
