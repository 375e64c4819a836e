// Python entry points of the SPICE toolkit layer: kernels, diagnostic queries and batch queries.
#include "core/spice/batch_queries.hpp"
#include "core/spice/kernel_list.hpp"
#include "core/spice/spice_queries.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

constexpr const char* FURNSH_DOC =
    "将一个内核文件加载到本模块自带的 CSPICE 内核池。\n"
    "\n"
    "本模块的 CSPICE 实例与 Python 侧的 SPICE 实例彼此独立（分别链接，不共享全局状态）：\n"
    "一侧加载的内核对另一侧不可见，必须同样经本函数加载到本实例。\n"
    "\n"
    "首次加载时还会注册行星名到质心或本体编号的映射（register_bodies），使 \"MARS\"、\"JUPITER\"\n"
    "的解析与 Python 侧一致；否则工具包的默认表会把 \"MARS\" 解析为没有数据的 499 号天体。\n"
    "\n"
    "path 须为普通文件或指向普通文件的符号链接：目录、设备（如 /dev/zero）、FIFO 不交给工具包，\n"
    "以 short_message 为 NOT_A_REGULAR_FILE 的 RuntimeError 拒绝。";

constexpr const char* UNLOAD_DOC =
    "从本模块的内核池卸载一个内核文件，与 spice_furnsh 对称。\n"
    "\n"
    "SPICEManager.load_kernel 会把每个内核同时加载到两个实例，因此卸载也必须对称，否则本模块的\n"
    "内核池会保留别处已卸载的文件，使结果依赖于进程内的执行顺序。只卸载列表中确实已加载的文件，\n"
    "其余静默跳过，因此调用是幂等的。";

constexpr const char* SPKEZR_DOC =
    "在本模块的 CSPICE 实例上做诊断性 spkezr 查询，与 Python 侧 SPICE 库的同名函数对齐。\n"
    "\n"
    "用于在内核加载或天体名定义不同步时比较两个实例的结果；常规查询仍走 SPICEManager。\n"
    "返回 (state[6], lt)。";

constexpr const char* PXFORM_DOC =
    "在本模块的 CSPICE 实例上做诊断性 pxform 查询，与 Python 侧 SPICE 库的同名函数对齐。\n"
    "\n"
    "用于在内核加载或帧定义不同步时比较两个实例的结果；常规查询仍走 SPICEManager。\n"
    "返回 3×3 行主序矩阵。";

constexpr const char* POC_DOC =
    "概念验证：经本模块的 CSPICE 查询 target 相对 observer 在 J2000 中的位置（km）。\n"
    "\n"
    "验证两件事：\n"
    "- 原生工具包路径是否可用；\n"
    "- Python 侧加载的内核池对本模块实例是否可见。\n"
    "返回长度为 3 的列表。";

constexpr const char* BATCH_STATES_DOC =
    "批量查询 target 相对 observer 的 J2000 状态（无光行差修正），每个历元一次查询。\n"
    "\n"
    "返回长度为 6·len(ets) 的扁平列表，第 i 个状态位于 6i..6i+5。";

constexpr const char* BATCH_UTC_DOC =
    "把一组历元（TDB 秒，自 J2000 起）转换为 UTC 日历分量，免去宿主解析日期文本。\n"
    "\n"
    "返回六个列表组成的元组：年、月、日、时、分（整数）与秒（浮点数），长度均为 len(et)。";

// Shared unwrap for the query wrappers. A failed Result becomes a RuntimeError carrying the
// toolkit's error text, and the value is moved out only after the failure branch.
template <class T>
T value_or_raise(Result<T> result) {
    if (!result) raise(PyExc_RuntimeError, result.error());
    return std::move(*result);
}

// Loads a kernel into this module's own pool and returns None on success. A failure reported by
// spice::spice_furnsh surfaces as RuntimeError with its message.
PyObject* spice_furnsh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        // A function-local static reference: the signature is looked up on the first call only,
        // and C++ guarantees that initialisation happens once even under concurrent first calls.
        static const Signature& signature = signature_of("spice_furnsh");
        auto [path] = extract<Str>(signature, args, nargs, kwnames);
        if (auto loaded = spice::spice_furnsh(path); !loaded) raise(PyExc_RuntimeError, loaded.error());
        Py_RETURN_NONE;
    });
}

