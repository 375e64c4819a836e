#include "python/frame/guard.hpp"

#include "core/support/stderr_line.hpp"

#include <cstdlib>
#include <cstring>

namespace orvik::py {

namespace {

constexpr const char* PANIC_DOC =
    "An unrecoverable failure inside the native code of _integrators.\n\n"
    "It derives from BaseException, not Exception, so that `except Exception` does not swallow a "
    "broken invariant of the library; catch BaseException to handle it deliberately.";

}  // namespace

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc("orvik_runtime.PanicException", PANIC_DOC, PyExc_BaseException, nullptr);
        if (!type) throw_error();
    }
    return type;
}

namespace {

// The panic exception could not be built. When what failed is an allocation (its class or its
// text, after a failure that left no memory), the MemoryError that Python raised stands in its
// place: Python keeps its instances ready, so raising it needs none, and the process and the
// caller's data live on. Any other failure ends the process.
PyObject* memory_error_or_abort() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) abort_uncaught();
    return nullptr;
}

}  // namespace

PyObject* set_panic(const char* message) noexcept {
    try {
        PyObject* type = panic_exception_type();
        PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace");
        if (!text) return memory_error_or_abort();
        PyErr_SetObject(type, text);
        Py_DECREF(text);
        return nullptr;
    } catch (const ErrorAlreadySet&) {
        return memory_error_or_abort();
    } catch (...) {
        abort_uncaught();
    }
}

void abort_uncaught() noexcept {
    write_stderr_line("uncaught panic at ffi boundary");
    std::abort();
}

void resume_if_panic(const FetchedError& error) {
    if (!error.value || !PyObject_IsInstance(error.value.get(), panic_exception_type())) {
        if (PyErr_Occurred()) PyErr_Clear();
        return;
    }
    std::string message = exception_text(error.value.get());
    write_stderr_line("--- PanicException raised from Python code: resuming the native panic ---");
    write_stderr_line("Python stack trace below:");
    FetchedError copy = error;
    copy.restore();
    PyErr_PrintEx(0);
    panic(message);
}

}  // namespace orvik::py
