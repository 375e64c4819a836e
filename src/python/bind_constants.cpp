// The submodule _propagation_constants: the constants table as seen from Python.
#include "core/support/propagation_constants.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

// Docstring shown in Python for constant_value_py; register_function at the end of the file
// attaches it.
constexpr const char* CONSTANT_VALUE_DOC =
    "返回原生代码中内置的常量值（来自项目常量文件），作为核对原生代码与 Python 代码使用相同数值的入口。\n"
    "键的形式为 category.key，例如：\n"
    "- \"universal.speed_of_light_kms\"\n"
    "- \"universal.au_km\"\n"
    "- \"body.EARTH.mean_radius_km\"\n"
    "- \"body.EARTH.gm.DE421\"\n"
    "- \"datum.DE421.mu\"\n"
    "- \"datum.WGS84.earth_radius_km\"";

// Vectorcall-style entry: positional args array, their count and the keyword-name tuple; a raise
// inside the lambda leaves it, and guarded produces the return value.
PyObject* constant_value_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // Parsed once, on the first call, because it is a function-local static.
        static const Signature signature = parse_signature("constant_value_py(key)");
        auto [key] = extract<Str>(signature, args, nargs, kwnames);
        Result<double> value = propagation_constant(key);
        // An unknown key becomes a Python KeyError carrying the lookup's error text.
        if (!value) raise(PyExc_KeyError, value.error());
        return to_py(*value);
    });
}

// A namespace-scope initializer, so registration happens when this file's statics are initialized.
const bool registered = register_function("constant_value_py", &constant_value_py, CONSTANT_VALUE_DOC);

}  // namespace

}  // namespace orvik::py