// Mirror of spice_furnsh for unloading, with the same signature caching and the same mapping of
// errors to RuntimeError.
PyObject* spice_unload(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature& signature = signature_of("spice_unload");
        auto [path] = extract<Str>(signature, args, nargs, kwnames);
        if (auto unloaded = spice::spice_unload(path); !unloaded) raise(PyExc_RuntimeError, unloaded.error());
        Py_RETURN_NONE;
    });
}

PyObject* spice_spkezr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("spice_spkezr");
        // The argument order target, et, frame, abcorr, observer is kept the same as the spkezr
        // call, so the Python call reads like the toolkit's.
        auto [target, et, frame, abcorr, observer] = extract<Str, Float, Str, Str, Str>(signature, args, nargs, kwnames);
        spice::SpkState state = value_or_raise(spice::spice_spkezr(target, et, frame, abcorr, observer));
        // Returned as a two-element tuple of the six-element state and the light time, matching
        // the (state, lt) shape in the docstring.
        return to_py(std::tuple(state.state, state.light_time));
    });
}

PyObject* spice_pxform(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("spice_pxform");
        auto [from, to, et] = extract<Str, Str, Float>(signature, args, nargs, kwnames);
        // The rotation comes back as a flat nine-element array in row-major order. It is reshaped
        // so Python receives nested rows; for example, rows[1][2] takes rotation[5].
        spice::Mat3 rotation = value_or_raise(spice::spice_pxform(from, to, et));
        std::array<std::array<double, 3>, 3> rows;
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) rows[i][j] = rotation[i * 3 + j];
        return to_py(rows);
    });
}

PyObject* spice_poc_body_position(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("spice_poc_body_position");
        auto [et, target, observer] = extract<Float, Str, Str>(signature, args, nargs, kwnames);
        // Whatever spice_poc_body_position returns is converted as is; a failure becomes
        // RuntimeError through value_or_raise.
        return to_py(value_or_raise(spice::spice_poc_body_position(et, target, observer)));
    });
}

PyObject* batch_body_states_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("batch_body_states_py");
        auto [target, observer, ets] = extract<Str, Str, List<Float>>(signature, args, nargs, kwnames);
        // One state is queried per epoch in ets, and the flat list is returned without reshaping,
        // so an empty ets gives an empty list.
        return to_py(value_or_raise(spice::batch_body_states(target, observer, ets)));
    });
}

PyObject* batch_et_to_utc_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("batch_et_to_utc_py");
        auto [et] = extract<List<Float>>(signature, args, nargs, kwnames);
        // The six component lists are parallel, each with one entry per input epoch, and are
        // packed into a tuple in the order year, month, day, hour, minute, second.
        spice::UtcComponents utc = value_or_raise(spice::batch_et_to_utc(et));
        return to_py(std::tuple(utc.years, utc.months, utc.days, utc.hours, utc.minutes, utc.seconds));
    });
}

// Registers the seven SPICE entry points, with the same short-circuit behaviour as the other
// binding units.
const bool registered = register_function("spice_furnsh", &spice_furnsh, FURNSH_DOC) &&
                        register_function("spice_unload", &spice_unload, UNLOAD_DOC) &&
                        register_function("spice_spkezr", &spice_spkezr, SPKEZR_DOC) &&
                        register_function("spice_pxform", &spice_pxform, PXFORM_DOC) &&
                        register_function("spice_poc_body_position", &spice_poc_body_position, POC_DOC) &&
                        register_function("batch_body_states_py", &batch_body_states_py, BATCH_STATES_DOC) &&
                        register_function("batch_et_to_utc_py", &batch_et_to_utc_py, BATCH_UTC_DOC);

}  // namespace

}  // namespace orvik::py
