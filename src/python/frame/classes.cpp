/*
 * Builds the module's Python classes lazily from registered specs and keeps a name-to-cell
 * registry. Each ClassCell records itself in the registry when it is constructed. On first call,
 * get copies the cell's ClassSpec into process-lifetime storage, adds a constructor that always
 * raises plus the docstring, creates the type and then fills its class attributes. get_or_die and
 * is_instance build on get for callers that cannot report a failure.
 */
#include "python/frame/classes.hpp"

#include "core/support/panic.hpp"

#include <deque>
#include <map>

namespace orvik::py {

namespace {

// A function-local static is built on its first call, so a cell constructed during static
// initialisation in any file finds the map ready.
std::map<std::string, ClassCell*>& cells() {
    static std::map<std::string, ClassCell*> by_name;
    return by_name;
}

// Installed as tp_new, so calling the class raises a TypeError that names it; a failed __name__
// lookup leaves that lookup's error pending instead.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
    Py_DECREF(name);
    return nullptr;
}

}  // namespace

void raise_with_cause(const std::string& message) {
    FetchedError cause = fetch_error();
    PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s#", message.data(),
                                            static_cast<Py_ssize_t>(message.size()));
    if (!error) throw_error();
    // SetCause takes over the reference, hence the release.
    if (cause.value) PyException_SetCause(error, cause.value.release());
    PyErr_SetObject(PyExc_RuntimeError, error);
    Py_DECREF(error);
    throw ErrorAlreadySet{};
}

namespace {

PyObject* create_type(const ClassSpec& spec) {
    // Names and slot arrays must outlive the type objects, which live as long as the process.
    static std::deque<std::string> names;
    // A deque never moves existing elements on push_back, so the pointers handed to earlier types
    // stay valid.
    static std::deque<std::vector<PyType_Slot>> slot_arrays;
    static std::deque<PyType_Spec> specs;
    names.push_back(std::string("builtins.") + spec.name);
    std::vector<PyType_Slot>& slots = slot_arrays.emplace_back(spec.slots);
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(no_constructor)});
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({0, nullptr});
    PyType_Spec& type_spec = specs.emplace_back();
    type_spec.name = names.back().c_str();
    type_spec.basicsize = spec.basicsize;
    type_spec.itemsize = 0;
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
    type_spec.flags = Py_TPFLAGS_DEFAULT;
    type_spec.slots = slots.data();
    return PyType_FromSpec(&type_spec);
}

}  // namespace

// A second cell with the same name replaces the first in the registry.
ClassCell::ClassCell(const char* name, ClassSpec (*spec)()) : name_(name), spec_(spec) { cells()[name] = this; }

PyObject* ClassCell::get() {
    if (!type_) {
        ClassSpec spec = spec_();
        PyObject* type = create_type(spec);
        if (!type) raise_with_cause(std::string("An error occurred while initializing class ") + name_);
        type_ = type;
        // Creating an enum member asks for this class again: the stored type answers that
        // nested request while the attributes are being filled.
        if (spec.fill_attributes) spec.fill_attributes(type_);
    }
    return type_;
}

PyObject* ClassCell::get_or_die() {
    if (type_) return type_;
    try {
        return get();
    } catch (const ErrorAlreadySet&) {
        PyErr_Print();
        panic(std::string("failed to create type object for ") + name_);
    }
}

ClassCell* find_class(const std::string& name) {
    auto found = cells().find(name);
    return found == cells().end() ? nullptr : found->second;
}

bool is_instance(PyObject* object, ClassCell& cell) {
    PyObject* type = cell.get_or_die();
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

}  // namespace orvik::py
