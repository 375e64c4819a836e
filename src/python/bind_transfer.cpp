// Python entry points of the Lambert solver and the porkchop grids.
#include "core/support/checked.hpp"
#include "core/support/parallel.hpp"
#include "core/transfer/lambert.hpp"
#include "core/transfer/porkchop.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/failure.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

#include <algorithm>

namespace orvik::py {

namespace {

constexpr const char* LAMBERT_DOC =
    "Izzo 方法求解二体 Lambert 问题：给定 r0、rf、飞行时间 tof 与引力常数 mu，\n"
    "求连接两点的开普勒弧的出发速度 v0 与到达速度 vf。\n"
    "\n"
    "long_way 选择大于 π 的转移角；revs 为完整圈数（≥ 1 时取右支解）。单位由调用方自洽给定。\n"
    "返回字典：v0、vf、n_iter；无解时抛出 ValueError。";

constexpr const char* LAMBERT_BATCH_DOC =
    "对每个几何 [r0x, r0y, r0z, rfx, rfy, rfz] 与每个飞行时间求解 Lambert 问题（几何在外层）。\n"
    "\n"
    "返回列表，每项为 lambert_izzo_py 的字典，无解处为 None。";

constexpr const char* PORKCHOP_DOC =
    "Porkchop 网格：对每个出发时刻 t_dep[i] 与飞行时间 tof[j] 求 Lambert 转移的出发与到达 Δv。\n"
    "\n"
    "终端为 'state'（固定状态）或 'orbit'（CR3BP 周期轨道：t0 时刻状态与周期，按相位重新传播）；\n"
    "含 orbit 终端时 mu_cr3bp、rtol、atol、max_step 均必填。返回 (dv1, dv2)，行主序 n·m 个值，\n"
    "无解的格子为 NaN。parallel 为 None 时读 ORVIK_PORKCHOP_PARALLEL（\"0\" 为串行）。";

constexpr const char* PORKCHOP_STATES_DOC =
    "由调用方给定的终端状态计算 porkchop 网格：dep_states 为 n 个出发状态，arr_states 为 n·m 个\n"
    "到达状态（格子 i·m + j），均为展平的 6 维状态。\n"
    "\n"
    "返回 (dv1, dv2)，无解的格子为 NaN。parallel 为 None 时读 ORVIK_PORKCHOP_PARALLEL。";

// The keys of a solution dict, made once per call.
struct SolutionKeys {
    // The interned key strings are built once and shared by every dict a batch call creates,
    // instead of making new key objects per entry. Ref::check wraps each freshly created string.
    Ref v0 = Ref::check(PyUnicode_InternFromString("v0"));
    Ref vf = Ref::check(PyUnicode_InternFromString("vf"));
    Ref n_iter = Ref::check(PyUnicode_InternFromString("n_iter"));
};

// Builds one solution dict from the shared keys. The single-solve path passes a temporary
// SolutionKeys; the batch path passes one instance reused for every entry.
PyObject* solution_dict(const LambertSolution& solution, const SolutionKeys& keys) {
    DictBuilder result;
    result.set(keys.v0, solution.v0);
    result.set(keys.vf, solution.vf);
    result.set(keys.n_iter, solution.n_iter);
    return result.release();
}

// The cyclic collector paused while a call builds many acyclic containers: left running, it
// traverses the growing result list again and again and costs several times the solves. The lock
// is held throughout, so no other thread runs meanwhile.
class CollectorPause {
public:
    // PyGC_Disable returns the previous state, 1 when collection was enabled. Storing it lets the
    // destructor re-enable collection only if this object turned it off, so a caller that had
    // already disabled collection finds it still disabled.
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    // Copying is deleted so the saved state is restored exactly once.
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// ValueError unless `count` is within the limit on caller-sized counts.
void check_count(const char* what, std::uint64_t count, const char* unit) {
    // Compares the full requested size against CALLER_COUNT_LIMIT before any result storage is
    // allocated, so an oversized request is refused up front.
    if (count > CALLER_COUNT_LIMIT)
        raise(PyExc_ValueError, std::string(what) + " too large: " + std::to_string(count) + " " + unit + ", limit " +
                                    std::to_string(CALLER_COUNT_LIMIT));
}

// a·b, or the largest count when it does not fit (it is then far above every limit).
std::size_t saturating_product(std::size_t a, std::size_t b) { return checked_mul(a, b).value_or(SIZE_MAX); }

// Cuts a flat list into six-value states; for example, 12 values give 2 states. Integer division
// would silently drop a trailing partial state, so callers check the length first.
std::vector<State6> split_states(const std::vector<double>& flat) {
    std::vector<State6> states(flat.size() / 6);
    for (std::size_t i = 0; i < states.size(); ++i) std::copy_n(flat.begin() + 6 * i, 6, states[i].begin());
    return states;
}

// std::tie builds a tuple of references to dv1 and dv2, and to_py converts that pair into the
// two-element Python tuple.
PyObject* grid_tuple(const PorkchopGrid& grid) { return to_py(std::tie(grid.dv1, grid.dv2)); }

PyObject* lambert_izzo_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("lambert_izzo_py");
        auto [r0, rf, tof, mu, long_way, revs] =
            extract<List<Float>, List<Float>, Float, Float, Bool, U32>(signature, args, nargs, kwnames);
        // The length check comes before the element accesses r0[0..2] and rf[0..2] below.
        if (r0.size() != 3 || rf.size() != 3)
            raise(PyExc_ValueError, "r0/rf must have length 3, got " + std::to_string(r0.size()) + " and " +
                                        std::to_string(rf.size()));
        // A failed solve is reported as ValueError with the solver's message, not as RuntimeError.
        auto solution = lambert_izzo({r0[0], r0[1], r0[2]}, {rf[0], rf[1], rf[2]}, tof, mu, long_way, revs);
        if (!solution) raise(PyExc_ValueError, solution.error());
        return solution_dict(*solution, SolutionKeys());
    });
}

