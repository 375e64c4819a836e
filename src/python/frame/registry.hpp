// The module's registration order, the text signatures, and the bindings that families add.
#pragma once

#include "python/frame/py.hpp"
#include "python/frame/signature.hpp"

#include <span>
#include <string_view>

namespace orvik::py {

enum class RowKind { Function, NoArgs, Class, Submodule };

struct RegistryRow {
    RowKind kind;
    const char* name;
    const char* signature;  // functions only
};

// All 104 names in registration order.
std::span<const RegistryRow> registry_rows();

// The parsed text signature of a registered function (unrecoverable if the name is unknown).
const Signature& signature_of(std::string_view name);

using FastEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
using NoArgsEntry = PyObject* (*)(PyObject* self, PyObject* unused) noexcept;

// A family's binding of one registered function. Registration happens during static
// initialisation of the library; every registered function has one.
bool register_function(const char* name, FastEntry entry, const char* doc);
bool register_function(const char* name, NoArgsEntry entry, const char* doc);

// Fills the module in registration order; raises the first failure.
void init_integrators_module(PyObject* module);

// Creates one builtin function object bound to `module` and adds it (name into __all__).
void add_function(PyObject* module, const char* name, const char* signature, PyCFunction entry, int flags,
                  const char* doc);

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
void add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace orvik::py
