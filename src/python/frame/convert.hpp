// Native values back to Python objects. A failed allocation of a result object is unrecoverable.
#pragma once

#include "python/frame/py.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace orvik::py {

// Checks a freshly created result object: null prints the error and panics.
PyObject* made(PyObject* object);

inline PyObject* to_py(double value) { return made(PyFloat_FromDouble(value)); }
inline PyObject* to_py(bool value) { return made(PyBool_FromLong(value)); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
PyObject* to_py(T value) {
    if constexpr (std::is_signed_v<T>) return made(PyLong_FromLongLong(value));
    else return made(PyLong_FromUnsignedLongLong(value));
}
PyObject* to_py(const std::string& text);
inline PyObject* to_py(Ref object) { return object.release(); }

template <class T>
PyObject* to_py(const std::optional<T>& value);
template <class T>
PyObject* to_py(const std::vector<T>& items);
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& items);
template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& items);

template <class Range>
PyObject* list_of(const Range& items) {
    PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    for (const auto& item : items) PyList_SetItem(list, i++, to_py(item));
    return list;
}

template <class T>
PyObject* to_py(const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return to_py(*value);
}
template <class T>
PyObject* to_py(const std::vector<T>& items) {
    return list_of(items);
}
template <class T, std::size_t N>
PyObject* to_py(const std::array<T, N>& items) {
    return list_of(items);
}
template <class... Ts>
PyObject* to_py(const std::tuple<Ts...>& items) {
    PyObject* tuple = made(PyTuple_New(sizeof...(Ts)));
    std::apply([&](const auto&... item) {
        Py_ssize_t i = 0;
        (PyTuple_SetItem(tuple, i++, to_py(item)), ...);
    }, items);
    return tuple;
}

// A dict filled key by key in the order the function documents.
class DictBuilder {
public:
    DictBuilder() : dict_(Ref::steal(made(PyDict_New()))) {}
    template <class T>
    DictBuilder& set(const char* key, const T& value) {
        Ref item = Ref::steal(to_py(value));
        if (PyDict_SetItemString(dict_.get(), key, item.get()) < 0) throw_error();
        return *this;
    }
    // With a key object made once, for dicts built by the thousand (a text key is a new str each time).
    template <class T>
    DictBuilder& set(const Ref& key, const T& value) {
        Ref item = Ref::steal(to_py(value));
        if (PyDict_SetItem(dict_.get(), key.get(), item.get()) < 0) throw_error();
        return *this;
    }
    PyObject* release() { return dict_.release(); }

private:
    Ref dict_;
};

}  // namespace orvik::py
