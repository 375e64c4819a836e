/*
 * Converts Python objects into C++ values for argument extraction. Each convert returns the value,
 * or leaves a Python error set and throws. Integer converters go through __index__ first, so
 * floats are refused, while Bool accepts only True, False and numpy bool scalars.
 * rethrow_for_argument rewrites a TypeError so that its message starts with the argument name,
 * keeping any cause it had.
 */
#include "python/frame/args.hpp"

#include "core/support/format.hpp"

#include <climits>

namespace orvik::py {

namespace {

bool is_numpy_bool(PyObject* object) {
    std::string name = type_name(object);
    // The cheap type-name test runs first, so only types named bool_ or bool pay for the attribute
    // lookup.
    if (name != "bool_" && name != "bool") return false;
    // __module__ is read from the object's type, not the object, so an instance attribute cannot
    // change the result.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &size) : nullptr;
    if (!text) {
        PyErr_Clear();
        return false;
    }
    // Only the exact module name "numpy" matches.
    return std::string_view(text, static_cast<std::size_t>(size)) == "numpy";
}

}  // namespace

void raise_cannot_convert(PyObject* object, const char* target) {
    raise(PyExc_TypeError, fill("'{}' object cannot be converted to '{}'", {type_name(object), target}));
}

double Float::convert(PyObject* object) {
    double value = PyFloat_AsDouble(object);
    // -1.0 is a legal float, so PyErr_Occurred is what separates a failure from that value.
    if (value == -1.0 && PyErr_Occurred()) throw_error();
    return value;
}

std::uint64_t U64::convert(PyObject* object) {
    Ref index = Ref::check(PyNumber_Index(object));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones return is the C API's error sentinel. A negative or oversized integer leaves
    // CPython's error set and is rethrown here.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error();
    return value;
}

std::int64_t I64::convert(PyObject* object) {
    Ref index = Ref::check(PyNumber_Index(object));
    long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw_error();
    return value;
}

std::int32_t I32::convert(PyObject* object) {
    Ref index = Ref::check(PyNumber_Index(object));
    long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw_error();
    // long may be wider than 32 bits, so the range is checked explicitly: 2**31 passes
    // PyLong_AsLong but raises OverflowError here.
    if (value < INT32_MIN || value > INT32_MAX)
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::int32_t>(value);
}

bool Bool::convert(PyObject* object) {
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (is_numpy_bool(object)) {
        // The __bool__ result must itself be one of the bool singletons; any other result raises,
        // naming the result's type.
        Ref truth = Ref::check(PyObject_CallMethod(object, "__bool__", nullptr));
        if (truth.get() == Py_True) return true;
        if (truth.get() == Py_False) return false;
        raise_cannot_convert(truth.get(), "PyBool");
    }
    raise_cannot_convert(object, "PyBool");
}

std::string Str::convert(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_cannot_convert(object, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) throw_error();
    return std::string(data, static_cast<std::size_t>(size));
}

Ref PyListArg::convert(PyObject* object) {
    if (!PyList_Check(object)) raise_cannot_convert(object, "PyList");
    // Only lists and list subclasses are accepted, and the result holds its own reference.
    return Ref::borrow(object);
}

std::vector<Ref> ObjectSeq::convert(PyObject* object) {
    std::vector<Ref> out;
    for_each_item(object, [&](std::size_t, PyObject* item) { out.push_back(Ref::borrow(item)); });
    return out;
}

StrFloatDict::type StrFloatDict::convert(PyObject* object) {
    if (!PyDict_Check(object)) raise_cannot_convert(object, "PyDict");
    const Py_ssize_t length = PyDict_Size(object);
    type out;
    // RESERVE_CAP limits how much is reserved up front for a large dictionary.
    out.reserve(std::min(static_cast<std::size_t>(length), RESERVE_CAP));
    Py_ssize_t position = 0, visited = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
        // A caller's __float__ may mutate the dict: hold both while converting.
        Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        out.emplace_back(Str::convert(held_key.get()), Float::convert(held_value.get()));
        // A mutation during a conversion is caught after each pair: a size change directly, and a
        // same-size key swap through the visited count exceeding the original length.
        if (PyDict_Size(object) != length) panic("dictionary changed size during iteration");
        if (++visited > length) panic("dictionary keys changed during iteration");
    }
    return out;
}

std::vector<std::array<double, 6>> state6_from_vec(const std::vector<std::vector<double>>& rows) {
    std::vector<std::array<double, 6>> states;
    states.reserve(rows.size());
    for (const auto& row : rows) {
        // Every row must have exactly six elements, so the copy into the fixed array never
        // overruns.
        if (row.size() != 6) raise(PyExc_ValueError, "state must have 6 elements");
        std::array<double, 6> state;
        std::copy(row.begin(), row.end(), state.begin());
        states.push_back(state);
    }
    return states;
}

namespace detail {

void rethrow_for_argument(const std::string& name) {
    // Errors other than TypeError propagate unchanged and stay set.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw ErrorAlreadySet{};
    FetchedError error = fetch_error();
    if (error.type.get() != PyExc_TypeError) {
        error.restore();
        throw ErrorAlreadySet{};
    }
    // With name "mu", the new message is "argument 'mu': " followed by the original exception's
    // text.
    std::string message = "argument '" + name + "': " + exception_text(error.value.get());
    Ref wrapped = Ref::check(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                                   static_cast<Py_ssize_t>(message.size())));
    // The original exception's cause, if any, is carried over to the wrapped error.
    if (PyObject* cause = PyException_GetCause(error.value.get())) PyException_SetCause(wrapped.get(), cause);
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
    throw ErrorAlreadySet{};
}

}  // namespace detail

}  // namespace orvik::py