PyObject* lambert_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("lambert_batch_py");
        auto [rows, tofs, mu, long_way, revs] =
            extract<List<List<Float>>, List<Float>, Float, Bool, U32>(signature, args, nargs, kwnames);
        // Each row is checked for exactly six values before being copied into its geometry. The
        // first bad row stops the call before any solving.
        std::vector<LambertGeometry> geometries(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].size() != 6)
                raise(PyExc_ValueError,
                      "each geometry must have length 6 [r0, rf], got " + std::to_string(rows[i].size()));
            std::copy_n(rows[i].begin(), 6, geometries[i].begin());
        }
        // The total is geometries × times of flight, computed with saturation so that an
        // overflowing product still fails the limit check.
        check_count("lambert batch", saturating_product(geometries.size(), tofs.size()), "entries");
        const auto results = lambert_izzo_batch(geometries, tofs, mu, long_way, revs);
        const SolutionKeys keys;
        // The pause is declared after keys, so it is destroyed first and collection resumes before
        // the keys are released. It covers only the construction of the dicts.
        const CollectorPause pause;
        Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(results.size()))));
        for (std::size_t k = 0; k < results.size(); ++k) {
            // PyList_SetItem takes over the reference it is given, so None needs its own new
            // reference through Py_NewRef. Unsolved entries become None, and each slot k is filled
            // in results order.
            PyObject* entry = results[k] ? solution_dict(*results[k], keys) : Py_NewRef(Py_None);
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), entry);
        }
        return list.release();
    });
}

