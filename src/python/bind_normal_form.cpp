// Python entry points of the polynomial tools and the CR3BP Hamiltonian expansion. They keep the
// interpreter lock: each call is short and works on what it has just converted.
#include "core/normal_form/cr3bp_hamiltonian.hpp"
#include "core/normal_form/series_tools.hpp"
#include "python/frame/args.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/guard.hpp"
#include "python/frame/registry.hpp"

namespace orvik::py {

namespace {

constexpr const char* POISSON_DOC =
    "6-DOF 辛 Poisson 括号 ``{poly1, poly2}`` （标量或时间序列、实/复）。\n"
    "\n"
    "系数编码：``coefs_flat`` 为 ``n * series_len * 2`` 的交错 ``(re, im)`` ；\n"
    "``series_len=1`` 表示标量。";

constexpr const char* SIMPLIFY_DOC =
    "标量系数 simplify：合并同幂次，剔除模长 ≤ eps 的项（``|coef| ≤ eps``）。\n"
    "\n"
    "与 Python ``poly_simplify`` 数值路径一致；``series_len`` 通常为 1，\n"
    "但接口允许序列（按任一分量模阈值，同 ``_is_zero`` ）。";

constexpr const char* POLYLIST_SIMPLIFY_DOC =
    "时间序列 simplify：合并同幂次，剔除 ``mean(|coef|) ≤ eps`` 的项。\n"
    "\n"
    "与 Python ``polylist_simplify`` 一致。";

constexpr const char* KEYS_BY_ORDER_DOC = "按总阶数分组返回幂次键（每组内排序）。";

constexpr const char* TRIM_DEGREE_DOC = "截断总阶数大于 ``max_degree`` 的项；空结果退回零多项式。";

constexpr const char* HAMILTONIAN_DOC =
    "构造共线平动点附近的 CR3BP 哈密顿量，势能按 c_n·ρⁿ·P_n(x/ρ) 展开。\n"
    "\n"
    "H = ½(px² + py² + pz²) + y·px − x·py − Σ_{n=2}^{max_degree} c_n·Q_n(x, y, z)，\n"
    "c_n = (−1)ⁿ/γ³·[μ + (1 − μ)·ρ_eⁿ⁺¹]，Q_n = ρⁿ·P_n(x/ρ)，ρ² = x² + y² + z²；\n"
    "Q_0 = 1，Q_1 = x，Q_n = ((2n−1)/n)·x·Q_{n−1} − ((n−1)/n)·ρ²·Q_{n−2}。\n"
    "全部为数值计算（Legendre 递推），不做符号运算；模长 ≤ 1e-15 的项不输出。\n"
    "这是 L2 的形式（ρ_e = γ/(1+γ)，坐标以 γ 为单位）；L1 的奇次系数不是这种形式。\n"
    "\n"
    "**参数**\n"
    "\n"
    "- ``mu``：质量比 μ\n"
    "- ``gamma``：共线平动点的 γ（γ = 0 时势能系数为无穷大）\n"
    "- ``rho_e_ratio``：γ/(1+γ)\n"
    "- ``max_degree``：截断阶数（≥2，上限 256）\n"
    "\n"
    "**返回**\n"
    "\n"
    "``(pows, coefs)``：(K, 6) 幂次（x, y, z, px, py, pz，升序）与 (K,) 实系数，含动能项与科里奥利项。";

using Rows = List<List<I64>>;
using Floats = List<Float>;

PyObject* poly_result(const Result<FlatPoly>& poly) {
    if (!poly) raise(PyExc_ValueError, poly.error());
    return to_py(std::tie(poly->pows, poly->coefs_flat, poly->series_len));
}

PyObject* poly_poisson_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows1, coefs1, pows2, coefs2, series_len] =
            extract<Rows, Floats, Rows, Floats, U64>(signature_of("poly_poisson_py"), args, nargs, kwnames);
        return poly_result(poisson_bracket(pows1, coefs1, pows2, coefs2, series_len));
    });
}

PyObject* poly_simplify_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, series_len, eps] =
            extract<Rows, Floats, U64, Float>(signature_of("poly_simplify_py"), args, nargs, kwnames);
        return poly_result(poly_simplify(pows, coefs, series_len, eps));
    });
}

PyObject* polylist_simplify_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, series_len, eps] =
            extract<Rows, Floats, U64, Float>(signature_of("polylist_simplify_py"), args, nargs, kwnames);
        return poly_result(polylist_simplify(pows, coefs, series_len, eps));
    });
}

PyObject* keys_by_order_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows] = extract<Rows>(signature_of("keys_by_order_py"), args, nargs, kwnames);
        auto groups = keys_by_order(pows);
        if (!groups) raise(PyExc_ValueError, groups.error());
        return to_py(*groups);
    });
}

PyObject* trim_degree_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [pows, coefs, series_len, max_degree] =
            extract<Rows, Floats, U64, I64>(signature_of("trim_degree_py"), args, nargs, kwnames);
        return poly_result(trim_degree(pows, coefs, series_len, max_degree));
    });
}

PyObject* build_cr3bp_hamiltonian_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        auto [mu, gamma, rho_e_ratio, max_degree] =
            extract<Float, Float, Float, I64>(signature_of("build_cr3bp_hamiltonian_py"), args, nargs, kwnames);
        auto h = build_cr3bp_hamiltonian(mu, gamma, rho_e_ratio, max_degree);
        if (!h) raise(PyExc_ValueError, h.error());
        return to_py(std::tie(h->pows, h->coefs));
    });
}

const bool registered =
    register_function("build_cr3bp_hamiltonian_py", &build_cr3bp_hamiltonian_py, HAMILTONIAN_DOC) &&
    register_function("poly_poisson_py", &poly_poisson_py, POISSON_DOC) &&
    register_function("poly_simplify_py", &poly_simplify_py, SIMPLIFY_DOC) &&
    register_function("polylist_simplify_py", &polylist_simplify_py, POLYLIST_SIMPLIFY_DOC) &&
    register_function("keys_by_order_py", &keys_by_order_py, KEYS_BY_ORDER_DOC) &&
    register_function("trim_degree_py", &trim_degree_py, TRIM_DEGREE_DOC);

}  // namespace

}  // namespace orvik::py
