// The import entry of _integrators and its two housekeeping functions.
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

// The version of the interface between this native module and its Python package.
constexpr long PY_ABI_VERSION = 22;

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_integrators", "", 0, nullptr, nullptr, nullptr, nullptr,
                                 nullptr};

PyObject* py_abi_version(PyObject*, PyObject*) noexcept {
    return guarded([] { return to_py(PY_ABI_VERSION); });
}

PyObject* hello_integrators(PyObject*, PyObject*) noexcept {
    return guarded([] { return to_py(std::string("hello from orvik-integrators")); });
}

const bool registered = register_function(
                            "_py_abi_version", &py_abi_version,
                            "返回原生模块与 Python 包之间接口的版本号；它是编译期常量，反映模块文件的实际构建。") &&
                        register_function("hello_integrators", &hello_integrators,
                                          "占位函数，用于验证 FFI 路径端到端通畅。");

}  // namespace

}  // namespace orvik::py

PyMODINIT_FUNC PyInit__integrators() {
    using namespace orvik::py;
    return guarded([]() -> PyObject* {
        PyInterpreterState* interpreter = PyInterpreterState_Get();
        if (!interpreter) throw_error();
        std::int64_t id = PyInterpreterState_GetID(interpreter);
        if (id < 0) throw_error();
        // Process-wide state (caches, class objects, the toolkit) belongs to one interpreter:
        // only the main one may own the module, whichever interpreter asks first.
        if (id != 0)
            raise(PyExc_ImportError,
                  "_integrators does not support sub-interpreters: it can only be imported in the main interpreter");
        static PyObject* module_cell = nullptr;
        if (module_cell) {
            Py_INCREF(module_cell);
            return module_cell;
        }
        Ref module = Ref::check(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
        init_integrators_module(module.get());
        module_cell = module.get();
        Py_INCREF(module_cell);  // held for the life of the process
        return module.release();
    });
}
