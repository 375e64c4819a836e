// Python entry points of the NSGA-II operators. They are quick enough to keep the interpreter lock.
#include "core/nsga2/selection.hpp"
#include "core/nsga2/sort.hpp"
#include "core/nsga2/variation.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

constexpr const char* SORT_DOC = "Deb 可行支配规则的非支配排序与拥挤度距离。";
// Draws come from Python, so the random sequence and its consumption order stay those of the
// Python implementation.
constexpr const char* TOURNAMENT_DOC = "使用 Python 已按原顺序产生的随机索引执行二元锦标赛。";
constexpr const char* ENVIRONMENTAL_DOC = "按 ``(rank, -crowding)`` 进行环境选择。";
// Each draws list feeds one decision kind. Entries for branches that are never taken may be NaN.
constexpr const char* VARIATION_DOC =
    "执行 SBX 交叉与多项式变异。\n"
    "\n"
    "随机抽样由 Python 按既有条件分支顺序准备；未使用的位置允许为 NaN。";

// Unwraps a Result for the four operators: an error string becomes ValueError, and the value is
// moved out of the rvalue result.
template <class T>
T value_or_raise(Result<T>&& result) {
    if (!result) raise(PyExc_ValueError, result.error());
    return std::move(*result);
}

PyObject* nsga2_sort_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [fit, viol] = extract<List<List<Float>>, List<Float>>(signature_of("nsga2_sort_py"), args, nargs, kwnames);
        const auto ranking = value_or_raise(nsga2_sort(fit, viol));
        // Returns the pair (rank, crowd). These are exactly the first two inputs of both selection
        // entry points below.
        return to_py(std::tuple{ranking.rank, ranking.crowd});
    });
}

PyObject* nsga2_tournament_selection_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    return guarded([&] {
        // draws are unsigned integers, consumed as indices by the tournament.
        auto [rank, crowd, draws] = extract<List<I64>, List<Float>, List<U64>>(
            signature_of("nsga2_tournament_selection_py"), args, nargs, kwnames);
        return to_py(value_or_raise(nsga2_tournament_selection(rank, crowd, draws)));
    });
}

PyObject* nsga2_environmental_selection_py(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
    return guarded([&] {
        // n_keep is unsigned, so a negative count is rejected at extraction.
        auto [rank, crowd, n_keep] = extract<List<I64>, List<Float>, U64>(
            signature_of("nsga2_environmental_selection_py"), args, nargs, kwnames);
        return to_py(value_or_raise(nsga2_environmental_selection(rank, crowd, n_keep)));
    });
}

PyObject* nsga2_variation_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [parents, lo, hi, crossover_prob, eta_c, mutation_prob, eta_m, crossover_draws, gene_draws, beta_draws,
              swap_draws, mutation_draws, mutation_value_draws] =
            extract<List<List<Float>>, List<Float>, List<Float>, Float, Float, Float, Float, List<Float>, List<Float>,
                    List<Float>, List<Float>, List<Float>, List<Float>>(signature_of("nsga2_variation_py"), args,
                                                                          nargs, kwnames);
        // Both structs are initialized positionally, so the argument order here must match their
        // field order.
        const VariationParams params{crossover_prob, eta_c, mutation_prob, eta_m};
        // The six draw lists keep the order in which they were extracted.
        const VariationDraws draws{crossover_draws, gene_draws,     beta_draws,
                                   swap_draws,      mutation_draws, mutation_value_draws};
        return to_py(value_or_raise(nsga2_variation(parents, lo, hi, params, draws)));
    });
}

// The chain stops at the first registration that returns false.
const bool registered =
    register_function("nsga2_sort_py", &nsga2_sort_py, SORT_DOC) &&
    register_function("nsga2_tournament_selection_py", &nsga2_tournament_selection_py, TOURNAMENT_DOC) &&
    register_function("nsga2_environmental_selection_py", &nsga2_environmental_selection_py, ENVIRONMENTAL_DOC) &&
    register_function("nsga2_variation_py", &nsga2_variation_py, VARIATION_DOC);

}  // namespace

}  // namespace orvik::py
