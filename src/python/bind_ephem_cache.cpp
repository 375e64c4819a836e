// Python entry points of the ephemeris cache and its call counter, and of the synodic-frame batch
// conversions. All keep the interpreter lock: the cache build and the conversions call SPICE.
#include "core/spice/ephem_cache_build.hpp"
#include "core/spice/ephem_cache_lookup.hpp"
#include "core/spice/spice_ffi.hpp"
#include "core/spice/synodic_frame.hpp"
#include "core/support/format.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

// Docstring for enable_ephem_cache; it requires the SPICE kernels to be loaded before the call.
constexpr const char* ENABLE_DOC =
    "激活预采样星历缓存。\n"
    "\n"
    "把一次积分所需的天体状态与坐标系旋转矩阵在均匀时间网格上预先采样，用三次样条拟合后载入进程级缓存；\n"
    "此后力模型（ThirdBody、IndirectTerm、GravityField、Relativistic）每一步都从缓存查值，不再调用 CSPICE。\n"
    "必须在 SPICE 内核加载之后调用。\n"
    "\n"
    "**参数**\n"
    "\n"
    "- `targets`: 要缓存的天体对 [(target, observer), ...]，例如 (MOON, EARTH)、(SUN, EARTH)、\n"
    "  (EARTH, SOLAR SYSTEM BARYCENTER)\n"
    "- `frame_pairs`: 旋转矩阵对 [(from, to), ...]，例如 (ITRF93, J2000)、(MOON_PA, J2000)\n"
    "- `sxform_pairs`: 6×6 状态变换矩阵对，例如 (ITRF93, J2000)，供 Lense-Thirring 项使用；关键字参数，默认 None\n"
    "- `et_start`, `et_end`: 积分区间（SPICE et 秒）\n"
    "- `dt`: 网格步长（秒），默认 3600";

constexpr const char* DISABLE_DOC = "关闭星历缓存，恢复逐次调用 CSPICE 查询。";

constexpr const char* COUNT_DOC = "返回 cspice FFI 调用计数（验证零 cspice 场景用）。";

constexpr const char* RESET_DOC = "清零 cspice FFI 调用计数。";

// Docstring for batch_synodic_to_j2000_py; the two conversion docstrings describe inverse
// directions with the same flat layout.
constexpr const char* SYN_TO_J2000_DOC =
    "把一批地月会合系无量纲状态转换为地心 J2000 状态（km、km/s）。\n"
    "\n"
    "第 i 个样本的历元为 et0 + t_syn[i]·t_c，会合系在每个历元由月球的真实星历重新构造。\n"
    "states_syn 为长度 6·n 的扁平列表，返回同样布局的列表。";

constexpr const char* J2000_TO_SYN_DOC =
    "把一批地心 J2000 状态（km、km/s）转换为地月会合系无量纲状态，是 batch_synodic_to_j2000_py 的逆变换。\n"
    "\n"
    "第 i 个样本的历元为 et0 + t_syn[i]·t_c。states_j2000 为长度 6·n 的扁平列表，返回同样布局的列表。";

// The items of a list of pairs, each a tuple of exactly two str, converted in list order; a bad
// item raises the conversion's own exception.
std::vector<spice::NamePair> name_pairs(PyObject* list) {
    // Pairs are appended in list order; the item index passed by for_each_item is not used.
    std::vector<spice::NamePair> out;
    for_each_item(list, [&](std::size_t, PyObject* item) {
        // Each item must be a tuple of exactly two str; anything else raises from the conversion
        // itself.
        auto [first, second] = Tuple<Str, Str>::convert(item);
        out.emplace_back(std::move(first), std::move(second));
    });
    return out;
}

