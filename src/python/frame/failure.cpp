/*
 * Raises PropagationFailure from the orvik.exceptions module, falling back to RuntimeError when
 * the import, the lookup or the construction fails.
 */
#include "python/frame/failure.hpp"

namespace orvik::py {

void raise_propagation_failure(const std::string& context, const std::string& detail) {
    const std::string message = context + ": " + detail;
    Ref made;
    if (Ref module = Ref::steal(PyImport_ImportModule("orvik.exceptions"))) {
        if (Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "PropagationFailure")))
            made = Ref::steal(PyObject_CallFunction(type.get(), "s#", message.data(),
                                                    static_cast<Py_ssize_t>(message.size())));
    }
    if (!made) {
        // Drops the import, lookup or construction error so that the RuntimeError replaces it.
        PyErr_Clear();
        raise(PyExc_RuntimeError, message);
    }
    // A call that returned an exception class is raised as that class, without a value.
    if (PyType_Check(made.get()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(made.get()),
                                                     reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        PyErr_SetNone(made.get());
    } else if (PyObject_IsInstance(made.get(), PyExc_BaseException) == 1) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.get())), made.get());
    } else {
        // This also clears any error left by a failed IsInstance check before the TypeError is
        // set.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw ErrorAlreadySet{};
}

}  // namespace orvik::py
