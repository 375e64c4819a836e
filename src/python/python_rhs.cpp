#include "python/python_rhs.hpp"

#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"

namespace orvik::py {

PyObject* call_with_state(PyObject* callable, double t, std::span<const double> y) {
    Ref arguments = Ref::steal(made(PyTuple_New(2)));
    PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(y.size())));
    for (std::size_t i = 0; i < y.size(); ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), to_py(y[i]));
    PyTuple_SetItem(arguments.get(), 0, to_py(t));
    PyTuple_SetItem(arguments.get(), 1, list);
    return PyObject_Call(callable, arguments.get(), nullptr);
}

bool PythonRhs::operator()(double t, std::span<const double> y, std::span<double> dy) {
    try {
        Ref result = Ref::check(call_with_state(callable_, t, y));
        if (PyUnicode_Check(result.get())) raise(PyExc_TypeError, "a str cannot be converted to a list");
        std::size_t m = for_each_item(result.get(), [&](std::size_t i, PyObject* item) {
            double value = Float::convert(item);
            if (i < n_) dy[i] = value;
        });
        if (m != n_)
            raise(PyExc_ValueError, "callback returned " + std::to_string(m) + " values but state vector has " +
                                        std::to_string(n_) + " elements");
        return true;
    } catch (const ErrorAlreadySet&) {
        FetchedError error = fetch_error();
        resume_if_panic(error);
        error_ = std::move(error);
        return false;
    }
}

void PythonRhs::raise_error() {
    ensure(error_.has_value(), "no Python error was kept");
    error_->restore();
    error_.reset();
    throw ErrorAlreadySet{};
}

std::string PythonRhs::error_text() {
    if (!error_) return {};
    std::string text = exception_text(error_->value.get());
    error_.reset();
    return text;
}

bool PythonRhs::error_must_propagate() const {
    return error_ && error_->value && !PyObject_IsInstance(error_->value.get(), PyExc_Exception);
}

}  // namespace orvik::py
