/*
 * Checks freshly created Python objects, panicking on null, and builds a str from a std::string.
 */
#include "python/frame/convert.hpp"

#include "core/support/panic.hpp"

namespace orvik::py {

PyObject* made(PyObject* object) {
    if (!object) {
        if (PyErr_Occurred()) PyErr_Print();
        panic("Python API call failed");
    }
    return object;
}

// The explicit length keeps embedded NUL bytes.
PyObject* to_py(const std::string& text) {
    return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace orvik::py