PyObject* porkchop_grid_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("porkchop_grid_py");
        auto [t_dep, tof, dep_kind, dep_state, dep_t0, dep_period, arr_kind, arr_state, arr_t0, arr_period, mu_cr3bp,
              rtol, atol, max_step, mu_central, long_way, revs, parallel] =
            extract<List<Float>, List<Float>, Str, List<Float>, Float, Float, Str, List<Float>, Float, Float,
                    Optional<Float>, Optional<Float>, Optional<Float>, Optional<Float>, Float, Bool, U32,
                    Optional<Bool>>(signature, args, nargs, kwnames);
        // Turns a kind string plus its state, t0 and period into a PorkchopTerminal variant. An
        // unknown kind or a bad state raises ValueError through parse_terminal_kind's message.
        auto terminal = [](const std::string& kind, const std::vector<double>& state, double t0, double period) {
            auto parsed = parse_terminal_kind(kind, state, t0, period);
            if (!parsed) raise(PyExc_ValueError, parsed.error());
            return *parsed;
        };
        const PorkchopTerminal departure = terminal(dep_kind, dep_state, dep_t0, dep_period);
        const PorkchopTerminal arrival = terminal(arr_kind, arr_state, arr_t0, arr_period);
        std::optional<PorkchopPropagationConfig> propagation;
        // A propagation config exists only when either end is a CR3BP orbit. For two fixed-state
        // terminals it stays empty, and mu_cr3bp, rtol, atol and max_step are ignored even if
        // given.
        if (std::holds_alternative<PorkchopOrbit>(departure) || std::holds_alternative<PorkchopOrbit>(arrival)) {
            if (!mu_cr3bp || !rtol || !atol || !max_step)
                raise(PyExc_ValueError, "含 orbit 终端时 mu_cr3bp、rtol、atol、max_step 均必填");
            propagation = PorkchopPropagationConfig{*mu_cr3bp, *rtol, *atol, *max_step};
        }
        // The grid has one cell per departure time and time of flight, so n departure times and m
        // times of flight give n·m cells.
        check_count("porkchop grid", saturating_product(t_dep.size(), tof.size()), "cells");
        const LambertConfig config{mu_central, long_way, revs};
        // An explicit parallel flag takes precedence. None falls back to the
        // ORVIK_PORKCHOP_PARALLEL setting, as described in the docstring.
        const bool run_parallel = parallel_switch(parallel, ORVIK_PORKCHOP_PARALLEL);
        // All inputs are C++ values by this point, so the grid is computed without the interpreter
        // lock. Orbit propagation failures come back as the error of grid.
        auto grid = without_lock(
            [&] { return porkchop_grid(t_dep, tof, departure, arrival, propagation, config, run_parallel); });
        if (!grid) raise_propagation_failure("CR3BP 轨道状态传播失败", grid.error());
        return grid_tuple(*grid);
    });
}

PyObject* porkchop_grid_states_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature& signature = signature_of("porkchop_grid_states_py");
        auto [dep_flat, arr_flat, tof, mu_central, long_way, revs, parallel] =
            extract<List<Float>, List<Float>, List<Float>, Float, Bool, U32, Optional<Bool>>(signature, args, nargs,
                                                                                            kwnames);
        // Example: 2 departure states (12 values) and 3 times of flight give 6 cells, so
        // arr_states must hold 36 values, one state per cell in the order i·m + j.
        if (dep_flat.size() % 6 != 0)
            raise(PyExc_ValueError, "dep_states 长度必须为 6 的整数倍，得到 " + std::to_string(dep_flat.size()));
        const std::size_t cells = saturating_product(dep_flat.size() / 6, tof.size());
        const std::size_t expected = saturating_product(cells, 6);
        if (arr_flat.size() != expected)
            raise(PyExc_ValueError, "arr_states 长度必须为 n*m*6 = " + std::to_string(expected) + "，得到 " +
                                        std::to_string(arr_flat.size()));
        // The limit check follows the length match. An overflowing request already fails there,
        // because expected saturates and no list can reach that length.
        check_count("porkchop grid", cells, "cells");
        const std::vector<State6> departures = split_states(dep_flat);
        const std::vector<State6> arrivals = split_states(arr_flat);
        const LambertConfig config{mu_central, long_way, revs};
        const bool run_parallel = parallel_switch(parallel, ORVIK_PORKCHOP_PARALLEL);
        // porkchop_grid_states returns the grid directly; cells with no solution are NaN, as the
        // docstring states.
        const PorkchopGrid grid =
            without_lock([&] { return porkchop_grid_states(departures, arrivals, tof, config, run_parallel); });
        return grid_tuple(grid);
    });
}

// Registers the Lambert and porkchop entry points, with the same short-circuit behaviour as the
// other binding units.
const bool registered = register_function("lambert_izzo_py", &lambert_izzo_py, LAMBERT_DOC) &&
                        register_function("lambert_batch_py", &lambert_batch_py, LAMBERT_BATCH_DOC) &&
                        register_function("porkchop_grid_py", &porkchop_grid_py, PORKCHOP_DOC) &&
                        register_function("porkchop_grid_states_py", &porkchop_grid_states_py, PORKCHOP_STATES_DOC);

}  // namespace

}  // namespace orvik::py
