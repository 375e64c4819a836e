// Python entry points of the HJB value-function solver.
#include "core/hjb/solve.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

// Docstring for solve_hjb_py. Its ValueError/RuntimeError split matches solve below: prepare_hjb
// failures raise ValueError, and run_hjb failures raise RuntimeError.
constexpr const char* SOLVE_HJB_DOC =
    "在水平集网格上逆时求解最小燃料控制问题的 HJB 值函数（从 tf 的终端代价推进到 t0）。\n"
    "\n"
    "dynamics（区分大小写）与 params（参数名 → 浮点数）：\n"
    "- \"planar_double_integrator\"：4 维 (x, y, vx, vy)，无量纲；drift_x、drift_y（常值漂移加速度）、"
    "max_accel（控制加速度上限，> 0）、fuel_weight（单位油门的运行代价，≥ 0）。\n"
    "- \"cr3bp_synodic\"：4 维 (x, y, vx, vy)，地月 CR3BP 旋转系无量纲单位；mu（0 < mu < 1）、max_accel、fuel_weight。\n"
    "- \"ephemeris_planar\"：脉动地月会合系，长度以瞬时地月距为单位，时间为秒（求解时刻 t 对应历元 et0 + t）；"
    "mu_earth、mu_moon、mu_sun（km^3/s^2，mu_sun = 0 时仍查询 SUN 的星历）、et0（TDB 秒）、thrust（N）、isp（s）、"
    "g0（m/s^2）、fuel_weight、mass_mode（0 = 4 维定质量，须给 fixed_mass（kg）；1 = 5 维，第 5 维为质量（kg），"
    "minimum[4] ≥ 0）。需先 enable_ephem_cache，且缓存覆盖 [et0 + t0, et0 + tf]。\n"
    "\n"
    "terminal 为行主序（最后一维变化最快）的终端代价，长度为各维节点数之积；网格节点取单元中心。\n"
    "返回字典：times（升序，末项为 tf，首项为 t0）、values（按 times 顺序排列的快照，每个快照为行主序的全部节点值）、"
    "axes（各维节点坐标）、steps（时间步数）。快照在时间上大致均匀抽取，数量有上限（至多 64 个），"
    "且总包含 t0 与 tf 两端。\n"
    "\n"
    "参数非法时抛出 ValueError（网格间距须为正的有限值；以 max_step 推进 tf − t0 不得需要超过 10⁹ 步）；"
    "稳定步长为零或步长低于时间舍入精度、推进无法前进，以首步 CFL 步长推进需要超过 10⁹ 步，"
    "或值超出双精度范围（如终端值接近 1e308）得到非有限值时抛出 RuntimeError；"
    "求解中星历缓存查询失败时抛出 panic 异常。";

constexpr const char* SOLVE_PLANAR_DOC =
    "平面双积分器低推力问题的兼容包装：等价于 "
    "solve_hjb_py(dynamics=\"planar_double_integrator\", ...)，"
    "params 为 {\"drift_x\": drift_accel[0], \"drift_y\": drift_accel[1], \"max_accel\": max_accel, "
    "\"fuel_weight\": fuel_weight}。drift_accel 须为两个浮点数的元组。结果与报错同 solve_hjb_py。";

// "values" one snapshot at a time, each block freed once it is in the list.
PyObject* snapshot_values(std::vector<std::vector<double>>& blocks) {
    // The total is summed first so the list is allocated once at its final size. For example,
    // three snapshots of 100 nodes give one flat list of 300 floats, with snapshots concatenated
    // in time order.
    std::size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    PyObject* list = made(PyList_New(static_cast<Py_ssize_t>(total)));
    Py_ssize_t i = 0;
    for (auto& block : blocks) {
        // PyList_SetItem steals each new float into slot i of the preallocated list; i keeps
        // counting across block boundaries.
        for (double value : block) PyList_SetItem(list, i++, to_py(value));
        // Swapping with an empty vector releases the block's storage, not just its size, so memory
        // is returned block by block as the list fills.
        std::vector<double>().swap(block);
    }
    return list;
}

// Shared by both Python entries; takes terminal by value so it can be moved into the request.
PyObject* solve(std::vector<double> terminal, const std::vector<double>& minimum, const std::vector<double>& maximum,
                const std::vector<std::uint64_t>& shape, double t0, double tf, const std::string& dynamics,
                const hjb::HjbParams& params, double cfl, double max_step) {
    auto request = hjb::prepare_hjb(std::move(terminal), minimum, maximum, shape, t0, tf, dynamics, params, cfl,
                                    max_step);
    if (!request) raise(PyExc_ValueError, request.error());
    // The axes are read before the request is moved into run_hjb, since the request is not used
    // after that move.
    const std::vector<std::vector<double>> axes = request->grid.axis_coordinates();
    // The time march runs without the interpreter lock; the lambda touches only the C++ request.
    auto solution = without_lock([&] { return hjb::run_hjb(std::move(*request)); });
    if (!solution) raise(PyExc_RuntimeError, solution.error());
    DictBuilder result;
    result.set("times", solution->times);
    // Ref::steal takes ownership of the new list so that the dict ends up holding it.
    result.set("values", Ref::steal(snapshot_values(solution->blocks)));
    result.set("axes", axes);
    result.set("steps", solution->steps);
    return result.release();
}

PyObject* solve_hjb_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [terminal, minimum, maximum, shape, t0, tf, dynamics, params, cfl, max_step] =
            extract<List<Float>, List<Float>, List<Float>, List<U64>, Float, Float, Str, StrFloatDict, Float, Float>(
                signature_of("solve_hjb_py"), args, nargs, kwnames);
        return solve(std::move(terminal), minimum, maximum, shape, t0, tf, dynamics, params, cfl, max_step);
    });
}

// Compatibility entry that maps its fixed arguments onto the generic parameter map and the
// planar_double_integrator dynamics.
PyObject* solve_planar_lowthrust_hjb_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [terminal, minimum, maximum, shape, t0, tf, drift_accel, max_accel, fuel_weight, cfl, max_step] =
            extract<List<Float>, List<Float>, List<Float>, List<U64>, Float, Float, StrictTuple<Float, Float>, Float,
                    Float, Float, Float>(signature_of("solve_planar_lowthrust_hjb_py"), args, nargs, kwnames);
        // StrictTuple limits drift_accel to a tuple of exactly two floats, as the docstring
        // requires.
        const auto [drift_x, drift_y] = drift_accel;
        // The keys must match the parameter names that the planar_double_integrator dynamics reads
        // in solve_hjb_py.
        const hjb::HjbParams params{
            {"drift_x", drift_x}, {"drift_y", drift_y}, {"max_accel", max_accel}, {"fuel_weight", fuel_weight}};
        return solve(std::move(terminal), minimum, maximum, shape, t0, tf, "planar_double_integrator", params, cfl,
                     max_step);
    });
}

const bool registered =
    register_function("solve_hjb_py", &solve_hjb_py, SOLVE_HJB_DOC) &&
    register_function("solve_planar_lowthrust_hjb_py", &solve_planar_lowthrust_hjb_py, SOLVE_PLANAR_DOC);

}  // namespace

}  // namespace orvik::py
