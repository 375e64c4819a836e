// The module's classes: created once per process on first request, from registration, instance
// creation or argument conversion; no Python constructor, not subclassable, module "builtins".
#pragma once

#include "python/frame/py.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace orvik::py {

struct ClassSpec {
    const char* name;                    // the class name; the type's module is "builtins"
    const char* doc;                     // class docstring
    int basicsize;                       // size of the instance struct
    std::vector<PyType_Slot> slots;      // dealloc, getters, repr, comparison ...
    void (*fill_attributes)(PyObject* type) = nullptr;  // class attributes (enum members)
};

class ClassCell {
public:
    ClassCell(const char* name, ClassSpec (*spec)());
    const char* name() const { return name_; }
    // The class object (borrowed, lives for the process). A creation failure raises RuntimeError
    // "An error occurred while initializing class {}" with the cause attached.
    PyObject* get();
    // For instance creation and argument conversion, where a missing class is unrecoverable.
    PyObject* get_or_die();

private:
    const char* name_;
    ClassSpec (*spec_)();
    PyObject* type_ = nullptr;
};

// The cell of a registered class by name, or null.
ClassCell* find_class(const std::string& name);

// An instance wraps one native record.
template <class Record>
struct Instance {
    PyObject_HEAD
    Record record;
};

template <class Record>
Record& record_of(PyObject* self) {
    return reinterpret_cast<Instance<Record>*>(self)->record;
}

template <class Record>
void dealloc_instance(PyObject* self) {
    record_of<Record>(self).~Record();
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// A new instance of the class holding `record` (moved in).
template <class Record>
PyObject* new_instance(ClassCell& cell, Record record) {
    auto* type = reinterpret_cast<PyTypeObject*>(cell.get_or_die());
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (!self) throw_error();
    new (&record_of<Record>(self)) Record(std::move(record));
    return self;
}

// Raises RuntimeError `message` whose cause is the pending error (class initialisation failures).
[[noreturn]] void raise_with_cause(const std::string& message);

// Whether `object` is an instance of the class or of a subtype.
bool is_instance(PyObject* object, ClassCell& cell);

}  // namespace orvik::py
