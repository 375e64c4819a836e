/*
 * Builds the _integrators module from a fixed table of rows, which init_integrators_module walks
 * in order. Functions defined elsewhere enter a name-to-binding map through register_function
 * during static initialisation, and each function row is matched to its binding by name. Class
 * rows come from find_class, and the submodule row comes from add_submodule. Every added name also
 * goes into the module's __all__, and text signatures are parsed once, on the first signature_of
 * call.
 */
#include "python/frame/registry.hpp"

#include "core/support/panic.hpp"
#include "python/frame/classes.hpp"

#include <deque>
#include <map>
#include <string>

namespace orvik::py {

namespace {

// The static_assert ties the included table to the count of 104 stated in the header.
constexpr RegistryRow ROWS[] = {
#include "python/frame/registry_rows.inc"
};
static_assert(std::size(ROWS) == 104);

struct Binding {
    PyCFunction entry;
    int flags;
    const char* doc;
};

// A function-local static, so register_function calls running during other files' static
// initialisation find the map already constructed, whatever the initialisation order.
std::map<std::string, Binding>& bindings() {
    static std::map<std::string, Binding> by_name;
    return by_name;
}

void add_submodule(PyObject* module);

}  // namespace

std::span<const RegistryRow> registry_rows() { return ROWS; }

// Rows without a signature (classes, the submodule) are skipped; the transparent comparator lets a
// string_view be looked up without building a std::string.
const Signature& signature_of(std::string_view name) {
    static const std::map<std::string, Signature, std::less<>> signatures = [] {
        std::map<std::string, Signature, std::less<>> parsed;
        for (const RegistryRow& row : ROWS)
            if (row.signature) parsed.emplace(row.name, parse_signature(row.signature));
        return parsed;
    }();
    auto found = signatures.find(name);
    ensure(found != signatures.end(), "unknown function in the registry");
    return found->second;
}

// The fastcall entry is cast through a plain function pointer to the PyCFunction type that the
// method table stores. A second registration of the same name overwrites the first. Returning true
// lets the call initialise a const bool at namespace scope.
bool register_function(const char* name, FastEntry entry, const char* doc) {
    bindings()[name] = {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                        METH_FASTCALL | METH_KEYWORDS, doc};
    return true;
}

bool register_function(const char* name, NoArgsEntry entry, const char* doc) {
    bindings()[name] = {reinterpret_cast<PyCFunction>(entry), METH_NOARGS, doc};
    return true;
}

void add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_error();
    } else if (!PyList_Check(all.get())) {
        raise(PyExc_TypeError, "__all__ must be a list");
    }
    Ref text = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) panic("could not append __name__ to __all__");
    if (PyObject_SetAttrString(module, name, value) < 0) throw_error();
}

// Deques rather than vectors, because emplace_back on a deque never moves existing elements, so
// the PyMethodDef and doc pointers kept by earlier function objects stay valid. The "\n--\n\n"
// after the signature is the form CPython reads as __text_signature__.
void add_function(PyObject* module, const char* name, const char* signature, PyCFunction entry, int flags,
                  const char* doc) {
    // Method records are referenced by the function objects for the life of the process.
    static std::deque<std::string> docs;
    static std::deque<PyMethodDef> defs;
    const std::string& full_doc = docs.emplace_back(std::string(signature) + "\n--\n\n" + doc);
    PyMethodDef& def = defs.emplace_back(PyMethodDef{name, entry, flags, full_doc.c_str()});
    Ref module_name = Ref::check(PyModule_GetNameObject(module));
    Ref function = Ref::check(PyCFunction_NewEx(&def, module, module_name.get()));
    Ref function_name = Ref::check(PyObject_GetAttrString(function.get(), "__name__"));
    const char* text = PyUnicode_AsUTF8AndSize(function_name.get(), nullptr);
    if (!text) throw_error();
    add_to_module(module, text, function.get());
}

void init_integrators_module(PyObject* module) {
    for (std::size_t i = 0; i < std::size(ROWS); ++i) {
        const RegistryRow& row = ROWS[i];
        switch (row.kind) {
            case RowKind::Function:
            case RowKind::NoArgs: {
                auto bound = bindings().find(row.name);
                ensure(bound != bindings().end(), "registered function has no binding");
                add_function(module, row.name, row.signature, bound->second.entry, bound->second.flags,
                             bound->second.doc);
                break;
            }
            case RowKind::Class: {
                ClassCell* cell = find_class(row.name);
                ensure(cell != nullptr, "registered class has no class cell");
                add_to_module(module, row.name, cell->get());
                break;
            }
            case RowKind::Submodule:
                add_submodule(module);
                break;
        }
    }
}

namespace {

// The submodule holds only constant_value_py, whose binding must exist like any other registered
// one.
void add_submodule(PyObject* module) {
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_propagation_constants", nullptr, 0,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};
    auto bound = bindings().find("constant_value_py");
    ensure(bound != bindings().end(), "constant_value_py has no binding");
    Ref submodule = Ref::check(PyModule_Create2(&definition, PYTHON_ABI_VERSION));
    add_function(submodule.get(), "constant_value_py", "constant_value_py(key)", bound->second.entry,
                 bound->second.flags, bound->second.doc);
    add_to_module(module, "_propagation_constants", submodule.get());
}

}  // namespace

}  // namespace orvik::py