// Entry for enabling the cache; dt and sxform_pairs are optional arguments.
PyObject* enable_ephem_cache(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static const Signature& signature = signature_of("enable_ephem_cache");
        auto [targets, frame_pairs, et_start, et_end, dt, sxform_pairs] =
            extract<PyListArg, PyListArg, Float, Float, Defaulted<Float>, Optional<PyListArg>>(signature, args, nargs,
                                                                                                kwnames);
        // All name lists are converted before the build, so a malformed pair raises before any
        // cache work starts.
        auto target_names = name_pairs(targets.get());
        auto frame_names = name_pairs(frame_pairs.get());
        // An absent sxform_pairs is passed on as an empty list.
        auto sxform_names = sxform_pairs ? name_pairs(sxform_pairs->get()) : std::vector<spice::NamePair>{};
        auto enabled =
            spice::enable_ephem_cache(target_names, frame_names, sxform_names, et_start, et_end, dt.value_or(3600.0));
        // A build failure raises RuntimeError with a fixed prefix and the debug form of the SPICE
        // error.
        if (!enabled)
            raise(PyExc_RuntimeError, "ephem cache build: " + spice_ffi::SpiceFfiError{enabled.error()}.debug());
        Py_RETURN_NONE;
    });
}

// No-argument entry: the second parameter is unused.
PyObject* disable_ephem_cache(PyObject*, PyObject*) noexcept {
    return guarded([]() -> PyObject* {
        // After clearing, force models go back to calling CSPICE for each lookup.
        spice::clear_ephem_cache();
        Py_RETURN_NONE;
    });
}

PyObject* ephem_ffi_call_count(PyObject*, PyObject*) noexcept {
    // The counter is read as is; only reset_ephem_ffi_call_count sets it back to zero.
    return guarded([] { return to_py(spice_ffi::ffi_call_count()); });
}

PyObject* reset_ephem_ffi_call_count(PyObject*, PyObject*) noexcept {
    return guarded([]() -> PyObject* {
        spice_ffi::reset_ffi_call_count();
        Py_RETURN_NONE;
    });
}

using BatchConversion = Result<std::vector<double>, spice_ffi::SpiceFfiError> (*)(std::span<const double>,
                                                                                   std::span<const double>, double,
                                                                                   double, double);

// Shared body of both batch conversions; the signature is looked up per call because the function
// name differs between the two callers.
PyObject* convert_states(const char* function, const char* states_name, BatchConversion convert, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& signature = signature_of(function);
    auto [states, t_syn, et0, mu, t_c] =
        extract<List<Float>, List<Float>, Float, Float, Float>(signature, args, nargs, kwnames);
    // The flat list needs six values per time point; for example, 3 times need 18 values, and any
    // other count raises ValueError naming the argument.
    if (states.size() != 6 * t_syn.size())
        raise(PyExc_ValueError, fill("{} 长度 {} 与时间点数 {} 不匹配（应为 6×n）",
                                     {states_name, std::to_string(states.size()), std::to_string(t_syn.size())}));
    // The conversion runs with the lock held; its times are scaled with t_c and offset by et0, as
    // the docstrings state.
    auto converted = convert(states, t_syn, et0, mu, t_c);
    // A conversion error becomes RuntimeError carrying the error's display text.
    if (!converted) raise(PyExc_RuntimeError, converted.error().display());
    return to_py(*converted);
}

PyObject* batch_synodic_to_j2000_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // Passes this entry's registered name, so convert_states reads the matching signature.
        return convert_states("batch_synodic_to_j2000_py", "states_syn", &spice::batch_synodic_to_j2000, args, nargs,
                              kwnames);
    });
}

PyObject* batch_j2000_to_synodic_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        // The inverse direction uses the same shape check and error handling.
        return convert_states("batch_j2000_to_synodic_py", "states_j2000", &spice::batch_j2000_to_synodic, args, nargs,
                              kwnames);
    });
}

// Joined with &&, so a failed registration stops the ones after it.
const bool registered =
    register_function("enable_ephem_cache", &enable_ephem_cache, ENABLE_DOC) &&
    register_function("disable_ephem_cache", &disable_ephem_cache, DISABLE_DOC) &&
    register_function("ephem_ffi_call_count", &ephem_ffi_call_count, COUNT_DOC) &&
    register_function("reset_ephem_ffi_call_count", &reset_ephem_ffi_call_count, RESET_DOC) &&
    register_function("batch_synodic_to_j2000_py", &batch_synodic_to_j2000_py, SYN_TO_J2000_DOC) &&
    register_function("batch_j2000_to_synodic_py", &batch_j2000_to_synodic_py, J2000_TO_SYN_DOC);

}  // namespace

}  // namespace orvik::py
